// Everything the root component uses of the data layer, the shell, the data exchange and the
// window, behind one replaceable object. Start-up code plugs the real functions in with
// `setAppServices`; tests hand fakes to `App` directly.
import type { RepoFacade } from '../../data/bootstrap';
import {
  deleteTaskTree,
  isTitleBlank,
  rescheduleTargetDay,
  rescheduleTargetLabel,
  restoreSnapshot,
  retitledTask,
  snapshotTaskTree,
  snapshotTaskTrees,
  type DeleteSnapshot,
  type RescheduleTarget,
} from '../../data/edits';
import { pageDataServices, type PageDataServices } from '../../data/pageStartup';
import type { TaskRepository } from '../../data/repository';
import type { Task } from '../../data/task';
import { applyWindowMode, toggleMainWindow } from './mainWindow';
import { markOnboardingDone } from './onboarding';

export type { RepoFacade };
export type { CompletionResult, ReminderPort, ReminderSyncResult } from '../../data/completion';
export type { DeleteSnapshot, RescheduleTarget } from '../../data/edits';
export type { UnlistenFn } from '../../data/widgetBridge';

export interface TaskTagDeps {
  tasks: TaskRepository;
  tags: TaskRepository;
}

/** What the export and import runners answer; only these two keys are read here. */
export interface ExchangeOutcome {
  status: string;
  message: string;
}

/** The page start-up's services (the data layer, see `PageDataServices`) and the root component's own. */
export interface AppServices extends PageDataServices {
  markOnboardingDone(): Promise<void>;

  // ---- task operations ----
  snapshotTaskTree(deps: TaskTagDeps, id: number): Promise<DeleteSnapshot | null>;
  snapshotTaskTrees(deps: TaskTagDeps, ids: readonly number[]): Promise<DeleteSnapshot | null>;
  restoreSnapshot(deps: TaskTagDeps, snapshot: DeleteSnapshot, now: number): Promise<void>;
  deleteTaskTree(repo: RepoFacade, id: number): Promise<void>;
  withNewTitle(task: Task, title: string, now: number): Task | null;
  isBlankTitle(text: string): boolean;
  rescheduleTargetDay(target: RescheduleTarget, now: number): number;
  rescheduleTargetLabel(target: RescheduleTarget): string;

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
// Defaults: the data layer's own services, except what sets the shell to work by itself
// (automatic backup, the reminder runtime, notification clicks, the tray's next task, backup
// import and export). Start-up code plugs those in; until then they answer with a rejection
// naming what is missing, or do nothing.

function unavailable(what: string): () => Promise<never> {
  return () => Promise.reject(new Error(`${what} unavailable`));
}

export const defaultAppServices: AppServices = {
  ...pageDataServices(),
  runAutoBackup: unavailable('automatic backup'),
  startReminderRuntime: unavailable('reminder runtime'),
  currentReminderRuntime: () => null,
  onReminderOpen: unavailable('notification actions'),
  pickTrayNext: null,
  sendTrayNext: async () => undefined,

  markOnboardingDone: () => markOnboardingDone(),
  snapshotTaskTree: (deps, id) => snapshotTaskTree(deps, id),
  snapshotTaskTrees: (deps, ids) => snapshotTaskTrees(deps, ids),
  restoreSnapshot: (deps, snapshot, now) => restoreSnapshot(deps, snapshot, now),
  deleteTaskTree: (repo, id) => deleteTaskTree(repo.tasks, id),
  withNewTitle: retitledTask,
  isBlankTitle: isTitleBlank,
  rescheduleTargetDay,
  rescheduleTargetLabel,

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
