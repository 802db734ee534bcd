// Ports for tests of the root component and the pages: a runtime object over stand-ins (a
// recording `invoke`, in-memory events), a data layer made over it, and a flat set of
// replaceable services for what the tests steer (repository, app events, reminders, tray,
// exchange, onboarding, window).
import type { RepoFacade } from '../../../data/bootstrap';
import { createDataLayer, type DataLayer } from '../../../data/dataLayer';
import type { PageReminderRuntime } from '../../../data/pageStartup';
import type { ReminderHost } from '../../../data/reminderRuntime';
import { FakeEvents } from '../../../data/testing/fakeEvents';
import type { ExportData } from '../../../exchange/backupDocument';
import { FETCH_FAILED_TEXT } from '../../../exchange/icsSource';
import { importNotes, type Exchange } from '../../../exchange/exchange';
import type { ImportPort } from '../../../exchange/importer';
import type { ExchangeResult, ExportResult } from '../../../exchange/types';
import { createWebDav } from '../../../exchange/webdav';
import type { Runtime, UnlistenFn } from '../../../runtime/runtime';
import type { MainWindowControl } from '../mainWindow';
import type { MainPorts } from '../ports';

type Listen<A extends unknown[]> = (handler: (...args: A) => void) => Promise<UnlistenFn>;

/** What a test steers; each missing one does nothing (or refuses, where noted). */
export interface TestServices {
  isOnboardingDone(): Promise<boolean>;
  markOnboardingDone(): Promise<void>;
  /** Refuses unless given. */
  openRepository(): Promise<RepoFacade>;
  emitDbReady(): Promise<void>;
  emitDataChanged(): Promise<void>;
  runAutoBackup(repo: RepoFacade, now: number): Promise<unknown>;
  /** Refuses unless given. */
  startReminderRuntime(): Promise<PageReminderRuntime>;
  currentReminderRuntime(): PageReminderRuntime | null;
  onReminderOpen: Listen<[number]>;
  onTrayNewTask: Listen<[]>;
  onTrayCompleteNext: Listen<[number]>;
  onTrayPostponeNext: Listen<[number]>;
  onWidgetToggle: Listen<[number]>;
  onWidgetOpen: Listen<[number]>;
  onAgentDataChanged: Listen<[]>;
  /** Whether the tray took it: anything but false counts as taken. */
  sendTrayNext(taskId: number, label: string, tooltip: string): Promise<unknown>;
  runImport(port: ImportPort, onCommitted: () => void): Promise<Pick<ExchangeResult, 'status' | 'message'>>;
  runExport(kind: string, data: ExportData): Promise<Pick<ExportResult, 'status' | 'message'>>;
  window: MainWindowControl;
  /** Replacements for single members of the exchange (the settings and 我的 pages' forwards). */
  exchange: Partial<Exchange>;
}

const noListen = async (): Promise<UnlistenFn> => () => undefined;
const refuse = (what: string) => () => Promise.reject(new Error(what + ' unavailable in this test'));

/** A window that does what it is told and remembers nothing. */
export function quietWindow(): MainWindowControl {
  const ok = async () => undefined;
  return {
    innerSize: async () => ({ width: 1080, height: 720 }),
    scaleFactor: async () => 1,
    isMaximized: async () => false,
    unmaximize: ok,
    setMinSize: ok,
    setSize: ok,
    setAlwaysOnTop: ok,
    isVisible: async () => true,
    show: ok,
    hide: ok,
    unminimize: ok,
    setFocus: ok,
  };
}

/** A runtime object over stand-ins: `invoke` answers null, events stay in `events`. */
export function fakeRuntime(events = new FakeEvents()): Runtime & { events: FakeEvents; invoked: Array<{ cmd: string; args: unknown }> } {
  const invoked: Array<{ cmd: string; args: unknown }> = [];
  return {
    bridge: false,
    invoked,
    invoke: async <T>(cmd: string, args?: Record<string, unknown>) => {
      invoked.push({ cmd, args: args ?? {} });
      return null as T;
    },
    events,
    sql: { load: refuse('SQL bridge') },
    paths: { appConfigDir: refuse('path service'), join: async (...parts: string[]) => parts.join('/') },
    notifications: {
      isPermissionGranted: async () => false,
      requestPermission: async () => 'denied',
      deliver: refuse('notification service'),
      onAction: async () => ({ unregister: async () => undefined }),
    },
    autostart: { isEnabled: async () => false, enable: async () => undefined, disable: async () => undefined },
    dialog: { open: async () => null, save: async () => null },
    fs: {
      exists: async () => false,
      readTextFile: refuse('file access'),
      writeTextFile: refuse('file access'),
      readTextChunks: async function* () {
        throw new Error('file access unavailable in this test');
      },
      openTextRead: refuse('file access'),
    },
    http: refuse('HTTP service'),
    keyring: { store: refuse('keyring'), lookup: refuse('keyring'), clear: refuse('keyring') },
    currentWindow: () => {
      throw new Error('no window in this test');
    },
  };
}

/** Ports whose steered parts are the given services (or quiet defaults). */
export function testPorts(services: Partial<TestServices> = {}): MainPorts {
  const s: TestServices = {
    isOnboardingDone: async () => true,
    markOnboardingDone: async () => undefined,
    openRepository: refuse('repository'),
    emitDbReady: async () => undefined,
    emitDataChanged: async () => undefined,
    runAutoBackup: async () => null,
    startReminderRuntime: refuse('reminder runtime'),
    currentReminderRuntime: () => null,
    onReminderOpen: noListen,
    onTrayNewTask: noListen,
    onTrayCompleteNext: noListen,
    onTrayPostponeNext: noListen,
    onWidgetToggle: noListen,
    onWidgetOpen: noListen,
    onAgentDataChanged: noListen,
    sendTrayNext: async () => undefined,
    runImport: refuse('backup import'),
    runExport: refuse('backup export'),
    window: quietWindow(),
    exchange: {},
    ...services,
  };
  const runtime = fakeRuntime();
  const own = createDataLayer({ ...runtime, storage: null });
  const data: DataLayer = {
    ...own,
    openRepository: () => s.openRepository(),
    reopenRepository: () => s.openRepository(),
    storeFileNow: async () => undefined,
    events: {
      ...own.events,
      emitDbReady: () => s.emitDbReady(),
      emitDataChanged: () => s.emitDataChanged(),
      onWidgetToggle: (h) => s.onWidgetToggle(h),
      onWidgetOpen: (h) => s.onWidgetOpen(h),
      onAgentDataChanged: (h) => s.onAgentDataChanged(h),
    },
    // The page start-up reads only `port` and `sync` of the runtime.
    reminders: {
      start: () => s.startReminderRuntime(),
      current: () => s.currentReminderRuntime(),
    } as unknown as ReminderHost,
    onReminderOpen: (h) => s.onReminderOpen(h),
    onTrayNewTask: (h) => s.onTrayNewTask(h),
    onTrayCompleteNext: (h) => s.onTrayCompleteNext(h),
    onTrayPostponeNext: (h) => s.onTrayPostponeNext(h),
    sendTrayNext: async (taskId, label, tooltip) => (await s.sendTrayNext(taskId, label, tooltip)) !== false,
  };
  const notes = importNotes();
  const exchange: Exchange = {
    // The WebDAV copy over nothing: settings in memory, every request refused.
    ...createWebDav({ http: runtime.http, keyring: null, storage: null }),
    runAutoBackup: (repo, now) => s.runAutoBackup(repo as RepoFacade, now) as ReturnType<Exchange['runAutoBackup']>,
    autoBackupStatus: refuse('backup folder'),
    runExport: (kind, d) => s.runExport(kind, d) as Promise<ExportResult>,
    // An import's answer is noted as the program notes it (the backup card shows the note).
    runImport: (port, onCommitted) => notes.after(s.runImport(port, onCommitted ?? (() => undefined)) as Promise<ExchangeResult>),
    runTextImport: refuse('backup import'),
    runChunkImport: refuse('backup import'),
    lastImportNote: () => notes.current(),
    onImportNote: (listener) => notes.listen(listener),
    backupJsonText: refuse('backup text'),
    notificationPermission: async () => false,
    requestNotificationPermission: async () => false,
    autostartEnabled: async () => false,
    setAutostart: async () => false,
    crashLogStatusText: async () => '暂无',
    exportCrashLog: async () => ({ status: 'empty', name: null }),
    fetchIcsText: async () => ({ ok: false, text: '', etag: '', error: FETCH_FAILED_TEXT }),
    pickIcsFile: async () => ({ ok: false, text: '', name: '', error: '' }),
    ...s.exchange,
  };
  return {
    runtime,
    data,
    exchange,
    onboarding: { isDone: () => s.isOnboardingDone(), markDone: () => s.markOnboardingDone() },
    window: s.window,
  };
}
