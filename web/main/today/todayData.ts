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

export interface TodayData {
  /** The instant the load ran at; its day boundaries are those of this instant. */
  now: number;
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

/**
 * One load. The task lists must all come: without them the page has nothing to show. The
 * decorations of the cards (subtask counts, tags, categories, the review flag) are read after
 * them; one that fails keeps what the page had before, so the list still shows.
 */
export async function loadToday(repo: RepoFacade, now: number, previous: Extras = noExtras): Promise<TodayData> {
  const from = startOfDay(now);
  const to = startOfDay(addDays(from, STRIP_DAYS));
  const overdue = await repo.tasks.queryOverdue(now);
  const range = await repo.tasks.queryRange(from, to);
  const noDate = await repo.tasks.queryNoDate();
  const blocks = await repo.tasks.queryBlocksByStart(from, to);
  const extra = async <T,>(what: string, read: () => Promise<T>, fallback: T): Promise<T> => {
    try {
      return await read();
    } catch (e) {
      logWarn('[TodayTab]', what + ' failed', e);
      return fallback;
    }
  };
  const childStats = await extra('child stats', () => repo.tasks.queryChildStats(), previous.childStats);
  const tagRows = await extra('task tags', () => repo.tags.loadAllTaskTags(), previous.tagRows);
  const categories = await extra('categories', () => repo.categories.listCategories(), previous.categories);
  const reviewed = await extra('review log', async () => (await repo.reviews.latestReviewLog(reviewDayKey(now))) !== null, previous.reviewed);
  return { now, overdue, range, noDate, blocks, childStats, tagRows, categories, reviewed, blockMinutes: readBlockMinutes(), planned: readPlannedToday() };
}

export function todayView(data: TodayData): TodayView {
  const groups: DayGroup[] = [];
  if (data.overdue.length > 0) groups.push({ dayStart: 0, tasks: sortTasks(data.overdue) });
  groups.push(...groupByDay(data.range, data.now, STRIP_DAYS));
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
