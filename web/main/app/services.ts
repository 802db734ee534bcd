// Everything the root component uses of the data layer, the shell, the data exchange and the
// window, behind one replaceable object. Start-up code plugs the real functions in with
// `setAppServices`; tests hand fakes to `App` directly.
import { emit, listen, type UnlistenFn } from '../../runtime/core';
import { migrateDatabase, openDatabase } from '../../data/db';
import { createTaskRepository, type TaskRepository } from '../../data/repository';
import { toggleTaskDone, type CompletionResult, type ReminderPort } from '../../data/completion';
import {
  deleteTaskTree,
  isTitleBlank,
  rescheduledTask,
  rescheduleTargetDay,
  rescheduleTargetLabel,
  restoreSnapshot,
  retitledTask,
  snapshotTaskTree,
  snapshotTaskTrees,
  type DeleteSnapshot,
} from '../../data/edits';
import type { Task } from '../../data/task';
import { logWarn } from './logHelpers';
import { applyWindowMode, toggleMainWindow } from './mainWindow';
import { isOnboardingDone, markOnboardingDone } from './onboarding';

export type { UnlistenFn };

/** The repository as the pages reach it: one repository under seven names, and transactions. */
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

export type { CompletionResult, ReminderPort, ReminderSyncResult } from '../../data/completion';
export type { DeleteSnapshot } from '../../data/edits';

export interface ReminderRuntime {
  port: ReminderPort;
  sync(): Promise<unknown>;
}

export const notReadyResult: Readonly<CompletionResult> = Object.freeze({
  ok: false,
  done: false,
  nextDueAt: 0,
  newTaskId: 0,
  message: 'not ready',
  wasRepeat: false,
  reminderFailedIds: [],
});

export interface TrayNextInfo {
  taskId: number;
  title: string;
  timeLabel: string;
  tooltip: string;
  menuLabel: string;
}

export type RescheduleTarget = 'today' | 'tomorrow' | 'nextMonday';

export interface TaskTagDeps {
  tasks: TaskRepository;
  tags: TaskRepository;
}

export interface CompletionDeps extends TaskTagDeps {
  reminder: ReminderPort;
}

/** What the export and import runners answer; only these two keys are read here. */
export interface ExchangeOutcome {
  status: string;
  message: string;
}

/** The start-up's way of reporting into the root component's state. */
export interface BootstrapHooks {
  /** False once the root component has gone; nothing may be set then. */
  alive(): boolean;
  setOnboarding(done: boolean): void;
  setReady(repo: RepoFacade): void;
  setReminderPort(port: ReminderPort): void;
  setFatal(text: string, detail: string): void;
}

export interface AppServices {
  // ---- start-up ----
  /** Replaces the whole start-up sequence when set (the default is `runBootstrap`). */
  bootstrap?: (services: AppServices, hooks: BootstrapHooks) => Promise<void>;
  isOnboardingDone(): Promise<boolean>;
  markOnboardingDone(): Promise<void>;
  /** Opens and migrates the database and builds the facade over the repository. */
  openRepository(): Promise<RepoFacade>;
  emitDbReady(): Promise<void>;
  emitDataChanged(): Promise<void>;
  runAutoBackup(repo: RepoFacade, now: number): Promise<unknown>;
  startReminderRuntime(): Promise<ReminderRuntime>;
  currentReminderRuntime(): ReminderRuntime | null;
  placeholderReminderPort(): ReminderPort;

  // ---- events into the page; each resolves to its remover ----
  onReminderOpen(handler: (taskId: number) => void): Promise<UnlistenFn>;
  onTrayNewTask(handler: () => void): Promise<UnlistenFn>;
  onTrayCompleteNext(handler: (taskId: number) => void): Promise<UnlistenFn>;
  onTrayPostponeNext(handler: (taskId: number) => void): Promise<UnlistenFn>;
  onWidgetToggle(handler: (taskId: number) => void): Promise<UnlistenFn>;
  onWidgetOpen(handler: (taskId: number) => void): Promise<UnlistenFn>;
  onAgentDataChanged(handler: () => void): Promise<UnlistenFn>;

  // ---- task operations ----
  toggleComplete(deps: CompletionDeps, id: number, now: number): Promise<CompletionResult>;
  snapshotTaskTree(deps: TaskTagDeps, id: number): Promise<DeleteSnapshot | null>;
  snapshotTaskTrees(deps: TaskTagDeps, ids: readonly number[]): Promise<DeleteSnapshot | null>;
  restoreSnapshot(deps: TaskTagDeps, snapshot: DeleteSnapshot, now: number): Promise<void>;
  deleteTaskTree(repo: RepoFacade, id: number): Promise<void>;
  withDueDay(task: Task, day: number, now: number): Task;
  withNewTitle(task: Task, title: string, now: number): Task | null;
  isBlankTitle(text: string): boolean;
  rescheduleTargetDay(target: RescheduleTarget, now: number): number;
  rescheduleTargetLabel(target: RescheduleTarget): string;
  /** The tray's next task; null while the tray-next module is not part of the build. */
  pickTrayNext: ((today: Task[], overdue: Task[], now: number) => TrayNextInfo) | null;
  sendTrayNext(taskId: number, label: string, tooltip: string): Promise<void>;

  // ---- data exchange (command palette) ----
  importDeps(repo: RepoFacade): unknown;
  /** `onCommitted` runs once when the import wrote anything, whatever its status. */
  runImport(deps: unknown, onCommitted: () => void): Promise<ExchangeOutcome>;
  loadExportData(repo: RepoFacade): Promise<unknown>;
  runExport(kind: 'json', data: unknown): Promise<ExchangeOutcome>;

  // ---- main window ----
  applyWindowMode(mini: boolean): Promise<boolean>;
  toggleMainWindow(): Promise<boolean | null>;
}

// ---------------------------------------------------------------------------------------
// Defaults: what exists in this build. The functions of modules that are not part of the build
// yet answer with a rejection naming what is missing.

function unavailable(what: string): () => Promise<never> {
  return () => Promise.reject(new Error(`${what} unavailable`));
}

async function emitAppEvent(name: string): Promise<void> {
  try {
    await emit(name, {});
  } catch (e) {
    logWarn('[widgetBridge]', `emit ${name} failed`, e);
  }
}

function taskIdOf(payload: unknown): number {
  if (payload && typeof payload === 'object' && 'taskId' in payload) return (payload as { taskId: number }).taskId;
  return 0;
}

function onTrayTask(event: string, handler: (taskId: number) => void): Promise<UnlistenFn> {
  return listen(event, (e) => {
    const id = typeof e.payload === 'number' ? e.payload : 0;
    if (id > 0) handler(id);
  });
}

function placeholderPort(): ReminderPort {
  return {
    sync: async (task) => {
      console.warn('[remind] 提醒运行时未就绪，sync 走降级实现 id=' + task.id);
      return { ok: true, message: 'desktop placeholder', reminderId: -1 };
    },
    cancelById: async () => true,
    cancelNagChain: async () => undefined,
    resyncNagChain: async () => undefined,
  };
}

export const defaultAppServices: AppServices = {
  isOnboardingDone: () => isOnboardingDone(),
  markOnboardingDone: () => markOnboardingDone(),
  openRepository: async () => {
    const db = await openDatabase();
    await migrateDatabase(db);
    return makeRepoFacade(createTaskRepository(db));
  },
  emitDbReady: () => emitAppEvent('mirv://db-ready'),
  emitDataChanged: () => emitAppEvent('mirv://data-changed'),
  runAutoBackup: unavailable('automatic backup'),
  startReminderRuntime: unavailable('reminder runtime'),
  currentReminderRuntime: () => null,
  placeholderReminderPort: placeholderPort,

  onReminderOpen: unavailable('notification actions'),
  onTrayNewTask: (handler) => listen('mirv://tray-new-task', () => handler()),
  onTrayCompleteNext: (handler) => onTrayTask('mirv://tray-complete-next', handler),
  onTrayPostponeNext: (handler) => onTrayTask('mirv://tray-postpone-next', handler),
  onWidgetToggle: (handler) => listen('mirv://widget-toggle', (e) => handler(taskIdOf(e.payload))),
  onWidgetOpen: (handler) => listen('mirv://widget-open', (e) => handler(taskIdOf(e.payload))),
  onAgentDataChanged: (handler) => listen('mirv://agent-data-changed', () => handler()),

  toggleComplete: (deps, id, now) => toggleTaskDone(deps, id, now),
  snapshotTaskTree: (deps, id) => snapshotTaskTree(deps, id),
  snapshotTaskTrees: (deps, ids) => snapshotTaskTrees(deps, ids),
  restoreSnapshot: (deps, snapshot, now) => restoreSnapshot(deps, snapshot, now),
  deleteTaskTree: (repo, id) => deleteTaskTree(repo.tasks, id),
  withDueDay: rescheduledTask,
  withNewTitle: retitledTask,
  isBlankTitle: isTitleBlank,
  rescheduleTargetDay,
  rescheduleTargetLabel,
  pickTrayNext: null,
  sendTrayNext: async () => undefined,

  importDeps: () => null,
  runImport: unavailable('backup import'),
  loadExportData: unavailable('backup export'),
  runExport: unavailable('backup export'),

  applyWindowMode: (mini) => applyWindowMode(mini),
  toggleMainWindow: () => toggleMainWindow(),
};

let overrides: Partial<AppServices> = {};

/** Plugs real implementations in; later calls add to earlier ones. */
export function setAppServices(next: Partial<AppServices>): void {
  overrides = { ...overrides, ...next };
}

export function currentAppServices(extra?: Partial<AppServices>): AppServices {
  return { ...defaultAppServices, ...overrides, ...(extra ?? {}) };
}
