// The module `webdav`: one copy of the backup document on a WebDAV server of the user's
// choosing. The settings store and the four copy operations bound to the page's HTTP interface
// (webdavPort), and everything the card uses directly (address and authorization functions,
// texts, stamps).
export * from './webdavClient';
export * from './webdavPort';
export * from './webdavSettings';
export * from './webdavSync';
