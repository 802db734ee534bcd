// The rules behind the Today page, the plan-today and daily-review flows and the review card of
// 我的: which tasks still wait for a day and in which order, what each plan choice does, what the
// evening review lists and how it moves tasks on, and when the review entry is offered. Pure
// functions of their arguments; day boundaries are local midnights.
import { addDays, startOfDay, weekStart } from './dates';
import { defaultTask, type Task } from './task';

export type PlanBucket = 'overdue' | 'today' | 'undated';
export type PlanChoice = 'today' | 'tomorrow' | 'week' | 'defer';
export type PushTarget = 'tomorrow' | 'week';

export const PLAN_CHOICES: readonly PlanChoice[] = ['today', 'tomorrow', 'week', 'defer'];
/** Undated tasks of this priority or higher (P0, P1) wait in the plan queue. */
export const PLAN_UNDATED_MAX_PRIORITY = 1;
export const REVIEW_HOUR = 18;
export const TOMORROW_LINES_MAX = 3;
export const TOMORROW_LINE_MAX = 40;
export const REVIEW_ENTRY_TEXT = '今日复盘';
export const REVIEW_ENTRY_LOGGED_TEXT = '今日已复盘 · 查看';
export const NOTE_PREFIX = '明天三件事：';
export const NOTE_SEPARATOR = '、';
export const NOTE_WITHOUT_LINES = '今日复盘（未列明天三件事）';
export const PLAN_FINISHED_TEXT = '都安排好了';

export interface ReviewBuckets {
  doneItems: Task[];
  pendingItems: Task[];
  overdueItems: Task[];
}

export interface DonePatch {
  id: number;
  done: boolean;
  doneAt: number;
  updatedAt: number;
}

export interface DuePatch {
  id: number;
  dueAt: number;
  isAllDay: boolean;
  startAt: number;
  updatedAt: number;
}

function tomorrowOf(t: number): number {
  return startOfDay(addDays(startOfDay(t), 1));
}

/** The Sunday that ends t's (Monday-based) week. */
function sundayOf(t: number): number {
  return startOfDay(addDays(weekStart(t), 6));
}

// ---- plan today ---------------------------------------------------------------------------

export function planBucketOf(task: Task, now: number): PlanBucket | null {
  if (task.done || task.parentId !== 0) return null;
  if (task.dueAt > 0) {
    if (task.dueAt < startOfDay(now)) return 'overdue';
    if (task.dueAt < tomorrowOf(now)) return 'today';
    return null;
  }
  return task.priority <= PLAN_UNDATED_MAX_PRIORITY ? 'undated' : null;
}

function rankOf(task: Task, now: number): number {
  const bucket = planBucketOf(task, now);
  return bucket === 'overdue' ? 0 : bucket === 'today' ? 1 : 2;
}

export function comparePlanOrder(a: Task, b: Task, now: number): number {
  const ra = rankOf(a, now);
  const rb = rankOf(b, now);
  if (ra !== rb) return ra - rb;
  if (ra === 2) return a.priority - b.priority || a.id - b.id;
  return a.dueAt - b.dueAt || a.id - b.id;
}

/**
 * The tasks the plan flow has put on a day (kept there or moved there by "今天"): `day` is that
 * day's local midnight. Such a task no longer waits that day.
 */
export interface PlannedToday {
  day: number;
  ids: readonly number[];
}

export const NOTHING_PLANNED: PlannedToday = Object.freeze({ day: 0, ids: Object.freeze([]) as readonly number[] });

/** The ids planned for now's day; none when the record is of another day. */
export function plannedIdsOn(planned: PlannedToday, now: number): ReadonlySet<number> {
  return planned.day === startOfDay(now) ? new Set(planned.ids) : new Set();
}

/** The record after the flow has put `id` on today: the same day's ids plus it; another day's are dropped. */
export function withPlannedToday(planned: PlannedToday, id: number, now: number): PlannedToday {
  const day = startOfDay(now);
  const ids = planned.day === day ? planned.ids.filter((x) => x !== id) : [];
  return { day, ids: [...ids, id] };
}

/** Whether the task still waits for a day: it has a bucket, and is not one planned for today already. */
export function isPlanWaiting(task: Task, now: number, planned: ReadonlySet<number>): boolean {
  const bucket = planBucketOf(task, now);
  return bucket !== null && !(bucket === 'today' && planned.has(task.id));
}

export function planQueue(tasks: readonly Task[], now: number, planned: PlannedToday = NOTHING_PLANNED): Task[] {
  const ids = plannedIdsOn(planned, now);
  return tasks.filter((t) => isPlanWaiting(t, now, ids)).sort((a, b) => comparePlanOrder(a, b, now));
}

export function planQueueDistinct(tasks: readonly Task[], now: number, planned: PlannedToday = NOTHING_PLANNED): Task[] {
  const seen = new Set<number>();
  const unique: Task[] = [];
  for (const t of tasks) {
    if (seen.has(t.id)) continue;
    seen.add(t.id);
    unique.push(t);
  }
  return planQueue(unique, now, planned);
}

export function planTargetDays(now: number): { today: number; tomorrow: number; week: number } {
  return { today: startOfDay(now), tomorrow: tomorrowOf(now), week: sundayOf(now) };
}

export function planTargetDay(choice: string, now: number): number {
  if (choice === 'defer') return 0;
  const days = planTargetDays(now);
  if (choice === 'tomorrow') return days.tomorrow;
  if (choice === 'week') return days.week;
  return days.today;
}

/**
 * The task moved by a plan choice: to the start of today, tomorrow or this week's Sunday as an
 * all-day task with its start cleared, or to no date for "defer". A task already due today keeps
 * its due instant, all-day flag and start on "today".
 */
export function applyPlanChoice(task: Task, choice: string, now: number): Task {
  const today = choice !== 'tomorrow' && choice !== 'week' && choice !== 'defer';
  if (today && task.dueAt >= startOfDay(now) && task.dueAt < tomorrowOf(now)) return { ...task, updatedAt: now };
  return { ...task, dueAt: planTargetDay(choice, now), isAllDay: true, startAt: 0, updatedAt: now };
}

export function planChoiceLabel(choice: string): string {
  if (choice === 'tomorrow') return '明天';
  if (choice === 'week') return '本周';
  if (choice === 'defer') return '暂不安排';
  return '今天';
}

export function planBucketLabel(bucket: string | null): string {
  if (bucket === 'overdue') return '已逾期';
  if (bucket === 'today') return '今天';
  return '无日期';
}

export function planEntryText(n: number): string {
  return n > 0 ? '计划今天 · 还有 ' + String(n) + ' 条待安排' : '';
}

export function planRemainingText(n: number): string {
  return '还剩 ' + String(n < 0 ? 0 : n) + ' 条';
}

// ---- daily review -------------------------------------------------------------------------

export function reviewBuckets(tasks: readonly Task[], now: number): ReviewBuckets {
  const from = startOfDay(now);
  const to = tomorrowOf(now);
  const doneItems: Task[] = [];
  const pendingItems: Task[] = [];
  const overdueItems: Task[] = [];
  for (const t of tasks) {
    if (t.parentId !== 0) continue;
    if (t.done) {
      if (t.doneAt >= from && t.doneAt < to) doneItems.push(t);
      continue;
    }
    if (!(t.dueAt > 0)) continue;
    if (t.dueAt < from) overdueItems.push(t);
    else if (t.dueAt < to) pendingItems.push(t);
  }
  doneItems.sort((a, b) => a.doneAt - b.doneAt || a.id - b.id);
  const byDue = (a: Task, b: Task) => a.dueAt - b.dueAt || a.id - b.id;
  pendingItems.sort(byDue);
  overdueItems.sort(byDue);
  return { doneItems, pendingItems, overdueItems };
}

export function emptyReviewBuckets(): ReviewBuckets {
  return { doneItems: [], pendingItems: [], overdueItems: [] };
}

export function uncompletePatch(task: Task, done: boolean, now: number): DonePatch {
  return { id: task.id, done: !done, doneAt: 0, updatedAt: now };
}

export function pushTargetDay(target: string, t: number): number {
  return target === 'week' ? sundayOf(t) : tomorrowOf(t);
}

export function pushTargetLabel(target: string): string {
  return target === 'week' ? '本周' : '明天';
}

export function pushPatches(tasks: readonly Task[], target: string, day: number, now: number = day): DuePatch[] {
  const due = pushTargetDay(target, day);
  const taken = new Set<number>();
  const patches: DuePatch[] = [];
  for (const t of tasks) {
    if (!(t.id > 0) || t.done || t.repeatRule !== '' || taken.has(t.id)) continue;
    taken.add(t.id);
    patches.push({ id: t.id, dueAt: due, isAllDay: true, startAt: 0, updatedAt: now });
  }
  return patches;
}

export function reviewEntryVisible(t: number): boolean {
  return typeof t === 'number' && Number.isFinite(t) && new Date(t).getHours() >= REVIEW_HOUR;
}

export function reviewEntryText(logged: boolean): string {
  return logged ? REVIEW_ENTRY_LOGGED_TEXT : REVIEW_ENTRY_TEXT;
}

export function reviewDayKey(t: number): number {
  return startOfDay(typeof t === 'number' && Number.isFinite(t) ? t : 0);
}

export function cleanTomorrowLine(text: string): string {
  const trimmed = (typeof text === 'string' ? text : '').trim();
  return trimmed.length > TOMORROW_LINE_MAX ? trimmed.slice(0, TOMORROW_LINE_MAX) : trimmed;
}

export function tomorrowLines(list: readonly unknown[]): string[] {
  const lines: string[] = [];
  for (const entry of list) {
    if (lines.length >= TOMORROW_LINES_MAX) break;
    const line = cleanTomorrowLine(typeof entry === 'string' ? entry : '');
    if (line === '' || lines.includes(line)) continue;
    lines.push(line);
  }
  return lines;
}

export function reviewNoteText(list: readonly unknown[]): string {
  const lines = tomorrowLines(list);
  return lines.length === 0 ? NOTE_WITHOUT_LINES : NOTE_PREFIX + lines.join(NOTE_SEPARATOR);
}

export function tomorrowTask(text: string, day: number, now: number): Task | null {
  const title = cleanTomorrowLine(text);
  if (title === '') return null;
  return { ...defaultTask(now), title, dueAt: pushTargetDay('tomorrow', day), isAllDay: true, startAt: 0 };
}
