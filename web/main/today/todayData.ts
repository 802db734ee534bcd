// What the Today page reads in one load, and what it shows of it: the overdue group and the
// groups of the next seven days (each group's count, and its first cards), the timeline of the
// selected day, the plan count. Counts are counted in SQL; a group shows its first GROUP_STEP
// cards and more on demand; after a write whose rows are known the groups are patched from those
// rows (see data/windows).
import type { RepoFacade } from '../../data/bootstrap';
import type { RowChange } from '../../data/changes';
import { addDays, startOfDay, type DayGroup } from '../../data/dates';
import type { ChildStat } from '../../data/repository';
import type { TaskGroup } from '../../data/taskGroups';
import type { Category, Task, TaskTagRow } from '../../data/task';
import { readDecorations, readWindows, type WindowWant, type Windows } from '../../data/windows';
import { markStep } from '../../data/startMarks';
import { logWarn } from '../../ui/logHelpers';
import { plannedIdsOn, reviewDayKey, type PlannedToday } from '../../data/planReview';
import { readPlannedToday } from '../model/plannedToday';
import { readBlockMinutes } from '../model/timeBlocks';

export const STRIP_DAYS = 7;
/** Cards a group shows at first, and how many more each "显示更多" adds. */
export const GROUP_STEP = 20;
/** The key of the overdue group's window (a day's is `dayKey` of it); the timeline's. */
export const OVERDUE_KEY = 'overdue';
export const TIMELINE_KEY = 'timeline';

export function dayKey(dayStart: number): string {
  return 'day:' + String(dayStart);
}

/**
 * What each part of a load was read for: the data versions (and days) it answers. A load reads
 * again only the parts whose key moved since the data the page shows.
 */
export interface TodayKeys {
  /** The task lists with their subtask counts and tags. */
  lists: string;
  categories: string;
  review: string;
}

export interface TodayData {
  /** The instant the task lists were read at; their day boundaries are those of this instant. */
  now: number;
  /** The data version the task lists answer (what was written after it is read again). */
  tick: number;
  /** The day whose timeline was read. */
  day: number;
  /**
   * The groups' windows: OVERDUE_KEY (what the overdue rule calls overdue at `now`: earlier
   * days, and today's timed tasks whose instant has passed), `dayKey` of each of the seven days
   * from today (without today's overdue ones), and TIMELINE_KEY (every task due or starting on `day`).
   */
  windows: Windows;
  /** How many tasks wait in the plan-today queue. */
  planCount: number;
  /** The subtask counts and tags of the listed cards (`decorated`: the ids they were read for). */
  childStats: ChildStat[];
  tagRows: TaskTagRow[];
  decorated: readonly number[];
  categories: Category[];
  reviewed: boolean;
  blockMinutes: number;
  /** The tasks the plan flow has put on today. */
  planned: PlannedToday;
  /** The keys each part was read for; absent: read for nothing (every part is read). */
  keys?: TodayKeys;
}

export interface TodayGroup extends DayGroup {
  /** The window's key. */
  key: string;
  /** How many tasks the group holds; `tasks` are the first of them. */
  total: number;
}

export interface TodayView {
  /** dayStart 0 marks the overdue group. */
  groups: TodayGroup[];
  planCount: number;
  /** Ids of the listed tasks in display order. */
  visibleIds: number[];
  /** The tasks of the selected day's timeline. */
  timelineTasks: Task[];
  /** Days that have a group. */
  marked: number[];
}

/** The options of one load. */
export interface TodayOptions {
  /** The start of the day whose timeline is read (today by default). */
  day?: number;
  /** Per window key, how many cards the group shows (GROUP_STEP when absent). */
  limits?: Readonly<Record<string, number>>;
  /** The data version the load answers. */
  tick?: number;
  /** What was written since `previous` was read; null or absent: unknown, every group is read again. */
  change?: RowChange | null;
  /** The tasks the plan flow has put on today (read from web storage when absent). */
  planned?: PlannedToday;
}

type Extras = Pick<TodayData, 'childStats' | 'tagRows' | 'categories' | 'reviewed'> & Partial<Pick<TodayData, 'decorated'>>;

const noExtras: Extras = { childStats: [], tagRows: [], categories: [], reviewed: false };

const unread: TodayKeys = { lists: '', categories: '', review: '' };

/** The windows of the groups and the timeline at `now`. */
export function todayWants(now: number, day: number, limits: Readonly<Record<string, number>> = {}): WindowWant[] {
  const from = startOfDay(now);
  const limit = (key: string) => limits[key] ?? GROUP_STEP;
  const wants: WindowWant[] = [{ key: OVERDUE_KEY, group: { kind: 'overdue', now }, limit: limit(OVERDUE_KEY) }];
  for (let i = 0; i < STRIP_DAYS; i++) {
    const d = startOfDay(addDays(from, i));
    const next = startOfDay(addDays(from, i + 1));
    // Today's tasks that are overdue already stand in the overdue group.
    const group: TaskGroup = { kind: 'due', from: d, to: next, notOverdueAt: now };
    wants.push({ key: dayKey(d), group, limit: limit(dayKey(d)) });
  }
  const d = startOfDay(day);
  wants.push({ key: TIMELINE_KEY, group: { kind: 'dayPlan', from: d, to: startOfDay(addDays(d, 1)) }, limit: Infinity });
  return wants;
}

/** The cards the groups list, in display order. */
function listedIds(windows: Windows): number[] {
  return Object.entries(windows)
    .filter(([key]) => key !== TIMELINE_KEY)
    .flatMap(([, w]) => w.rows.map((t) => t.id));
}

/**
 * One load. The task lists must all come: without them the page has nothing to show. The
 * decorations of the cards (subtask counts and tags of the listed tasks, categories, the review
 * flag) are read after them; one that fails keeps what the page had before, so the list still
 * shows, and is read again by the next load.
 *
 * With `want`, only the parts whose key differs from `previous`'s are read; the rest is taken
 * from `previous` as it is. Without it every part is read.
 */
export async function loadToday(
  repo: RepoFacade,
  now: number,
  previous: Extras | TodayData = noExtras,
  want?: TodayKeys,
  options: TodayOptions = {},
): Promise<TodayData> {
  const had = 'keys' in previous && previous.keys ? (previous as TodayData) : null;
  const stale = (part: keyof TodayKeys) => !want || !had || had.keys![part] !== want[part];
  const keys: TodayKeys = { ...(had?.keys ?? unread) };
  const extra = async <T>(what: string, read: () => Promise<T>, fallback: T): Promise<[T, boolean]> => {
    try {
      return [await read(), true];
    } catch (e) {
      logWarn('[TodayTab]', what + ' failed', e);
      return [fallback, false];
    }
  };

  let lists: Pick<TodayData, 'now' | 'tick' | 'day' | 'windows' | 'planCount' | 'childStats' | 'tagRows' | 'decorated' | 'planned'>;
  if (had && !stale('lists')) {
    lists = had;
  } else {
    const day = options.day ?? startOfDay(now);
    const planned = options.planned ?? readPlannedToday();
    // The patch needs the windows of the same day; a load of another day reads all again.
    const before = had && startOfDay(had.now) === startOfDay(now) ? had : null;
    const change = before ? (options.change ?? null) : null;
    // The same instant as before while nothing was written: a window that only grows reads its next cards.
    const at = before && change && change.rows.length === 0 ? before.now : now;
    const read = await readWindows(
      repo.tasks,
      todayWants(at, day, options.limits),
      [planGroup(at, planned)],
      before?.windows ?? null,
      change,
    );
    const decorations = await readDecorations(
      repo.tasks,
      listedIds(read.windows),
      before ? { ids: before.decorated, childStats: before.childStats, tagRows: before.tagRows } : null,
      change,
      read.fresh,
      (what, e) => logWarn('[TodayTab]', what + ' failed', e),
    );
    lists = {
      now: at,
      tick: options.tick ?? 0,
      day,
      windows: read.windows,
      planCount: read.counts[0] ?? 0,
      childStats: decorations.childStats,
      tagRows: decorations.tagRows,
      decorated: decorations.ids,
      planned,
    };
    keys.lists = !decorations.failed && want ? want.lists : '';
  }
  let categories = previous.categories;
  if (stale('categories')) {
    const [list, read] = await extra('categories', () => repo.categories.listCategories(), previous.categories);
    categories = list;
    keys.categories = read && want ? want.categories : '';
  }
  let reviewed = previous.reviewed;
  if (stale('review')) {
    const [found, read] = await extra(
      'review log',
      async () => (await repo.reviews.latestReviewLog(reviewDayKey(now))) !== null,
      previous.reviewed,
    );
    reviewed = found;
    keys.review = read && want ? want.review : '';
  }
  return { ...lists, categories, reviewed, blockMinutes: readBlockMinutes(), keys };
}

/** User-timing mark set once, when the page's first read of the day has answered. */
export const LIST_READ_MARK = 'today-list-read';

/** Today's first read, made before the page's first drawing (see `readTodayAhead`). */
let ahead: { repo: RepoFacade; day: number; data: TodayData } | null = null;

/**
 * Reads what Today shows first (the lists of the day of `now`, no group opened further) before
 * the page is ready: its first drawing takes the answer (`takeTodayAhead`) instead of drawing
 * empty and reading after. A failure leaves nothing read ahead: the page then reads as always.
 */
export async function readTodayAhead(repo: RepoFacade, now: number): Promise<void> {
  ahead = null;
  try {
    const day = startOfDay(now);
    const data = await loadToday(repo, now, noExtras, undefined, { day, tick: 0 });
    ahead = { repo, day, data };
    markStep(LIST_READ_MARK);
  } catch (e) {
    logWarn('[TodayTab]', 'read ahead failed', e);
  }
}

/**
 * The read ahead, once: when it was of `repo` and of `day`, and nothing was written since the
 * page started (`tick` 0); otherwise nothing, and the page reads.
 */
export function takeTodayAhead(repo: RepoFacade, day: number, tick: number): TodayData | undefined {
  const taken = ahead;
  ahead = null;
  return taken && taken.repo === repo && taken.day === day && tick === 0 ? taken.data : undefined;
}

/** The plan-today queue at `now` as a group: counted in SQL. */
function planGroup(now: number, planned: PlannedToday): TaskGroup {
  return { kind: 'plan', now, planned: [...plannedIdsOn(planned, now)].sort((a, b) => a - b) };
}

export function todayView(data: TodayData): TodayView {
  const groups: TodayGroup[] = [];
  const overdue = data.windows[OVERDUE_KEY];
  if (overdue && overdue.total > 0) groups.push({ key: OVERDUE_KEY, dayStart: 0, tasks: overdue.rows, total: overdue.total });
  const from = startOfDay(data.now);
  for (let i = 0; i < STRIP_DAYS; i++) {
    const d = startOfDay(addDays(from, i));
    const w = data.windows[dayKey(d)];
    if (w && w.total > 0) groups.push({ key: dayKey(d), dayStart: d, tasks: w.rows, total: w.total });
  }
  const visibleIds = groups.flatMap((g) => g.tasks.map((t) => t.id));
  return {
    groups,
    planCount: data.planCount,
    visibleIds,
    timelineTasks: data.windows[TIMELINE_KEY]?.rows ?? [],
    marked: groups.filter((g) => g.dayStart !== 0).map((g) => g.dayStart),
  };
}
