// The main page's data-layer start-up (onboarding status, open, migrate, repository facade and
// readiness, then db-ready, the automatic backup and the reminder runtime), the data-change
// signal `bump`, and the main page's listeners of the widget and agent events.
import {
  applyChange,
  changedKinds,
  everyKindAt,
  logChange,
  touches,
  type ChangeEntry,
  type ChangeVersions,
  type DataKind,
} from './changes';
import type { CompletionResult } from './completion';
import { asDatabaseFileError, DatabaseFileError, migrateDatabase, openRefusalCause, type DatabaseHandle } from './db';
import { logError, logWarn, readableErrorText } from './log';
import {
  heldNotice,
  isHeldRefusal,
  isReplacedRefusal,
  KEPT_TEXT,
  placeText,
  readOnlyFailure,
  readOnlyNotice,
  restoreNotice,
  unusableFailure,
  type StoreStatus,
} from './store';
import type { ReminderPort } from './reminderPort';
import { markStep, STORE_CHECKED_MARK, STORE_OPENED_MARK } from './startMarks';
import { createTaskRepository, type TaskRepository } from './repository';
import type { UnlistenFn } from './widgetBridge';

export const BOOTSTRAP_FAILURE_TEXT = '数据库初始化失败，请重启应用';
/** The start-up's texts for a database written by a newer version, and for a damaged file. */
export const NEWER_DATABASE_TEXT = '数据库由更新版本的岚 Mirv 创建，当前版本无法打开';
export const DAMAGED_DATABASE_TEXT = '数据库文件已损坏，无法打开';
/** The start-up's text when the file at mirv.db's place changed under it. */
export const REPLACED_START_TEXT = '数据库文件已被移走或替换';

/** Why the start-up failed, as the page tells it: the main line, the detail under it, and the kind. */
export interface BootstrapFailure {
  text: string;
  detail: string;
  /**
   * 'damaged' offers the newest automatic backup for a new store; 'replaced': the file at
   * mirv.db's place changed under the start (the page opens the one there now); '' for any other
   * failure.
   */
  fault: 'damaged' | 'newer' | 'readonly' | 'unusable' | 'replaced' | '';
}

/** What the page says about a damaged file: where it is, and that it is kept whatever way out is taken. */
export function damagedFailure(path: string): BootstrapFailure {
  return {
    text: DAMAGED_DATABASE_TEXT,
    detail: `${placeText(path)}${KEPT_TEXT}` + '恢复时会新建一个数据库，损坏的文件改名后留在原处，不会被删除。',
    fault: 'damaged',
  };
}

/**
 * The record of the file as the open that failed found it: the record as the native half answered,
 * or, when that answer says nothing is wrong, what the failure's own refusal says of the file (the
 * answer was read while another open, of the widget or of the agent server, looked at the file
 * again and had not said yet; or another program held or wrote the file for a moment).
 */
function refusedStatus(error: unknown, path: string, status: StoreStatus | undefined): StoreStatus | undefined {
  if (status !== undefined && status.state !== 'ok') return status;
  const refused = isHeldRefusal(error) ? { cause: 'busy' as const, part: '', owner: '' } : openRefusalCause(error, path);
  if (!refused) return status;
  return { ...(status ?? { checked: false, user: '' }), state: 'unusable', ...refused };
}

/**
 * What the page says when the start-up failed: the main line and the detail under it. `store`
 * is how the native half found the file (its path and record), when it could be asked.
 */
export function bootstrapFailure(error: unknown, store?: { status: StoreStatus; path: string }): BootstrapFailure {
  const path = error instanceof DatabaseFileError && error.path !== '' ? error.path : (store?.path ?? '');
  const status = refusedStatus(error, path, store?.status);
  if (error instanceof DatabaseFileError && error.fault === 'newer') {
    return {
      text: NEWER_DATABASE_TEXT,
      detail: `请升级到最新版本后再打开。${placeText(error.path)}${KEPT_TEXT}`,
      fault: 'newer',
    };
  }
  if ((error instanceof DatabaseFileError && error.fault === 'damaged') || status?.state === 'damaged') return damagedFailure(path);
  // A statement of the start refused because the file it was for is no longer at mirv.db's place
  // (a write's words or a read's): not damage, and nothing was changed.
  if (isReplacedRefusal(error))
    return {
      text: REPLACED_START_TEXT,
      detail: `${placeText(path)}岚 Mirv 启动时，这个位置上的数据库文件被移走或换成了另一个文件，没有做任何改动。这个位置上现在的文件会自动打开。`,
      fault: 'replaced',
    };
  if (status?.state === 'unusable') return { ...unusableFailure(status, path), fault: 'unusable' };
  if (status?.state === 'read_only' || (error instanceof DatabaseFileError && error.fault === 'readonly')) {
    const s: StoreStatus = status ?? { state: 'read_only', checked: false, cause: 'read_only_file', owner: '', user: '' };
    return { ...readOnlyFailure(s, path), fault: 'readonly' };
  }
  // The platform's own words (English) went to the log; a person reads only the main line then.
  return { text: BOOTSTRAP_FAILURE_TEXT, detail: readableErrorText(error, ''), fault: '' };
}
export const AGENT_DEBOUNCE_MS = 150;

/** The repository as the main page reaches it: one repository under seven names, and transactions. */
export interface RepoFacade {
  tasks: TaskRepository;
  tags: TaskRepository;
  categories: TaskRepository;
  anniversaries: TaskRepository;
  subscriptions: TaskRepository;
  focus: TaskRepository;
  reviews: TaskRepository;
  withTx<T>(fn: (tx: TaskRepository) => Promise<T>): Promise<T>;
}

export function makeRepoFacade(repo: TaskRepository): RepoFacade {
  return {
    tasks: repo,
    tags: repo,
    categories: repo,
    anniversaries: repo,
    subscriptions: repo,
    focus: repo,
    reviews: repo,
    withTx: (fn) => repo.withTx(fn),
  };
}

/** What completion answers while the facade does not exist yet. */
export const notReadyResult: Readonly<CompletionResult> = Object.freeze({
  ok: false,
  done: false,
  nextDueAt: 0,
  newTaskId: 0,
  message: 'not ready',
  wasRepeat: false,
  reminderFailedIds: [] as number[],
});

/** The steps that give the facade; a missing migration or repository step is the data layer's own. */
export interface RepositorySteps {
  openDatabase: () => Promise<DatabaseHandle>;
  migrateDatabase?: (db: DatabaseHandle) => Promise<void>;
  createRepository?: (db: DatabaseHandle) => TaskRepository;
}

/** Opens and migrates the database and builds the facade over its repository. */
export async function openRepository(steps: RepositorySteps): Promise<RepoFacade> {
  const db = await steps.openDatabase();
  try {
    await (steps.migrateDatabase ?? migrateDatabase)(db);
  } catch (e) {
    throw asDatabaseFileError(e, db.path);
  }
  return makeRepoFacade((steps.createRepository ?? createTaskRepository)(db));
}

// ---- start-up -----------------------------------------------------------------------------

/** How the start-up reports into the state of the page that runs it. */
export interface BootstrapHooks {
  /** False once the page's root has gone (the cancelled flag); nothing is stored then. */
  alive(): boolean;
  setOnboarding(done: boolean): void;
  setReady(facade: RepoFacade): void;
  setReminderPort(port: ReminderPort): void;
  setFatal(text: string, detail: string, fault: BootstrapFailure['fault']): void;
  /** A store opened read-only: the notice the page keeps showing above its content. */
  setNotice?(text: string, detail: string): void;
  /** What the page shows while the start waits for a store another program holds; empty texts once it opened. */
  setWaiting?(text: string, detail: string): void;
}

export interface BootstrapDeps {
  onboardingStatus(): Promise<boolean>;
  /** Opens and migrates the database and builds the facade (see `openRepository`). */
  openRepository(): Promise<RepoFacade>;
  emitDbReady(): Promise<void>;
  runAutoBackup(facade: RepoFacade, now: number): Promise<unknown>;
  startReminderRuntime(): Promise<{ port: ReminderPort }>;
  /** How the native half found mirv.db, and its path; missing: not asked. Never throws. */
  storeStatus?(): Promise<{ status: StoreStatus; path: string }>;
  /**
   * The status once the integrity check has answered; the page (when the status said the check
   * had not answered yet) and the automatic backup wait for it (a backup of a damaged store must
   * not become the newest one). Missing: no wait. Never throws.
   */
  storeChecked?(): Promise<StoreStatus>;
  now?: () => number;
  /**
   * The first reads of the page's first screen, made once the store is open, beside its check,
   * and awaited before the page is told it is ready: its first drawing then has its data.
   * Missing: none. Never throws.
   */
  readAhead?(facade: RepoFacade): Promise<void>;
  /** Waits `ms` before the start opens again a store another program holds (a timer by default). */
  sleep?(ms: number): Promise<void>;
}

/** How long the start waits before it opens a held store again, after the `tries`-th try in a row (from 0): 1 s, 2 s, 4 s, then 5 s. */
export function heldRetryMs(tries: number): number {
  return Math.min(1000 * 2 ** tries, 5000);
}

/**
 * Whether a failure came from another program holding mirv.db or writing it now: its record says
 * so, or a statement was refused for it (a write's words or a read's).
 */
export function heldByAnother(error: unknown, status: StoreStatus | undefined): boolean {
  return (status?.state === 'unusable' && status.cause === 'busy') || isHeldRefusal(error);
}

/**
 * `openRepository`, tried again while another program holds mirv.db (a backup tool or a viewer
 * reading it, a writer in a transaction), which the page says meanwhile. Any other failure is
 * thrown, and so is the last one once the page has gone.
 */
async function openWhenFree(hooks: BootstrapHooks, deps: BootstrapDeps): Promise<RepoFacade> {
  const sleep = deps.sleep ?? ((ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms)));
  for (let tries = 0; ; tries++) {
    try {
      const facade = await deps.openRepository();
      if (tries > 0 && hooks.alive()) hooks.setWaiting?.('', '');
      return facade;
    } catch (e) {
      const store = await deps.storeStatus?.();
      if (!hooks.alive() || !heldByAnother(e, store?.status)) throw e;
      const held = heldNotice(store?.path ?? '');
      hooks.setWaiting?.(held.text, held.detail);
      await sleep(heldRetryMs(tries));
      if (!hooks.alive()) throw e;
    }
  }
}

/**
 * Brings the data layer up, once per page. Reports nothing to its caller: the outcome goes
 * through `hooks`. The reminder runtime starts even when the page has gone meanwhile, but its
 * port is then not adopted.
 */
export async function bootstrapDataLayer(hooks: BootstrapHooks, deps: BootstrapDeps): Promise<void> {
  const now = deps.now ?? (() => Date.now());

  let onboarding = false;
  try {
    onboarding = (await deps.onboardingStatus()) === true;
  } catch {
    onboarding = false;
  }
  if (hooks.alive()) hooks.setOnboarding(onboarding);

  // How the native half found the file: asked once; a failure after that is told with this answer.
  let store: { status: StoreStatus; path: string } | undefined;
  try {
    const facade = await openWhenFree(hooks, deps);
    markStep(STORE_OPENED_MARK);
    // The first screen's reads run beside the check (they change nothing); what they read is
    // shown only once the check has passed.
    const readAhead = hooks.alive() ? deps.readAhead?.(facade) : undefined;
    // A file the integrity check already found damaged is not used, and one opened read-only
    // says so for as long as the page shows it. Nothing of the store is shown before the check
    // has answered: a damaged file shows its notice first, never its pages.
    store = await deps.storeStatus?.();
    if (store && !store.status.checked && store.status.state !== 'damaged' && deps.storeChecked)
      store = { ...store, status: await deps.storeChecked() };
    markStep(STORE_CHECKED_MARK);
    if (store?.status.state === 'damaged') throw new DatabaseFileError('database disk image is malformed', 'damaged', store.path);
    // A check that could not run holds the store back as a damaged one does, in its own words.
    if (store?.status.state === 'unusable' && store.status.cause === 'unchecked') throw new Error('integrity check could not run');
    if (hooks.alive()) {
      // Said for as long as the page runs: a store opened read-only, or else a restore from a
      // backup that the start did not finish.
      const notice =
        store?.status.state === 'read_only'
          ? readOnlyNotice(store.status, store.path)
          : store
            ? restoreNotice(store.status, store.path)
            : null;
      if (notice) hooks.setNotice?.(notice.text, notice.detail);
      await readAhead;
    }
    if (hooks.alive()) {
      hooks.setReady(facade);
      void deps.emitDbReady();
      void (async () => {
        try {
          if (deps.storeChecked && (await deps.storeChecked()).state === 'damaged') return;
          await deps.runAutoBackup(facade, now());
        } catch (e) {
          logWarn('[App]', 'auto backup failed', e);
        }
      })();
    }
  } catch (e) {
    logError('[App]', 'bootstrap failed', e);
    const failure = bootstrapFailure(e, store ?? (await deps.storeStatus?.()));
    if (hooks.alive()) hooks.setFatal(failure.text, failure.detail, failure.fault);
    return;
  }

  try {
    const runtime = await deps.startReminderRuntime();
    if (hooks.alive()) hooks.setReminderPort(runtime.port);
  } catch (e) {
    logWarn('[App]', 'reminder runtime unavailable', e);
  }
}

// ---- the data-change signal ---------------------------------------------------------------

/** What `bump` tells besides the data version: the running reminders and the other pages. */
export interface DataSignalDeps {
  currentReminderRuntime(): { sync(): Promise<unknown> } | null;
  emitDataChanged(kinds: readonly DataKind[]): Promise<void>;
}

export interface DataSignal {
  /** The data version: raised by every `bump`, never lowered. */
  current(): number;
  /** Per kind of data, the version of its last change. */
  versions(): ChangeVersions;
  /** The latest changes, oldest first, with the rows each named (see `rowsChangedSince`). */
  log(): readonly ChangeEntry[];
  /**
   * Calls `listener` with the new data version and the kinds the change touched after every
   * `bump`; answers the remover.
   */
  onTick(listener: (tick: number, kinds: readonly DataKind[]) => void): () => void;
  /**
   * Every writer of the main page calls this after a successful change, naming the kinds of
   * data it touched (none named: everything) and, where it knows them, the ids of the task rows
   * it wrote (so that a reader can read those rows instead of all): raises the data version,
   * re-scans the reminders when tasks changed and tells the widget. Returns at once.
   */
  bump(kinds?: readonly DataKind[], rows?: readonly number[]): void;
}

export function createDataSignal(deps: DataSignalDeps): DataSignal {
  let tick = 0;
  let versions = everyKindAt(0);
  let log: ChangeEntry[] = [];
  const listeners = new Set<(tick: number, kinds: readonly DataKind[]) => void>();
  return {
    current: () => tick,
    versions: () => versions,
    log: () => log,
    onTick(listener) {
      listeners.add(listener);
      return () => {
        listeners.delete(listener);
      };
    },
    bump(named, rows) {
      const kinds = changedKinds(named);
      tick += 1;
      versions = applyChange(versions, tick, kinds);
      // Rows are named only beside the kinds they belong to; a change that names no row at all
      // is taken as one whose rows are unknown.
      const ids = [...new Set(rows ?? [])].filter((id) => id > 0);
      const rowsKnown = named !== undefined && named.length > 0 && ids.length > 0;
      log = logChange(log, { tick, kinds, rows: rowsKnown ? ids : null });
      for (const listener of [...listeners]) {
        try {
          listener(tick, kinds);
        } catch (e) {
          logWarn('[App]', 'data change listener failed', e);
        }
      }
      // Reminders are read from the task rows alone.
      const runtime = touches(kinds, ['tasks']) ? deps.currentReminderRuntime() : null;
      if (runtime) runtime.sync().catch((e: unknown) => logWarn('[App]', 'reminder sync failed', e));
      void deps.emitDataChanged(kinds);
    },
  };
}

// ---- the main page's listeners --------------------------------------------------------------

export interface Debounce {
  trigger(): void;
  cancel(): void;
}

export interface DebounceTimers {
  setTimer(callback: () => void, ms: number): unknown;
  clearTimer(handle: unknown): void;
}

const pageTimers: DebounceTimers = {
  setTimer: (callback, ms) => setTimeout(callback, ms),
  clearTimer: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

/** Calls `fire` once `ms` after the last of a burst of triggers. */
export function createDebounce(fire: () => void, ms = AGENT_DEBOUNCE_MS, timers: DebounceTimers = pageTimers): Debounce {
  let handle: unknown = null;
  let armed = false;
  return {
    trigger() {
      if (armed) timers.clearTimer(handle);
      armed = true;
      handle = timers.setTimer(() => {
        armed = false;
        handle = null;
        fire();
      }, ms);
    },
    cancel() {
      if (armed) timers.clearTimer(handle);
      armed = false;
      handle = null;
    },
  };
}

export interface ListenerSet {
  /**
   * Registers `steps` one after the other. The first that fails is logged as a warning with
   * the tag "[App]" and `warning`, and the steps after it are left out. Settles when done.
   */
  add(warning: string, ...steps: Array<() => Promise<UnlistenFn>>): Promise<void>;
  /** Removes what was registered, and at once whatever registers later. */
  dispose(): void;
}

export function createListenerSet(): ListenerSet {
  let gone = false;
  const removers: UnlistenFn[] = [];
  return {
    async add(warning, ...steps) {
      for (const step of steps) {
        let un: UnlistenFn;
        try {
          un = await step();
        } catch (e) {
          logWarn('[App]', warning, e);
          return;
        }
        if (gone) un();
        else removers.push(un);
      }
    },
    dispose() {
      gone = true;
      for (const un of removers.splice(0)) {
        try {
          un();
        } catch {
          /* already removed */
        }
      }
    },
  };
}

export interface MainPageEventHandlers {
  /** `file`: the file the widget read the row from (see `DatabaseHandle.file`), when it said. */
  toggleTask(taskId: number, file?: string): unknown;
  openTask(taskId: number, file?: string): void;
  bump(): void;
}

/** Where the main page's widget and agent events come from: the app events. */
export interface MainPageEventSources {
  onWidgetToggle(handler: (taskId: number, file?: string) => void): Promise<UnlistenFn>;
  onWidgetOpen(handler: (taskId: number, file?: string) => void): Promise<UnlistenFn>;
  onAgentDataChanged(handler: () => void): Promise<UnlistenFn>;
}

export interface MainPageEvents {
  /** Settles once every registration has been tried. */
  ready: Promise<void>;
  /** Removes what was registered (and what registers later) and clears the agent timer. */
  dispose(): void;
}

/**
 * Registers the main page's listeners: widget-toggle and widget-open in one attempt, and
 * agent-data-changed, whose bursts cause one `bump` 150 ms after the last event.
 */
export function wireMainPageEvents(
  handlers: MainPageEventHandlers,
  sources: MainPageEventSources,
  options: { timers?: DebounceTimers } = {},
): MainPageEvents {
  const listeners = createListenerSet();
  let gone = false;
  const agent = createDebounce(
    () => {
      if (!gone) handlers.bump();
    },
    AGENT_DEBOUNCE_MS,
    options.timers ?? pageTimers,
  );

  const widget = listeners.add(
    'widget bridge unavailable',
    () => sources.onWidgetToggle((id, file) => void handlers.toggleTask(id, file)),
    () => sources.onWidgetOpen((id, file) => handlers.openTask(id, file)),
  );
  const agentData = listeners.add('agent data bridge unavailable', () => sources.onAgentDataChanged(() => agent.trigger()));

  return {
    ready: Promise.all([widget, agentData]).then(() => undefined),
    dispose() {
      gone = true;
      agent.cancel();
      listeners.dispose();
    },
  };
}
