// The statistics model: counts, rate, focus minutes, quadrants and the overdue trend,
// in a zone with clock changes.
import { describe, expect, it } from 'vitest';
import { defaultTask, type FocusSession, type Task } from './task';
import { local, useTimeZone } from './testing/harness';
import { focusMinutesByDay, summarizeFocusRange } from './focusDays';
import { buildPeriodStats, completedSessions, sessionStart } from './stats';

useTimeZone('America/New_York');

let nextId = 1;

function task(extra: Partial<Task>): Task {
  return { ...defaultTask(local(2025, 1, 1)), id: nextId++, priority: 2, ...extra };
}

function session(startedAt: number, minutes: number, completed = true): FocusSession {
  return {
    id: nextId++,
    taskId: 0,
    kind: 'work',
    minutes,
    startedAt,
    endedAt: startedAt + minutes * 60_000,
    createdAt: startedAt,
    completed,
  };
}

describe('buildPeriodStats', () => {
  it('an empty period has no rate and all zeros', () => {
    const s = buildPeriodStats([], [], 'week', local(2025, 3, 12, 10));
    expect(s).toMatchObject({
      range: 'week',
      done: 0,
      pendingOverdue: 0,
      completionRate: null,
      focusMinutes: 0,
      quadrantCounts: { q1: 0, q2: 0, q3: 0, q4: 0 },
    });
    expect(s.overdueTrend.map((p) => p.count)).toEqual([0, 0, 0, 0, 0, 0, 0]);
  });

  it('counts as overdue only what the overdue rule calls overdue, and draws no point after today', () => {
    const now = local(2025, 3, 12, 10); // Wednesday
    const tasks = [
      task({ title: 'a: open, due Monday 09:00', dueAt: local(2025, 3, 10, 9) }),
      task({ title: 'b: open, all-day Tuesday', dueAt: local(2025, 3, 11), isAllDay: true }),
      task({ title: 'c: open, all-day today', dueAt: local(2025, 3, 12), isAllDay: true }),
      task({ title: 'd: open, due today 08:00', dueAt: local(2025, 3, 12, 8), priority: 0 }),
      task({ title: 'e: open, due today 18:00', dueAt: local(2025, 3, 12, 18) }),
      task({ title: 'f: due Monday, done today', dueAt: local(2025, 3, 10, 9), done: true, doneAt: local(2025, 3, 12, 9) }),
      task({ title: 'g: open, due Friday', dueAt: local(2025, 3, 14, 9) }),
      task({ title: 'h: done without an instant', done: true, doneAt: 0, dueAt: local(2025, 3, 11, 9) }),
      task({ title: 'i: open subtask due Tuesday', dueAt: local(2025, 3, 11, 9), parentId: 99 }),
      task({ title: 'j: done last week', done: true, doneAt: local(2025, 3, 7, 9) }),
      task({ title: 'k: open, undated', priority: 3 }),
    ];
    const s = buildPeriodStats(tasks, [], 'week', now);
    expect(s.done).toBe(1);
    // a, b, d and the subtask i; not today's all-day task, nor what is due later today or Friday.
    expect(s.pendingOverdue).toBe(4);
    expect(s.completionRate).toBe(0.2);
    // Top-level open tasks only: d is P0 and overdue (q1); a, b, c, e due within a day (q3); g and k (q4).
    expect(s.quadrantCounts).toEqual({ q1: 1, q2: 0, q3: 4, q4: 2 });
    // Mon: a, f. Tue: a, b (its day ended), f, i. Wed, taken now: a, b, d, i. Thursday on: not yet.
    expect(s.overdueTrend.map((p) => p.count)).toEqual([2, 4, 4, 0, 0, 0, 0]);
    expect(s.overdueTrend.map((p) => p.future === true)).toEqual([false, false, false, true, true, true, true]);
  });

  it.each([
    { done: 2, open: 1, rate: 0.6667 },
    { done: 1, open: 2, rate: 0.3333 },
    { done: 0, open: 3, rate: 0 },
    { done: 3, open: 0, rate: 1 },
  ])('$done done and $open open give $rate', ({ done, open, rate }) => {
    const now = local(2025, 3, 12, 10);
    const tasks = [
      ...Array.from({ length: done }, () => task({ done: true, doneAt: local(2025, 3, 11, 9) })),
      ...Array.from({ length: open }, () => task({ dueAt: local(2025, 3, 11, 9) })),
    ];
    expect(buildPeriodStats(tasks, [], 'week', now).completionRate).toBe(rate);
  });

  it('a week: focus minutes count sessions started inside it, with real minutes', () => {
    const now = local(2025, 3, 16, 22); // Sunday
    const end = local(2025, 3, 17);
    const sessions = [
      session(local(2025, 3, 10, 0), 25),
      session(local(2025, 3, 16, 23, 59), 45), // last minute of the week
      session(end, 30), // the next week
      session(local(2025, 3, 9, 23, 59), 30), // the week before
      session(local(2025, 3, 12, 9), 0),
      session(local(2025, 3, 12, 10), -5),
      { ...session(local(2025, 3, 12, 11), 10), minutes: Number.NaN },
      { ...session(0, 20), startedAt: undefined as unknown as number, start_at: local(2025, 3, 13, 9) },
    ];
    expect(buildPeriodStats([], sessions, 'week', now).focusMinutes).toBe(25 + 45 + 20);
    const summary = summarizeFocusRange(sessions, 'week', now);
    expect(summary.sessions).toBe(6);
    expect(summary.minutes).toBe(90);
    expect(summary.byDay.map((r) => r.minutes)).toEqual([25, 0, 0, 20, 0, 0, 45]);
    expect(summary.byDay.map((r) => r.sessions)).toEqual([1, 0, 3, 1, 0, 0, 1]);
  });

  it('a month across the autumn change: the trend has one point per date and the 25-hour day covers its last hour', () => {
    const now = local(2025, 11, 20, 12);
    // Due in the last hour of the 25-hour Sunday (23:30), done at 00:30 the next morning.
    const late = task({ dueAt: local(2025, 11, 2, 23, 30), done: true, doneAt: local(2025, 11, 3, 0, 30) });
    const s = buildPeriodStats([late], [session(local(2025, 11, 2, 23, 30), 30)], 'month', now);
    expect(s.overdueTrend).toHaveLength(30);
    const count = (d: number) => s.overdueTrend.find((p) => p.day === local(2025, 11, d))!.count;
    expect([count(1), count(2), count(3)]).toEqual([0, 1, 0]);
    expect(s.done).toBe(1);
    expect(s.focusMinutes).toBe(30);
    expect(focusMinutesByDay([session(local(2025, 11, 2, 23, 30), 30)]).get(local(2025, 11, 2))).toBe(30);
  });

  it('a month across the spring change: the 23-hour day does not reach into the next date', () => {
    const now = local(2025, 3, 20, 12);
    // Due at 00:30 on the Monday after the 23-hour Sunday.
    const early = task({ dueAt: local(2025, 3, 10, 0, 30) });
    const s = buildPeriodStats([early], [], 'month', now);
    expect(s.overdueTrend).toHaveLength(31);
    const count = (d: number) => s.overdueTrend.find((p) => p.day === local(2025, 3, d))!.count;
    expect([count(9), count(10), count(20), count(21), count(31)]).toEqual([0, 1, 1, 0, 0]);
    expect(s.pendingOverdue).toBe(1);
  });
});

describe('session helpers', () => {
  it('completedSessions keeps completed ones in order; sessionStart reads legacy rows', () => {
    const a = session(1000, 5);
    const b = session(2000, 5, false);
    const c = session(3000, 5);
    expect(completedSessions([a, b, c])).toEqual([a, c]);
    expect(sessionStart({ startedAt: 42 })).toBe(42);
    expect(sessionStart({ start_at: 7 })).toBe(7);
    expect(sessionStart({ startedAt: Number.NaN, start_at: 7 })).toBe(0);
    expect(sessionStart({ start_at: '12' })).toBe(0);
    expect(sessionStart({})).toBe(0);
  });
});
