// What the quadrant page reads in one load. Each mode reads what it shows: the chart the rows
// its model draws and counts (every undone top-level task and the recent completions) and the
// categories for the dots' colours; the lists, of the undone tasks that are overdue, due within
// 30 days or undated, each quadrant's count and its first cards with their decorations (patched
// after a write whose rows are known, see data/windows).
import type { RepoFacade } from '../../data/bootstrap';
import { addDays, startOfDay } from '../../data/dates';
import type { RowChange } from '../../data/changes';
import { QUADRANTS, type QuadrantGroup, type QuadrantKey } from '../../data/quadrant';
import type { TaskGroup } from '../../data/taskGroups';
import { readDecorations, readWindows, type Windows } from '../../data/windows';
import type { ChartTask, ChildStat } from '../../data/repository';
import type { Category, TaskTagRow } from '../../data/task';
import { logWarn } from '../../ui/logHelpers';
import { SERIES_DAYS } from './canvasGeometry';

export const TAG = '[QuadrantTab]';
/** Days ahead whose tasks the lists show. */
export const LIST_DAYS = 30;
/** Cards a quadrant shows at first, and how many more each "显示更多" adds. */
export const QUADRANT_STEP = 50;
/** User-timing measure of one load, from its start to its stored answer. */
export const LOAD_MEASURE = 'quadrant-load';

export interface ChartData {
  kind: 'chart';
  now: number;
  /** The data version the rows answer. */
  tick: number;
  /** The rows the chart draws and counts, by id (see `queryChartTasks`). */
  tasks: ChartTask[];
  categories: Category[];
}

export interface ListsData {
  kind: 'lists';
  now: number;
  /** The data version the lists answer. */
  tick: number;
  /** The four quadrants: each with its count (`total`) and its first cards (`tasks`). */
  groups: Array<QuadrantGroup & { total: number }>;
  windows: Windows;
  /** The subtask counts and tags of the cards shown (`decorated`: the ids they were read for). */
  childStats: ChildStat[];
  tagRows: TaskTagRow[];
  decorated: readonly number[];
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

/**
 * The chart's rows by id, looked up in the rows themselves (they come in id order): no map of
 * tens of thousands of entries is made again after each change.
 */
export function tasksById(tasks: readonly ChartTask[]): { get(id: number): ChartTask | undefined } {
  return {
    get(id: number): ChartTask | undefined {
      let lo = 0;
      let hi = tasks.length - 1;
      while (lo <= hi) {
        const mid = (lo + hi) >> 1;
        const t = tasks[mid]!;
        if (t.id === id) return t;
        if (t.id < id) lo = mid + 1;
        else hi = mid - 1;
      }
      return undefined;
    },
  };
}

/**
 * The chart's rows after a write of the rows `written`: the others as they were, and of these
 * the ones that still belong (`fresh`, as read now), in id order.
 */
export function patchChartTasks(tasks: readonly ChartTask[], written: readonly number[], fresh: readonly ChartTask[]): ChartTask[] {
  const gone = new Set(written);
  return [...tasks.filter((t) => !gone.has(t.id)), ...fresh].sort((a, b) => a.id - b.id);
}

/**
 * One load of the chart. With the chart read before (`previous`, for the same first day of the
 * curves) and what was written since (`options.change`), only the written rows are read and
 * the rows shown patched with them; otherwise every row the chart draws is read.
 */
export async function loadChart(
  repo: RepoFacade,
  now: number,
  previous: Partial<Extras> | QuadrantData = noExtras,
  options: ListsOptions = {},
): Promise<ChartData> {
  const since = doneSince(now);
  const had = 'kind' in previous && previous.kind === 'chart' && doneSince(previous.now) === since ? previous : null;
  const change = had ? (options.change ?? null) : null;
  let tasks: ChartTask[];
  if (had && change) {
    tasks =
      change.rows.length === 0 ? had.tasks : patchChartTasks(had.tasks, change.rows, await repo.tasks.queryChartTasks(since, change.rows));
  } else {
    tasks = await repo.tasks.queryChartTasks(since);
  }
  const categories = await extra('categories', () => repo.categories.listCategories(), previous.categories ?? []);
  return { kind: 'chart', now, tick: options.tick ?? 0, tasks, categories };
}

/** What a load is for: cards per quadrant, and what was written since the lists or the chart shown. */
export interface ListsOptions {
  /** Per quadrant, how many cards it shows (QUADRANT_STEP when absent). */
  limits?: Readonly<Partial<Record<QuadrantKey, number>>>;
  tick?: number;
  /** What was written since `previous` was read; null or absent: unknown, every quadrant is read again. */
  change?: RowChange | null;
}

/** The group of a quadrant's list at `now`: the undone top-level tasks overdue, due within LIST_DAYS days or undated. */
export function quadrantGroup(key: QuadrantKey, now: number): TaskGroup {
  return { kind: 'quadrant', key, now, before: startOfDay(addDays(startOfDay(now), LIST_DAYS)) };
}

export async function loadLists(
  repo: RepoFacade,
  now: number,
  previous: Partial<Extras> | ListsData = noExtras,
  options: ListsOptions = {},
): Promise<ListsData> {
  const had = 'kind' in previous && previous.kind === 'lists' && startOfDay(previous.now) === startOfDay(now) ? previous : null;
  const change = had ? (options.change ?? null) : null;
  // The same instant as before while nothing was written: a list that only grows reads its next cards.
  const at = had && change && change.rows.length === 0 ? had.now : now;
  const read = await readWindows(
    repo.tasks,
    QUADRANTS.map((q) => ({ key: q.key, group: quadrantGroup(q.key, at), limit: options.limits?.[q.key] ?? QUADRANT_STEP })),
    [],
    had?.windows ?? null,
    change,
  );
  const groups = QUADRANTS.map((q) => ({ ...q, tasks: read.windows[q.key]!.rows, total: read.windows[q.key]!.total }));
  const decorations = await readDecorations(
    repo.tasks,
    groups.flatMap((g) => g.tasks.map((t) => t.id)),
    had ? { ids: had.decorated, childStats: had.childStats, tagRows: had.tagRows } : null,
    change,
    read.fresh,
    (what, e) => logWarn(TAG, what + ' failed', e),
  );
  const categories = await extra('categories', () => repo.categories.listCategories(), previous.categories ?? []);
  return {
    kind: 'lists',
    now: at,
    tick: options.tick ?? 0,
    groups,
    windows: read.windows,
    childStats: decorations.childStats,
    tagRows: decorations.tagRows,
    decorated: decorations.ids,
    categories,
  };
}

/** The load of one mode, recorded as the user-timing measure LOAD_MEASURE when it succeeds. */
export async function loadQuadrant(
  repo: RepoFacade,
  chart: boolean,
  now: number,
  previous?: QuadrantData,
  options: ListsOptions = {},
): Promise<QuadrantData> {
  const start = LOAD_MEASURE + ':start:' + String(now) + ':' + (chart ? 'chart' : 'lists');
  try {
    performance.mark(start);
  } catch {
    /* no user timing */
  }
  const data = chart ? await loadChart(repo, now, previous, options) : await loadLists(repo, now, previous, options);
  try {
    performance.clearMeasures(LOAD_MEASURE);
    performance.measure(LOAD_MEASURE, start);
    performance.clearMarks(start);
  } catch {
    /* no user timing */
  }
  return data;
}
