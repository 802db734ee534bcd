// The main page's composition root: the one runtime object, the data layer and the data
// exchange, each made once here and handed down to the root component as its ports.
import { pageTouchedStore } from '../../data/autostart';
import { createDataLayer } from '../../data/dataLayer';
import { createExchange } from '../../exchange/exchange';
import { createFileGateway, type FilePlatform } from '../../exchange/fileGateway';
import { LogicalSize, type Window } from '../../runtime/window';
import type { Runtime } from '../../runtime/runtime';
import type { MainWindowControl } from '../app/mainWindow';
import { isOnboardingDone, markOnboardingDone, onboardingShell } from '../app/onboarding';
import type { MainPorts } from '../app/ports';
import { pageStorage } from '../../ui/storage';
import { LIST_PAINTED_MARK } from '../today/TodayPage';
import { readTodayAhead } from '../today/todayData';
import { backupAfterPaint } from './afterPaint';
import { storeRecovery } from './storeRecovery';

/** The runtime's window as the mode switch uses it (sizes in logical pixels). */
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

/** Dialogs and file access of the export and import flows, over the runtime. */
export function filePlatform(runtime: Pick<Runtime, 'dialog' | 'fs' | 'invoke'>): FilePlatform {
  return {
    saveDialog: (options) => runtime.dialog.save(options),
    openDialog: (options) => runtime.dialog.open(options),
    exists: (path) => runtime.fs.exists(path),
    readTextFile: (path) => runtime.fs.readTextFile(path),
    readTextChunks: (path) => runtime.fs.readTextChunks(path),
    openTextRead: (path, identity) => runtime.fs.openTextRead(path, identity),
    writeTextFile: (path, text) => runtime.fs.writeTextFile(path, text),
    allowFsPath: (path) => runtime.invoke('allow_fs_path', { path }),
  };
}

/** Everything the main page's root and pages are handed, made over the page's runtime. */
export function buildMainPorts(runtime: Runtime): MainPorts {
  const data = createDataLayer({
    invoke: runtime.invoke,
    events: runtime.events,
    sql: runtime.sql,
    paths: runtime.paths,
    notifications: runtime.notifications,
    autostart: runtime.autostart,
    storage: pageTouchedStore(),
  });
  // The daily automatic backup reads the whole store: it starts once Today's list has painted.
  const exchange = backupAfterPaint(
    createExchange({
      invoke: runtime.invoke,
      files: filePlatform(runtime),
      notifier: data.notifier,
      autostart: data.autostart,
      http: runtime.http,
      keyring: runtime.bridge ? runtime.keyring : null,
    }),
    LIST_PAINTED_MARK,
    undefined,
    () => runtime.invoke('main_page_at_rest'),
  );
  const shell = onboardingShell(runtime.bridge, runtime.invoke);
  return {
    runtime,
    data,
    exchange,
    onboarding: {
      isDone: () => isOnboardingDone(pageStorage(), shell),
      markDone: () => markOnboardingDone(pageStorage(), shell),
    },
    window: windowControl(runtime.currentWindow()),
    recovery: storeRecovery({ runtime, exchange, data, files: createFileGateway(filePlatform(runtime)) }),
    readAhead: (facade) => readTodayAhead(facade, Date.now()),
  };
}
