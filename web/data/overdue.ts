// When an open task is overdue: the one rule behind every red mark, countdown and "逾期" count of
// the pages, the widget and the tray. An all-day task is due on its whole day (its stored due is
// that day's midnight) and is overdue only once the day has ended; a timed task is overdue once
// its due instant has passed.
import { addDays, countdownLabel, startOfDay } from './dates';
import type { Task } from './task';

/** The fields the rule reads; a whole task will do. */
export type DueFields = Pick<Task, 'done' | 'dueAt' | 'isAllDay'>;

function dated(dueAt: number): boolean {
  return typeof dueAt === 'number' && Number.isFinite(dueAt) && dueAt > 0;
}

/**
 * The instant the task is due by: its due instant, or for an all-day task the end of its day
 * (the next local midnight); 0 for an undated task.
 */
export function dueDeadline(task: Pick<Task, 'dueAt' | 'isAllDay'>): number {
  if (!dated(task.dueAt)) return 0;
  return task.isAllDay ? startOfDay(addDays(startOfDay(task.dueAt), 1)) : task.dueAt;
}

/**
 * Not done, dated, and past: an all-day task from the first instant after its day, a timed task
 * from one millisecond after its due instant.
 */
export function isOverdue(task: DueFields, now: number): boolean {
  if (task.done || !dated(task.dueAt)) return false;
  return task.isAllDay ? task.dueAt < startOfDay(now) : task.dueAt < now;
}

/** The countdown text towards the deadline ("剩 …", "已到点", "超时 …"); "" for an undated task. */
export function dueCountdownLabel(task: Pick<Task, 'dueAt' | 'isAllDay'>, now: number): string {
  return countdownLabel(dueDeadline(task), now);
}
