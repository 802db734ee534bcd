// The main page's whole data-layer start-up as one run: the runtime's SQL bridge and path
// service plugged into the data layer, `bootstrapDataLayer`, the data-change signal, the
// widget, agent, tray and notification listeners, and the tray's next task. The root
// component runs it once when it mounts, over its services; without services it runs over the
// data layer's own.
import { setDatabaseDriver } from './driver';
import { setDatabasePathService } from './db';
import {
  bootstrapDataLayer,
  createDataSignal,
  createListenerSet,
  notReadyResult,
  openRepository,
  wireMainPageEvents,
  type MainPageEventSources,
  type RepoFacade,
} from './bootstrap';
import { toggleTaskDone, type CompletionDeps, type CompletionResult } from './completion';
import { rescheduledTask, tomorrowStart } from './edits';
import { logWarn } from './log';
import { placeholderReminderPort, type ReminderPort } from './reminderPort';
import { currentReminderRuntime, onReminderOpen, onTrayNewTask, startReminderRuntime } from './reminderRuntime';
import type { Task } from './task';
import {
  completeFromTray,
  computeTrayNext,
  createTrayNextRefresher,
  onTrayCompleteNext,
  onTrayPostponeNext,
  sendTrayNext,
  type TrayNextInfo,
  type TrayNextRefresher,
} from './trayNext';
import { emitDataChanged, emitDbReady, onAgentDataChanged, onWidgetOpen, onWidgetToggle, type UnlistenFn } from './widgetBridge';
import { runAutoBackup } from '../exchange/autoBackup';
import { isOnboardingDone } from '../main/app/onboarding';
import { appConfigDir, join } from '../runtime/path';
import { Database } from '../runtime/sql';

/** The reminder runtime as the page start-up uses it. */
export interface PageReminderRuntime {
  port: ReminderPort;
  sync(): Promise<unknown>;
}

/** Everything the page start-up uses of the data layer, the shell and the app events. */
export interface PageDataServices extends MainPageEventSources {
  isOnboardingDone(): Promise<boolean>;
  /** Opens and migrates the database and builds the facade over the repository. */
  openRepository(): Promise<RepoFacade>;
  emitDbReady(): Promise<void>;
  emitDataChanged(): Promise<void>;
  runAutoBackup(repo: RepoFacade, now: number): Promise<unknown>;
  startReminderRuntime(): Promise<PageReminderRuntime>;
  currentReminderRuntime(): PageReminderRuntime | null;
  placeholderReminderPort(): ReminderPort;
  onReminderOpen(handler: (taskId: number) => void): Promise<UnlistenFn>;
  onTrayNewTask(handler: () => void): Promise<UnlistenFn>;
  onTrayCompleteNext(handler: (taskId: number) => void): Promise<UnlistenFn>;
  onTrayPostponeNext(handler: (taskId: number) => void): Promise<UnlistenFn>;
  toggleComplete(deps: CompletionDeps, id: number, now: number): Promise<CompletionResult>;
  withDueDay(task: Task, day: number, now: number): Task;
  /** The tray's next task; null leaves the tray alone. */
  pickTrayNext: ((today: Task[], overdue: Task[], now: number) => TrayNextInfo) | null;
  sendTrayNext(taskId: number, label: string, tooltip: string): Promise<void>;
}

/** Plugs the runtime's SQL bridge and path service into the data layer. */
export function wireDataLayer(): void {
  setDatabaseDriver(Database);
  setDatabasePathService({ appConfigDir, join });
}

/** The data layer's own services, over the runtime's app events, commands and notifications. */
export function pageDataServices(): PageDataServices {
  return {
    isOnboardingDone: () => isOnboardingDone(),
    openRepository: () => openRepository(),
    emitDbReady,
    emitDataChanged,
    runAutoBackup: (repo, now) => runAutoBackup(repo, now),
    startReminderRuntime: () => startReminderRuntime(),
    currentReminderRuntime,
    placeholderReminderPort,
    onReminderOpen: (handler) => onReminderOpen(handler),
    onTrayNewTask: (handler) => onTrayNewTask(handler),
    onTrayCompleteNext,
    onTrayPostponeNext,
    onWidgetToggle,
    onWidgetOpen,
    onAgentDataChanged,
    toggleComplete: toggleTaskDone,
    withDueDay: rescheduledTask,
    pickTrayNext: computeTrayNext,
    sendTrayNext: (taskId, label, tooltip) => sendTrayNext(taskId, label, tooltip),
  };
}

/** The data layer's own services, with the SQL bridge and the path service wired. */
export function dataLayerServices(): PageDataServices {
  wireDataLayer();
  return pageDataServices();
}

// ---- the run ------------------------------------------------------------------------------

export interface DataLayerPageState {
  onboarding: boolean | null;
  failureText: string;
  failureDetail: string;
  facade: RepoFacade | null;
  ready: boolean;
  reminder: ReminderPort;
  tick: number;
}

/** The state before the start-up has reported anything: preparing, with the placeholder port. */
export function initialPageState(reminder: ReminderPort): DataLayerPageState {
  return { onboarding: null, failureText: '', failureDetail: '', facade: null, ready: false, reminder, tick: 0 };
}

export interface PageStartOptions {
  /** The services to run over; the data layer's own (and the wiring) when missing. */
  services?: PageDataServices;
  /** Opens the edit page of a task (widget row, reminder click). */
  openTask?(taskId: number): void;
  /** Opens the editor for a new task (the tray's "新建任务"). */
  newTask?(): void;
  /** What the tray's "推迟到明天" does; the default moves the task to the start of tomorrow. */
  postponeTask?(taskId: number): Promise<unknown>;
  /** Called after a successful completion toggle, before its `bump`, with the time it used. */
  onToggled?(result: CompletionResult, now: number): void;
  /** Called after every change of the state. */
  onChange?(state: DataLayerPageState): void;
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
  bump(): void;
  /** Ends the run: nothing is stored or reported any more, listeners and timers go. */
  stop(): void;
}

/**
 * The main page's whole data-layer start-up: `bootstrapDataLayer`, the widget, agent, tray and
 * notification listeners, and the tray's next task when ready, after every data change and
 * every 60 s. Run it once, at the page's start.
 */
export function startDataLayerForPage(options: PageStartOptions = {}): DataLayerPage {
  const services = options.services ?? dataLayerServices();
  const signal = createDataSignal(services);
  const state = initialPageState(services.placeholderReminderPort());
  let alive = true;
  let tray: TrayNextRefresher | null = null;
  const changed = (): void => {
    if (alive) options.onChange?.(state);
  };
  const bump = (): void => signal.bump();

  const toggleTask = async (taskId: number, now = Date.now()): Promise<CompletionResult> => {
    const f = state.facade;
    if (!f) return { ...notReadyResult, reminderFailedIds: [] };
    const result = await services.toggleComplete({ tasks: f.tasks, tags: f.tags, reminder: state.reminder }, taskId, now);
    if (result.ok) {
      options.onToggled?.(result, now);
      bump();
    }
    return result;
  };

  const rescheduleTask = async (taskId: number, day: number): Promise<boolean> => {
    const f = state.facade;
    if (!f || !(taskId > 0)) return false;
    const task = await f.tasks.queryById(taskId);
    if (!task) return false;
    const ok = await f.tasks.upsertFull(services.withDueDay(task, day, Date.now()));
    if (ok) bump();
    return ok;
  };

  const postpone = options.postponeTask ?? ((taskId: number) => rescheduleTask(taskId, tomorrowStart(Date.now())));

  const stopTicks = signal.onTick((t) => {
    state.tick = t;
    tray?.restart();
    changed();
  });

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
        const pick = services.pickTrayNext;
        if (pick) {
          tray = createTrayNextRefresher({
            tasks: facade.tasks,
            pick,
            send: (taskId, label, tooltip) => services.sendTrayNext(taskId, label, tooltip),
          });
          tray.restart();
        }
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
      onboardingStatus: () => services.isOnboardingDone(),
      openRepository: () => services.openRepository(),
      emitDbReady: () => services.emitDbReady(),
      runAutoBackup: (facade, now) => services.runAutoBackup(facade, now),
      startReminderRuntime: () => services.startReminderRuntime(),
    },
  );

  // The tray may name a task completed elsewhere since its last refresh: "完成这条" only
  // completes a task that is still open.
  const completeNext = (taskId: number): void => {
    const f = state.facade;
    if (!f) return;
    completeFromTray(f.tasks, taskId, toggleTask).catch((e: unknown) => logWarn('[trayNext]', 'complete failed', e));
  };
  const listeners = createListenerSet();
  void listeners.add('onReminderOpen unavailable', () => services.onReminderOpen((id) => options.openTask?.(id)));
  void listeners.add('onTrayNewTask unavailable', () => services.onTrayNewTask(() => options.newTask?.()));
  void listeners.add(
    'tray next bridge unavailable',
    () => services.onTrayCompleteNext(completeNext),
    () =>
      services.onTrayPostponeNext((id) => {
        postpone(id).catch((e: unknown) => logWarn('[trayNext]', 'postpone failed', e));
      }),
  );
  const events = wireMainPageEvents(
    { toggleTask: (id) => toggleTask(id), openTask: (id) => options.openTask?.(id), bump },
    { sources: services },
  );

  return {
    state,
    started,
    toggleTask,
    rescheduleTask,
    bump,
    stop() {
      alive = false;
      stopTicks();
      tray?.stop();
      listeners.dispose();
      events.dispose();
    },
  };
}
