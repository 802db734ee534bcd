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
import type { MainPorts, StoreRecoveryPort } from '../app/ports';
import { pageStorage } from '../../ui/storage';
import { LIST_PAINTED_MARK } from '../today/TodayPage';
import { readTodayAhead } from '../today/todayData';
import { backupAfterPaint } from './afterPaint';
import type { RecoveryPorts } from './storeRecovery';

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

/**
 * The ways out of a damaged store, whose code (the backup readers among it) loads only when the
 * recovery screen first asks for it.
 */
export function lazyRecovery(ports: RecoveryPorts): StoreRecoveryPort {
  let made: Promise<StoreRecoveryPort> | null = null;
  const port = () => (made ??= import('./storeRecovery').then((m) => m.storeRecovery(ports)));
  return {
    storePath: async () => (await port()).storePath(),
    async *findBackups() {
      yield* (await port()).findBackups();
    },
    pickBackup: async () => (await port()).pickBackup(),
    restore: async (source, accept) => (await port()).restore(source, accept),
    setAside: async () => (await port()).setAside(),
    restoreStanding: async () => (await port()).restoreStanding(),
    restart: async () => (await port()).restart(),
  };
}

/**
 * Everything the main page's root and pages are handed, made over the page's runtime.
 * `atRest` runs once the start's work is over (the daily backup written, not due or failed).
 */
export function buildMainPorts(runtime: Runtime, atRest: () => void = () => undefined): MainPorts {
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
    async () => {
      try {
        return await runtime.invoke('main_page_at_rest');
      } finally {
        atRest();
      }
    },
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
    recovery: lazyRecovery({ runtime, exchange, data, files: createFileGateway(filePlatform(runtime)) }),
    readAhead: (facade) => readTodayAhead(facade, Date.now()),
  };
}
