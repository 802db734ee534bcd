// Start-up wiring of the main page: the runtime's SQL bridge and path service plugged into the
// data layer, and the data layer's operations as the root component uses them. A page without
// the root component runs the whole start-up with `startDataLayerForPage`.
import { setDatabaseDriver } from './driver';
import { migrateDatabase, openDatabase, setDatabasePathService } from './db';
import {
  bootstrapDataLayer,
  bump,
  currentTick,
  makeRepoFacade,
  notReadyResult,
  onTick,
  wireMainPageEvents,
  type RepoFacade,
} from './bootstrap';
import { toggleTaskDone, type CompletionResult } from './completion';
import { rescheduledTask, tomorrowStart } from './edits';
import { logWarn } from './log';
import { placeholderReminderPort, type ReminderPort } from './reminderPort';
import { currentReminderRuntime, onReminderOpen, onTrayNewTask, startReminderRuntime } from './reminderRuntime';
import { createTaskRepository } from './repository';
import {
  completeFromTray,
  computeTrayNext,
  createTrayNextRefresher,
  onTrayCompleteNext,
  onTrayPostponeNext,
  sendTrayNext,
  type TrayNextRefresher,
} from './trayNext';
import {
  emitDataChanged,
  emitDbReady,
  onAgentDataChanged,
  onWidgetOpen,
  onWidgetToggle,
  type UnlistenFn,
} from './widgetBridge';
import { runAutoBackup } from '../exchange/autoBackup';
import { isOnboardingDone } from '../main/app/onboarding';
import { appConfigDir, join } from '../runtime/path';
import { Database } from '../runtime/sql';

/** Plugs the runtime's SQL bridge and path service into the data layer. */
export function wireDataLayer(): void {
  setDatabaseDriver(Database);
  setDatabasePathService({ appConfigDir, join });
}

/**
 * The data layer's operations under the names the root component's services use. Also wires
 * the SQL bridge and the path service. The tray's "完成这条" only completes a task that is
 * still open, since the tray may name a task completed elsewhere since its last refresh.
 */
export function dataLayerServices() {
  wireDataLayer();
  let facade: RepoFacade | null = null;
  return {
    openRepository: async (): Promise<RepoFacade> => {
      const db = await openDatabase();
      await migrateDatabase(db);
      facade = makeRepoFacade(createTaskRepository(db));
      return facade;
    },
    emitDbReady,
    emitDataChanged,
    runAutoBackup: (repo: RepoFacade, now: number) => runAutoBackup(repo, now),
    startReminderRuntime: () => startReminderRuntime(),
    currentReminderRuntime,
    placeholderReminderPort,
    onReminderOpen: (handler: (taskId: number) => void) => onReminderOpen(handler),
    onTrayNewTask: (handler: () => void) => onTrayNewTask(handler),
    onTrayCompleteNext: (handler: (taskId: number) => void) =>
      onTrayCompleteNext((id) => {
        const f = facade;
        if (!f) return;
        completeFromTray(f.tasks, id, async (x) => handler(x)).catch((e: unknown) =>
          logWarn('[trayNext]', 'complete failed', e),
        );
      }),
    onTrayPostponeNext,
    onWidgetToggle,
    onWidgetOpen,
    onAgentDataChanged,
    toggleComplete: toggleTaskDone,
    pickTrayNext: computeTrayNext,
    sendTrayNext: (taskId: number, label: string, tooltip: string) => sendTrayNext(taskId, label, tooltip),
  };
}

// ---- the whole start-up, for a page without the root component ----------------------------

export interface DataLayerPageState {
  onboarding: boolean | null;
  failureText: string;
  failureDetail: string;
  facade: RepoFacade | null;
  ready: boolean;
  reminder: ReminderPort;
  tick: number;
}

export interface PageStartOptions {
  /** Opens the edit page of a task (widget row, reminder click). */
  openTask?(taskId: number): void;
  /** Opens the editor for a new task (the tray's "新建任务"). */
  newTask?(): void;
  /** Called after every change of the state. */
  onChange?(state: DataLayerPageState): void;
  onboardingStatus?(): Promise<boolean>;
  runAutoBackup?(facade: RepoFacade, now: number): Promise<unknown>;
}

export interface DataLayerPage {
  readonly state: DataLayerPageState;
  /** Settles when the start-up has ended (ready or failed, reminder runtime tried). */
  readonly started: Promise<void>;
  toggleTask(taskId: number): Promise<CompletionResult>;
  rescheduleTask(taskId: number, day: number): Promise<boolean>;
  stop(): void;
}

function register(step: () => Promise<UnlistenFn>, warning: string, keep: (un: UnlistenFn) => void): void {
  step().then(keep, (e: unknown) => logWarn('[App]', warning, e));
}

/**
 * The main page's whole data-layer start-up: wiring, `bootstrapDataLayer`, the widget, agent,
 * tray and notification listeners, and the tray's next task after every data change and every
 * 60 s. Run it once, at the page's start.
 */
export function startDataLayerForPage(options: PageStartOptions = {}): DataLayerPage {
  wireDataLayer();
  const state: DataLayerPageState = {
    onboarding: null,
    failureText: '',
    failureDetail: '',
    facade: null,
    ready: false,
    reminder: placeholderReminderPort(),
    tick: currentTick(),
  };
  let alive = true;
  let tray: TrayNextRefresher | null = null;
  const removers: Array<() => void> = [];
  const changed = (): void => {
    if (alive) options.onChange?.(state);
  };
  const keep = (un: UnlistenFn): void => {
    if (alive) removers.push(un);
    else un();
  };

  const toggleTask = async (taskId: number): Promise<CompletionResult> => {
    const f = state.facade;
    if (!f) return { ...notReadyResult, reminderFailedIds: [] };
    const result = await toggleTaskDone({ tasks: f.tasks, tags: f.tags, reminder: state.reminder }, taskId, Date.now());
    if (result.ok) bump();
    return result;
  };

  const rescheduleTask = async (taskId: number, day: number): Promise<boolean> => {
    const f = state.facade;
    if (!f || !(taskId > 0)) return false;
    const task = await f.tasks.queryById(taskId);
    if (!task) return false;
    const ok = await f.tasks.upsertFull(rescheduledTask(task, day, Date.now()));
    if (ok) bump();
    return ok;
  };

  removers.push(
    onTick((t) => {
      state.tick = t;
      tray?.restart();
      changed();
    }),
  );
  const events = wireMainPageEvents({ toggleTask, openTask: (id) => options.openTask?.(id), bump });
  removers.push(() => events.dispose());
  register(
    () =>
      onTrayCompleteNext((id) => {
        const f = state.facade;
        if (!f) return;
        completeFromTray(f.tasks, id, toggleTask).catch((e: unknown) => logWarn('[trayNext]', 'complete failed', e));
      }),
    'tray next bridge unavailable',
    keep,
  );
  register(
    () =>
      onTrayPostponeNext((id) => {
        rescheduleTask(id, tomorrowStart(Date.now())).catch((e: unknown) => logWarn('[trayNext]', 'postpone failed', e));
      }),
    'tray next bridge unavailable',
    keep,
  );
  register(() => onReminderOpen((id) => options.openTask?.(id)), 'onReminderOpen unavailable', keep);
  register(() => onTrayNewTask(() => options.newTask?.()), 'onTrayNewTask unavailable', keep);

  const started = bootstrapDataLayer(
    {
      alive: () => alive,
      setOnboarding: (done) => {
        state.onboarding = done;
        changed();
      },
      setReady: (facade) => {
        state.facade = facade;
        state.ready = true;
        tray = createTrayNextRefresher({ tasks: facade.tasks });
        tray.restart();
        changed();
      },
      setReminderPort: (port) => {
        state.reminder = port;
        changed();
      },
      setFatal: (text, detail) => {
        state.failureText = text;
        state.failureDetail = detail;
        changed();
      },
    },
    {
      onboardingStatus: options.onboardingStatus ?? (() => isOnboardingDone()),
      runAutoBackup: options.runAutoBackup ?? ((facade, now) => runAutoBackup(facade, now)),
    },
  );

  return {
    state,
    started,
    toggleTask,
    rescheduleTask,
    stop() {
      alive = false;
      tray?.stop();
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
