// What the list page reads in one load: the counts of the three smart views and of the
// categories (counted in SQL), the categories for the cards' chips and, while a row is open, the
// first cards of its list with their subtask counts and tags. After a write whose rows are known
// the open list is patched from those rows (see data/windows).
import type { RepoFacade } from '../../data/bootstrap';
import type { CategoryCount } from '../../data/categories';
import type { RowChange } from '../../data/changes';
import { addDays, startOfDay } from '../../data/dates';
import type { ChildStat } from '../../data/repository';
import type { TaskGroup, TaskWindow } from '../../data/taskGroups';
import type { Category, TaskTagRow } from '../../data/task';
import { readDecorations, readWindows } from '../../data/windows';
import { logWarn } from '../../ui/logHelpers';
import { categoryIdOfKey, isSmartKey, SMART_VIEWS, type SmartKey } from './listModel';

export const TAG = '[ListTab]';

export interface ListData {
  /** The instant the lists were read at. */
  now: number;
  /** The data version they answer. */
  tick: number;
  /** How many tasks each smart view holds. */
  smart: Readonly<Record<SmartKey, number>>;
  counts: CategoryCount[];
  categories: Category[];
  /** The open row's first cards; null while no row is open. */
  open: { key: string; window: TaskWindow } | null;
  /** The subtask counts and tags of the open row's cards (`decorated`: the ids they were read for). */
  childStats: ChildStat[];
  tagRows: TaskTagRow[];
  decorated: readonly number[];
  /** The categories' data version they were read for. */
  categoriesKey: string;
}

export interface ListOptions {
  /** The key of the open row ('' for none) and how many of its cards are shown. */
  open?: string;
  limit?: number;
  tick?: number;
  /** What was written since `previous` was read; null or absent: unknown, the open list is read again. */
  change?: RowChange | null;
  /** The categories are read again when this moves (their data version). */
  categoriesKey?: string;
}

/** The group behind a smart view at `now`. */
export function smartGroup(key: SmartKey, now: number): TaskGroup {
  const today = startOfDay(now);
  switch (key) {
    case 'overdue':
      return { kind: 'overdue', now };
    case 'today':
      return { kind: 'due', from: today, to: startOfDay(addDays(today, 1)), open: true };
    case 'nodate':
      return { kind: 'undated' };
  }
}

/** The group behind the row with `key`, or null for a key that names none. */
export function rowGroup(key: string, now: number): TaskGroup | null {
  if (isSmartKey(key)) return smartGroup(key, now);
  const id = categoryIdOfKey(key);
  return id === null ? null : { kind: 'category', categoryId: id };
}

/**
 * One load. The counts must all come: they are what the page shows. The decorations of the open
 * row's cards and the categories are read after them; one that fails keeps what the page had
 * before, so the lists still show.
 */
export async function loadList(repo: RepoFacade, now: number, previous?: ListData, options: ListOptions = {}): Promise<ListData> {
  const before = previous && startOfDay(previous.now) === startOfDay(now) ? previous : null;
  const change = before ? (options.change ?? null) : null;
  // The same instant as before while nothing was written: a list that only grows reads its next cards.
  const at = before && change && change.rows.length === 0 ? before.now : now;
  const key = options.open ?? '';
  const group = key === '' ? null : rowGroup(key, at);
  const wants = group ? [{ key, group, limit: options.limit ?? Infinity }] : [];
  const read = await readWindows(
    repo.tasks,
    wants,
    SMART_VIEWS.map((v) => smartGroup(v.key, at)),
    before?.open ? { [before.open.key]: before.open.window } : null,
    change,
  );
  const counts = await repo.categories.countByCategoryId();
  const window = group ? read.windows[key]! : null;
  const decorations = await readDecorations(
    repo.tasks,
    window ? window.rows.map((t) => t.id) : [],
    before ? { ids: before.decorated, childStats: before.childStats, tagRows: before.tagRows } : null,
    change,
    read.fresh,
    (what, e) => logWarn(TAG, what + ' failed', e),
  );
  const categoriesKey = options.categoriesKey ?? '';
  let categories = previous?.categories ?? [];
  let categoriesRead = previous?.categoriesKey ?? '';
  if (!previous || categoriesKey === '' || previous.categoriesKey !== categoriesKey) {
    try {
      categories = await repo.categories.listCategories();
      categoriesRead = categoriesKey;
    } catch (e) {
      logWarn(TAG, 'categories failed', e);
      categoriesRead = '';
    }
  }
  const [overdue, today, nodate] = read.counts;
  return {
    now: at,
    tick: options.tick ?? 0,
    smart: { overdue: overdue ?? 0, today: today ?? 0, nodate: nodate ?? 0 },
    counts,
    categories,
    open: window ? { key, window } : null,
    childStats: decorations.childStats,
    tagRows: decorations.tagRows,
    decorated: decorations.ids,
    categoriesKey: categoriesRead,
  };
}
