// The data layer of one page, assembled once by the page's start-up over the runtime's ports:
// the database opener (mirv.db is opened once per page), the repository facade, the app events,
// the reminder runtime's home, the notifier of the settings page, start at login, and the tray's
// next-task commands and events. Everything it keeps lives in this object, not in modules.
import { createAutostart, type Autostart, type AutostartService, type TouchedStore } from './autostart';
import { openRepository, type RepoFacade } from './bootstrap';
import { createDatabaseOpener, databasePath, isReplacedRefusal, type DatabasePathService, type StoreOpener } from './db';
import type { DatabaseDriver } from './driver';
import { createNotifier, type NotificationService, type Notifier } from './notifier';
import { createReminderHost, onReminderOpen, onTrayNewTask, type ReminderHost } from './reminderRuntime';
import { logWarn } from './log';
import { SqlReminderSource } from './reminderSource';
import { createStorePort, whenStoreChecked, type StoreStatus } from './store';
import { storeFileWord } from './storeFile';
import { onTrayCompleteNext, onTrayPostponeNext, sendTrayNext, type TrayTaskHandler } from './trayNext';
import { createAppEvents, type AppEvents } from './widgetBridge';
import { TRAY_ITEM_GONE_EVENT } from '../runtime/eventNames';
import type { EventPort, Invoke, NotificationPort, UnlistenFn } from '../runtime/runtime';

/** The runtime's doors the data layer goes through. */
export interface DataLayerPorts {
  invoke: Invoke;
  events: EventPort;
  sql: DatabaseDriver;
  paths: DatabasePathService;
  notifications: NotificationPort;
  autostart: AutostartService;
  /** Where start at login keeps its "changed by the user" mark; null: none (never switched on). */
  storage: TouchedStore | null;
}

export interface DataLayer {
  /** mirv.db of this page, opened on first use (a failed open is tried again by the next call). */
  openDatabase: StoreOpener;
  /** Opens and migrates mirv.db and builds the facade over its repository. */
  openRepository(): Promise<RepoFacade>;
  /**
   * Opens the file now at mirv.db's place with a handle of its own (the one opened before stays
   * bound to its file), migrates it and builds a facade over it.
   */
  reopenRepository(): Promise<RepoFacade>;
  /**
   * Which file is at mirv.db's place now (see `DatabaseHandle.fileNow`): its name, null when there
   * is none, undefined when that cannot be told.
   */
  storeFileNow(): Promise<string | null | undefined>;
  /**
   * Calls `handler` whenever the file at mirv.db's place may be another one now, or none, or was
   * written by another program: the native half's word, or a statement of the page refused
   * because its file is not there.
   */
  onStoreFileChange(handler: () => void): Promise<UnlistenFn>;
  /** How the native half finds mirv.db (read-only, damaged, unusable), with its path; never throws. */
  storeStatus(): Promise<{ status: StoreStatus; path: string }>;
  /** Calls `handler` whenever mirv.db was checked, found damaged or set aside. */
  onStoreChange(handler: () => void): Promise<UnlistenFn>;
  /** mirv.db's status once its integrity check has answered (see `whenStoreChecked`). */
  storeChecked(): Promise<StoreStatus>;
  /** Moves a damaged mirv.db (and its WAL) aside so that the next open makes a new one; answers where it went. */
  setAsideStore(): Promise<string>;
  /** The person has seen where these set-aside logs of mirv.db went (their paths, as `logsAside` named them). */
  storeLogsSeen(seen: readonly string[]): Promise<void>;
  events: AppEvents;
  /** The page's reminder runtime (started by the main page's start-up). */
  reminders: ReminderHost;
  /** The settings page's notifier; it shares its permission answer with the reminder runtime's. */
  notifier: Notifier;
  autostart: Autostart;
  /** Calls `handler` with the task id of each clicked reminder notification (and its store file, when it said). */
  onReminderOpen(handler: (taskId: number, file?: string) => void): Promise<UnlistenFn>;
  /** The tray's "新建任务". */
  onTrayNewTask(handler: () => void): Promise<UnlistenFn>;
  /** The tray's "完成这条" with the task id (above 0). */
  onTrayCompleteNext(handler: TrayTaskHandler): Promise<UnlistenFn>;
  /** The tray's "推迟到明天" with the task id (above 0). */
  onTrayPostponeNext(handler: TrayTaskHandler): Promise<UnlistenFn>;
  /** Tells the tray its next task (`tray_next`); answers whether it took it (a refusal is only logged). */
  sendTrayNext(taskId: number, label: string, tooltip: string, file?: string): Promise<boolean>;
  /** Calls `handler` with what a tray item could not do (start at login not switched, an item the tray no longer knows). */
  onTrayFailure(handler: (text: string) => void): UnlistenFn;
}

/** How long after a statement refused while another program wrote mirv.db the file is looked at again (then twice as long, up to the most). */
export const REWRITE_LOOK_MS = 500;
export const REWRITE_LOOK_MAX_MS = 5000;

/** What the tray's "开机自启" says when start at login could not be switched. */
export const TRAY_AUTOSTART_FAILED = '开机自启设置失败（可能被组策略禁用）';
/** What a click on a tray menu item says when the tray no longer knows what that item named. */
export const TRAY_ITEM_GONE = '这个托盘菜单项已失效，没有执行任何操作，请重新打开托盘菜单';

/** The notification port as the notifier uses it. */
function notificationService(port: NotificationPort): NotificationService {
  return {
    isPermissionGranted: () => port.isPermissionGranted(),
    requestPermission: () => port.requestPermission(),
    sendNotification: (request) => port.deliver(request),
    onAction: (handler) => port.onAction(handler),
    onServerChange: port.onServerChange ? (handler) => port.onServerChange!(() => handler()) : undefined,
  };
}

export function createDataLayer(ports: DataLayerPorts): DataLayer {
  const fileWord = storeFileWord(ports.events);
  // A statement refused because another program is writing mirv.db now: once the file holds
  // still it may be another one, which only the judgement of a statement tells. A read of its own
  // after a while (longer each time the file is still being written) tells it as any statement
  // does: refused as another file, the page hears it (`fileWord`).
  let rewriteTries = 0;
  let rewriteLook: ReturnType<typeof setTimeout> | null = null;
  const lookAgainLater = (): void => {
    if (rewriteLook !== null) return;
    rewriteLook = setTimeout(
      () => {
        rewriteLook = null;
        openDatabase()
          .then((db) => db.select('SELECT 1'))
          .then(
            () => void (rewriteTries = 0),
            () => undefined,
          );
      },
      Math.min(REWRITE_LOOK_MS * 2 ** rewriteTries++, REWRITE_LOOK_MAX_MS),
    );
  };
  const openDatabase = createDatabaseOpener(ports.sql, ports.paths, { onReplaced: () => fileWord.tell(), onRewriting: lookAgainLater });
  const store = createStorePort(ports.invoke, ports.events);
  // mirv.db's path for the store's questions, resolved once ('' while it cannot be).
  let knownPath = '';
  const storePath = async (): Promise<string> => {
    if (knownPath === '') knownPath = await databasePath(ports.paths).catch(() => '');
    return knownPath;
  };
  const events = createAppEvents(ports.events);
  const service = notificationService(ports.notifications);
  const autostart = createAutostart(ports.autostart, ports.storage);
  const trayFailures = new Set<(text: string) => void>();
  let listeningGone = false;
  const reminders = createReminderHost({
    // A reminder names the file its task was read from: the handle reminders are read with.
    notifier: createNotifier(service, async () => (await openDatabase()).file),
    source: new SqlReminderSource(openDatabase),
    events: ports.events,
    ensureAutostartDefault: () => autostart.ensureAutostartDefault(),
    // The tray's switch: a flip that did not happen is said.
    toggleAutostart: async () => {
      const flip = await autostart.flipAutostart();
      if (!flip.done) for (const tell of [...trayFailures]) tell(TRAY_AUTOSTART_FAILED);
      return flip.on;
    },
  });
  return {
    openDatabase,
    openRepository: () => openRepository({ openDatabase }),
    reopenRepository: () => {
      openDatabase.forget();
      return openRepository({ openDatabase });
    },
    async storeFileNow() {
      try {
        return await (await openDatabase()).fileNow();
      } catch (e) {
        // No file to open at all: none is there (or it cannot be told).
        return isReplacedRefusal(e) ? null : undefined;
      }
    },
    onStoreFileChange: (handler) => fileWord.onChange(handler),
    async storeStatus() {
      const path = await storePath();
      return { status: await store.status(path), path };
    },
    onStoreChange: (handler) => store.onChange(handler),
    async storeChecked() {
      const path = await storePath();
      return path === '' ? store.status('') : whenStoreChecked(store, path);
    },
    setAsideStore: async () => store.setAside(await databasePath(ports.paths)),
    storeLogsSeen: async (seen) => store.logsSeen(await databasePath(ports.paths), seen),
    events,
    reminders,
    notifier: createNotifier(service),
    autostart,
    onReminderOpen: (handler) => onReminderOpen(handler, service),
    onTrayNewTask: (handler) => onTrayNewTask(handler, ports.events),
    onTrayCompleteNext: (handler) => onTrayCompleteNext(handler, ports.events),
    onTrayPostponeNext: (handler) => onTrayPostponeNext(handler, ports.events),
    sendTrayNext: (taskId, label, tooltip, file) => sendTrayNext(taskId, label, tooltip, ports.invoke, file),
    onTrayFailure(handler) {
      trayFailures.add(handler);
      if (!listeningGone) {
        listeningGone = true;
        ports.events
          .listen(TRAY_ITEM_GONE_EVENT, () => {
            for (const tell of [...trayFailures]) tell(TRAY_ITEM_GONE);
          })
          .catch((e: unknown) => logWarn('[tray]', 'tray item word unavailable', e));
      }
      return () => void trayFailures.delete(handler);
    },
  };
}
