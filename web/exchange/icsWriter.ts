// The calendar export (RFC 5545): one VCALENDAR with a VEVENT per dated task, its repeat rule
// as an RRULE, every content line folded at 75 octets. Pure apart from two kinds of console
// line; the export instant is an argument. Local dates follow the machine's time zone.
import { addDays, DAY_MS, MAX_DATE_MS, startOfDay } from '../data/dates';
import { parseRepeatRule } from '../data/repeat';
import { sortTasks, type Task } from '../data/task';

const TAG = '[Ics]';

export const ICS_LINE_END = '\r\n';
export const ICS_FOLD_WIDTH = 75;
export const ICS_PRODID = '-//Volen//Mirv//ZH-CN';
export const ICS_CALENDAR_NAME = '岚 Mirv';
export const ICS_UID_DOMAIN = 'mirv.volenix.com';
/** 9999-12-31 23:59:59.999 UTC: a due or repeat end after it is not written. */
export const ICS_DATE_LIMIT = MAX_DATE_MS;

const WEEKDAY_CODES: readonly string[] = ['MO', 'TU', 'WE', 'TH', 'FR', 'SA', 'SU'];
const FREQUENCIES: Readonly<Record<string, string>> = { d: 'DAILY', w: 'WEEKLY', m: 'MONTHLY', y: 'YEARLY' };
/** Task priority (P0 … P3) → iCalendar PRIORITY. */
const PRIORITY_VALUES: ReadonlyMap<number, number> = new Map([
  [0, 1],
  [1, 3],
  [2, 5],
  [3, 9],
]);

export interface IcsExportResult {
  text: string;
  /** VEVENT blocks written. */
  events: number;
  /** Tasks that gave no block (no due date, or a due beyond the date limit). */
  skipped: number;
  /** Written blocks whose task has a repeat rule that gave no RRULE. */
  badRrule: number;
}

function pad(n: number, width: number): string {
  return String(n).padStart(width, '0');
}

/** A four-digit year: anything else cannot be written as an iCalendar date. */
function writableYear(year: number): boolean {
  return Number.isInteger(year) && year >= 0 && year <= 9999;
}

/** The instant's UTC form, 20250310T155959Z (milliseconds cut off); "" outside the years 0–9999. */
export function icsUtcStamp(t: number): string {
  const d = new Date(t);
  if (!writableYear(d.getUTCFullYear())) return '';
  return (
    pad(d.getUTCFullYear(), 4) +
    pad(d.getUTCMonth() + 1, 2) +
    pad(d.getUTCDate(), 2) +
    'T' +
    pad(d.getUTCHours(), 2) +
    pad(d.getUTCMinutes(), 2) +
    pad(d.getUTCSeconds(), 2) +
    'Z'
  );
}

/** The instant's local date, YYYYMMDD; "" outside the years 0–9999. */
export function icsLocalDate(t: number): string {
  const d = new Date(t);
  if (!writableYear(d.getFullYear())) return '';
  return pad(d.getFullYear(), 4) + pad(d.getMonth() + 1, 2) + pad(d.getDate(), 2);
}

/**
 * A TEXT value: backslash, semicolon and comma escaped, every line break (CRLF, CR or LF) as
 * "\n", and the control characters that TEXT may not hold (all but tab, DEL included) as blanks.
 */
export function escapeIcsText(text: string): string {
  return text
    .replace(/\\/g, '\\\\')
    .replace(/;/g, '\\;')
    .replace(/,/g, '\\,')
    .replace(/\r\n|\r|\n/g, '\\n')
    .replace(/[\u0000-\u0008\u000B\u000C\u000E-\u001F\u007F]/g, ' ');
}

function utf8Length(ch: string): number {
  const cp = ch.codePointAt(0) ?? 0;
  if (cp < 0x80) return 1;
  if (cp < 0x800) return 2;
  if (cp <= 0xffff) return 3;
  return 4;
}

/**
 * One content line folded into physical lines: the first holds at most 75 octets, every
 * continuation line a blank and at most 73 more; a character is never split. No CRLF at the end.
 */
export function foldIcsLine(line: string): string {
  const lines: string[] = [];
  let current = '';
  let octets = 0;
  let limit = ICS_FOLD_WIDTH;
  for (const ch of line) {
    const n = utf8Length(ch);
    if (octets + n > limit) {
      lines.push(current);
      current = ' ';
      octets = 1;
      limit = ICS_FOLD_WIDTH - 1;
    }
    current += ch;
    octets += n;
  }
  lines.push(current);
  return lines.join(ICS_LINE_END);
}

export function icsUid(id: number): string {
  return 'mirv-' + String(id) + '@' + ICS_UID_DOMAIN;
}

/**
 * The RRULE line of a repeat rule, or "" when the rule does not parse or its end cannot be
 * written. An all-day task ends on a date; a timed one at the last second of the end's local
 * day (a fixed 24 hours from its midnight), in UTC.
 */
export function buildRrule(ruleText: string, isAllDay: boolean): string {
  const rule = parseRepeatRule(ruleText);
  if (!rule) return '';
  const parts = ['FREQ=' + FREQUENCIES[rule.freq]];
  if (rule.interval > 1) parts.push('INTERVAL=' + String(rule.interval));
  if (rule.freq === 'w' && rule.byWeekday.length > 0) {
    parts.push('BYDAY=' + rule.byWeekday.map((w) => WEEKDAY_CODES[w - 1]).join(','));
  }
  if (rule.until > 0) {
    if (rule.until > ICS_DATE_LIMIT) return '';
    const until = isAllDay ? icsLocalDate(rule.until) : icsUtcStamp(startOfDay(rule.until) + DAY_MS - 1000);
    if (until === '') return '';
    parts.push('UNTIL=' + until);
  }
  return 'RRULE:' + parts.join(';');
}

/**
 * One VEVENT block (CRLF after each line), or "" for a task without a due date or with a due
 * that cannot be written. A done task is written like any other: a VEVENT has no completion
 * state (STATUS:COMPLETED and COMPLETED belong to to-dos).
 */
export function buildIcsEvent(task: Task, exportedAt: number): string {
  if (!(task.dueAt > 0) || task.dueAt > ICS_DATE_LIMIT) return '';
  const lines = ['BEGIN:VEVENT', 'UID:' + icsUid(task.id), 'DTSTAMP:' + icsUtcStamp(exportedAt)];
  if (task.isAllDay) {
    const start = icsLocalDate(task.dueAt);
    const end = icsLocalDate(addDays(task.dueAt, 1));
    if (start === '' || end === '') return '';
    lines.push('DTSTART;VALUE=DATE:' + start, 'DTEND;VALUE=DATE:' + end);
  } else {
    const start = icsUtcStamp(task.dueAt);
    if (start === '') return '';
    lines.push('DTSTART:' + start);
  }
  lines.push('SUMMARY:' + escapeIcsText(task.title));
  if (task.note !== '') lines.push('DESCRIPTION:' + escapeIcsText(task.note));
  const priority = PRIORITY_VALUES.get(task.priority);
  if (priority !== undefined) lines.push('PRIORITY:' + String(priority));
  const modified = icsUtcStamp(task.updatedAt);
  if (modified !== '') lines.push('LAST-MODIFIED:' + modified);
  const rrule = buildRrule(task.repeatRule, task.isAllDay);
  if (rrule !== '') lines.push(rrule);
  lines.push('END:VEVENT');
  return lines.map(foldIcsLine).join(ICS_LINE_END) + ICS_LINE_END;
}

/** The calendar of every dated task, in list order, with the counts of the run. */
export function buildIcs(tasks: readonly Task[], exportedAt: number): IcsExportResult {
  const header = [
    'BEGIN:VCALENDAR',
    'VERSION:2.0',
    'PRODID:' + ICS_PRODID,
    'CALSCALE:GREGORIAN',
    'METHOD:PUBLISH',
    'X-WR-CALNAME:' + escapeIcsText(ICS_CALENDAR_NAME),
  ].map(foldIcsLine);
  const blocks: string[] = [];
  let skipped = 0;
  let badRrule = 0;
  for (const task of sortTasks(tasks)) {
    const block = buildIcsEvent(task, exportedAt);
    if (block === '') {
      skipped++;
      if (task.dueAt > 0) console.error(`${TAG} skip task=${task.id} date-invalid`);
      continue;
    }
    blocks.push(block);
    if (task.repeatRule !== '' && buildRrule(task.repeatRule, task.isAllDay) === '') {
      badRrule++;
      console.warn(`${TAG} bad-rrule task=${task.id} rule=${task.repeatRule}`);
    }
  }
  const text = header.join(ICS_LINE_END) + ICS_LINE_END + blocks.join('') + 'END:VCALENDAR' + ICS_LINE_END;
  return { text, events: blocks.length, skipped, badRrule };
}
