// What the Today page reads in one load, and what it shows of it: the overdue group and the
// groups of the next seven days, the tasks of the timeline, the plan count.
import type { RepoFacade } from '../../data/bootstrap';
import { addDays, groupByDay, startOfDay, type DayGroup } from '../../data/dates';
import type { ChildStat } from '../../data/repository';
import { sortTasks, type Category, type Task, type TaskTagRow } from '../../data/task';
import { logWarn } from '../../ui/logHelpers';
import { planQueueDistinct, reviewDayKey, type PlannedToday } from '../../data/planReview';
import { readPlannedToday } from '../model/plannedToday';
import { readBlockMinutes } from '../model/timeBlocks';

export const STRIP_DAYS = 7;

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
  /** What the overdue rule calls overdue at `now`: earlier days, and today's timed tasks whose instant has passed. */
  overdue: Task[];
  range: Task[];
  noDate: Task[];
  blocks: Task[];
  childStats: ChildStat[];
  tagRows: TaskTagRow[];
  categories: Category[];
  reviewed: boolean;
  blockMinutes: number;
  /** The tasks the plan flow has put on today. */
  planned: PlannedToday;
  /** The keys each part was read for; absent: read for nothing (every part is read). */
  keys?: TodayKeys;
}

export interface TodayView {
  /** dayStart 0 marks the overdue group. */
  groups: DayGroup[];
  planCount: number;
  /** Ids of the listed tasks in display order. */
  visibleIds: number[];
  /** The listed tasks, then the block tasks not listed. */
  timelineTasks: Task[];
  /** Days that have a group. */
  marked: number[];
}

type Extras = Pick<TodayData, 'childStats' | 'tagRows' | 'categories' | 'reviewed'>;

const noExtras: Extras = { childStats: [], tagRows: [], categories: [], reviewed: false };

const unread: TodayKeys = { lists: '', categories: '', review: '' };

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

  let lists: Pick<TodayData, 'now' | 'overdue' | 'range' | 'noDate' | 'blocks' | 'childStats' | 'tagRows'>;
  if (had && !stale('lists')) {
    lists = had;
  } else {
    const from = startOfDay(now);
    const to = startOfDay(addDays(from, STRIP_DAYS));
    const overdue = await repo.tasks.queryOverdueAt(now);
    const range = await repo.tasks.queryRange(from, to);
    const noDate = await repo.tasks.queryNoDate();
    const blocks = await repo.tasks.queryBlocksByStart(from, to);
    // The cards show the subtask counts and tags of the listed tasks only.
    const listed = [...new Set([...overdue, ...range].map((t) => t.id))];
    const [childStats, statsRead] = await extra('child stats', () => repo.tasks.queryChildStatsOf(listed), previous.childStats);
    const [tagRows, tagsRead] = await extra('task tags', () => repo.tags.loadTaskTagsOf(listed), previous.tagRows);
    lists = { now, overdue, range, noDate, blocks, childStats, tagRows };
    keys.lists = statsRead && tagsRead && want ? want.lists : '';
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
  return { ...lists, categories, reviewed, blockMinutes: readBlockMinutes(), planned: readPlannedToday(), keys };
}

export function todayView(data: TodayData): TodayView {
  const groups: DayGroup[] = [];
  if (data.overdue.length > 0) groups.push({ dayStart: 0, tasks: sortTasks(data.overdue) });
  // Today's tasks that are overdue already stand in the overdue group.
  const overdueIds = new Set(data.overdue.map((t) => t.id));
  groups.push(
    ...groupByDay(
      data.range.filter((t) => !overdueIds.has(t.id)),
      data.now,
      STRIP_DAYS,
    ),
  );
  const listed = groups.flatMap((g) => g.tasks);
  const visibleIds = listed.map((t) => t.id);
  const seen = new Set(visibleIds);
  const timelineTasks = [...listed, ...data.blocks.filter((t) => !seen.has(t.id))];
  return {
    groups,
    planCount: planQueueDistinct([...data.overdue, ...data.range, ...data.noDate], data.now, data.planned).length,
    visibleIds,
    timelineTasks,
    marked: groups.filter((g) => g.dayStart !== 0).map((g) => g.dayStart),
  };
}
