// Date and time fields of the forms: an instant shown as the texts of a date field
// ("YYYY-MM-DD") and a time field ("HH:MM"), and those texts read back, in local time.
import { daysInMonth } from '../../data/civil';

export function pad2(n: number): string {
  return n < 10 ? '0' + String(n) : String(n);
}

function positive(t: number): boolean {
  return typeof t === 'number' && Number.isFinite(t) && t > 0;
}

export function dateFieldText(t: number): string {
  if (!positive(t)) return '';
  const d = new Date(t);
  return `${d.getFullYear()}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())}`;
}

export function timeFieldText(t: number): string {
  if (!positive(t)) return '';
  const d = new Date(t);
  return `${pad2(d.getHours())}:${pad2(d.getMinutes())}`;
}

const DATE_FIELD_RE = /^(\d{4})-(\d{2})-(\d{2})$/;
const TIME_FIELD_RE = /^(\d{1,2}):(\d{2})$/;

/** Why a date field's text is not a date: not in the YYYY-MM-DD form, or a day that does not exist. */
export type DateFieldProblem = 'form' | 'missing';

/** null for a date that exists; else what is wrong with the text (2025-02-30 and 2025-13-01 do not exist). */
export function dateFieldProblem(text: string): DateFieldProblem | null {
  const m = DATE_FIELD_RE.exec(typeof text === 'string' ? text : '');
  if (!m) return 'form';
  const year = Number(m[1]);
  const month = Number(m[2]);
  const day = Number(m[3]);
  return month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) ? 'missing' : null;
}

/**
 * The local date of the text at the base's hours and minutes (the current time's when the base
 * is not positive); 0 for a text that is not a date, also for a day the month does not have
 * (2025-04-31, 2025-02-29): it never runs over into the next month.
 */
export function dateFromField(text: string, base: number): number {
  if (dateFieldProblem(text) !== null) return 0;
  const m = DATE_FIELD_RE.exec(text)!;
  const year = Number(m[1]);
  const month = Number(m[2]);
  const day = Number(m[3]);
  const clock = new Date(positive(base) ? base : Date.now());
  const result = new Date(year, month - 1, day, clock.getHours(), clock.getMinutes(), 0, 0);
  // Years 0–99 would be read as 1900–1999 by the constructor above.
  if (year < 100) result.setFullYear(year, month - 1, day);
  const t = result.getTime();
  return Number.isFinite(t) ? t : 0;
}

export interface FieldTime {
  hour: number;
  minute: number;
}

export function parseTimeField(text: string): FieldTime | null {
  const m = TIME_FIELD_RE.exec(typeof text === 'string' ? text : '');
  if (!m) return null;
  const hour = Number(m[1]);
  const minute = Number(m[2]);
  if (hour > 23 || minute > 59) return null;
  return { hour, minute };
}

/** The same local date at the time of the text; the instant unchanged when either is not usable. */
export function withFieldTime(t: number, text: string): number {
  const time = parseTimeField(text);
  if (!time || !positive(t)) return t;
  const d = new Date(t);
  d.setHours(time.hour, time.minute, 0, 0);
  return d.getTime();
}
