// Time blocks: a task with a start occupies [start, due) on the day of its start. The default
// block length kept in web storage, placing a block at a whole hour, overlaps, the hour slots and
// the tray of a day.
import { addDays, atTime, formatTime, startOfDay } from '../../data/dates';
import type { Task } from '../../data/task';
import { readStored, writeStored } from '../../ui/storage';

export const BLOCK_MINUTES_KEY = 'mirv.timeblock.minutes';
export const BLOCK_LENGTHS: readonly number[] = [30, 60, 90, 120];
export const DEFAULT_BLOCK_MINUTES = 60;
/** Drag data of the timeline: this prefix and the task id. */
export const TIMEBLOCK_DRAG_PREFIX = 'mirv-timeblock:';
const MINUTE_MS = 60_000;

export interface Block {
  startAt: number;
  dueAt: number;
}

export interface Placement extends Block {
  isAllDay: false;
  overlaps: boolean;
}

type BlockFields = Pick<Task, 'startAt' | 'dueAt'>;

export function normalizeBlockMinutes(x: number): number {
  if (typeof x !== 'number' || !Number.isFinite(x)) return DEFAULT_BLOCK_MINUTES;
  const whole = Math.trunc(x);
  return BLOCK_LENGTHS.includes(whole) ? whole : DEFAULT_BLOCK_MINUTES;
}

export function parseBlockMinutes(text: string | null | undefined): number {
  if (typeof text !== 'string' || text.trim() === '') return DEFAULT_BLOCK_MINUTES;
  const n = Number(text.trim());
  return Number.isFinite(n) ? normalizeBlockMinutes(n) : DEFAULT_BLOCK_MINUTES;
}

export function blockMinutesText(x: number): string {
  return String(normalizeBlockMinutes(x));
}

export function blockMinutesLabel(x: number): string {
  return blockMinutesText(x) + ' 分钟';
}

export function readBlockMinutes(): number {
  return parseBlockMinutes(readStored(BLOCK_MINUTES_KEY));
}

export function saveBlockMinutes(x: number): number {
  const minutes = normalizeBlockMinutes(x);
  writeStored(BLOCK_MINUTES_KEY, String(minutes));
  return minutes;
}

/** A quick-added timed task becomes a block from its parsed instant; an all-day one keeps no start. */
export function quickAddBlock(due: number, isAllDay: boolean, minutes: number): { startAt: number; dueAt: number; isAllDay: boolean } {
  if (isAllDay || !(due > 0)) return { startAt: 0, dueAt: due, isAllDay };
  return { startAt: due, dueAt: due + normalizeBlockMinutes(minutes) * MINUTE_MS, isAllDay: false };
}

export function clampHour(h: number): number {
  if (typeof h !== 'number' || !Number.isFinite(h)) return 0;
  return Math.min(23, Math.max(0, Math.trunc(h)));
}

export function blockOf(task: BlockFields): Block | null {
  const { startAt, dueAt } = task;
  return startAt > 0 && dueAt > startAt ? { startAt, dueAt } : null;
}

/** Half-open: blocks that only touch do not overlap. */
export function blocksOverlap(a: Block, b: Block): boolean {
  return a.startAt < b.dueAt && b.startAt < a.dueAt;
}

/** A block at h:00 local time on day's date; overlaps tells whether it meets one of the others. */
export function placeBlock(day: number, hour: number, minutes: number, others: readonly BlockFields[]): Placement {
  const base = typeof day === 'number' && Number.isFinite(day) ? day : 0;
  const startAt = atTime(startOfDay(base), clampHour(hour), 0, 0);
  const dueAt = startAt + normalizeBlockMinutes(minutes) * MINUTE_MS;
  const placed = { startAt, dueAt };
  const overlaps = others.some((o) => {
    const b = blockOf(o);
    return b !== null && blocksOverlap(b, placed);
  });
  return { startAt, dueAt, isAllDay: false, overlaps };
}

function dayRange(day: number): [number, number] {
  const from = startOfDay(day);
  return [from, startOfDay(addDays(from, 1))];
}

export function blocksOfDay<T extends BlockFields>(tasks: readonly T[], day: number): T[] {
  const [from, to] = dayRange(day);
  return tasks.filter((t) => {
    const b = blockOf(t);
    return b !== null && b.startAt >= from && b.startAt < to;
  });
}

export function hourSlots<T extends BlockFields & { id: number }>(tasks: readonly T[], day: number): T[][] {
  const slots: T[][] = Array.from({ length: 24 }, () => []);
  for (const t of blocksOfDay(tasks, day)) slots[new Date(t.startAt).getHours()]!.push(t);
  for (const slot of slots) slot.sort((a, b) => a.startAt - b.startAt || a.id - b.id);
  return slots;
}

/** Undone top-level tasks of the day without a block: the tray of the timeline. */
export function unscheduledOfDay(tasks: readonly Task[], day: number): Task[] {
  const [from, to] = dayRange(day);
  return tasks
    .filter((t) => !t.done && t.parentId === 0 && blockOf(t) === null && t.dueAt >= from && t.dueAt < to)
    .sort((a, b) => a.dueAt - b.dueAt || a.id - b.id);
}

export function conflictIds(tasks: readonly (BlockFields & { id: number })[], day: number): number[] {
  const blocks = blocksOfDay(tasks, day);
  const ids: number[] = [];
  blocks.forEach((a, i) => {
    if (ids.includes(a.id)) return;
    if (blocks.some((b, j) => j !== i && blocksOverlap(a, b))) ids.push(a.id);
  });
  return ids;
}

export function plannedMinutesOfDay(tasks: readonly BlockFields[], day: number): number {
  return blocksOfDay(tasks, day).reduce((sum, t) => sum + Math.round((t.dueAt - t.startAt) / MINUTE_MS), 0);
}

export function blockRangeLabel(start: number, due: number): string {
  if (!Number.isFinite(start) || !Number.isFinite(due) || !(start > 0) || !(due > start)) return '';
  return formatTime(start) + '–' + formatTime(due);
}
