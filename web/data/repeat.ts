// Repeat rules: the stored text "freq:interval:weekdays:until", parsed leniently and written
// canonically, the editor's presets, the labels, and the next occurrence of a series.
import { addDays, dayDiff, relativeDayLabel, weekStart } from './dates';
import type { Task } from './task';
import { isWhiteSpace } from './text';

export const FREQ_DAILY = 'd';
export const FREQ_WEEKLY = 'w';
export const FREQ_MONTHLY = 'm';
export const FREQ_YEARLY = 'y';
export type RepeatFreq = 'd' | 'w' | 'm' | 'y';

export const REPEAT_NONE = '';
export const REPEAT_FIELD_COUNT = 4;
export const REPEAT_MAX_STEPS = 400;
export const REPEAT_UNTIL_PREFIX = '，至';
export const REPEAT_NONE_LABEL = '不重复';
export const REPEAT_DAY_UNIT = '天';

const WEEKDAY_NAMES = ['一', '二', '三', '四', '五', '六', '日'];
const FREQS: readonly string[] = [FREQ_DAILY, FREQ_WEEKLY, FREQ_MONTHLY, FREQ_YEARLY];

export interface ParsedRepeatRule {
  freq: string;
  interval: number;
  byWeekday: number[];
  until: number;
}

/** Leading white space, an optional sign, then ASCII digits up to the first other character. */
function leadingInteger(field: string): number | null {
  let i = 0;
  while (i < field.length && isWhiteSpace(field[i])) i++;
  let sign = 1;
  if (field[i] === '+' || field[i] === '-') {
    if (field[i] === '-') sign = -1;
    i++;
  }
  const start = i;
  while (i < field.length && field[i] >= '0' && field[i] <= '9') i++;
  if (i === start) return null;
  return sign * Number(field.slice(start, i));
}

export function parseRepeatRule(text: string): ParsedRepeatRule | null {
  if (typeof text !== 'string' || text === '') return null;
  const parts = text.split(':');
  if (parts.length !== REPEAT_FIELD_COUNT) return null;
  const [freq, intervalText, weekdayText, untilText] = parts;
  if (!FREQS.includes(freq)) return null;
  const iv = leadingInteger(intervalText);
  const interval = iv !== null && iv >= 1 && iv <= 99 ? iv : 1;
  const byWeekday: number[] = [];
  if (weekdayText !== '') {
    for (const piece of weekdayText.split(',')) {
      const w = leadingInteger(piece);
      if (w !== null && w >= 1 && w <= 7) byWeekday.push(w);
    }
  }
  const u = leadingInteger(untilText);
  const until = u !== null && u >= 0 && Number.isFinite(u) ? u : 0;
  return { freq, interval, byWeekday, until };
}

export function formatRepeatRule(rule: ParsedRepeatRule): string {
  if (!rule || !FREQS.includes(rule.freq)) return REPEAT_NONE;
  const interval = Math.floor(rule.interval);
  if (!(interval >= 1 && interval <= 99)) return REPEAT_NONE;
  const weekdays = (Array.isArray(rule.byWeekday) ? rule.byWeekday : []).filter((w) => w >= 1 && w <= 7).join(',');
  const u = Math.floor(rule.until);
  const until = u > 0 ? u : 0;
  return `${rule.freq}:${interval}:${weekdays}:${until}`;
}

export function makeRepeatRule(freq: string, interval: number, byWeekday: readonly number[], until: number): ParsedRepeatRule {
  return { freq, interval, byWeekday: [...byWeekday], until };
}

export function presetRepeatRule(kind: string): string {
  const code = ({ day: FREQ_DAILY, week: FREQ_WEEKLY, month: FREQ_MONTHLY, year: FREQ_YEARLY } as Record<string, string>)[kind];
  return code ? formatRepeatRule(makeRepeatRule(code, 1, [], 0)) : REPEAT_NONE;
}

export function repeatUnitWord(freq: string): string {
  if (freq === FREQ_WEEKLY) return '周';
  if (freq === FREQ_MONTHLY) return '月';
  if (freq === FREQ_YEARLY) return '年';
  return REPEAT_DAY_UNIT;
}

export function repeatWeekdayChar(weekday: number): string {
  return Number.isInteger(weekday) && weekday >= 1 && weekday <= 7 ? WEEKDAY_NAMES[weekday - 1] : '';
}

export function describeRepeat(rule: ParsedRepeatRule): string {
  const unit = repeatUnitWord(rule.freq);
  let label = rule.interval === 1 ? '每' + unit : `每${rule.interval}${unit}`;
  if (rule.freq === FREQ_WEEKLY) label += rule.byWeekday.map(repeatWeekdayChar).join('');
  return label;
}

/** The label with its end date; "不重复" without a valid rule. */
export function repeatRuleLabel(text: string, now: number = Date.now()): string {
  const rule = parseRepeatRule(text);
  if (!rule) return REPEAT_NONE_LABEL;
  let label = describeRepeat(rule);
  if (rule.until > 0) label += REPEAT_UNTIL_PREFIX + relativeDayLabel(rule.until, now);
  return label;
}

export function repeatShortLabel(text: string): string {
  const rule = parseRepeatRule(text);
  return rule ? describeRepeat(rule) : REPEAT_NONE;
}

/** Monday 1 … Sunday 7 of the local date. */
export function weekdayNumber(t: number): number {
  return ((new Date(t).getDay() + 6) % 7) + 1;
}

export function daysInMonth(t: number): number {
  const d = new Date(t);
  return new Date(d.getFullYear(), d.getMonth() + 1, 0).getDate();
}

function stepMonths(t: number, months: number, anchorDay: number, anchor: number): number {
  // The target date is built in one step with the series' own clock time, so that a day whose
  // first hour does not exist (a clock change at midnight) cannot shift the time of the result.
  const d = new Date(t);
  const clock = new Date(anchor);
  const first = new Date(d.getFullYear(), d.getMonth() + months, 1, 12);
  const day = Math.min(anchorDay, daysInMonth(first.getTime()));
  return new Date(
    first.getFullYear(),
    first.getMonth(),
    day,
    clock.getHours(),
    clock.getMinutes(),
    clock.getSeconds(),
    clock.getMilliseconds(),
  ).getTime();
}

/** The next candidate after t, or 0 when the weekly scan finds none. */
export function stepRepeat(t: number, rule: ParsedRepeatRule, anchorDay: number, anchor: number): number {
  const n = rule.interval;
  switch (rule.freq) {
    case FREQ_DAILY:
      return addDays(t, n);
    case FREQ_WEEKLY: {
      if (rule.byWeekday.length === 0) return addDays(t, 7 * n);
      const base = weekStart(anchor);
      for (let k = 1; k <= REPEAT_MAX_STEPS; k++) {
        const c = addDays(t, k);
        const weeks = Math.round(dayDiff(base, weekStart(c)) / 7);
        if (weeks >= 0 && weeks % n === 0 && rule.byWeekday.includes(weekdayNumber(c))) return c;
      }
      return 0;
    }
    case FREQ_MONTHLY:
      return stepMonths(t, n, anchorDay, anchor);
    case FREQ_YEARLY:
      return stepMonths(t, 12 * n, anchorDay, anchor);
    default:
      return 0;
  }
}

/** The due of the series' next instance after now, or 0 when the series has none. */
export function nextOccurrence(task: Pick<Task, 'dueAt' | 'repeatRule'>, now: number): number {
  const rule = parseRepeatRule(task.repeatRule);
  if (!rule || !Number.isFinite(now)) return 0;
  const anchor = task.dueAt > 0 && Number.isFinite(task.dueAt) ? task.dueAt : now;
  const anchorDay = new Date(anchor).getDate();
  let candidate = anchor;
  for (let i = 0; i < REPEAT_MAX_STEPS; i++) {
    candidate = stepRepeat(candidate, rule, anchorDay, anchor);
    if (!(candidate > 0)) return 0;
    if (rule.until > 0 && dayDiff(rule.until, candidate) > 0) return 0;
    if (candidate > now) return candidate;
  }
  return 0;
}
