// What a task card shows about time: whether the task is late, and the countdown. Both follow
// the data layer's overdue rule: an all-day task counts down to the end of its day and is late
// only once the day is over; a timed task is late from its due instant on.
import { countdownLabel } from '../../data/dates';
import { dueDeadline, isOverdue, type DueFields } from '../../data/overdue';

/** Countdowns are shown for tasks due within the next 48 hours, and for late ones. */
export const COUNTDOWN_HORIZON_MS = 172_800_000;

export function isLate(task: DueFields, now: number): boolean {
  return isOverdue(task, now);
}

export interface CardCountdown {
  text: string;
  late: boolean;
}

/** "⏳ " and the time left (or over) until the deadline, for undone tasks due within 48 hours. */
export function cardCountdown(task: DueFields, now: number): CardCountdown | null {
  if (task.done) return null;
  const deadline = dueDeadline(task);
  if (!(deadline > 0) || deadline - now >= COUNTDOWN_HORIZON_MS) return null;
  const label = countdownLabel(deadline, now);
  if (label === '') return null;
  return { text: '⏳ ' + label, late: !(deadline > now) };
}
