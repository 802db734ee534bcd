// Moving a task into another quadrant changes what puts it there, and no more:
// - importance is the priority: into an important quadrant a P2/P3 task becomes P1 (高); out of
//   one a P0/P1 task becomes P2 (普通); a task already on the right side keeps its priority;
// - urgency is the due: into an urgent quadrant a task that is not urgent is moved to today (as
//   the reschedule menu's "今天" does: all-day, no start); out of one an urgent task is moved to
//   the first day that starts more than 24 hours from now (后天 on nearly every day), all-day.
// A repeating task is not moved to another day here ("重复任务请按系列修改"); a move that only
// changes its priority goes through.
import { addDays, startOfDay } from '../../data/dates';
import { rescheduledTask } from '../../data/edits';
import { isImportant, isUrgent, QUADRANTS, URGENT_WINDOW_MS, type QuadrantKey } from '../../data/quadrant';
import type { Task } from '../../data/task';

export const REPEAT_REFUSED_TEXT = '重复任务请按系列修改';
/** Drag data of the quadrant lists: this prefix and the task id. */
export const DRAG_PREFIX = 'mirv-quadrant:';

export const IMPORTANT_PRIORITY = 1;
export const ORDINARY_PRIORITY = 2;

export type MoveOutcome = { kind: 'same' } | { kind: 'refused'; message: string } | { kind: 'moved'; task: Task; message: string };

export function quadrantTitle(key: QuadrantKey): string {
  return QUADRANTS.find((q) => q.key === key)?.title ?? '';
}

export function isImportantKey(key: QuadrantKey): boolean {
  return key === 'q1' || key === 'q2';
}

export function isUrgentKey(key: QuadrantKey): boolean {
  return key === 'q1' || key === 'q3';
}

/** The first day start after today that lies more than 24 hours after now. */
export function firstCalmDay(now: number): number {
  let day = startOfDay(addDays(startOfDay(now), 1));
  while (day - now <= URGENT_WINDOW_MS) day = startOfDay(addDays(day, 1));
  return day;
}

export function moveToQuadrant(task: Task, target: QuadrantKey, now: number): MoveOutcome {
  if (task.done || task.parentId > 0) return { kind: 'same' };
  let next: Task = task;
  const important = isImportantKey(target);
  if (important !== isImportant(task)) {
    next = { ...next, priority: important ? IMPORTANT_PRIORITY : ORDINARY_PRIORITY };
  }
  const urgent = isUrgentKey(target);
  if (urgent !== isUrgent(task, now)) {
    if (task.repeatRule !== '') return { kind: 'refused', message: REPEAT_REFUSED_TEXT };
    next = rescheduledTask(next, urgent ? startOfDay(now) : firstCalmDay(now), now);
  }
  if (next === task) return { kind: 'same' };
  return { kind: 'moved', task: { ...next, updatedAt: now }, message: '已移到「' + quadrantTitle(target) + '」' };
}

/** The drag text of a task. Drops are decided by the lists' own dragged id, not by this text. */
export function dragText(id: number): string {
  return DRAG_PREFIX + String(id);
}
