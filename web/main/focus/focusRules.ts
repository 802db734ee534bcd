// Rules of the focus timer: lengths, the session record, active time, the minutes written on a
// completion or give-up, progress and clock text, the task picker and the page's day lines.
import type { FocusSession, Task } from '../../data/task';
import { formatFocusMinutes, type FocusRangeSummary } from '../../data/focusDays';

export const FOCUS_KIND = 'work';
export const MIN_FOCUS_MINUTES = 1;
export const MAX_FOCUS_MINUTES = 180;
export const FOCUS_PRESETS: readonly number[] = [25, 45];
export const DEFAULT_FOCUS_MINUTES = 25;
export const DEFAULT_CUSTOM_TEXT = '60';
export const MINUTE_MS = 60_000;
export const TICK_MS = 1_000;
export const PICKER_LIMIT = 60;
export const UNTITLED = '（未命名）';

function roundHalfUp(x: number): number {
  return Math.floor(x + 0.5);
}

/** A length in whole minutes, 1 to 180; 25 for anything that is not a finite number. */
export function clampFocusMinutes(value: number): number {
  if (typeof value !== 'number' || !Number.isFinite(value)) return DEFAULT_FOCUS_MINUTES;
  return Math.min(MAX_FOCUS_MINUTES, Math.max(MIN_FOCUS_MINUTES, roundHalfUp(value)));
}

/** The custom text as a number: empty reads as 0, anything else that is not a number as NaN. */
export function parseCustomText(text: string): number {
  const t = text.trim();
  if (t === '') return 0;
  return /^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/.test(t) ? Number(t) : Number.NaN;
}

/** The session length in minutes. */
export function effectiveLength(custom: boolean, customText: string, preset: number): number {
  return custom ? clampFocusMinutes(parseCustomText(customText)) : preset;
}

/** The custom text as it shows once the field is left: the length that will be used. */
export function shownCustomText(customText: string): string {
  return String(clampFocusMinutes(parseCustomText(customText)));
}

/** Running time: the finished stretches plus the current one. */
export function activeFocusMs(accumulated: number, since: number, now: number): number {
  const base = Number.isFinite(accumulated) && accumulated > 0 ? accumulated : 0;
  const stretch = Number.isFinite(since) && Number.isFinite(now) && since > 0 && now > since ? now - since : 0;
  return base + stretch;
}

/** Minutes of a completion by hand: started minutes count whole, at most 180. */
export function manualMinutes(activeMs: number): number {
  if (!(activeMs > 0)) return 0;
  if (activeMs < MINUTE_MS) return 1;
  return clampFocusMinutes(Math.ceil(activeMs / MINUTE_MS));
}

/** Minutes of a give-up: the nearest whole minute, at most the session length. */
export function giveUpMinutes(activeMs: number, length: number): number {
  const m = activeMs > 0 ? roundHalfUp(activeMs / MINUTE_MS) : 0;
  return Math.min(m, clampFocusMinutes(length));
}

/** The record of one session. `endedAt` follows from the minutes, so pauses do not show in it. */
export function buildFocusSession(taskId: number, minutes: number, start: number, now: number, completed = true): FocusSession {
  const createdAt = Number.isFinite(now) ? now : 0;
  const m = clampFocusMinutes(minutes);
  const startedAt = Number.isFinite(start) && start > 0 ? start : now;
  return {
    id: 0,
    taskId: Number.isFinite(taskId) && taskId > 0 ? Math.floor(taskId) : 0,
    kind: FOCUS_KIND,
    minutes: m,
    startedAt,
    endedAt: startedAt + m * MINUTE_MS,
    createdAt,
    completed,
  };
}

/** Share of the session done, 0 to 1 to three decimals. */
export function focusProgress(remainingSeconds: number, length: number): number {
  const total = length * 60;
  if (!(total > 0)) return 0;
  if (!(remainingSeconds > 0)) return 1;
  const p = Math.min(1, Math.max(0, 1 - remainingSeconds / total));
  return Math.round(p * 1000) / 1000;
}

function pad2(n: number): string {
  return n < 10 ? `0${n}` : String(n);
}

/** "25:00", "09:05", "180:00"; "00:00" when nothing is left. */
export function formatRemaining(seconds: number): string {
  if (!(seconds > 0)) return '00:00';
  const s = Math.floor(seconds);
  return `${pad2(Math.floor(s / 60))}:${pad2(s % 60)}`;
}

export interface PickerOption {
  id: number;
  title: string;
}

/** Open top-level tasks, undated first, then by due and id; at most 60. */
export function pickerOptions(tasks: readonly Task[]): PickerOption[] {
  return tasks
    .filter((t) => t.parentId === 0 && !t.done)
    .sort((a, b) => a.dueAt - b.dueAt || a.id - b.id)
    .slice(0, PICKER_LIMIT)
    .map((t) => ({ id: t.id, title: t.title.trim() === '' ? UNTITLED : t.title }));
}

/** The head's subtitle: "今天 2 次 · 50 分钟". */
export function todayLine(count: number, minutes: number): string {
  return `今天 ${count} 次 · ${formatFocusMinutes(minutes)}`;
}

/** The week line under the noise card. */
export function weekLine(summary: Pick<FocusRangeSummary, 'sessions' | 'minutes'>): string {
  return summary.sessions > 0 ? `本周 ${summary.sessions} 次 · ${formatFocusMinutes(summary.minutes)}` : '本周还没有专注记录';
}

export function recordedText(minutes: number): string {
  return `已记录专注 · ${formatFocusMinutes(minutes)}`;
}

export function abandonedText(minutes: number): string {
  return `已记录 ${formatFocusMinutes(minutes)} · 未计入统计`;
}
