// The main page's whole data-layer start-up as one run: `bootstrapDataLayer`, the data-change
// signal, the widget, agent, tray and notification listeners, and the tray's next task. The
// root component runs it once when it mounts, over the page's data layer and the two steps
// that live above the data layer (the onboarding status and the automatic backup).
import {
  bootstrapDataLayer,
  bootstrapFailure,
  createDataSignal,
  createListenerSet,
  damagedFailure,
  heldByAnother,
  heldRetryMs,
  notReadyResult,
  wireMainPageEvents,
  type BootstrapFailure,
  type RepoFacade,
} from './bootstrap';
import { DAY_KINDS, everyKindAt, touches, type ChangeEntry, type ChangeVersions, type DataKind } from './changes';
import { toggleTaskDone, type CompletionResult } from './completion';
import type { DataLayer } from './dataLayer';
import { DatabaseFileError, isReplacedRefusal } from './db';
import { startOfDay } from './dates';
import { watchDay, type DayWatch, type DayWatchHost } from './dayChange';
import { rescheduledTask, tomorrowStart } from './edits';
import { logWarn, readableErrorText } from './log';
import { placeholderReminderPort, type ReminderPort } from './reminderPort';
import { createTrayIds, goneFailure, replacedNotice, REMINDER_OTHER_FILE, TRAY_OTHER_FILE, WIDGET_OTHER_FILE } from './storeFile';
import { readOnlyNotice, unusableFailure, type SetAsideLog, type StoreStatus } from './store';
import { widgetCheckSaid } from './widgetCheck';
import {
  TRAY_COMPLETE_FAILED,
  TRAY_NOTHING_LEFT,
  completeFromTraySaid,
  computeTrayNext,
  createTrayNextRefresher,
  type TrayNextRefresher,
} from './trayNext';
import type { AppEvents } from './widgetBridge';

/** The reminder runtime as the page start-up uses it. */
export interface PageReminderRuntime {
  port: ReminderPort;
  sync(): Promise<unknown>;
}

/** What the page start-up uses of the data layer. */
export interface PageDataLayer
  extends
    Pick<
      DataLayer,
      | 'openRepository'
      | 'onReminderOpen'
      | 'onTrayNewTask'
      | 'onTrayCompleteNext'
      | 'onTrayPostponeNext'
      | 'sendTrayNext'
      | 'storeStatus'
      | 'onStoreChange'
      | 'setAsideStore'
      | 'storeChecked'
    >,
    Partial<Pick<DataLayer, 'onTrayFailure' | 'onStoreFileChange' | 'storeFileNow' | 'reopenRepository' | 'storeLogsSeen'>> {
  events: Pick<AppEvents, 'emitDbReady' | 'emitDataChanged' | 'onWidgetToggle' | 'onWidgetOpen' | 'onAgentDataChanged'>;
  reminders: {
    start(): Promise<PageReminderRuntime>;
    current(): PageReminderRuntime | null;
  };
}

// ---- the run ------------------------------------------------------------------------------

export interface DataLayerPageState {
  onboarding: boolean | null;
  failureText: string;
  failureDetail: string;
  /** What kind of failure: 'damaged' offers the newest automatic backup for a new store. */
  failureFault: BootstrapFailure['fault'];
  /** A store opened read-only: the notice shown above the page, and its detail; '' when none. */
  notice: string;
  noticeDetail: string;
  /** While the start waits for a store another program holds: what the page says instead of its waiting line, and why; '' when not. */
  waiting: string;
  waitingDetail: string;
  /**
   * Logs of committed changes set aside beside mirv.db (at this start, while the page ran, or at
   * an earlier run or its quit) that the person has not seen yet: told until `seeLogsAside`.
   */
  logsAside: readonly SetAsideLog[];
  /** mirv.db's path, as the notice of the logs set aside names it ('' until asked). */
  storePath: string;
  facade: RepoFacade | null;
  ready: boolean;
  reminder: ReminderPort;
  tick: number;
  /** Per kind of data, the `tick` of its last change: readers reload only for what they show. */
  changes: ChangeVersions;
  /** The latest changes with the rows each wrote: readers patch what they show from them. */
  log: readonly ChangeEntry[];
  /** The local midnight that began the day the data was last announced for. */
  today: number;
  /**
   * How many times the page dropped what it showed because mirv.db was replaced, moved away or
   * deleted: whatever holds ids of the old file (open pages, the selection, an undo) goes then.
   */
  dropped: number;
}

/**
 * The file a facade reads (`DatabaseHandle.file`; '' when its driver cannot tell files apart, or
 * for a facade made without a database handle).
 */
export function fileOf(facade: RepoFacade): string {
  const db = (facade.tasks as Partial<Pick<RepoFacade['tasks'], 'db'>>).db;
  return db?.file ?? '';
}

/** What the page says when the new store in the damaged file's place could not be brought up. */
export function recoveryFailure(error: unknown, aside: string): BootstrapFailure {
  return {
    text: '恢复后无法打开数据库',
    detail: `${readableErrorText(error, '数据库没有打开')}。损坏的文件已改名保留：${aside}。请重启应用。`,
    fault: '',
  };
}

/** The state before the start-up has reported anything: preparing, with the placeholder port. */
export function initialPageState(reminder: ReminderPort, now = Date.now()): DataLayerPageState {
  return {
    onboarding: null,
    failureText: '',
    failureDetail: '',
    failureFault: '',
    notice: '',
    noticeDetail: '',
    waiting: '',
    waitingDetail: '',
    logsAside: [],
    storePath: '',
    today: startOfDay(now),
    facade: null,
    ready: false,
    reminder,
    tick: 0,
    changes: everyKindAt(0),
    log: [],
    dropped: 0,
  };
}

export interface PageStartOptions {
  data: PageDataLayer;
  /** Whether the first-run slides are done (a failure counts as not done). */
  onboardingStatus(): Promise<boolean>;
  /** The daily automatic backup, started once the facade exists. */
  runAutoBackup(repo: RepoFacade, now: number): Promise<unknown>;
  /** The first screen's reads, before the page is ready (see `BootstrapDeps.readAhead`). */
  readAhead?(facade: RepoFacade): Promise<void>;
  /** Opens the edit page of a task (widget row, reminder click). */
  openTask?(taskId: number): void;
  /** Opens the editor for a new task (the tray's "新建任务"). */
  newTask?(): void;
  /** What the tray's "推迟到明天" does; the default moves the task to the start of tomorrow. */
  postponeTask?(taskId: number): Promise<unknown>;
  /** Called after a successful completion toggle, before its `bump`, with the time it used. */
  onToggled?(result: CompletionResult, now: number): void;
  /**
   * Tells the person what a tray item could not do ("完成这条" refused or its task gone, start
   * at login not switched), or a check on the widget that was not saved: in the window, and by a
   * notification while the window is hidden.
   */
  trayFailed?(text: string): void;
  /** Called after every change of the state. */
  onChange?(state: DataLayerPageState): void;
  /** The clock, timers and window events the change of day is watched with (the page's own by default). */
  dayHost?: DayWatchHost;
}

export interface DataLayerPage {
  /** The live state; changed in place, `onChange` tells when. */
  readonly state: DataLayerPageState;
  /** Settles when the start-up has ended (ready or failed, reminder runtime tried). */
  readonly started: Promise<void>;
  /** Completion toggle; answers `notReadyResult` while the facade does not exist. */
  toggleTask(taskId: number, now?: number): Promise<CompletionResult>;
  /** Moves a task to a day (0 clears its date); false when not ready, missing or not written. */
  rescheduleTask(taskId: number, day: number): Promise<boolean>;
  /**
   * Tells every reader that the kinds of data named changed (none named: everything), and
   * which task rows were written when the writer knows them.
   */
  bump(kinds?: readonly DataKind[], rows?: readonly number[]): void;
  /**
   * The way out of a damaged store: `replace` puts a new store in the damaged file's place (a
   * restored one, or none, for an empty store made at the open) and answers where the damaged
   * file went; the page then comes up on the new store. Throws what failed; a failure of
   * `replace` leaves the page on the damaged store's offer, one after it says where the file went.
   * Answers the damaged file's new path.
   */
  recoverStore(replace: () => Promise<string>): Promise<string>;
  /**
   * The person has seen the notice of the logs set aside: the native half is told (the next start
   * says nothing of them) and the notice goes. Throws what failed; the notice stays then.
   */
  seeLogsAside(): Promise<void>;
  /** Ends the run: nothing is stored or reported any more, listeners and timers go. */
  stop(): void;
}

/**
 * The main page's whole data-layer start-up: `bootstrapDataLayer`, the widget, agent, tray and
 * notification listeners, and the tray's next task when ready, after every data change and
 * every 60 s. Run it once, at the page's start.
 */
export function startDataLayerForPage(options: PageStartOptions): DataLayerPage {
  const data = options.data;
  const signal = createDataSignal({
    currentReminderRuntime: () => data.reminders.current(),
    emitDataChanged: (kinds) => data.events.emitDataChanged(kinds),
  });
  const state = initialPageState(placeholderReminderPort(), options.dayHost?.now() ?? Date.now());
  let alive = true;
  let tray: TrayNextRefresher | null = null;
  let days: DayWatch | null = null;
  const changed = (): void => {
    if (alive) options.onChange?.(state);
  };
  const bump = (kinds?: readonly DataKind[], rows?: readonly number[]): void => signal.bump(kinds, rows);

  // A completion runs on the facade it began with: one begun before mirv.db was replaced never
  // writes into the file that took its place (that facade's statements are refused there).
  const toggleOn = async (f: RepoFacade | null, taskId: number, now = Date.now()): Promise<CompletionResult> => {
    if (!f) return { ...notReadyResult, reminderFailedIds: [] };
    const result = await toggleTaskDone({ tasks: f.tasks, tags: f.tags, reminder: state.reminder }, taskId, now);
    if (result.ok) {
      options.onToggled?.(result, now);
      // A repeating task's next instance takes the tags of the completed one.
      bump(result.newTaskId > 0 ? ['tasks', 'tags'] : ['tasks'], result.newTaskId > 0 ? [taskId, result.newTaskId] : [taskId]);
    }
    return result;
  };
  const toggleTask = (taskId: number, now = Date.now()): Promise<CompletionResult> => toggleOn(state.facade, taskId, now);

  const rescheduleTask = async (taskId: number, day: number): Promise<boolean> => {
    const f = state.facade;
    if (!f || !(taskId > 0)) return false;
    const task = await f.tasks.queryById(taskId);
    if (!task) return false;
    const ok = await f.tasks.upsertFull(rescheduledTask(task, day, Date.now()));
    if (ok) bump(['tasks'], [taskId]);
    return ok;
  };

  const postpone = options.postponeTask ?? ((taskId: number) => rescheduleTask(taskId, tomorrowStart(Date.now())));

  const stopTicks = signal.onTick((t, kinds) => {
    state.tick = t;
    state.changes = signal.versions();
    state.log = signal.log();
    if (touches(kinds, ['tasks'])) tray?.restart();
    changed();
  });

  // Which file each id the tray took was read from.
  const trayIds = createTrayIds();
  const sendTray = async (taskId: number, label: string, tooltip: string, file: string): Promise<void> => {
    if ((await data.sendTrayNext(taskId, label, tooltip, file)) !== false) trayIds.took(taskId, file);
  };

  const becomeReady = (facade: RepoFacade): void => {
    state.facade = facade;
    state.ready = true;
    tray?.stop();
    const file = fileOf(facade);
    tray = createTrayNextRefresher({
      tasks: facade.tasks,
      pick: computeTrayNext,
      send: (taskId, label, tooltip) => sendTray(taskId, label, tooltip, file),
    });
    tray.restart();
    // A new local day changes what every reader shows of the tasks: it is announced like a
    // write, so the panes, the widget and the tray read again what depends on the day.
    days?.stop();
    days = watchDay((day) => {
      state.today = day;
      bump(DAY_KINDS);
    }, options.dayHost);
    state.today = days.day();
    changed();
  };
  const setFatal = (failure: BootstrapFailure): void => {
    state.failureText = failure.text;
    state.failureDetail = failure.detail;
    state.failureFault = failure.fault;
    changed();
  };

  // Logs of committed changes set aside beside mirv.db (another database written over it, a log
  // left beside another file, at this start, while the page runs or at an earlier run's quit) are
  // said above whatever the page shows, each with where it lies, from the first answer that lists
  // them until the person has seen them.
  const logsSeen = new Set<string>();
  const sayLogsAside = (status: StoreStatus, path: string): void => {
    if (!alive) return;
    const fresh = (status.logsAside ?? []).filter((l) => !logsSeen.has(l.path) && !state.logsAside.some((s) => s.path === l.path));
    if (fresh.length === 0) return;
    state.logsAside = [...state.logsAside, ...fresh];
    state.storePath = path;
    changed();
  };
  /** How the native half finds mirv.db; the logs it lists are told at once. */
  const storeStatus = async (): Promise<{ status: StoreStatus; path: string }> => {
    const store = await data.storeStatus();
    sayLogsAside(store.status, store.path);
    return store;
  };

  const listeners = createListenerSet();
  const started = bootstrapDataLayer(
    {
      alive: () => alive,
      setOnboarding: (done) => {
        state.onboarding = done;
        changed();
      },
      setReady: becomeReady,
      setReminderPort: (port) => {
        state.reminder = port;
        changed();
      },
      setFatal: (text, detail, fault) => setFatal({ text, detail, fault }),
      setNotice: (text, detail) => {
        state.notice = text;
        state.noticeDetail = detail;
        changed();
      },
      setWaiting: (text, detail) => {
        state.waiting = text;
        state.waitingDetail = detail;
        changed();
      },
    },
    {
      onboardingStatus: () => options.onboardingStatus(),
      openRepository: () => data.openRepository(),
      emitDbReady: () => data.events.emitDbReady(),
      runAutoBackup: (facade, now) => options.runAutoBackup(facade, now),
      readAhead: options.readAhead,
      startReminderRuntime: () => data.reminders.start(),
      storeStatus,
      storeChecked: () => data.storeChecked(),
    },
  );

  // A store found damaged while the page runs (by the integrity check, or by any statement of
  // any page or of the agent server) takes the page to the same state as at the start: nothing
  // is written from here on, and the way out is offered. A store whose integrity check could not
  // run holds writes back the same way, with its own words (it is not known to be damaged).
  let recovering = false;
  // What the page shows of the store goes: no facade, no tray refresh, no day watch.
  const dropShown = (): void => {
    tray?.stop();
    tray = null;
    days?.stop();
    days = null;
    state.facade = null;
    state.ready = false;
  };
  const stopWith = (failure: BootstrapFailure): void => {
    if (!alive || recovering || state.failureFault === 'damaged') return;
    if (failure.fault !== 'damaged' && state.failureText !== '') return;
    dropShown();
    setFatal(failure);
  };
  const recheckStore = async (): Promise<void> => {
    const { status, path } = await storeStatus();
    if (status.state === 'damaged') stopWith(damagedFailure(path));
    else if (status.state === 'unusable' && status.cause === 'unchecked') stopWith({ ...unusableFailure(status, path), fault: 'unusable' });
  };
  const storeWatch = listeners.add('store bridge unavailable', () => data.onStoreChange(() => void recheckStore()));
  // Once both the start-up and the listener are there, what was found in between counts too; a
  // start whose file changed under it opens the one there now (its word came while it ran).
  void Promise.all([started, storeWatch]).then(() => {
    void recheckStore();
    if (state.failureFault === 'replaced') void checkStoreFile();
  });

  // What a tray item (or a widget row) handed over could not do is said.
  const trayFailed = (text: string): void => {
    if (alive && text !== '') options.trayFailed?.(text);
  };

  // ---- mirv.db written, replaced, moved away or deleted while the page runs ----
  // Heard at once (the native half's word: a name at mirv.db's place came or went, or another
  // program wrote the file; or a statement refused because the file is another one): the page
  // asks which file is at mirv.db's place now. The same one (another program wrote this store):
  // the page reads again what it shows, without a word, as after a write of its own. Another
  // one: what the page shows goes first (the cards unmount before anything of the new file is
  // adopted: the page renders in a microtask, the open below answers later), then the file there
  // is opened with a handle of its own, and the page says what happened. None: the page says so
  // and writes nothing, and opens the file once one is there again. Every handle is bound to its
  // file, so a write begun on the old one is refused wherever it lands. Words that come while
  // the page asks are taken together: it asks once more when the answer is in, whatever their
  // number.
  let storeGone = false;
  let replacedOnce = false;
  let checking = false;
  let checkAgain = false;
  // Another program holding the file (or writing it) as the page opens it again: tried again
  // after a while, as the start does, while the page says so.
  let heldTries = 0;
  let heldRetry: ReturnType<typeof setTimeout> | null = null;
  const dropForOtherFile = (): void => {
    dropShown();
    state.dropped += 1;
    replacedOnce = true;
    // The tray names nothing of the old file any more.
    void sendTray(0, TRAY_NOTHING_LEFT, TRAY_NOTHING_LEFT, '');
    changed();
  };
  // The reminders did not start on a store that failed at the start: they start once one is up.
  const startRemindersIfNone = (): void => {
    if (data.reminders.current()) return;
    data.reminders.start().then(
      (runtime) => {
        if (!alive) return;
        state.reminder = runtime.port;
        changed();
      },
      (e: unknown) => logWarn('[App]', 'reminder runtime unavailable', e),
    );
  };
  // A start that failed on what stands at mirv.db's place (a damaged file, a folder or a special
  // file in its or a log's place) follows the file: whenever a name there comes or goes, the
  // file is opened again, and the page comes up once a sound one is there, without a restart.
  const failedOnFile = (): boolean =>
    state.facade === null && (state.failureFault === 'damaged' || state.failureFault === 'unusable' || state.failureFault === 'replaced');
  /**
   * Opens the file now at mirv.db's place: `replaced` after the page dropped another file (or
   * none was there), which it then says; else after a start that failed on the file.
   */
  const adoptFileNow = async (replaced: boolean): Promise<void> => {
    const reopen = data.reopenRepository;
    if (!reopen) return;
    let store: { status: StoreStatus; path: string } | undefined;
    try {
      const facade = await reopen();
      if (!alive) return;
      // As at the start: nothing of a store is shown before its check has answered.
      store = await storeStatus();
      if (!store.status.checked && store.status.state !== 'damaged') store = { ...store, status: await data.storeChecked() };
      if (store.status.state === 'damaged') throw new DatabaseFileError('database disk image is malformed', 'damaged', store.path);
      if (store.status.state === 'unusable' && store.status.cause === 'unchecked') throw new Error('integrity check could not run');
      if (!alive || state.facade) return;
      storeGone = false;
      state.failureText = '';
      state.failureDetail = '';
      state.failureFault = '';
      const readOnly = store.status.state === 'read_only' ? readOnlyNotice(store.status, store.path) : null;
      if (replaced) {
        const said = replacedNotice(store.path);
        state.notice = said.text;
        state.noticeDetail = readOnly ? `${said.detail}${readOnly.text}。${readOnly.detail}` : said.detail;
      } else if (readOnly) {
        state.notice = readOnly.text;
        state.noticeDetail = readOnly.detail;
      }
      heldTries = 0;
      becomeReady(facade);
      void data.events.emitDbReady();
      bump();
      if (!replaced) startRemindersIfNone();
    } catch (e) {
      if (!alive) return;
      if (isReplacedRefusal(e)) {
        storeGone = true;
        const gone = goneFailure((store ?? (await storeStatus())).path);
        if (!alive) return;
        setFatal({ text: gone.text, detail: gone.detail, fault: '' });
        return;
      }
      logWarn('[App]', 'the store now at its place did not open', e);
      const known = store ?? (await storeStatus());
      if (!alive) return;
      setFatal(bootstrapFailure(e, known));
      if (heldByAnother(e, known.status) && heldRetry === null) {
        heldRetry = setTimeout(() => {
          heldRetry = null;
          void checkStoreFile();
        }, heldRetryMs(heldTries++));
      }
    }
  };
  const checkStoreFile = async (): Promise<void> => {
    const now = data.storeFileNow;
    if (!alive || !now || recovering) return;
    if (checking) {
      checkAgain = true;
      return;
    }
    checking = true;
    try {
      do {
        checkAgain = false;
        const held = state.facade;
        if (held) {
          const file = await now();
          // Not told (another failure): the next word or refusal asks again.
          if (file === undefined || state.facade !== held || !alive) continue;
          if (file === fileOf(held)) {
            bump();
            continue;
          }
          dropForOtherFile();
          await adoptFileNow(true);
        } else if (storeGone || failedOnFile()) {
          await adoptFileNow(storeGone || replacedOnce);
        }
      } while (checkAgain && alive);
    } finally {
      checking = false;
    }
  };
  const onStoreFileChange = data.onStoreFileChange;
  if (onStoreFileChange) void listeners.add('store file bridge unavailable', () => onStoreFileChange(() => void checkStoreFile()));

  /** True (and said) when an id handed over was read from another file than the one the page reads. */
  const fromOtherFile = (file: string | undefined, text: string): boolean => {
    const current = state.facade ? fileOf(state.facade) : undefined;
    const other = file === undefined ? replacedOnce : current === undefined || file !== current;
    if (other) trayFailed(text);
    return other;
  };

  // The tray may name a task completed elsewhere since its last refresh: "完成这条" only
  // completes a task that is still open. One that could not be completed is said. An id read
  // from another file than the one the page reads now is never acted on.
  // A tray item names the file its menu's task was read from; an item of a tray that was not
  // told the file is taken as of the file the page last sent that id from.
  const trayFileOf = (taskId: number, file: string | undefined): string | undefined => file ?? trayIds.fileOf(taskId);
  const completeNext = (taskId: number, file?: string): void => {
    const f = state.facade;
    if (!f) {
      trayFailed(TRAY_COMPLETE_FAILED);
      return;
    }
    if (fromOtherFile(trayFileOf(taskId, file), TRAY_OTHER_FILE)) return;
    void completeFromTraySaid(f.tasks, taskId, (id) => toggleOn(f, id)).then(trayFailed);
  };
  const onTrayFailure = data.onTrayFailure;
  if (onTrayFailure) void listeners.add('tray failure bridge unavailable', async () => onTrayFailure(trayFailed));
  // A reminder of a task read from another file than the one the page reads now is not opened:
  // the task with its id here is another one.
  void listeners.add('onReminderOpen unavailable', () =>
    data.onReminderOpen((id, file) => {
      if (file !== undefined && fromOtherFile(file, REMINDER_OTHER_FILE)) return;
      options.openTask?.(id);
    }),
  );
  void listeners.add('onTrayNewTask unavailable', () => data.onTrayNewTask(() => options.newTask?.()));
  void listeners.add(
    'tray next bridge unavailable',
    () => data.onTrayCompleteNext(completeNext),
    () =>
      data.onTrayPostponeNext((id, file) => {
        if (state.facade && fromOtherFile(trayFileOf(id, file), TRAY_OTHER_FILE)) return;
        postpone(id).catch((e: unknown) => logWarn('[trayNext]', 'postpone failed', e));
      }),
  );
  // The widget names the file its rows were read from; a check on it that could not be saved is
  // said as the tray's failures are. While another file is being taken up (or none is there),
  // no row of the widget's is acted on: it can only be of the file before.
  const widgetFromOtherFile = (file: string | undefined): boolean =>
    (state.facade !== null || replacedOnce || storeGone) && fromOtherFile(file, WIDGET_OTHER_FILE);
  const events = wireMainPageEvents(
    {
      toggleTask: (id, file) => (widgetFromOtherFile(file) ? null : widgetCheckSaid(toggleTask, id).then(trayFailed)),
      openTask: (id, file) => {
        if (!widgetFromOtherFile(file)) options.openTask?.(id);
      },
      bump: () => bump(),
    },
    data.events,
  );

  return {
    state,
    started,
    toggleTask,
    rescheduleTask,
    bump,
    async recoverStore(replace) {
      if (state.failureFault !== 'damaged') throw new Error('the store is not damaged');
      recovering = true;
      let aside = '';
      try {
        aside = await replace();
        // The handle of the damaged file is bound to it: the new store gets one of its own.
        const facade = await (data.reopenRepository ?? data.openRepository)();
        if (!alive) return aside;
        state.failureText = '';
        state.failureDetail = '';
        state.failureFault = '';
        becomeReady(facade);
        void data.events.emitDbReady();
        bump();
        startRemindersIfNone();
        return aside;
      } catch (e) {
        // Once the damaged file has gone aside there is no offer left: the page says what happened.
        if (aside !== '' && alive) setFatal(recoveryFailure(e, aside));
        throw e;
      } finally {
        recovering = false;
      }
    },
    async seeLogsAside() {
      const shown = state.logsAside.map((l) => l.path);
      if (shown.length === 0 || !alive) return;
      if (data.storeLogsSeen) await data.storeLogsSeen(shown);
      for (const p of shown) logsSeen.add(p);
      if (!alive) return;
      // Logs listed while the answer was on its way stay until they are seen too.
      state.logsAside = state.logsAside.filter((l) => !logsSeen.has(l.path));
      changed();
    },
    stop() {
      alive = false;
      if (heldRetry !== null) clearTimeout(heldRetry);
      stopTicks();
      tray?.stop();
      days?.stop();
      listeners.dispose();
      events.dispose();
    },
  };
}
