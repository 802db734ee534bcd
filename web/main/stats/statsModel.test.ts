// The statistics model: ranges, counts, rate, focus minutes, quadrants and the overdue trend,
// in a zone with clock changes.
import { describe, expect, it } from 'vitest';
import { defaultTask, type FocusSession, type Task } from '../../data/task';
import { local, useTimeZone } from '../../data/testing/harness';
import { focusMinutesByDay, summarizeFocusRange } from '../focus/focusDays';
import { buildPeriodStats, completedSessions, sessionStart, statsRange } from './statsModel';
import { rangeDays, rangeText } from './statsView';

useTimeZone('America/New_York');

const H = 3_600_000;
let nextId = 1;

function task(extra: Partial<Task>): Task {
  return { ...defaultTask(local(2025, 1, 1)), id: nextId++, priority: 2, ...extra };
}

function session(startedAt: number, minutes: number, completed = true): FocusSession {
  return { id: nextId++, taskId: 0, kind: 'work', minutes, startedAt, endedAt: startedAt + minutes * 60_000, createdAt: startedAt, completed };
}

describe('periods', () => {
  it.each([
    // A week that holds the spring clock change has 167 hours, the autumn one 169.
    { name: 'week of the spring change, seen on its Sunday', range: 'week', now: [2025, 3, 9, 12], start: [2025, 3, 3], end: [2025, 3, 10], hours: 167, text: '3月3日 – 3月9日' },
    { name: 'week of the autumn change', range: 'week', now: [2025, 10, 29, 8], start: [2025, 10, 27], end: [2025, 11, 3], hours: 169, text: '10月27日 – 11月2日' },
    { name: 'March, which holds the spring change', range: 'month', now: [2025, 3, 31, 23, 59], start: [2025, 3, 1], end: [2025, 4, 1], hours: 31 * 24 - 1, text: '3月1日 – 3月31日' },
    { name: 'November, which holds the autumn change', range: 'month', now: [2025, 11, 1], start: [2025, 11, 1], end: [2025, 12, 1], hours: 30 * 24 + 1, text: '11月1日 – 11月30日' },
    { name: 'February of a leap year', range: 'month', now: [2024, 2, 15], start: [2024, 2, 1], end: [2024, 3, 1], hours: 29 * 24, text: '2月1日 – 2月29日' },
    { name: 'an unknown range is a week', range: 'year', now: [2025, 3, 12], start: [2025, 3, 10], end: [2025, 3, 17], hours: 168, text: '3月10日 – 3月16日' },
  ])('$name', (row) => {
    // Instants are made here, once the zone is in force.
    const [now, start, end] = [row.now, row.start, row.end].map((f) => local(...(f as [number, number, number])));
    const { range, hours, text } = row;
    const r = statsRange(range, now);
    expect(r).toEqual({ start, end });
    expect((r.end - r.start) / H).toBe(hours);
    expect(rangeText(r.start, r.end)).toBe(text);
    const days = rangeDays(r.start, r.end);
    expect(days).toHaveLength(Math.round(hours / 24));
    // Every day is a local midnight.
    expect(days.every((d) => new Date(d).getHours() === 0 && new Date(d).getMinutes() === 0)).toBe(true);
    const stats = buildPeriodStats([], [], range, now);
    expect(stats.overdueTrend.map((p) => p.day)).toEqual(days);
    expect(summarizeFocusRange([], range, now).byDay.map((r) => r.day)).toEqual(days);
  });
});

describe('buildPeriodStats', () => {
  it('an empty period has no rate and all zeros', () => {
    const s = buildPeriodStats([], [], 'week', local(2025, 3, 12, 10));
    expect(s).toMatchObject({ range: 'week', done: 0, pendingOverdue: 0, completionRate: null, focusMinutes: 0, quadrantCounts: { q1: 0, q2: 0, q3: 0, q4: 0 } });
    expect(s.overdueTrend.map((p) => p.count)).toEqual([0, 0, 0, 0, 0, 0, 0]);
  });

  it('one day: done and open tasks, rate, quadrants and trend', () => {
    const now = local(2025, 3, 12, 10); // Wednesday
    const tasks = [
      task({ title: 'done today', done: true, doneAt: local(2025, 3, 12, 9), dueAt: local(2025, 3, 12, 8) }),
      task({ title: 'done on Monday, due Tuesday', done: true, doneAt: local(2025, 3, 10, 9), dueAt: local(2025, 3, 11, 9), priority: 0 }),
      task({ title: 'open, due today', dueAt: local(2025, 3, 12, 18), priority: 0 }),
      task({ title: 'done last week', done: true, doneAt: local(2025, 3, 7, 9) }),
      task({ title: 'done without an instant', done: true, doneAt: 0, dueAt: local(2025, 3, 11, 9) }),
      task({ title: 'open subtask due Friday', dueAt: local(2025, 3, 14, 9), parentId: 99 }),
      task({ title: 'open, due next week', dueAt: local(2025, 3, 18, 9), priority: 1 }),
      task({ title: 'open, undated', priority: 3 }),
    ];
    const s = buildPeriodStats(tasks, [], 'week', now);
    expect(s.done).toBe(2);
    expect(s.pendingOverdue).toBe(2);
    expect(s.completionRate).toBe(0.5);
    // Top-level open tasks only: due today and P0 (q1), next week and P1 (q2), undated P3 (q4).
    expect(s.quadrantCounts).toEqual({ q1: 1, q2: 1, q3: 0, q4: 1 });
    // Mon..Sun: the done-without-instant task from Tuesday on, the open one from Wednesday, the
    // subtask from Friday; tasks done on or before their due day never count.
    expect(s.overdueTrend.map((p) => p.count)).toEqual([0, 1, 2, 2, 3, 3, 3]);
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
      ...Array.from({ length: open }, () => task({ dueAt: local(2025, 3, 13, 9) })),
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
    expect([count(9), count(10), count(31)]).toEqual([0, 1, 1]);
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
