// The ICS reader: turns iCalendar text into the events a calendar subscription imports, and
// expands them into the occurrences inside a window of local days.
//
// It reads VEVENTs (UID, SUMMARY, DESCRIPTION, DTSTART, RRULE, EXDATE, RECURRENCE-ID, STATUS),
// skips alarms and everything else, and never throws: what it cannot read, it drops. A TZID is
// resolved through the platform's time-zone database, daylight-saving time included; a small
// table of fixed offsets serves names the database lacks, and the machine's own zone any other.
// Cancelled events and occurrences, excluded dates and replaced occurrences yield nothing; an
// occurrence that RECURRENCE-ID replaces comes at the replacement's own time and text.
import { addDays, startOfDay } from '../data/dates';
import { trimWhiteSpace } from '../data/text';
import { emptyIcsRule, expandRule, newExpansionBudget, type ExpansionBudget, type IcsFreq, type IcsRule } from './icsRecurrence';
import {
  daysInMonth,
  LOCAL_ZONE,
  resolveIcsZone,
  UTC_ZONE,
  wallTime,
  wallToInstant,
  type IcsZone,
} from './icsZones';

export { tzOffsetMinutes, NO_OFFSET, type IcsZone } from './icsZones';
export type { IcsRule, IcsWeekday, IcsFreq } from './icsRecurrence';

export interface IcsContentLine {
  /** The property or component keyword, trimmed and upper-cased. */
  name: string;
  /** The raw parameter text between the name's first ";" and the value colon. */
  params: string;
  /** The raw text after the value colon; empty without one. */
  value: string;
}

export interface IcsDateValue {
  at: number;
  hasTime: boolean;
}

/** A date or date-time as written: its wall time, and whether it carried "Z". */
export interface IcsWallValue {
  wall: number;
  hasTime: boolean;
  utc: boolean;
}

export interface IcsEvent {
  /** Trimmed, never empty. */
  uid: string;
  summary: string;
  description: string;
  /** Instant of DTSTART. */
  startAt: number;
  /** DTSTART is a DATE. */
  allDay: boolean;
  rrule: IcsRule | null;
  /** The RRULE value as read; empty without one. */
  rruleRaw: string;
  /** The zone whose clock the series keeps: UTC, a named zone, a fixed offset, or the machine's. */
  zone: IcsZone;
  /** DTSTART's wall time in `zone`. */
  startWall: number;
  /** Instants that EXDATE removes from the series. */
  exdates: number[];
  /** The instant of the series occurrence this event replaces (RECURRENCE-ID), or null. */
  recurrenceId: number | null;
  /** STATUS:CANCELLED: the event (or, with RECURRENCE-ID, that occurrence) does not take place. */
  cancelled: boolean;
}

export interface IcsOccurrence {
  uid: string;
  summary: string;
  description: string;
  allDay: boolean;
  at: number;
}

// ---- lines -----------------------------------------------------------------------------------

/** Splits at CR LF, LF or CR and joins folded lines (one leading space or tab each). */
export function unfoldIcsLines(text: string): string[] {
  const pieces = text.replace(/\r\n/g, '\n').replace(/\r/g, '\n').split('\n');
  const lines: string[] = [];
  for (const piece of pieces) {
    const first = piece.charCodeAt(0);
    if ((first === 0x20 || first === 0x09) && lines.length > 0) lines[lines.length - 1] += piece.slice(1);
    else lines.push(piece);
  }
  return lines;
}

export function parseContentLine(line: string): IcsContentLine {
  let quoted = false;
  let colon = -1;
  for (let i = 0; i < line.length; i++) {
    const ch = line[i];
    if (ch === '"') quoted = !quoted;
    else if (ch === ':' && !quoted) {
      colon = i;
      break;
    }
  }
  const head = colon >= 0 ? line.slice(0, colon) : line;
  const value = colon >= 0 ? line.slice(colon + 1) : '';
  const semi = head.indexOf(';');
  if (semi < 0) return { name: trimWhiteSpace(head).toUpperCase(), params: '', value };
  return { name: trimWhiteSpace(head.slice(0, semi)).toUpperCase(), params: head.slice(semi + 1), value };
}

/** The value of parameter `key` (quotes removed, case kept), or empty. */
export function icsParam(params: string, key: string): string {
  if (params === '') return '';
  const wanted = key.toUpperCase();
  for (const piece of params.split(';')) {
    const eq = piece.indexOf('=');
    if (eq < 1) continue;
    if (trimWhiteSpace(piece.slice(0, eq)).toUpperCase() !== wanted) continue;
    const raw = trimWhiteSpace(piece.slice(eq + 1));
    return raw.length >= 2 && raw.startsWith('"') && raw.endsWith('"') ? raw.slice(1, -1) : raw;
  }
  return '';
}

export function unescapeIcsText(text: string): string {
  let out = '';
  for (let i = 0; i < text.length; i++) {
    const ch = text[i];
    if (ch === '\\' && i + 1 < text.length) {
      const next = text[i + 1];
      out += next === 'n' || next === 'N' ? '\n' : next;
      i += 1;
    } else {
      out += ch;
    }
  }
  return out;
}

// ---- dates -----------------------------------------------------------------------------------

function field(text: string, pos: number, width: number): number | null {
  if (pos + width > text.length) return null;
  let n = 0;
  for (let i = pos; i < pos + width; i++) {
    const c = text.charCodeAt(i);
    if (c < 0x30 || c > 0x39) return null;
    n = n * 10 + (c - 0x30);
  }
  return n;
}

/** A DATE (8 digits) or DATE-TIME as written, or null when it does not read. */
export function readIcsDateTime(value: string, dateOnly: boolean): IcsWallValue | null {
  const v = trimWhiteSpace(value);
  if (v.length < 8) return null;
  const year = field(v, 0, 4);
  const month = field(v, 4, 2);
  const day = field(v, 6, 2);
  if (year === null || month === null || day === null) return null;
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month)) return null;
  if (v.length === 8) return { wall: wallTime(year, month, day), hasTime: false, utc: false };
  if (dateOnly) return null;
  if (v.length < 15 || v[8] !== 'T') return null;
  const hour = field(v, 9, 2);
  const minute = field(v, 11, 2);
  const second = field(v, 13, 2);
  if (hour === null || minute === null || second === null) return null;
  if (hour > 23 || minute > 59 || second > 60) return null;
  const utc = v.length > 15 && (v[15] === 'Z' || v[15] === 'z');
  return { wall: wallTime(year, month, day, hour, minute, second), hasTime: true, utc };
}

/** The zone a value is read in: dates in the machine's, "Z" in UTC, the rest by their TZID. */
function zoneOfValue(value: IcsWallValue, tzid: string): IcsZone {
  if (!value.hasTime) return LOCAL_ZONE;
  return value.utc ? UTC_ZONE : resolveIcsZone(tzid);
}

export function parseIcsDateTime(value: string, dateOnly: boolean, tzName: string): IcsDateValue | null {
  const read = readIcsDateTime(value, dateOnly);
  if (!read) return null;
  const at = wallToInstant(zoneOfValue(read, tzName), read.wall);
  return Number.isFinite(at) ? { at, hasTime: read.hasTime } : null;
}

// ---- rules -----------------------------------------------------------------------------------

const WEEKDAY_CODES = ['SU', 'MO', 'TU', 'WE', 'TH', 'FR', 'SA'];
const FREQS: readonly IcsFreq[] = ['DAILY', 'WEEKLY', 'MONTHLY', 'YEARLY'];

/** The value's leading base-10 whole number (optional sign, then digits), or null. */
function leadingInt(text: string): number | null {
  const m = /^[+-]?\d+/.exec(text);
  if (!m) return null;
  const n = Number(m[0]);
  return Number.isSafeInteger(n) ? n : null;
}

/** A list of whole numbers, each within [-max, max] without 0 (or [min, max] when `min` >= 0). */
function intList(value: string, min: number, max: number): number[] {
  const out: number[] = [];
  for (const item of value.split(',')) {
    const t = trimWhiteSpace(item);
    if (!/^[+-]?\d{1,4}$/.test(t)) continue;
    const n = Number(t);
    const ok = min >= 0 ? n >= min && n <= max : n !== 0 && n >= -max && n <= max;
    if (ok && !out.includes(n)) out.push(n);
  }
  return out;
}

/**
 * The readable part of an RRULE value. UNTIL with "Z" is a UTC instant; without it, it is read
 * on the clock of `zone` (the series' own zone), a date as the midnight that begins that day.
 */
export function parseRrule(text: string, zone: IcsZone = LOCAL_ZONE): IcsRule {
  const rule = emptyIcsRule();
  for (const piece of text.split(';')) {
    const eq = piece.indexOf('=');
    if (eq < 1) continue;
    const key = trimWhiteSpace(piece.slice(0, eq)).toUpperCase();
    const value = trimWhiteSpace(piece.slice(eq + 1));
    switch (key) {
      case 'FREQ': {
        const freq = value.toUpperCase() as IcsFreq;
        if (FREQS.includes(freq)) rule.freq = freq;
        break;
      }
      case 'INTERVAL': {
        const n = leadingInt(value);
        if (n !== null && n >= 1 && n <= 99) rule.interval = n;
        break;
      }
      case 'COUNT': {
        const n = leadingInt(value);
        if (n !== null && n >= 1) rule.count = n;
        break;
      }
      case 'UNTIL': {
        const read = readIcsDateTime(value, value.length === 8);
        if (!read) break;
        const at = wallToInstant(read.utc ? UTC_ZONE : zone, read.wall);
        if (Number.isFinite(at)) {
          rule.untilAt = at;
          rule.hasUntil = true;
        }
        break;
      }
      case 'BYDAY':
        for (const item of value.split(',')) {
          // Leading signs and digits are the ordinal (1MO, -1FR); anything but one clean number
          // there leaves the plain weekday.
          const t = trimWhiteSpace(item);
          const prefix = /^[+\-0-9]*/.exec(t)![0];
          const weekday = WEEKDAY_CODES.indexOf(trimWhiteSpace(t.slice(prefix.length)).toUpperCase());
          if (weekday < 0) continue;
          const ordinal = /^[+-]?\d{1,3}$/.test(prefix) ? Number(prefix) : 0;
          if (!rule.byDay.includes(weekday)) rule.byDay.push(weekday);
          if (!rule.byWeekday.some((w) => w.weekday === weekday && w.ordinal === ordinal)) rule.byWeekday.push({ weekday, ordinal });
        }
        break;
      case 'WKST': {
        const weekday = WEEKDAY_CODES.indexOf(value.toUpperCase());
        if (weekday >= 0) rule.wkst = weekday;
        break;
      }
      case 'BYMONTH':
        rule.byMonth = intList(value, 1, 12);
        break;
      case 'BYMONTHDAY':
        rule.byMonthDay = intList(value, -1, 31);
        break;
      case 'BYYEARDAY':
        rule.byYearDay = intList(value, -1, 366);
        break;
      case 'BYWEEKNO':
        rule.byWeekNo = intList(value, -1, 53);
        break;
      case 'BYSETPOS':
        rule.bySetPos = intList(value, -1, 366);
        break;
      case 'BYHOUR':
        rule.byHour = intList(value, 0, 23);
        break;
      case 'BYMINUTE':
        rule.byMinute = intList(value, 0, 59);
        break;
      case 'BYSECOND':
        rule.bySecond = intList(value, 0, 59);
        break;
      default:
        break;
    }
  }
  return rule;
}

// ---- events ----------------------------------------------------------------------------------

interface Collected {
  uid: string;
  summary: string;
  description: string;
  dtstart: string;
  dateOnly: boolean;
  tzid: string;
  rrule: string;
  exdates: { value: string; params: string }[];
  recurrenceId: { value: string; params: string } | null;
  status: string;
}

function emptyCollected(): Collected {
  return {
    uid: '',
    summary: '',
    description: '',
    dtstart: '',
    dateOnly: false,
    tzid: '',
    rrule: '',
    exdates: [],
    recurrenceId: null,
    status: '',
  };
}

function isDateParam(params: string): boolean {
  return icsParam(params, 'VALUE').toUpperCase() === 'DATE';
}

/** The instants of one EXDATE or RECURRENCE-ID line (a list of values separated by ","). */
function instantsOf(value: string, params: string): number[] {
  const dateOnly = isDateParam(params);
  const tzid = icsParam(params, 'TZID');
  const out: number[] = [];
  for (const item of value.split(',')) {
    const read = readIcsDateTime(item, dateOnly);
    if (!read) continue;
    const at = wallToInstant(zoneOfValue(read, tzid), read.wall);
    if (Number.isFinite(at)) out.push(at);
  }
  return out;
}

function buildEvent(c: Collected): IcsEvent | null {
  const read = readIcsDateTime(c.dtstart, c.dateOnly);
  if (!read) return null;
  const zone = zoneOfValue(read, c.tzid);
  const startAt = wallToInstant(zone, read.wall);
  if (!Number.isFinite(startAt)) return null;
  const uid = trimWhiteSpace(c.uid) || 'noid-' + String(startAt);
  let rrule: IcsRule | null = null;
  if (c.rrule !== '') {
    const parsed = parseRrule(c.rrule, zone);
    if (parsed.freq !== '') rrule = parsed;
  }
  const exdates: number[] = [];
  for (const line of c.exdates) exdates.push(...instantsOf(line.value, line.params));
  const recurrence = c.recurrenceId ? instantsOf(c.recurrenceId.value, c.recurrenceId.params) : [];
  return {
    uid,
    summary: unescapeIcsText(c.summary),
    description: unescapeIcsText(c.description),
    startAt,
    allDay: !read.hasTime,
    rrule,
    rruleRaw: c.rrule,
    zone,
    startWall: read.wall,
    exdates,
    recurrenceId: recurrence.length > 0 ? recurrence[0] : null,
    cancelled: trimWhiteSpace(c.status).toUpperCase() === 'CANCELLED',
  };
}

/** The events of a text, in the order of their closing lines. Never throws. */
export function parseIcs(text: string): IcsEvent[] {
  const events: IcsEvent[] = [];
  if (typeof text !== 'string') return events;
  let inEvent = false;
  let inAlarm = false;
  let c = emptyCollected();
  for (const raw of unfoldIcsLines(text)) {
    const line = trimWhiteSpace(raw);
    if (line === '') continue;
    const { name, params, value } = parseContentLine(line);
    const keyword = trimWhiteSpace(value).toUpperCase();
    if (name === 'BEGIN' && keyword === 'VALARM') {
      inAlarm = true;
    } else if (name === 'END' && keyword === 'VALARM') {
      inAlarm = false;
    } else if (name === 'BEGIN' && keyword === 'VEVENT') {
      inEvent = true;
      inAlarm = false;
      c = emptyCollected();
    } else if (name === 'END' && keyword === 'VEVENT') {
      if (inEvent && c.dtstart !== '') {
        const event = buildEvent(c);
        if (event) events.push(event);
      }
      inEvent = false;
    } else if (inEvent && !inAlarm) {
      switch (name) {
        case 'UID':
          c.uid = value;
          break;
        case 'SUMMARY':
          c.summary = value;
          break;
        case 'DESCRIPTION':
          c.description = value;
          break;
        case 'DTSTART':
          c.dtstart = value;
          c.dateOnly = isDateParam(params);
          c.tzid = icsParam(params, 'TZID');
          break;
        case 'RRULE':
          c.rrule = value;
          break;
        case 'EXDATE':
          c.exdates.push({ value, params });
          break;
        case 'RECURRENCE-ID':
          c.recurrenceId = { value, params };
          break;
        case 'STATUS':
          c.status = value;
          break;
        default:
          break;
      }
    }
  }
  return events;
}

// ---- occurrences -----------------------------------------------------------------------------

/**
 * The instants of one event inside [from, to], ascending, at most `max`; its excluded dates and
 * the instants in `replaced` are left out. A cancelled event has none.
 */
export function expandOccurrences(
  event: IcsEvent,
  from: number,
  to: number,
  max: number,
  replaced: ReadonlySet<number> = new Set(),
  budget: ExpansionBudget = newExpansionBudget(),
): number[] {
  if (event.cancelled || !(max >= 1)) return [];
  const excluded = new Set(event.exdates);
  const skip = (at: number): boolean => excluded.has(at) || replaced.has(at);
  if (!event.rrule) {
    return event.startAt >= from && event.startAt <= to && !skip(event.startAt) ? [event.startAt] : [];
  }
  return expandRule({ wall: event.startWall, zone: event.zone, allDay: event.allDay }, event.rrule, from, to, max, skip, budget);
}

/**
 * The occurrences of the events in the window of `days` + 1 local days that begins at the local
 * midnight of `day`, sorted by instant and then uid, at most `max`.
 */
export function occurrencesInWindow(events: readonly IcsEvent[], day: number, days: number, max: number): IcsOccurrence[] {
  if (!(max >= 1) || !Number.isFinite(day) || !Number.isFinite(days)) return [];
  const from = startOfDay(day);
  const to = startOfDay(addDays(from, Math.floor(days) + 1)) - 1;
  // Per uid: the instants that replacements take over, and whether the series itself is cancelled.
  const replaced = new Map<string, Set<number>>();
  const live = new Map<string, boolean>();
  for (const e of events) {
    if (e.recurrenceId !== null) {
      let set = replaced.get(e.uid);
      if (!set) replaced.set(e.uid, (set = new Set()));
      set.add(e.recurrenceId);
    } else {
      live.set(e.uid, (live.get(e.uid) ?? false) || !e.cancelled);
    }
  }
  const budget = newExpansionBudget();
  const found: IcsOccurrence[] = [];
  for (const e of events) {
    let instants: number[];
    if (e.recurrenceId === null) {
      instants = expandOccurrences(e, from, to, max, replaced.get(e.uid), budget);
    } else {
      const seriesCancelled = live.get(e.uid) === false;
      instants = !e.cancelled && !seriesCancelled && e.startAt >= from && e.startAt <= to ? [e.startAt] : [];
    }
    for (const at of instants) {
      found.push({ uid: e.uid, summary: e.summary, description: e.description, allDay: e.allDay, at });
    }
  }
  found.sort((a, b) => a.at - b.at || (a.uid < b.uid ? -1 : a.uid > b.uid ? 1 : 0));
  return found.slice(0, max);
}
