// What the list page reads in one load: the three smart views, the category counts and the
// decorations of the cards (subtask counts, tags, categories).
import type { RepoFacade } from '../../data/bootstrap';
import type { CategoryCount } from '../../data/categories';
import { addDays, startOfDay } from '../../data/dates';
import type { ChildStat } from '../../data/repository';
import type { Category, Task, TaskTagRow } from '../../data/task';
import { logWarn } from '../../ui/logHelpers';
import { dueTodayTasks, type SmartLists } from './listModel';

export const TAG = '[ListTab]';

export interface ListData extends SmartLists {
  childStats: ChildStat[];
  tagRows: TaskTagRow[];
  categories: Category[];
  counts: CategoryCount[];
}

type Extras = Pick<ListData, 'childStats' | 'tagRows' | 'categories'>;

const noExtras: Extras = { childStats: [], tagRows: [], categories: [] };

/**
 * One load, the calls one after the other. The smart views and the category counts must all
 * come: they are what the page shows. The decorations of the cards are read between them; one
 * that fails keeps what the page had before, so the lists still show.
 */
export async function loadList(repo: RepoFacade, now: number, previous: Extras = noExtras): Promise<ListData> {
  const today = startOfDay(now);
  const overdue = await repo.tasks.queryOverdueAt(now);
  const range = await repo.tasks.queryRange(today, startOfDay(addDays(today, 1)));
  const nodate = await repo.tasks.queryNoDate();
  const extra = async <T>(what: string, read: () => Promise<T>, fallback: T): Promise<T> => {
    try {
      return await read();
    } catch (e) {
      logWarn(TAG, what + ' failed', e);
      return fallback;
    }
  };
  const childStats = await extra('child stats', () => repo.tasks.queryChildStats(), previous.childStats);
  const tagRows = await extra('task tags', () => repo.tags.loadAllTaskTags(), previous.tagRows);
  const categories = await extra('categories', () => repo.categories.listCategories(), previous.categories);
  const counts = await repo.categories.countByCategoryId();
  return { overdue, today: dueTodayTasks(range), nodate, childStats, tagRows, categories, counts };
}
