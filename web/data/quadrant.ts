// The importance/urgency rule with its four quadrants, and the model behind the quadrant
// chart and the trend curves: scatter points, day series, the smooth path and the layout.
import { addDays, dayDiff, startOfDay } from './dates';
import { isOverdue } from './overdue';
import { compareTasks, type Task } from './task';

// ---- quadrant rule ------------------------------------------------------------------------

export const IMPORTANT_MAX_PRIORITY = 1;
export const URGENT_WINDOW_MS = 86_400_000;

export type QuadrantKey = 'q1' | 'q2' | 'q3' | 'q4';

export interface QuadrantInfo {
  key: QuadrantKey;
  title: string;
  hint: string;
}

export interface QuadrantGroup extends QuadrantInfo {
  tasks: Task[];
}

export const QUADRANTS: readonly QuadrantInfo[] = [
  { key: 'q1', title: '重要且紧急', hint: '马上做' },
  { key: 'q2', title: '重要不紧急', hint: '排期做' },
  { key: 'q3', title: '紧急不重要', hint: '快处理' },
  { key: 'q4', title: '不重要不紧急', hint: '有空再做' },
];

export function isImportant(task: Task): boolean {
  return task.priority <= IMPORTANT_MAX_PRIORITY;
}

export function isUrgent(task: Task, now: number): boolean {
  return task.dueAt > 0 && Number.isFinite(task.dueAt) && task.dueAt - now <= URGENT_WINDOW_MS;
}

export function quadrantKey(task: Task, now: number): QuadrantKey {
  const important = isImportant(task);
  const urgent = isUrgent(task, now);
  if (important) return urgent ? 'q1' : 'q2';
  return urgent ? 'q3' : 'q4';
}

/** Undated tasks after dated ones; otherwise the list order. */
export function compareInQuadrant(a: Task, b: Task): number {
  if (a.dueAt !== b.dueAt && (a.dueAt === 0 || b.dueAt === 0)) return a.dueAt === 0 ? 1 : -1;
  return compareTasks(a, b);
}

export function groupByQuadrant(tasks: readonly Task[], now: number): QuadrantGroup[] {
  const lists: Record<QuadrantKey, Task[]> = { q1: [], q2: [], q3: [], q4: [] };
  const seen = new Set<number>();
  for (const task of tasks) {
    if (task.done || task.parentId > 0 || seen.has(task.id)) continue;
    seen.add(task.id);
    lists[quadrantKey(task, now)].push(task);
  }
  return QUADRANTS.map((q) => ({ ...q, tasks: lists[q.key].sort(compareInQuadrant) }));
}

// ---- chart model --------------------------------------------------------------------------

/** The fields of a task that the chart model reads; a whole task will do. */
export type ChartTaskFields = Pick<Task, 'id' | 'priority' | 'dueAt' | 'isAllDay' | 'done' | 'doneAt' | 'parentId' | 'categoryId'>;

export interface ChartPoint {
  id: number;
  x: number;
  y: number;
  overdue: boolean;
  weight: number;
  categoryId: number;
}

export interface SeriesPoint {
  dayStart: number;
  count: number;
  weight: number;
}

export const URGENT_DIVIDER_X = 0.85;
export const DUE_X_STOPS: readonly (readonly [number, number])[] = [
  [0, 0.9],
  [1, 0.8],
  [3, 0.65],
  [7, 0.45],
  [14, 0.3],
  [30, 0.15],
];
export const X_TICKS: readonly { x: number; label: string }[] = [
  { x: 0.02, label: '无日期' },
  { x: 0.15, label: '30 天' },
  { x: 0.3, label: '14 天' },
  { x: 0.45, label: '7 天' },
  { x: 0.65, label: '3 天' },
  { x: 0.8, label: '明天' },
  { x: 0.9, label: '今天' },
  { x: 1, label: '逾期' },
];
export const Y_TICKS: readonly { y: number; label: string }[] = [
  { y: 0.875, label: 'P0' },
  { y: 0.625, label: 'P1' },
  { y: 0.375, label: 'P2' },
  { y: 0.125, label: 'P3' },
];
export const CHART_LAYOUT = {
  w: 960,
  h: 640,
  plotL: 44,
  plotR: 936,
  plotT: 28,
  plotB: 440,
  bandT: 476,
  bandB: 596,
  stripL: 10,
  stripW: 20,
} as const;
export const VIEW_LEFT_PAD = 40;
export const CHART_VIEW_BOX = { x: -VIEW_LEFT_PAD, y: 0, w: CHART_LAYOUT.w + VIEW_LEFT_PAD, h: CHART_LAYOUT.h } as const;

const DAY = 86_400_000;

export function priorityWeight(priority: number): number {
  if (priority <= 0) return 4;
  if (priority === 1) return 3;
  if (priority === 2) return 2;
  return 1;
}

/** `priorityWeight` of a row's `priority` in SQL. */
export const PRIORITY_WEIGHT_SQL = 'CASE WHEN priority <= 0 THEN 4 WHEN priority = 1 THEN 3 WHEN priority = 2 THEN 2 ELSE 1 END';

export function priorityToY(priority: number): number {
  if (priority <= 0) return 0.875;
  if (priority === 1) return 0.625;
  if (priority === 2) return 0.375;
  return 0.125;
}

export function dueToX(due: number, now: number): number {
  if (!(due > 0) || !Number.isFinite(due)) return 0.02;
  const days = (due - now) / DAY;
  if (days < 0) return 1;
  if (days > 30) return 0.06;
  for (let i = 0; i + 1 < DUE_X_STOPS.length; i++) {
    const [d0, x0] = DUE_X_STOPS[i];
    const [d1, x1] = DUE_X_STOPS[i + 1];
    if (d1 >= days) return x0 + ((x1 - x0) * (days - d0)) / (d1 - d0);
  }
  return 0.06;
}

export function jitterY(id: number): number {
  return (((((id * 37) % 13) + 13) % 13) - 6) / 100;
}

export function jitterX(id: number): number {
  return (((((id * 23) % 9) + 9) % 9) - 4) / 1000;
}

function clamp(v: number, lo: number, hi: number): number {
  return v > hi ? hi : v < lo ? lo : v;
}

/** The dot of one task at `now`; null for a task the chart does not draw (done, or a subtask). */
export function chartPoint(task: ChartTaskFields, now: number): ChartPoint | null {
  if (task.done || task.parentId > 0) return null;
  // Only an overdue task stands on the overdue side; an all-day task during its own day, whose
  // stored due (its midnight) has passed, stands at "今天".
  const overdue = isOverdue(task, now);
  const due = overdue || !(task.dueAt > 0) ? task.dueAt : Math.max(task.dueAt, now);
  return {
    id: task.id,
    x: clamp(dueToX(due, now) + jitterX(task.id), 0.005, 0.995),
    y: clamp(priorityToY(task.priority) + jitterY(task.id), 0.02, 0.98),
    overdue,
    weight: priorityWeight(task.priority),
    categoryId: task.categoryId,
  };
}

export function scatterPoints(tasks: readonly ChartTaskFields[], now: number): ChartPoint[] {
  const points: ChartPoint[] = [];
  for (const task of tasks) {
    const point = chartPoint(task, now);
    if (point) points.push(point);
  }
  return points;
}

export function emptySeries(firstDay: number, n: number): SeriesPoint[] {
  const points: SeriesPoint[] = [];
  for (let i = 0; i < n; i++) points.push({ dayStart: addDays(firstDay, i), count: 0, weight: 0 });
  return points;
}

function openDated(task: ChartTaskFields): boolean {
  return !task.done && task.parentId <= 0 && task.dueAt > 0;
}

/** Whole local days from today's start to the day of t (23- and 25-hour days count as one). */
function dayIndex(today: number, t: number): number {
  return dayDiff(today, t);
}

/**
 * The days `first` … `first` + n − 1 as one range of instants, from the first one's midnight to
 * the midnight after the last: an instant outside it falls on none of them, and is passed over
 * without working out its day (a chart counts tens of thousands of tasks).
 */
interface DayRange {
  first: number;
  n: number;
  from: number;
  to: number;
}

function dayRange(first: number, n: number): DayRange {
  return { first, n: Math.max(0, n), from: first, to: startOfDay(addDays(first, Math.max(0, n))) };
}

/** Which day of `days` (0 = its first) the instant t falls on; -1 for none. */
function dayIn(days: DayRange, t: number): number {
  if (t < days.from || t >= days.to) return -1;
  const i = dayIndex(days.first, t);
  return i >= 0 && i < days.n ? i : -1;
}

/** The day of `days` an open top-level dated task is due on; -1 for none (or another task). */
function dueDay(task: ChartTaskFields, days: DayRange): number {
  return openDated(task) ? dayIn(days, task.dueAt) : -1;
}

/** The day of `days` a done task (subtasks too) was marked done on; -1 for none. */
function doneDay(task: ChartTaskFields, days: DayRange): number {
  return task.done && task.doneAt > 0 ? dayIn(days, task.doneAt) : -1;
}

/** The days ending today: the n − 1 days before it and today. */
function pastDays(today: number, n: number): DayRange {
  return dayRange(startOfDay(addDays(today, 1 - n)), n);
}

function add(point: SeriesPoint, task: ChartTaskFields, sign = 1): void {
  point.count += sign;
  point.weight += sign * priorityWeight(task.priority);
}

export function loadSeries(tasks: readonly ChartTaskFields[], now: number, n: number): SeriesPoint[] {
  const today = startOfDay(now);
  const points = emptySeries(today, n);
  const days = dayRange(today, n);
  for (const task of tasks) {
    const i = dueDay(task, days);
    if (i >= 0) add(points[i], task);
  }
  return points;
}

export function overduePoint(tasks: readonly ChartTaskFields[], now: number): SeriesPoint {
  const point: SeriesPoint = { dayStart: startOfDay(now), count: 0, weight: 0 };
  for (const task of tasks) if (openDated(task) && isOverdue(task, now)) add(point, task);
  return point;
}

/** The burndown of n days from today: all open dated tasks, less those due on the days before each one. */
function burndownOf(today: number, open: SeriesPoint, due: readonly SeriesPoint[]): SeriesPoint[] {
  const points = emptySeries(today, due.length);
  let weight = open.weight;
  let count = open.count;
  for (let i = 0; i < due.length; i++) {
    points[i].weight = weight;
    points[i].count = count;
    weight -= due[i].weight;
    count -= due[i].count;
  }
  return points;
}

export function burndownSeries(tasks: readonly ChartTaskFields[], now: number, n: number): SeriesPoint[] {
  const today = startOfDay(now);
  const open: SeriesPoint = { dayStart: today, count: 0, weight: 0 };
  const due = emptySeries(today, n);
  const days = dayRange(today, n);
  for (const task of tasks) {
    if (!openDated(task)) continue;
    add(open, task);
    const i = dayIn(days, task.dueAt);
    if (i >= 0) add(due[i], task);
  }
  return burndownOf(today, open, due);
}

export function doneSeries(tasks: readonly ChartTaskFields[], now: number, n: number): SeriesPoint[] {
  const days = pastDays(startOfDay(now), n);
  const points = emptySeries(days.first, n);
  for (const task of tasks) {
    const i = doneDay(task, days);
    if (i >= 0) add(points[i], task);
  }
  return points;
}

// ---- the chart's sums, kept one task at a time ----------------------------------------------

/** How many days each curve of the chart spans. */
export interface CurveDays {
  load: number;
  burndown: number;
  done: number;
}

/**
 * What the chart's curves and its overdue summary add up at one instant, kept as sums over its
 * tasks: a task is taken out (`tallyTask` with −1) and put in again as written, without going
 * over the others. `loadSeries`, `burndownSeries`, `doneSeries` and `overduePoint` of the same
 * tasks at `now` give what `tallyLoad`, `tallyBurndown`, `tallyDone` and `overdue` hold.
 */
export interface ChartTally {
  readonly now: number;
  readonly today: number;
  readonly loadDays: DayRange;
  readonly burndownDays: DayRange;
  readonly doneDays: DayRange;
  /** Per day from today: the open top-level tasks due on it (the load curve). */
  readonly load: SeriesPoint[];
  /** Every open top-level dated task, and per day of the burndown those due on it. */
  readonly open: SeriesPoint;
  readonly burndownDue: SeriesPoint[];
  /** Per day ending today: the tasks marked done on it. */
  readonly done: SeriesPoint[];
  readonly overdue: SeriesPoint;
}

export function chartTally(now: number, days: CurveDays): ChartTally {
  const today = startOfDay(now);
  const doneDays = pastDays(today, days.done);
  return {
    now,
    today,
    loadDays: dayRange(today, days.load),
    burndownDays: dayRange(today, days.burndown),
    doneDays,
    load: emptySeries(today, days.load),
    open: { dayStart: today, count: 0, weight: 0 },
    burndownDue: emptySeries(today, days.burndown),
    done: emptySeries(doneDays.first, days.done),
    overdue: { dayStart: today, count: 0, weight: 0 },
  };
}

/** Counts a task in (`sign` 1) or out again (−1, the same record as counted in). */
export function tallyTask(tally: ChartTally, task: ChartTaskFields, sign: 1 | -1): void {
  const l = dueDay(task, tally.loadDays);
  if (l >= 0) add(tally.load[l], task, sign);
  if (openDated(task)) {
    add(tally.open, task, sign);
    const b = dayIn(tally.burndownDays, task.dueAt);
    if (b >= 0) add(tally.burndownDue[b], task, sign);
    if (isOverdue(task, tally.now)) add(tally.overdue, task, sign);
  }
  const d = doneDay(task, tally.doneDays);
  if (d >= 0) add(tally.done[d], task, sign);
}

const copyPoints = (points: readonly SeriesPoint[]): SeriesPoint[] => points.map((p) => ({ ...p }));

export function tallyLoad(tally: ChartTally): SeriesPoint[] {
  return copyPoints(tally.load);
}

export function tallyBurndown(tally: ChartTally): SeriesPoint[] {
  return burndownOf(tally.today, tally.open, tally.burndownDue);
}

export function tallyDone(tally: ChartTally): SeriesPoint[] {
  return copyPoints(tally.done);
}

/** v rounded to two decimals (halves upward), shortest decimal text, no exponent, no -0. */
export function formatCoord(v: number): string {
  const r = Math.round(v * 100) / 100;
  if (r === 0) return '0';
  if (!Number.isFinite(r)) return String(r);
  const text = String(r);
  if (!text.includes('e')) return text;
  return r.toFixed(2).replace(/\.?0+$/, '');
}

/** One cubic Bézier piece of a path: from (x0, y0) to (x1, y1) with two control points. */
export interface CubicSegment {
  x0: number;
  y0: number;
  c1x: number;
  c1y: number;
  c2x: number;
  c2y: number;
  x1: number;
  y1: number;
}

/**
 * The pieces of a monotone cubic curve through the points, taken in order along x (Fritsch and
 * Carlson): between two neighbours the curve stays within their two y values, so a day series
 * never dips below its base line nor overshoots a peak, and a flat run stays flat. Empty for
 * fewer than two points.
 */
export function monotoneSegments(points: readonly { x: number; y: number }[]): CubicSegment[] {
  const n = points.length;
  if (n < 2) return [];
  const h: number[] = [];
  const d: number[] = [];
  for (let k = 0; k < n - 1; k++) {
    h.push(points[k + 1].x - points[k].x);
    d.push(h[k] !== 0 ? (points[k + 1].y - points[k].y) / h[k] : 0);
  }
  // Tangents: the mean of the two slopes, flat at a peak, a trough or a plateau.
  const m: number[] = [d[0]];
  for (let k = 1; k < n - 1; k++) m.push(d[k - 1] * d[k] <= 0 ? 0 : (d[k - 1] + d[k]) / 2);
  m.push(d[n - 2]);
  // Tangents too steep for their piece are shortened until the piece cannot overshoot.
  for (let k = 0; k < n - 1; k++) {
    if (d[k] === 0) {
      m[k] = 0;
      m[k + 1] = 0;
      continue;
    }
    const a = m[k] / d[k];
    const b = m[k + 1] / d[k];
    const s = a * a + b * b;
    if (s > 9) {
      const t = 3 / Math.sqrt(s);
      m[k] = t * a * d[k];
      m[k + 1] = t * b * d[k];
    }
  }
  const segments: CubicSegment[] = [];
  for (let k = 0; k < n - 1; k++) {
    const p = points[k];
    const q = points[k + 1];
    const third = h[k] / 3;
    segments.push({
      x0: p.x,
      y0: p.y,
      c1x: p.x + third,
      c1y: p.y + m[k] * third,
      c2x: q.x - third,
      c2y: q.y - m[k + 1] * third,
      x1: q.x,
      y1: q.y,
    });
  }
  return segments;
}

/** The monotone curve through the points as an SVG path text; "" for fewer than two. */
export function smoothPath(points: readonly { x: number; y: number }[]): string {
  const segments = monotoneSegments(points);
  if (segments.length === 0) return '';
  let path = `M${formatCoord(segments[0].x0)},${formatCoord(segments[0].y0)}`;
  for (const g of segments) {
    path += ` C${formatCoord(g.c1x)},${formatCoord(g.c1y)} ${formatCoord(g.c2x)},${formatCoord(g.c2y)} ${formatCoord(g.x1)},${formatCoord(g.y1)}`;
  }
  return path;
}

export function viewBoxText(): string {
  return `${CHART_VIEW_BOX.x} ${CHART_VIEW_BOX.y} ${CHART_VIEW_BOX.w} ${CHART_VIEW_BOX.h}`;
}

export function plotX(x: number): number {
  return CHART_LAYOUT.plotL + x * (CHART_LAYOUT.plotR - CHART_LAYOUT.plotL);
}

export function plotY(y: number): number {
  return CHART_LAYOUT.plotB - y * (CHART_LAYOUT.plotB - CHART_LAYOUT.plotT);
}

export function bandX(i: number, n: number): number {
  if (n <= 1) return CHART_LAYOUT.plotL;
  return CHART_LAYOUT.plotL + (i * (CHART_LAYOUT.plotR - CHART_LAYOUT.plotL)) / (n - 1);
}

export function bandY(v: number, max: number): number {
  if (!(max > 0)) return CHART_LAYOUT.bandB;
  return CHART_LAYOUT.bandB - (v / max) * (CHART_LAYOUT.bandB - CHART_LAYOUT.bandT);
}
