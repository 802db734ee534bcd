// The widget's read-only view of mirv.db, shaped for its modules: today's numbers and the next
// task (snapshot), the rows of the list and of the two blocks, and the statistics of the chart
// modules. Only the repository's read queries run here; completing or opening a task goes to the
// main window as an event.
import type { DataKind } from '../data/changes';
import { addDays, DAY_MS, dueLabel, formatTime, startOfDay } from '../data/dates';
import type { DatabaseHandle } from '../data/db';
import { isOverdue } from '../data/overdue';
import {
  burndownSeries,
  doneSeries,
  emptySeries,
  groupByQuadrant,
  loadSeries,
  QUADRANTS,
  type QuadrantGroup,
  type SeriesPoint,
} from '../data/quadrant';
import { createTaskRepository } from '../data/repository';
import type { Category, Task, TaskTagRow } from '../data/task';
import type { TrendMode } from '../ui/widgetPrefs';

export const ROW_LIMIT = 30;
export const SIDE_ROW_CAP = 10;
export const ROW_LIMIT_WITH_BLOCKS = 50;
export const NOTE_MAX = 80;
export const UNCATEGORISED_LABEL = '未分类';
/** The kinds of data the card shows: a change of anything else does not refresh it. */
export const WIDGET_KINDS: readonly DataKind[] = ['tasks', 'tags', 'categories'];

export const TREND_DAYS: Readonly<Record<TrendMode, number>> = { load: 7, burndown: 14, done: 7 };
export const TREND_TITLES: Readonly<Record<TrendMode, string>> = {
  load: '未来 7 天工作量',
  burndown: '14 天燃尽',
  done: '近 7 天完成',
};

export interface SnapshotItem {
  id: number;
  title: string;
  dueAt: number;
  isAllDay: boolean;
  done: boolean;
}

export interface SnapshotSource {
  now: number;
  tasks: SnapshotItem[];
  /** Overdue tasks of earlier days not among `tasks` (only counted). */
  moreOverdue?: number;
}

export interface WidgetSnapshot {
  todayTotal: number;
  todayDone: number;
  overdueCount: number;
  nextTaskId: number;
  nextTitle: string;
  nextAt: number;
  nextAllDay: boolean;
  nextOverdue: boolean;
}

export const EMPTY_SNAPSHOT: Readonly<WidgetSnapshot> = Object.freeze({
  todayTotal: 0,
  todayDone: 0,
  overdueCount: 0,
  nextTaskId: 0,
  nextTitle: '',
  nextAt: 0,
  nextAllDay: false,
  nextOverdue: false,
});

export type RowGroup = 'overdue' | 'today' | 'upcoming';

export interface WidgetRow {
  id: number;
  title: string;
  timeLabel: string;
  /** Overdue by the overdue rule (a row of today's group may be, too). */
  overdue: boolean;
  group: RowGroup;
  done: boolean;
  categoryName: string;
  categoryColor: string;
  tags: string[];
  note: string;
  dueAt: number;
  isAllDay: boolean;
}

export interface WidgetStats {
  /** Per quadrant its undone top-level tasks (at least the first three, in the quadrant's order) and how many there are. */
  quadrant: Array<QuadrantGroup & { total: number }>;
  trend: SeriesPoint[];
  trendMode: TrendMode;
  trendLabel: string;
  doneToday: number;
  doneYesterday: number;
}

export interface WidgetDataOptions {
  wantSnapshot: boolean;
  wantRows: boolean;
  withUpcoming?: boolean;
  upcomingDays?: number;
  rowLimit?: number;
}

export interface WidgetData {
  snapshot: SnapshotSource | null;
  rows: WidgetRow[] | null;
}

function item(t: Task): SnapshotItem {
  return { id: t.id, title: t.title, dueAt: t.dueAt, isAllDay: t.isAllDay, done: t.done };
}

/**
 * Today's tasks and the overdue ones, then (for rows) the upcoming window, the categories and
 * the tag links of those tasks, one query after another; the first failure rejects the whole load.
 */
export async function loadWidgetData(db: DatabaseHandle, now: number, options: WidgetDataOptions): Promise<WidgetData> {
  const { wantSnapshot, wantRows, withUpcoming = false, upcomingDays = 7, rowLimit = ROW_LIMIT } = options;
  if (!wantSnapshot && !wantRows) return { snapshot: null, rows: null };
  const repo = createTaskRepository(db);
  const d = startOfDay(now);
  const today = await repo.queryRange(d, d + DAY_MS);
  // Earlier days: the first ones the list can show (the earliest is the snapshot's next when
  // nothing is left today) and the count of all; today's tasks that are overdue already (by the
  // overdue rule) come with `today` and are counted and marked by the rule in `buildSnapshot`
  // and `buildRows`.
  const { total, head: overdue } = await repo.queryOverdueHead(now, SIDE_ROW_CAP);
  const snapshot = wantSnapshot ? { now, tasks: [...today.map(item), ...overdue.map(item)], moreOverdue: total - overdue.length } : null;
  let rows: WidgetRow[] | null = null;
  if (wantRows) {
    // The first ones the list can show.
    const upcoming = withUpcoming ? await repo.queryOpenDueHead(d + DAY_MS, d + (upcomingDays + 1) * DAY_MS, SIDE_ROW_CAP) : [];
    const categories = await repo.listCategories();
    const taskTags = await repo.loadTaskTagsOf([...overdue, ...today, ...upcoming].map((t) => t.id));
    rows = buildRows({ today, overdue, upcoming, categories, taskTags }, now, rowLimit);
  }
  return { snapshot, rows };
}

/** The first day whose completions the chart modules count (the done series' first day). */
export function statsDoneSince(now: number): number {
  return startOfDay(addDays(startOfDay(now), 1 - TREND_DAYS.done));
}

/**
 * What the chart modules count, by id: every undone top-level task and every task done since
 * `statsDoneSince`. `buildStats` gives the same for these rows as for the whole table.
 */
export function loadStatsTasks(db: DatabaseHandle, now: number): Promise<Task[]> {
  return createTaskRepository(db).queryOpenOrDoneSince(statsDoneSince(now));
}

/** The tasks of a quadrant the chart module shows (as dots). */
export const QUADRANT_DOTS = 3;

/**
 * The chart modules' numbers counted in SQL: per quadrant its count and first tasks (the dots),
 * per day of the trend the count and weight of its tasks, and the completions of today and
 * yesterday: the same as `buildStats` over every row. The quadrants take every undone top-level
 * task whatever its due, as the statistics page counts them (a due before 1970 is a due, though
 * never within a day ahead: not urgent).
 */
export async function loadChartStats(db: DatabaseHandle, now: number, mode: TrendMode): Promise<WidgetStats> {
  const repo = createTaskRepository(db);
  const groups = QUADRANTS.map((q) => ({ kind: 'quadrant' as const, key: q.key, now }));
  const totals = await repo.countGroups(groups);
  const quadrant: WidgetStats['quadrant'] = [];
  for (const [i, q] of QUADRANTS.entries()) {
    const tasks = totals[i]! > 0 ? await repo.queryGroup(groups[i]!, QUADRANT_DOTS) : [];
    quadrant.push({ ...q, tasks, total: totals[i]! });
  }
  const d = startOfDay(now);
  const tomorrow = startOfDay(addDays(d, 1));
  // The spans of the points' days, the last one ending at `end`.
  const spansOf = (points: readonly SeriesPoint[], end: number) =>
    points.map((p, i) => [p.dayStart, points[i + 1]?.dayStart ?? end] as const);
  // Done today and yesterday, 24 hours each.
  const doneSpans = [[d, d + DAY_MS] as const, [d - DAY_MS, d] as const];
  let trend: SeriesPoint[];
  let doneSums: Array<{ count: number; weight: number }>;
  if (mode === 'done') {
    trend = emptySeries(addDays(d, 1 - TREND_DAYS.done), TREND_DAYS.done);
    doneSums = await repo.sumSpans('done', [...doneSpans, ...spansOf(trend, tomorrow)]);
    trend = trend.map((p, i) => ({ ...p, ...doneSums[2 + i]! }));
  } else {
    doneSums = await repo.sumSpans('done', doneSpans);
    const n = mode === 'burndown' ? TREND_DAYS.burndown : TREND_DAYS.load;
    const days = emptySeries(d, n);
    // The days' undone dated tasks, and (last) every undone dated task.
    const sums = await repo.sumSpans('due', [...spansOf(days, startOfDay(addDays(d, n))), [1, Number.MAX_SAFE_INTEGER]]);
    if (mode === 'burndown') {
      let left = sums[n]!;
      trend = days.map((p, i) => {
        const point = { ...p, ...left };
        left = { count: left.count - sums[i]!.count, weight: left.weight - sums[i]!.weight };
        return point;
      });
    } else {
      trend = days.map((p, i) => ({ ...p, ...sums[i]! }));
    }
  }
  return {
    quadrant,
    trend,
    trendMode: mode,
    trendLabel: TREND_TITLES[mode] ?? TREND_TITLES.load,
    doneToday: doneSums[0]!.count,
    doneYesterday: doneSums[1]!.count,
  };
}

function earliest(a: SnapshotItem | null, b: SnapshotItem): SnapshotItem {
  if (!a) return b;
  return b.dueAt < a.dueAt || (b.dueAt === a.dueAt && b.id < a.id) ? b : a;
}

export function buildSnapshot(source: SnapshotSource): WidgetSnapshot {
  const t0 = startOfDay(source.now);
  const t1 = t0 + DAY_MS;
  const s: WidgetSnapshot = { ...EMPTY_SNAPSHOT };
  let next: SnapshotItem | null = null;
  let overdueNext: SnapshotItem | null = null;
  const taken = new Set<number>();
  for (const t of source.tasks) {
    if (taken.has(t.id)) continue;
    taken.add(t.id);
    if (t0 <= t.dueAt && t.dueAt < t1) {
      s.todayTotal += 1;
      if (t.done) s.todayDone += 1;
      else if (t.dueAt > source.now) next = earliest(next, t);
    }
    if (isOverdue(t, source.now)) {
      s.overdueCount += 1;
      overdueNext = earliest(overdueNext, t);
    }
  }
  s.overdueCount += Math.max(0, source.moreOverdue ?? 0);
  const chosen = next ?? overdueNext;
  if (chosen) {
    s.nextTaskId = chosen.id;
    s.nextTitle = chosen.title;
    s.nextAt = chosen.isAllDay ? 0 : chosen.dueAt;
    s.nextAllDay = chosen.isAllDay;
    s.nextOverdue = !next;
  }
  return s;
}

/** White space runs become one space, both ends trimmed, then cut to `max` UTF-16 units with "…". */
export function cutNote(text: string, max = NOTE_MAX): string {
  const one = text.replace(/\s+/g, ' ').trim();
  return one.length <= max ? one : one.slice(0, max) + '\u2026';
}

export interface RowSources {
  today: readonly Task[];
  overdue: readonly Task[];
  upcoming: readonly Task[];
  categories: readonly Category[];
  taskTags: readonly TaskTagRow[];
}

const byDueThenId = (a: Task, b: Task) => a.dueAt - b.dueAt || a.id - b.id;

export function buildRows(sources: RowSources, now: number, rowLimit = ROW_LIMIT): WidgetRow[] {
  const categories = new Map(sources.categories.map((c) => [c.id, c]));
  const tagsOf = new Map<number, string[]>();
  for (const link of sources.taskTags) {
    const list = tagsOf.get(link.taskId);
    if (list) list.push(link.name);
    else tagsOf.set(link.taskId, [link.name]);
  }
  const overdue = sources.overdue.filter((t) => !t.done).sort(byDueThenId);
  const todayOpen = sources.today.filter((t) => !t.done).sort(byDueThenId);
  const todayDone = sources.today.filter((t) => t.done).sort((a, b) => b.doneAt - a.doneAt || a.id - b.id);
  const upcoming = sources.upcoming.filter((t) => !t.done && t.parentId === 0 && t.dueAt > 0).sort(byDueThenId);

  const rows: WidgetRow[] = [];
  const taken = new Set<number>();
  const add = (t: Task, group: RowGroup): boolean => {
    if (rows.length >= rowLimit || taken.has(t.id)) return false;
    taken.add(t.id);
    const category = categories.get(t.categoryId);
    rows.push({
      id: t.id,
      title: t.title,
      timeLabel: dueLabel(t, now),
      overdue: isOverdue(t, now),
      group,
      done: t.done,
      categoryName: category ? category.name : UNCATEGORISED_LABEL,
      categoryColor: category ? category.color : '',
      tags: [...(tagsOf.get(t.id) ?? [])],
      note: cutNote(t.note),
      dueAt: t.dueAt,
      isAllDay: t.isAllDay,
    });
    return true;
  };
  const addCapped = (list: readonly Task[], group: RowGroup) => {
    let added = 0;
    for (const t of list) {
      if (added >= SIDE_ROW_CAP || rows.length >= rowLimit) break;
      if (add(t, group)) added += 1;
    }
  };
  addCapped(overdue, 'overdue');
  for (const t of [...todayOpen, ...todayDone]) add(t, 'today');
  addCapped(upcoming, 'upcoming');
  return rows;
}

function countDoneOn(tasks: readonly Task[], start: number): number {
  let n = 0;
  for (const t of tasks) if (t.done && t.doneAt >= start && t.doneAt < start + DAY_MS) n += 1;
  return n;
}

export function buildStats(tasks: readonly Task[], now: number, mode: TrendMode): WidgetStats {
  const trend =
    mode === 'burndown'
      ? burndownSeries(tasks, now, TREND_DAYS.burndown)
      : mode === 'done'
        ? doneSeries(tasks, now, TREND_DAYS.done)
        : loadSeries(tasks, now, TREND_DAYS.load);
  const d = startOfDay(now);
  return {
    quadrant: groupByQuadrant(tasks, now).map((g) => ({ ...g, total: g.tasks.length })),
    trend,
    trendMode: mode,
    trendLabel: TREND_TITLES[mode] ?? TREND_TITLES.load,
    doneToday: countDoneOn(tasks, d),
    doneYesterday: countDoneOn(tasks, d - DAY_MS),
  };
}

// ---- labels -------------------------------------------------------------------------------

export function todayPercent(s: Pick<WidgetSnapshot, 'todayTotal' | 'todayDone'>): number {
  if (s.todayTotal <= 0) return 0;
  return Math.round((s.todayDone / s.todayTotal) * 100);
}

export function remainingMs(s: Pick<WidgetSnapshot, 'nextAt'>, clock: number): number {
  return s.nextAt <= 0 ? 0 : s.nextAt - clock;
}

const two = (n: number) => String(n).padStart(2, '0');

/** "已逾期" at 0 or below; else h:m:s (or m:s) with two digits each. */
export function countdownText(ms: number): string {
  if (!(ms > 0)) return '已逾期';
  const s = Math.floor(ms / 1000);
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const sec = s % 60;
  return h > 0 ? `${two(h)}:${two(m)}:${two(sec)}` : `${two(m)}:${two(sec)}`;
}

export function nextTimeLabel(s: Pick<WidgetSnapshot, 'nextAllDay' | 'nextAt'>): string {
  return s.nextAllDay ? '全天' : formatTime(s.nextAt);
}
