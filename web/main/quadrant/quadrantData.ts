// What the quadrant page reads in one load. Each mode reads what it shows: the chart the rows
// its model draws and counts (every undone top-level task and the recent completions) and the
// categories for the dots' colours; the lists the undone tasks that are overdue, due within 30
// days or undated, grouped into the four quadrants, with the decorations of their cards.
import type { RepoFacade } from '../../data/bootstrap';
import { addDays, startOfDay } from '../../data/dates';
import { groupByQuadrant, type QuadrantGroup } from '../../data/quadrant';
import type { ChartTask, ChildStat } from '../../data/repository';
import type { Category, Task, TaskTagRow } from '../../data/task';
import { logWarn } from '../../ui/logHelpers';
import { SERIES_DAYS } from './canvasGeometry';

export const TAG = '[QuadrantTab]';
/** Days ahead whose tasks the lists show. */
export const LIST_DAYS = 30;
/** User-timing measure of one load, from its start to its stored answer. */
export const LOAD_MEASURE = 'quadrant-load';

export interface ChartData {
  kind: 'chart';
  now: number;
  tasks: ChartTask[];
  categories: Category[];
}

export interface ListsData {
  kind: 'lists';
  now: number;
  groups: QuadrantGroup[];
  childStats: ChildStat[];
  tagRows: TaskTagRow[];
  categories: Category[];
}

export type QuadrantData = ChartData | ListsData;

interface Extras {
  childStats: ChildStat[];
  tagRows: TaskTagRow[];
  categories: Category[];
}

const noExtras: Extras = { childStats: [], tagRows: [], categories: [] };

async function extra<T>(what: string, read: () => Promise<T>, fallback: T): Promise<T> {
  try {
    return await read();
  } catch (e) {
    logWarn(TAG, what + ' failed', e);
    return fallback;
  }
}

/** The first day of the longest look back of the curves (the completions of the last 7 days). */
export function doneSince(now: number): number {
  return startOfDay(addDays(startOfDay(now), 1 - SERIES_DAYS.done));
}

export async function loadChart(repo: RepoFacade, now: number, previous: Partial<Extras> = noExtras): Promise<ChartData> {
  const tasks = await repo.tasks.queryChartTasks(doneSince(now));
  const categories = await extra('categories', () => repo.categories.listCategories(), previous.categories ?? []);
  return { kind: 'chart', now, tasks, categories };
}

export async function loadLists(repo: RepoFacade, now: number, previous: Partial<Extras> = noExtras): Promise<ListsData> {
  const today = startOfDay(now);
  // The tasks of earlier days and those from today on: each undone dated task once. Whether one
  // of today's is overdue is the overdue rule's, in `groupByQuadrant`.
  const overdue = await repo.tasks.queryOverdue(now);
  const range = await repo.tasks.queryRange(today, startOfDay(addDays(today, LIST_DAYS)));
  const noDate = await repo.tasks.queryNoDate();
  const groups = groupByQuadrant([...overdue, ...range, ...noDate], now);
  const childStats = await extra('child stats', () => repo.tasks.queryChildStats(), previous.childStats ?? []);
  const tagRows = await extra('task tags', () => repo.tags.loadAllTaskTags(), previous.tagRows ?? []);
  const categories = await extra('categories', () => repo.categories.listCategories(), previous.categories ?? []);
  return { kind: 'lists', now, groups, childStats, tagRows, categories };
}

/** The load of one mode, recorded as the user-timing measure LOAD_MEASURE when it succeeds. */
export async function loadQuadrant(repo: RepoFacade, chart: boolean, now: number, previous?: QuadrantData): Promise<QuadrantData> {
  const start = LOAD_MEASURE + ':start:' + String(now) + ':' + (chart ? 'chart' : 'lists');
  try {
    performance.mark(start);
  } catch {
    /* no user timing */
  }
  const data = chart ? await loadChart(repo, now, previous) : await loadLists(repo, now, previous);
  try {
    performance.clearMeasures(LOAD_MEASURE);
    performance.measure(LOAD_MEASURE, start);
    performance.clearMarks(start);
  } catch {
    /* no user timing */
  }
  return data;
}
