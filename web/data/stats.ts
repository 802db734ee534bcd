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

/**
 * The period's numbers. `tasks` are all tasks (subtasks included); `sessions` the completed
 * focus sessions of the period.
 */
export function buildPeriodStats(tasks: readonly Task[], sessions: readonly SessionLike[], range: unknown, now: number): PeriodStats {
  const r = normalizeRange(range);
  const { start, end } = statsRange(r, now);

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

  let focusMinutes = 0;
  for (const s of sessions) {
    const at = sessionStart(s);
    if (at >= start && at < end) focusMinutes += countedMinutes(s.minutes);
  }

  // One point per calendar day: the tasks (subtasks included) that were overdue by the overdue
  // rule when the day ended, and not done by then; today's point is taken now. The days after
  // today have no count yet. A day ends at the next local midnight, so the 23- and 25-hour days
  // of a clock change cover exactly their own date.
  const today = startOfDay(now);
  const overdueTrend: TrendPoint[] = [];
  for (let d = start; d < end;) {
    const next = nextDayStart(d);
    if (d > today) {
      overdueTrend.push({ day: d, count: 0, future: true });
      d = next;
      continue;
    }
    const at = d === today ? now : next;
    let count = 0;
    for (const task of tasks) {
      // A task done without a recorded instant counts as done all along.
      const doneBy = task.done && !(task.doneAt > 0 && task.doneAt >= at);
      if (isOverdue({ done: doneBy, dueAt: task.dueAt, isAllDay: task.isAllDay }, at)) count++;
    }
    overdueTrend.push({ day: d, count });
    d = next;
  }

  return {
    range: r,
    start,
    end,
    done,
    pendingOverdue,
    completionRate: roundRate(done, done + pendingOverdue),
    focusMinutes,
    quadrantCounts,
    overdueTrend,
  };
}
