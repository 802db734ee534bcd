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
import { ChartModel } from './chartModel';

export const TAG = '[QuadrantTab]';
/** Days ahead whose tasks the lists show. */
export const LIST_DAYS = 30;
/** Cards a quadrant shows at first, and how many more each "显示更多" adds. */
export const QUADRANT_STEP = 50;
/** User-timing measure of one load, from its start to its stored answer. */
export const LOAD_MEASURE = 'quadrant-load';

/**
 * What a chart load read: every row the chart draws and counts (see `queryChartTasks`), or,
 * after a write whose rows are named, those rows (`written`) as they are now (`fresh`: each of
 * them the chart still reads), to patch the chart of the data version `base` with.
 */
export type ChartRead = { kind: 'all'; rows: ChartTask[] } | { kind: 'rows'; base: number; written: number[]; fresh: ChartTask[] };

export interface ChartData {
  kind: 'chart';
  /** The instant of the load. */
  now: number;
  /** The instant the chart stands at: this load's after a full read, else that of the chart patched. */
  at: number;
  /** The data version the rows answer. */
  tick: number;
  read: ChartRead;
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
 * One load of the chart. With the chart read before (`previous`, for the same first day of the
 * curves) and what was written since (`options.change`), only the written rows are read, to
 * patch the chart with; otherwise every row the chart draws.
 */
export async function loadChart(
  repo: RepoFacade,
  now: number,
  previous: Partial<Extras> | QuadrantData = noExtras,
  options: ListsOptions = {},
): Promise<ChartData> {
  const since = doneSince(now);
  const had = 'kind' in previous && previous.kind === 'chart' && doneSince(previous.at) === since ? previous : null;
  const change = had ? (options.change ?? null) : null;
  let read: ChartRead;
  if (had && change) {
    const fresh = change.rows.length === 0 ? [] : await repo.tasks.queryChartTasks(since, change.rows);
    read = { kind: 'rows', base: had.tick, written: change.rows, fresh };
  } else {
    read = { kind: 'all', rows: await repo.tasks.queryChartTasks(since) };
  }
  const categories = await extra('categories', () => repo.categories.listCategories(), previous.categories ?? []);
  return { kind: 'chart', now, at: read.kind === 'rows' && had ? had.at : now, tick: options.tick ?? 0, read, categories };
}

/**
 * The chart model after the load `data`: built from every row, or `model` patched with the
 * written rows (null when the patch is not for it: then every row must be read again).
 */
export function chartModelAfter(model: ChartModel | null, modelTick: number, data: ChartData): ChartModel | null {
  const read = data.read;
  if (read.kind === 'all') return ChartModel.of(read.rows, data.at);
  if (!model || modelTick !== read.base) return null;
  model.patch(read.written, read.fresh);
  return model;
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
