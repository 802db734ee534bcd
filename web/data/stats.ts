// The numbers of the statistics page for one week or one month: completed and still-open tasks,
// the completion rate, focus minutes, the quadrant distribution of the open tasks and the
// day-by-day count of overdue tasks. Pure functions; `now` is an argument.
// `completedSessions`, `statsRange` and `sessionStart` also serve the focus page and the calendar.
import { addDays, monthStart, startOfDay, weekStart } from './dates';
import { isOverdue } from './overdue';
import { quadrantKey, type QuadrantKey } from './quadrant';
import type { FocusSession, Task } from './task';

export type StatsRange = 'week' | 'month';

export interface TimeSpan {
  /** First instant of the period (a local midnight). */
  start: number;
  /** First instant after the period (a local midnight). */
  end: number;
}

export interface TrendPoint {
  day: number;
  count: number;
  /** A day after today: nothing is known of it yet (count 0, not drawn). */
  future?: boolean;
}

export interface PeriodStats extends TimeSpan {
  range: StatsRange;
  done: number;
  pendingOverdue: number;
  /** done / (done + pendingOverdue) to 4 decimals; null when both are 0. */
  completionRate: number | null;
  focusMinutes: number;
  quadrantCounts: Record<QuadrantKey, number>;
  overdueTrend: TrendPoint[];
}

/** A focus session as the pages get it, or a raw table row that still carries `start_at`. */
export type SessionLike = Partial<Pick<FocusSession, 'startedAt' | 'minutes' | 'completed'>> & { start_at?: unknown };

/** "month" stays "month"; anything else is a week. */
export function normalizeRange(range: unknown): StatsRange {
  return range === 'month' ? 'month' : 'week';
}

/** The sessions that were completed, in their order. */
export function completedSessions<T extends { completed?: boolean }>(sessions: readonly T[]): T[] {
  return sessions.filter((s) => s.completed === true);
}

/** The local day after `day`'s date, at its midnight (23 or 25 hours later across a clock change). */
export function nextDayStart(day: number): number {
  return startOfDay(addDays(startOfDay(day), 1));
}

/**
 * The current week (Monday 00:00 for seven calendar days) or the current month (the 1st 00:00 to
 * the next month's 1st 00:00) around `now`, in local time.
 */
export function statsRange(range: unknown, now: number): TimeSpan {
  if (normalizeRange(range) === 'month') {
    const start = monthStart(now);
    return { start, end: monthStart(addDays(start, 32)) };
  }
  const start = weekStart(now);
  return { start, end: startOfDay(addDays(start, 7)) };
}

/** The session's start: `startedAt`, else a raw row's `start_at`; 0 when missing or not a finite number. */
export function sessionStart(session: SessionLike): number {
  const value = session.startedAt !== undefined ? session.startedAt : session.start_at;
  return typeof value === 'number' && Number.isFinite(value) ? value : 0;
}

/** Minutes that count: a finite number above 0, else 0. */
export function countedMinutes(minutes: unknown): number {
  return typeof minutes === 'number' && Number.isFinite(minutes) && minutes > 0 ? minutes : 0;
}

function roundRate(done: number, n: number): number | null {
  if (n <= 0) return null;
  return Math.floor((done / n) * 10_000 + 0.5) / 10_000;
}

/** What the period's numbers count of the tasks; the page's figures come from these and the focus sessions. */
export interface PeriodFigures {
  /** Tasks (subtasks included) marked done within the period. */
  done: number;
  /** Undone tasks (subtasks included) due within the period and overdue at now. */
  pendingOverdue: number;
  /** Undone top-level tasks per quadrant at now. */
  quadrantCounts: Record<QuadrantKey, number>;
  /** Per day of the period up to today (see `trendDays`), the tasks overdue and not done when it ended. */
  trend: number[];
}

/** A day of the trend: its midnight, and the instant its count is taken at (null: after today, no count). */
export interface TrendDay {
  day: number;
  at: number | null;
}

/**
 * The days of the period with the instant each day's count is taken at: when the day ends (the
 * next local midnight, so the 23- and 25-hour days of a clock change cover exactly their own
 * date), now for today, none for the days after today.
 */
export function trendDays(range: unknown, now: number): TrendDay[] {
  const { start, end } = statsRange(normalizeRange(range), now);
  const today = startOfDay(now);
  const days: TrendDay[] = [];
  for (let d = start; d < end; d = nextDayStart(d)) days.push({ day: d, at: d > today ? null : d === today ? now : nextDayStart(d) });
  return days;
}

/** The figures of the period from the tasks; `tasks` are all tasks (subtasks included). */
export function periodFigures(tasks: readonly Task[], range: unknown, now: number): PeriodFigures {
  const { start, end } = statsRange(normalizeRange(range), now);
  let done = 0;
  let pendingOverdue = 0;
  const quadrantCounts: Record<QuadrantKey, number> = { q1: 0, q2: 0, q3: 0, q4: 0 };
  for (const task of tasks) {
    if (task.done) {
      if (task.doneAt >= start && task.doneAt < end && task.doneAt > 0) done++;
    } else {
      if (task.dueAt >= start && task.dueAt < end && isOverdue(task, now)) pendingOverdue++;
      if (task.parentId === 0) quadrantCounts[quadrantKey(task, now)]++;
    }
  }
  // One point per calendar day: the tasks (subtasks included) that were overdue by the overdue
  // rule when the day ended, and not done by then; today's point is taken now.
  const trend: number[] = [];
  for (const { at } of trendDays(range, now)) {
    if (at === null) continue;
    let count = 0;
    for (const task of tasks) {
      // A task done without a recorded instant counts as done all along.
      const doneBy = task.done && !(task.doneAt > 0 && task.doneAt >= at);
      if (isOverdue({ done: doneBy, dueAt: task.dueAt, isAllDay: task.isAllDay }, at)) count++;
    }
    trend.push(count);
  }
  return { done, pendingOverdue, quadrantCounts, trend };
}

/** The period's numbers from its figures and the completed focus sessions of the period. */
export function periodStats(figures: PeriodFigures, sessions: readonly SessionLike[], range: unknown, now: number): PeriodStats {
  const r = normalizeRange(range);
  const { start, end } = statsRange(r, now);
  let focusMinutes = 0;
  for (const s of sessions) {
    const at = sessionStart(s);
    if (at >= start && at < end) focusMinutes += countedMinutes(s.minutes);
  }
  // The days after today have no count yet.
  const overdueTrend: TrendPoint[] = [];
  let next = 0;
  for (const { day, at } of trendDays(r, now)) {
    overdueTrend.push(at === null ? { day, count: 0, future: true } : { day, count: figures.trend[next++] ?? 0 });
  }
  const { done, pendingOverdue } = figures;
  return {
    range: r,
    start,
    end,
    done,
    pendingOverdue,
    completionRate: roundRate(done, done + pendingOverdue),
    focusMinutes,
    quadrantCounts: { ...figures.quadrantCounts },
    overdueTrend,
  };
}

/**
 * The period's numbers. `tasks` are all tasks (subtasks included); `sessions` the completed
 * focus sessions of the period.
 */
export function buildPeriodStats(tasks: readonly Task[], sessions: readonly SessionLike[], range: unknown, now: number): PeriodStats {
  return periodStats(periodFigures(tasks, range, now), sessions, range, now);
}
