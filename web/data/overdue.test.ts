// The one overdue rule at the edges of a day, in a zone without clock changes and in one with
// them (where a day has 23 or 25 hours).
import { local, useTimeZone } from './testing/harness';
import { dueCountdownLabel, dueDeadline, isOverdue } from './overdue';

type Case = [label: string, task: () => { dueAt: number; isAllDay: boolean; done?: boolean }, now: () => number, expected: boolean];

function overdueTable(y: number, m: number, d: number): Case[] {
  const allDay = () => ({ dueAt: local(y, m, d), isAllDay: true });
  const timed = () => ({ dueAt: local(y, m, d, 8), isAllDay: false });
  return [
    ['all-day, at the start of its day', allDay, () => local(y, m, d), false],
    ['all-day, in the afternoon of its day', allDay, () => local(y, m, d, 15), false],
    ['all-day, the last millisecond of its day', allDay, () => local(y, m, d + 1) - 1, false],
    ['all-day, once its day has ended', allDay, () => local(y, m, d + 1), true],
    ['all-day, the day before', allDay, () => local(y, m, d) - 1, false],
    ['timed 08:00, at 08:00', timed, () => local(y, m, d, 8), false],
    ['timed 08:00, one millisecond later', timed, () => local(y, m, d, 8) + 1, true],
    ['timed 08:00, late that evening', timed, () => local(y, m, d, 23, 59), true],
    ['done, long past', () => ({ ...timed(), done: true }), () => local(y, m, d + 3), false],
    ['undated', () => ({ dueAt: 0, isAllDay: false }), () => local(y, m, d + 3), false],
    ['all-day undated', () => ({ dueAt: 0, isAllDay: true }), () => local(y, m, d + 3), false],
  ];
}

function check(cases: Case[]) {
  for (const [label, task, now, expected] of cases) {
    expect(isOverdue({ done: false, ...task() }, now()), label).toBe(expected);
  }
}

describe('Asia/Shanghai', () => {
  useTimeZone('Asia/Shanghai');

  it('an all-day task is overdue once its day has ended, a timed one once its instant has passed', () => {
    check(overdueTable(2025, 3, 5));
  });

  it('counts down an all-day task to the end of its day, a timed one to its instant', () => {
    const now = local(2025, 3, 5, 10);
    expect(dueDeadline({ dueAt: local(2025, 3, 5), isAllDay: true })).toBe(local(2025, 3, 6));
    expect(dueCountdownLabel({ dueAt: local(2025, 3, 5), isAllDay: true }, now)).toBe('剩 14小时');
    expect(dueCountdownLabel({ dueAt: local(2025, 3, 5, 8), isAllDay: false }, now)).toBe('超时 2小时');
    expect(dueCountdownLabel({ dueAt: local(2025, 3, 4), isAllDay: true }, now)).toBe('超时 10小时');
    expect(dueCountdownLabel({ dueAt: 0, isAllDay: true }, now)).toBe('');
  });
});

describe('America/New_York', () => {
  useTimeZone('America/New_York');

  it('holds on an ordinary day', () => {
    check(overdueTable(2025, 6, 10));
  });

  it('holds on the 23-hour day and the 25-hour day', () => {
    check(overdueTable(2025, 3, 9));
    check(overdueTable(2025, 11, 2));
  });

  it('ends an all-day task of a clock-change day at the next midnight', () => {
    expect(dueDeadline({ dueAt: local(2025, 3, 9), isAllDay: true })).toBe(local(2025, 3, 10));
    expect(local(2025, 3, 10) - local(2025, 3, 9)).toBe(23 * 3_600_000);
    expect(dueDeadline({ dueAt: local(2025, 11, 2), isAllDay: true })).toBe(local(2025, 11, 3));
  });
});
