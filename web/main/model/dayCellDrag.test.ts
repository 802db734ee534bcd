import { describe, expect, it } from 'vitest';
import { defaultTask, type Task } from '../../data/task';
import { local, useTimeZone } from '../../data/testing/harness';
import { canDragToDay, cellPreview, dayDropToast, dayStartOrZero, dropTargetDay, isValidDayDrop } from './dayCellDrag';

const t = (id: number, extra: Partial<Task> = {}): Task => ({ ...defaultTask(1), id, title: 'c' + id, ...extra });

describe('day-cell drag rules', () => {
  useTimeZone('America/New_York');

  it('lets only undone, dated, non-repeating tasks be dragged', () => {
    const due = local(2025, 3, 9, 10);
    expect(canDragToDay(t(1, { dueAt: due }))).toBe(true);
    expect(canDragToDay(t(1, { dueAt: due, done: true }))).toBe(false);
    expect(canDragToDay(t(1, { dueAt: due, repeatRule: 'w:1:1:0' }))).toBe(false);
    expect(canDragToDay(t(1, { dueAt: 0 }))).toBe(false);
    expect(canDragToDay(t(0, { dueAt: due }))).toBe(false);
  });

  it('accepts a drop only on another valid day', () => {
    const drag = { taskId: 3, fromDay: local(2025, 3, 9) };
    expect(isValidDayDrop(drag, local(2025, 3, 9, 18))).toBe(false);
    expect(isValidDayDrop(drag, local(2025, 3, 10, 0, 30))).toBe(true);
    expect(dropTargetDay(drag, local(2025, 3, 10, 0, 30))).toBe(local(2025, 3, 10));
    expect(dropTargetDay(drag, local(2025, 3, 9, 1))).toBe(0);
    for (const bad of [null, { taskId: 0, fromDay: local(2025, 3, 9) }, { taskId: 3, fromDay: 0 }]) {
      expect(isValidDayDrop(bad, local(2025, 3, 10))).toBe(false);
    }
    expect(isValidDayDrop(drag, 0)).toBe(false);
    expect(isValidDayDrop(drag, Number.NaN)).toBe(false);
    expect(dayStartOrZero(-5)).toBe(0);
  });

  it('tells the outcome of a drop', () => {
    expect(dayDropToast(local(2025, 3, 10, 8))).toBe('已改到 3月10日');
    expect(dayDropToast(0)).toBe('这里放不了');
  });

  it('previews the first two chips of a cell and counts the rest', () => {
    const day = local(2025, 3, 9);
    const tasks = [
      t(1, { dueAt: local(2025, 3, 9, 9) }),
      t(2, { dueAt: local(2025, 3, 9, 10), done: true }),
      t(5, { dueAt: 0 }),
      t(3, { dueAt: local(2025, 3, 9, 23), repeatRule: 'd:1::0' }),
      t(4, { dueAt: local(2025, 3, 10) }),
    ];
    const p = cellPreview(tasks, local(2025, 3, 9, 12));
    expect(p.extra).toBe(1);
    expect(p.shown).toEqual([
      { taskId: 1, day, title: 'c1', done: false, draggable: true, repeatBlocked: false },
      { taskId: 2, day, title: 'c2', done: true, draggable: false, repeatBlocked: false },
    ]);
    expect(cellPreview(tasks, day, 5).shown.map((c) => [c.taskId, c.draggable, c.repeatBlocked])).toEqual([
      [1, true, false],
      [2, false, false],
      [3, false, true],
    ]);
    expect(cellPreview(tasks, day, -1)).toEqual({ shown: [], extra: 3 });
    expect(cellPreview(tasks, local(2025, 3, 11))).toEqual({ shown: [], extra: 0 });
    expect(cellPreview(tasks, 0)).toEqual({ shown: [], extra: 0 });
  });
});
