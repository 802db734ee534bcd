// Local calendar days, weeks and months, the fixed date and time formats, the date labels of
// the interface, the start-time rules of the task editor and the grouping of tasks by due day.
// Pure functions of their arguments and the machine's local time zone; nothing throws.
import { sortTasks, type Task } from './task';

export const DAY_MS = 86_400_000;
export const WEEKDAY_CHARS: readonly string[] = ['一', '二', '三', '四', '五', '六', '日'];
/** 9999-12-31 23:59:59.999 UTC, the last due written as a date. */
export const MAX_DATE_MS = 253_402_300_799_999;

export interface DayGroup {
  dayStart: number;
  tasks: Task[];
}

function finite(t: number): boolean {
  return typeof t === 'number' && Number.isFinite(t);
}

// ---- boundaries and day arithmetic ------------------------------------------------------

export function startOfDay(t: number): number {
  const d = new Date(t);
  d.setHours(0, 0, 0, 0);
  return d.getTime();
}

/** The start of t's day plus 24 hours (fixed, also on 23- and 25-hour days). */
export function endOfDay(t: number): number {
  return startOfDay(t) + DAY_MS;
}

/** Local clock time on day's date; values beyond their range carry over. */
export function atTime(day: number, hour: number, minute: number, second = 0): number {
  const d = new Date(day);
  d.setHours(hour, minute, second, 0);
  return d.getTime();
}

/** n local dates later (or earlier), local clock time kept. */
export function addDays(t: number, n: number): number {
  const d = new Date(t);
  d.setDate(d.getDate() + n);
  return d.getTime();
}

export function isSameDay(a: number, b: number): boolean {
  return startOfDay(a) === startOfDay(b);
}

/** Whole local days from `from`'s date to `to`'s date. */
export function dayDiff(from: number, to: number): number {
  return Math.round((startOfDay(to) - startOfDay(from)) / DAY_MS);
}

/** Monday 0 … Sunday 6. */
export function weekdayIndex(t: number): number {
  return (new Date(t).getDay() + 6) % 7;
}

export function weekStart(t: number): number {
  const s = startOfDay(t);
  return startOfDay(addDays(s, -weekdayIndex(s)));
}

export function monthStart(t: number): number {
  const d = new Date(t);
  return new Date(d.getFullYear(), d.getMonth(), 1).getTime();
}

export function nextMonthStart(t: number): number {
  const d = new Date(t);
  return new Date(d.getFullYear(), d.getMonth() + 1, 1).getTime();
}

/** 42 local midnights from the Monday on or before the 1st of t's month. */
export function monthGrid(t: number): number[] {
  const first = monthStart(t);
  const origin = addDays(first, -weekdayIndex(first));
  const cells: number[] = [];
  for (let i = 0; i < 42; i++) cells.push(startOfDay(addDays(origin, i)));
  return cells;
}

export function dayStarts(t: number, n: number): number[] {
  const s = startOfDay(t);
  const days: number[] = [];
  for (let i = 0; i < n; i++) days.push(startOfDay(addDays(s, i)));
  return days;
}

export function draftDayStart(t: number, fallback: number): number {
  return t > 0 ? startOfDay(t) : startOfDay(fallback);
}

// ---- formats ------------------------------------------------------------------------------

function two(n: number): string {
  return String(n).padStart(2, '0');
}

export function formatDate(t: number): string {
  const d = new Date(t);
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}`;
}

export function formatTime(t: number): string {
  const d = new Date(t);
  return `${two(d.getHours())}:${two(d.getMinutes())}`;
}

export function formatMonthDay(t: number): string {
  const d = new Date(t);
  return `${d.getMonth() + 1}月${d.getDate()}日`;
}

export function formatYearMonth(t: number): string {
  const d = new Date(t);
  return `${d.getFullYear()}年${d.getMonth() + 1}月`;
}

export function weekdayChar(t: number): string {
  return WEEKDAY_CHARS[weekdayIndex(t)] ?? '';
}

export function weekdayLabel(t: number): string {
  return '周' + weekdayChar(t);
}

export function minutesOfDay(t: number): number {
  const d = new Date(t);
  return d.getHours() * 60 + d.getMinutes();
}

// ---- labels -------------------------------------------------------------------------------

export function relativeDayLabel(t: number, now: number): string {
  if (!(t > 0)) return '无日期';
  const d = dayDiff(now, t);
  if (d === 0) return '今天';
  if (d === 1) return '明天';
  if (d === -1) return '昨天';
  const date = new Date(t);
  if (date.getFullYear() !== new Date(now).getFullYear()) {
    return `${date.getFullYear()}年${date.getMonth() + 1}月${date.getDate()}日`;
  }
  return formatMonthDay(t);
}

export function dueLabel(task: Pick<Task, 'dueAt' | 'isAllDay'> & Partial<Pick<Task, 'startAt'>>, now: number): string {
  const due = task.dueAt;
  if (due <= 0) return '无日期';
  if (!finite(due) || due > MAX_DATE_MS) return '日期无效';
  if (task.isAllDay) return '全天';
  const start = task.startAt ?? 0;
  if (start > 0 && start < due && finite(start)) {
    if (isSameDay(start, due)) return `${formatTime(start)}\u2013${formatTime(due)}`;
    return `${formatMonthDay(start)} ${formatTime(start)} \u2013 ${formatMonthDay(due)} ${formatTime(due)}`;
  }
  if (isSameDay(due, now)) return formatTime(due);
  return `${formatMonthDay(due)} ${formatTime(due)}`;
}

export function durationLabel(ms: number): string {
  const m = Math.floor(Math.abs(ms) / 60_000);
  if (!(m >= 1)) return '不到1分钟';
  const days = Math.floor(m / 1440);
  const hours = Math.floor((m % 1440) / 60);
  const minutes = m % 60;
  if (days >= 1) return hours > 0 ? `${days}天${hours}小时` : `${days}天`;
  if (hours >= 1) return minutes > 0 ? `${hours}小时${minutes}分` : `${hours}小时`;
  return `${minutes}分钟`;
}

export function countdownLabel(due: number, now: number): string {
  if (!finite(due) || due <= 0) return '';
  const diff = due - now;
  if (diff >= 0 && diff < 60_000) return '已到点';
  if (diff < 0 && diff > -60_000) return '刚超时';
  if (diff >= 60_000) return '剩 ' + durationLabel(diff);
  if (diff <= -60_000) return '超时 ' + durationLabel(diff);
  return '';
}

// ---- start functions of the task editor -------------------------------------------------

function clock(t: number): [number, number] {
  const d = new Date(t);
  return [d.getHours(), d.getMinutes()];
}

export function startAtClock(start: number, due: number, hour: number, minute: number): number {
  if (!finite(due) || due <= 0) return 0;
  const spans = start > 0 && start < due && startOfDay(start) < startOfDay(due);
  const base = spans ? startOfDay(start) : startOfDay(due);
  let candidate = atTime(base, hour, minute, 0);
  if (candidate >= due) candidate = addDays(candidate, -1);
  return finite(candidate) ? candidate : 0;
}

export function moveStartToDate(start: number, due: number, day: number): number {
  if (!finite(due) || due <= 0 || !finite(day) || day <= 0) return 0;
  const ref = start > 0 && start < due ? start : due;
  const [h, m] = clock(ref);
  const candidate = atTime(startOfDay(day), h, m, 0);
  if (candidate < due) return candidate;
  return startAtClock(0, due, h, m);
}

export function refitStart(start: number, oldDue: number, newDue: number): number {
  if (!finite(newDue) || newDue <= 0 || !(start > 0)) return 0;
  if (start < newDue) return start;
  if (oldDue > start) {
    const shifted = newDue - (oldDue - start);
    if (shifted > 0 && shifted < newDue) return shifted;
  }
  const [h, m] = clock(start);
  return startAtClock(0, newDue, h, m);
}

export function startForSave(start: number, due: number, isAllDay: boolean, blockMinutes: number): number {
  if (!finite(due) || due <= 0 || isAllDay) return 0;
  if (start > 0) return start < due ? start : 0;
  const length = finite(blockMinutes) && blockMinutes > 0 ? Math.floor(blockMinutes) : 60;
  let candidate = due - length * 60_000;
  const dayStart = startOfDay(due);
  if (candidate <= dayStart) candidate = dayStart;
  return candidate >= due ? 0 : candidate;
}

// ---- grouping -----------------------------------------------------------------------------

export function groupByDay(tasks: readonly Task[], now: number, n: number): DayGroup[] {
  const buckets = new Map<number, Task[]>();
  for (const task of tasks) {
    if (!(task.dueAt > 0)) continue;
    const key = startOfDay(task.dueAt);
    const bucket = buckets.get(key);
    if (bucket) bucket.push(task);
    else buckets.set(key, [task]);
  }
  const groups: DayGroup[] = [];
  const today = startOfDay(now);
  for (let i = 0; i < n; i++) {
    const key = startOfDay(addDays(today, i));
    const bucket = buckets.get(key);
    if (bucket && bucket.length > 0) groups.push({ dayStart: key, tasks: sortTasks(bucket) });
  }
  return groups;
}
