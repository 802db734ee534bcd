console.log('settings');
