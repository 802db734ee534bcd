console.log("settings");
