// The application context for tests of a page: every operation a spy that does nothing (or
// answers success), the given repository as every facet of the facade.
import { vi } from 'vitest';
import type { RepoFacade } from '../../../data/bootstrap';
import type { TaskRepository } from '../../../data/repository';
import type { AppContextValue } from '../appContext';

/** A facade whose facets are all the given object of repository methods. */
export function facadeOf(repo: object): RepoFacade {
  const r = repo as TaskRepository;
  return { tasks: r, tags: r, categories: r, anniversaries: r, subscriptions: r, focus: r, reviews: r, withTx: (fn) => fn(r) };
}

export function testContext(repo: RepoFacade, extra: Partial<AppContextValue> = {}): AppContextValue {
  const ok = { ok: true, done: true, nextDueAt: 0, newTaskId: 0, message: '', wasRepeat: false, reminderFailedIds: [] };
  return {
    repo,
    reminder: {} as AppContextValue['reminder'],
    tick: 0,
    bump: vi.fn(),
    toggleTask: vi.fn(async () => ok),
    toast: vi.fn(),
    openTask: vi.fn(),
    newTask: vi.fn(),
    openSettings: vi.fn(),
    tabbar: { slot4: 'quadrant', slot5: 'none' },
    setTabbar: vi.fn(),
    openTab: vi.fn(),
    deleteTaskWithUndo: vi.fn(async () => true),
    undoDelete: vi.fn(async () => undefined),
    rescheduleTask: vi.fn(async () => true),
    renameTask: vi.fn(async () => true),
    openTaskMenu: vi.fn(),
    openPlanToday: vi.fn(),
    openReview: vi.fn(),
    selection: [],
    selectBusy: false,
    selectTask: vi.fn(),
    clearSelection: vi.fn(),
    selectAllToggle: vi.fn(),
    pruneSelection: vi.fn(),
    completeSelected: vi.fn(async () => undefined),
    rescheduleSelectedTomorrow: vi.fn(async () => undefined),
    deleteSelected: vi.fn(async () => undefined),
    ...extra,
  };
}
