import { describe, expect, it } from 'vitest';
import { quadrantKey, type QuadrantKey } from '../../data/quadrant';
import { local, useTimeZone } from '../../data/testing/harness';
import { defaultTask, type Task } from '../../data/task';
import { firstCalmDay, moveToQuadrant } from './quadrantMove';

useTimeZone('America/New_York');

const HOUR = 3_600_000;

function task(extra: Partial<Task>): Task {
  return { ...defaultTask(0), id: 7, title: '周报', ...extra };
}

describe('moving a task to another quadrant', () => {
  // The instants are taken inside the tests, once the time zone is in force.
  const at = () => {
    const now = local(2025, 6, 10, 9, 30);
    return { now, today: local(2025, 6, 10), later: local(2025, 6, 12) };
  };
  type When = ReturnType<typeof at>;

  // [case, task, target, priority after, due after, all-day after]; every start is cleared or kept 0.
  const cases: [string, (w: When) => Partial<Task>, QuadrantKey, number, (w: When) => number, boolean][] = [
    ['undated P2 into 重要且紧急: P1, today', () => ({ priority: 2, dueAt: 0 }), 'q1', 1, (w) => w.today, true],
    ['undated P3 into 重要不紧急: P1, still undated', () => ({ priority: 3, dueAt: 0 }), 'q2', 1, () => 0, false],
    ['P0 due in 3 days into 紧急不重要: P2, today', (w) => ({ priority: 0, dueAt: w.now + 72 * HOUR }), 'q3', 2, (w) => w.today, true],
    [
      'P1 timed block due in 2 h into 重要不紧急: the day after tomorrow',
      (w) => ({ priority: 1, dueAt: w.now + 2 * HOUR, startAt: w.now + HOUR }),
      'q2',
      1,
      (w) => w.later,
      true,
    ],
    [
      'P0 overdue into 不重要不紧急: P2, the day after tomorrow',
      (w) => ({ priority: 0, dueAt: w.now - 48 * HOUR }),
      'q4',
      2,
      (w) => w.later,
      true,
    ],
    [
      'P3 due in 5 h into 重要且紧急: P1, its own due kept',
      (w) => ({ priority: 3, dueAt: w.now + 5 * HOUR }),
      'q1',
      1,
      (w) => w.now + 5 * HOUR,
      false,
    ],
  ];

  it.each(cases)('%s', (_name, from, target, priority, dueAt, isAllDay) => {
    const w = at();
    const outcome = moveToQuadrant(task(from(w)), target, w.now);
    if (outcome.kind !== 'moved') throw new Error('not moved: ' + outcome.kind);
    expect([outcome.task.priority, outcome.task.dueAt, outcome.task.isAllDay, outcome.task.startAt]).toEqual([
      priority,
      dueAt(w),
      isAllDay,
      0,
    ]);
    expect(outcome.task.updatedAt).toBe(w.now);
    expect(quadrantKey(outcome.task, w.now)).toBe(target);
  });

  it('names the quadrant it went to', () => {
    const { now } = at();
    expect(moveToQuadrant(task({ priority: 2 }), 'q2', now)).toMatchObject({ kind: 'moved', message: '已移到「重要不紧急」' });
  });

  it('leaves a task where it is when the target is its own quadrant, or when it is done or a subtask', () => {
    const { now } = at();
    expect(moveToQuadrant(task({ priority: 1, dueAt: now }), 'q1', now)).toEqual({ kind: 'same' });
    expect(moveToQuadrant(task({ done: true }), 'q1', now)).toEqual({ kind: 'same' });
    expect(moveToQuadrant(task({ parentId: 3 }), 'q1', now)).toEqual({ kind: 'same' });
  });

  it('keeps a repeating task on its day: a change of urgency is refused, one of priority goes through', () => {
    const { now, today } = at();
    const repeating = task({ priority: 2, dueAt: today, isAllDay: true, repeatRule: 'd:1::0' });
    expect(moveToQuadrant(repeating, 'q4', now)).toEqual({ kind: 'refused', message: '重复任务请按系列修改' });
    const moved = moveToQuadrant(repeating, 'q1', now);
    expect(moved.kind === 'moved' && [moved.task.priority, moved.task.dueAt]).toEqual([1, today]);
  });
});

describe('the first day that is not urgent', () => {
  it('is the day after tomorrow on an ordinary day, late in the evening too', () => {
    expect(firstCalmDay(local(2025, 6, 10, 0, 0))).toBe(local(2025, 6, 12));
    expect(firstCalmDay(local(2025, 6, 10, 23, 59))).toBe(local(2025, 6, 12));
  });

  it('is one day later when a 23-hour day would bring the day after tomorrow within 24 hours', () => {
    // The clocks go forward on Sunday 9 March 2025 in New York.
    const now = local(2025, 3, 8, 23, 30);
    expect(local(2025, 3, 10) - now).toBeLessThan(24 * HOUR);
    expect(firstCalmDay(now)).toBe(local(2025, 3, 11));
  });
});
