// Hands the desktop runtime's services to the modules that reach them through seams: the SQL
// bridge and the path service to the data layer, the page's window to the mode switch.
import { setDatabasePathService } from '../../data/db';
import { setDatabaseDriver } from '../../data/driver';
import { appConfigDir, join } from '../../runtime/path';
import { Database } from '../../runtime/sql';
import { getCurrentWindow, LogicalSize, type Window } from '../../runtime/window';
import { setMainWindowProvider, type MainWindowControl } from './mainWindow';

export function windowControl(win: Window): MainWindowControl {
  return {
    innerSize: () => win.innerSize(),
    scaleFactor: () => win.scaleFactor(),
    isMaximized: () => win.isMaximized(),
    unmaximize: () => win.unmaximize(),
    setMinSize: (width, height) => win.setMinSize(new LogicalSize(width, height)),
    setSize: (width, height) => win.setSize(new LogicalSize(width, height)),
    setAlwaysOnTop: (on) => win.setAlwaysOnTop(on),
    isVisible: () => win.isVisible(),
    show: () => win.show(),
    hide: () => win.hide(),
    unminimize: () => win.unminimize(),
    setFocus: () => win.setFocus(),
  };
}

export function wireRuntime(): void {
  setDatabaseDriver({ load: (url) => Database.load(url) });
  setDatabasePathService({ appConfigDir, join });
  setMainWindowProvider(() => windowControl(getCurrentWindow()));
}
