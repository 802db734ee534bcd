// What a task card shows about time: whether the task is late, and the countdown. An all-day
// task is due on its whole day: its stored due is the start of that day, but it counts as late
// only once the day is over, as in the overdue group of the Today page (tasks due before the
// start of today). A timed task is late from its due instant on.
import { addDays, countdownLabel, startOfDay } from '../../data/dates';
import type { Task } from '../../data/task';

/** Countdowns are shown for tasks due within the next 48 hours, and for late ones. */
export const COUNTDOWN_HORIZON_MS = 172_800_000;

type TimeFields = Pick<Task, 'done' | 'dueAt' | 'isAllDay'>;

/** The instant from which the task is late: its due, or for an all-day task the end of its day. */
export function deadlineOf(task: TimeFields): number {
  if (!(task.dueAt > 0) || !Number.isFinite(task.dueAt)) return 0;
  return task.isAllDay ? startOfDay(addDays(startOfDay(task.dueAt), 1)) : task.dueAt;
}

export function isLate(task: TimeFields, now: number): boolean {
  if (task.done) return false;
  const deadline = deadlineOf(task);
  return deadline > 0 && deadline < now;
}

export interface CardCountdown {
  text: string;
  late: boolean;
}

/** "⏳ " and the time left (or over) until the deadline, for undone tasks due within 48 hours. */
export function cardCountdown(task: TimeFields, now: number): CardCountdown | null {
  if (task.done) return null;
  const deadline = deadlineOf(task);
  if (!(deadline > 0) || deadline - now >= COUNTDOWN_HORIZON_MS) return null;
  const label = countdownLabel(deadline, now);
  if (label === '') return null;
  return { text: '⏳ ' + label, late: !(deadline > now) };
}
