// The ICS reader: turns iCalendar text into the events a calendar subscription imports, and
// expands them into the occurrences inside a window of local days.
//
// It reads VEVENTs (UID, SUMMARY, DESCRIPTION, DTSTART, RRULE, EXDATE, RECURRENCE-ID, STATUS),
// skips alarms and everything else, and never throws: what it cannot read, it drops. A TZID is
// resolved through the platform's time-zone database, daylight-saving time included; a small
// table of fixed offsets serves names the database lacks, and the machine's own zone any other.
// Cancelled events and occurrences, excluded dates and replaced occurrences yield nothing; an
// occurrence that RECURRENCE-ID replaces comes at the replacement's own time and text.
//
// One read of a calendar has one budget of work (IcsBudget): a calendar that needs more is
// marked exceeded, and its caller refuses it whole. `readIcsWindow` does the same reading in
// slices of a few milliseconds and lets the page's event loop run between them.
import { addDays, startOfDay } from '../data/dates';
import { WHITE_SPACE_CHARS } from '../data/text';
import { clock, nextTask } from '../runtime/eventLoop';
import {
  emptyIcsRule,
  expandRuleWork,
  finish,
  newIcsBudget,
  pauseDue,
  spendSteps,
  STEPS_PER_PAUSE,
  type IcsBudget,
  type IcsFreq,
  type IcsRule,
  type IcsWork,
} from './icsRecurrence';
import { daysInMonth, LOCAL_ZONE, resolveIcsZone, UTC_ZONE, wallTime, wallToInstant, type IcsZone } from './icsZones';

export { tzOffsetMinutes, NO_OFFSET, type IcsZone } from './icsZones';
export type { IcsRule, IcsWeekday, IcsFreq, IcsBudget } from './icsRecurrence';
export { newIcsBudget, ICS_MAX_EVENTS, ICS_MAX_FOUND, ICS_MAX_STEPS, STEPS_PER_SERIES } from './icsRecurrence';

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

const WHITE_SPACE = new Set(Array.from(WHITE_SPACE_CHARS, (ch) => ch.charCodeAt(0)));

/**
 * The text without white space at either end, in one pass over each end: a calendar line may
 * hold any number of blanks, and a search for a trailing run from every position would take
 * time that grows with the square of their number.
 */
export function trimIcsText(text: string): string {
  let a = 0;
  let b = text.length;
  while (a < b && WHITE_SPACE.has(text.charCodeAt(a))) a += 1;
  while (b > a && WHITE_SPACE.has(text.charCodeAt(b - 1))) b -= 1;
  return a === 0 && b === text.length ? text : text.slice(a, b);
}

const CR = 13;
const LF = 10;

/**
 * The unfolded lines of a text, one at a time: the text is split at CR LF, LF or CR, and a piece
 * that begins with a space or a tab continues the line before it, less that first character.
 * Every piece read costs one step; once the budget is spent there are no more lines.
 */
class IcsLines {
  private pos = 0;
  private ended = false;
  // The next CR and LF at or after `pos` (-1: none left; -2: not searched yet).
  private cr = -2;
  private lf = -2;
  // A piece read ahead to see whether it continues the line before it.
  private ahead: string | null = null;

  constructor(private readonly text: string) {}

  private piece(budget: IcsBudget): string | null {
    if (this.ahead !== null) {
      const kept = this.ahead;
      this.ahead = null;
      return kept;
    }
    if (this.ended || !spendSteps(budget, 1)) return null;
    const text = this.text;
    const start = this.pos;
    if (this.cr !== -1 && this.cr < start) this.cr = text.indexOf('\r', start);
    if (this.lf !== -1 && this.lf < start) this.lf = text.indexOf('\n', start);
    if (this.cr === -1 && this.lf === -1) {
      this.ended = true;
      return text.slice(start);
    }
    const end = this.cr === -1 ? this.lf : this.lf === -1 ? this.cr : Math.min(this.cr, this.lf);
    this.pos = end + (text.charCodeAt(end) === CR && text.charCodeAt(end + 1) === LF ? 2 : 1);
    return text.slice(start, end);
  }

  // A line whose continuations are still being read.
  private partial: string | null = null;

  /**
   * The next line, or null at the end. A line folded over more than STEPS_PER_PAUSE pieces
   * comes back in more than one call: until it is whole, the answer is undefined.
   */
  next(budget: IcsBudget): string | null | undefined {
    let line = this.partial ?? this.piece(budget);
    this.partial = null;
    if (line === null) return null;
    for (let n = 1; ; n++) {
      if (n % STEPS_PER_PAUSE === 0) {
        this.partial = line;
        return undefined;
      }
      const piece = this.piece(budget);
      if (piece === null) break;
      const first = piece.charCodeAt(0);
      if (first !== 0x20 && first !== 0x09) {
        this.ahead = piece;
        break;
      }
      line += piece.slice(1);
    }
    return line;
  }
}

/** Splits at CR LF, LF or CR and joins folded lines (one leading space or tab each). */
export function unfoldIcsLines(text: string): string[] {
  const lines: string[] = [];
  const reader = new IcsLines(text);
  const budget = newIcsBudget({ steps: Infinity });
  for (;;) {
    const line = reader.next(budget);
    if (line === null) return lines;
    if (line !== undefined) lines.push(line);
  }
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
  if (semi < 0) return { name: trimIcsText(head).toUpperCase(), params: '', value };
  return { name: trimIcsText(head.slice(0, semi)).toUpperCase(), params: head.slice(semi + 1), value };
}

/** The value of parameter `key` (quotes removed, case kept), or empty. */
export function icsParam(params: string, key: string): string {
  if (params === '') return '';
  const wanted = key.toUpperCase();
  for (const piece of params.split(';')) {
    const eq = piece.indexOf('=');
    if (eq < 1) continue;
    if (trimIcsText(piece.slice(0, eq)).toUpperCase() !== wanted) continue;
    const raw = trimIcsText(piece.slice(eq + 1));
    return raw.length >= 2 && raw.startsWith('"') && raw.endsWith('"') ? raw.slice(1, -1) : raw;
  }
  return '';
}

export function unescapeIcsText(text: string): string {
  let at = text.indexOf('\\');
  if (at < 0 || at === text.length - 1) return text;
  // Copied in runs between backslashes: one piece per escape, not one per character.
  const pieces: string[] = [];
  let from = 0;
  while (at >= 0 && at + 1 < text.length) {
    const next = text[at + 1];
    pieces.push(text.slice(from, at), next === 'n' || next === 'N' ? '\n' : next);
    from = at + 2;
    at = text.indexOf('\\', from);
  }
  pieces.push(text.slice(from));
  return pieces.join('');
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
  const v = trimIcsText(value);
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

/**
 * A list of whole numbers, each within [-max, max] without 0 (or [min, max] when `min` >= 0),
 * in the order first met, without repeats. Every item read costs one step.
 */
function* intList(value: string, min: number, max: number, budget: IcsBudget): IcsWork<number[]> {
  const out: number[] = [];
  const seen = new Set<number>();
  let mark = budget.steps;
  for (const item of value.split(',')) {
    if (!spendSteps(budget, 1)) break;
    if (pauseDue(budget, mark)) {
      yield;
      mark = budget.steps;
    }
    const t = trimIcsText(item);
    if (!/^[+-]?\d{1,4}$/.test(t)) continue;
    const n = Number(t);
    const ok = min >= 0 ? n >= min && n <= max : n !== 0 && n >= -max && n <= max;
    if (ok && !seen.has(n)) {
      seen.add(n);
      out.push(n);
    }
  }
  return out;
}

/**
 * The readable part of an RRULE value. UNTIL with "Z" is a UTC instant; without it, it is read
 * on the clock of `zone` (the series' own zone), a date as the midnight that begins that day.
 * Every part and list item read costs one step of `budget`.
 */
export function parseRrule(text: string, zone: IcsZone = LOCAL_ZONE, budget: IcsBudget = newIcsBudget()): IcsRule {
  return finish(parseRruleWork(text, zone, budget));
}

function* parseRruleWork(text: string, zone: IcsZone, budget: IcsBudget): IcsWork<IcsRule> {
  const rule = emptyIcsRule();
  let mark = budget.steps;
  for (const piece of text.split(';')) {
    if (!spendSteps(budget, 1)) break;
    if (pauseDue(budget, mark)) {
      yield;
      mark = budget.steps;
    }
    const eq = piece.indexOf('=');
    if (eq < 1) continue;
    const key = trimIcsText(piece.slice(0, eq)).toUpperCase();
    const value = trimIcsText(piece.slice(eq + 1));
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
      case 'BYDAY': {
        const seen = new Set<number>();
        for (const w of rule.byWeekday) seen.add(w.ordinal * 8 + w.weekday);
        for (const item of value.split(',')) {
          if (!spendSteps(budget, 1)) break;
          if (pauseDue(budget, mark)) {
            yield;
            mark = budget.steps;
          }
          // Leading signs and digits are the ordinal (1MO, -1FR); anything but one clean number
          // there leaves the plain weekday.
          const t = trimIcsText(item);
          const prefix = /^[+\-0-9]*/.exec(t)![0];
          const weekday = WEEKDAY_CODES.indexOf(trimIcsText(t.slice(prefix.length)).toUpperCase());
          if (weekday < 0) continue;
          const ordinal = /^[+-]?\d{1,3}$/.test(prefix) ? Number(prefix) : 0;
          if (!rule.byDay.includes(weekday)) rule.byDay.push(weekday);
          if (!seen.has(ordinal * 8 + weekday)) {
            seen.add(ordinal * 8 + weekday);
            rule.byWeekday.push({ weekday, ordinal });
          }
        }
        break;
      }
      case 'WKST': {
        const weekday = WEEKDAY_CODES.indexOf(value.toUpperCase());
        if (weekday >= 0) rule.wkst = weekday;
        break;
      }
      case 'BYMONTH':
        rule.byMonth = yield* intList(value, 1, 12, budget);
        break;
      case 'BYMONTHDAY':
        rule.byMonthDay = yield* intList(value, -1, 31, budget);
        break;
      case 'BYYEARDAY':
        rule.byYearDay = yield* intList(value, -1, 366, budget);
        break;
      case 'BYWEEKNO':
        rule.byWeekNo = yield* intList(value, -1, 53, budget);
        break;
      case 'BYSETPOS':
        rule.bySetPos = yield* intList(value, -1, 366, budget);
        break;
      case 'BYHOUR':
        rule.byHour = yield* intList(value, 0, 23, budget);
        break;
      case 'BYMINUTE':
        rule.byMinute = yield* intList(value, 0, 59, budget);
        break;
      case 'BYSECOND':
        rule.bySecond = yield* intList(value, 0, 59, budget);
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
function* instantsOf(value: string, params: string, budget: IcsBudget, into: number[] = []): IcsWork<number[]> {
  const dateOnly = isDateParam(params);
  const tzid = icsParam(params, 'TZID');
  let mark = budget.steps;
  for (const item of value.split(',')) {
    if (!spendSteps(budget, 1)) break;
    if (pauseDue(budget, mark)) {
      yield;
      mark = budget.steps;
    }
    const read = readIcsDateTime(item, dateOnly);
    if (!read) continue;
    const at = wallToInstant(zoneOfValue(read, tzid), read.wall);
    if (Number.isFinite(at)) into.push(at);
  }
  return into;
}

function* buildEvent(c: Collected, budget: IcsBudget): IcsWork<IcsEvent | null> {
  const read = readIcsDateTime(c.dtstart, c.dateOnly);
  if (!read) return null;
  const zone = zoneOfValue(read, c.tzid);
  const startAt = wallToInstant(zone, read.wall);
  if (!Number.isFinite(startAt)) return null;
  const uid = trimIcsText(c.uid) || 'noid-' + String(startAt);
  let rrule: IcsRule | null = null;
  if (c.rrule !== '') {
    const parsed = yield* parseRruleWork(c.rrule, zone, budget);
    if (parsed.freq !== '') rrule = parsed;
  }
  const exdates: number[] = [];
  for (const line of c.exdates) yield* instantsOf(line.value, line.params, budget, exdates);
  const recurrence = c.recurrenceId ? yield* instantsOf(c.recurrenceId.value, c.recurrenceId.params, budget) : [];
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
    cancelled: trimIcsText(c.status).toUpperCase() === 'CANCELLED',
  };
}

/**
 * Reads the events of a text line by line, as far as a caller lets it go each time, within a
 * budget: at most ICS_MAX_EVENTS events, and one step per line and per list item.
 */
class IcsEventReader {
  readonly events: IcsEvent[] = [];
  done = false;
  private readonly lines: IcsLines;
  private inEvent = false;
  private inAlarm = false;
  private c = emptyCollected();
  // An event whose closing line has been read, while its lists are read.
  private building: IcsWork<IcsEvent | null> | null = null;

  constructor(
    text: string,
    private readonly budget: IcsBudget,
  ) {
    this.lines = new IcsLines(typeof text === 'string' ? text : '');
  }

  /**
   * Reads until the text ends or the budget is spent; `more` is asked every few hundred lines
   * and whenever a long list stops for breath.
   */
  run(more: () => boolean = () => true): void {
    for (let n = 1; !this.done; n++) {
      if (this.building) {
        const step = this.building.next();
        if (!step.done) {
          if (!more()) return;
          continue;
        }
        this.building = null;
        this.add(step.value);
      }
      if (n % 256 === 0 && !more()) return;
      const raw = this.lines.next(this.budget);
      if (raw === null || this.budget.exceeded) {
        this.done = true;
        return;
      }
      if (raw === undefined) {
        if (!more()) return;
        continue;
      }
      this.line(raw);
    }
  }

  private add(event: IcsEvent | null): void {
    if (!event || this.budget.exceeded) return;
    this.budget.events -= 1;
    if (this.budget.events < 0) this.budget.exceeded = true;
    else this.events.push(event);
  }

  private line(raw: string): void {
    const line = trimIcsText(raw);
    if (line === '') return;
    const { name, params, value } = parseContentLine(line);
    const keyword = name === 'BEGIN' || name === 'END' ? trimIcsText(value).toUpperCase() : '';
    const c = this.c;
    if (name === 'BEGIN' && keyword === 'VALARM') {
      this.inAlarm = true;
    } else if (name === 'END' && keyword === 'VALARM') {
      this.inAlarm = false;
    } else if (name === 'BEGIN' && keyword === 'VEVENT') {
      this.inEvent = true;
      this.inAlarm = false;
      this.c = emptyCollected();
    } else if (name === 'END' && keyword === 'VEVENT') {
      if (this.inEvent && c.dtstart !== '') this.building = buildEvent(c, this.budget);
      this.inEvent = false;
    } else if (this.inEvent && !this.inAlarm) {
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
}

/**
 * The events of a text, in the order of their closing lines. Never throws. Reading stops where
 * `budget` runs out (then marked exceeded), with the events read until then.
 */
export function parseIcs(text: string, budget: IcsBudget = newIcsBudget()): IcsEvent[] {
  const reader = new IcsEventReader(text, budget);
  reader.run();
  return reader.events;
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
  budget: IcsBudget = newIcsBudget(),
): number[] {
  return finish(expandWork(event, from, to, max, replaced, budget));
}

function* expandWork(
  event: IcsEvent,
  from: number,
  to: number,
  max: number,
  replaced: ReadonlySet<number>,
  budget: IcsBudget,
): IcsWork<number[]> {
  if (event.cancelled || !(max >= 1)) return [];
  if (!spendSteps(budget, 1 + event.exdates.length)) return [];
  const excluded = new Set(event.exdates);
  const skip = (at: number): boolean => excluded.has(at) || replaced.has(at);
  if (!event.rrule) {
    return event.startAt >= from && event.startAt <= to && !skip(event.startAt) ? [event.startAt] : [];
  }
  return yield* expandRuleWork({ wall: event.startWall, zone: event.zone, allDay: event.allDay }, event.rrule, from, to, max, skip, budget);
}

const NO_INSTANTS: ReadonlySet<number> = new Set();

function byTimeThenUid(a: IcsOccurrence, b: IcsOccurrence): number {
  return a.at - b.at || (a.uid < b.uid ? -1 : a.uid > b.uid ? 1 : 0);
}

/**
 * Gathers the occurrences of a window event by event and keeps only the `max` earliest (by
 * instant, then uid, then event order): whenever twice as many are held, the later half goes,
 * and the instant of the last one kept bounds every later expansion.
 */
class WindowCollector {
  private readonly max: number;
  private readonly from: number;
  private readonly to: number;
  private bound: number;
  private readonly found: IcsOccurrence[] = [];
  // Per uid: the instants that replacements take over, and whether the series itself is live.
  private readonly replaced = new Map<string, Set<number>>();
  private readonly live = new Map<string, boolean>();

  constructor(
    events: readonly IcsEvent[],
    day: number,
    days: number,
    max: number,
    private readonly budget: IcsBudget,
  ) {
    // A whole number of occurrences, so that the list can be cut to it.
    this.max = Math.min(Math.floor(max), 2 ** 31);
    const usable = this.max >= 1 && Number.isFinite(day) && Number.isFinite(days);
    this.from = usable ? startOfDay(day) : 0;
    this.to = usable ? startOfDay(addDays(this.from, Math.floor(days) + 1)) - 1 : -1;
    this.bound = this.to;
    if (!(this.from <= this.to)) return;
    for (const e of events) {
      if (e.recurrenceId !== null) {
        let set = this.replaced.get(e.uid);
        if (!set) this.replaced.set(e.uid, (set = new Set()));
        set.add(e.recurrenceId);
      } else {
        this.live.set(e.uid, (this.live.get(e.uid) ?? false) || !e.cancelled);
      }
    }
  }

  /** Adds the occurrences of one more event; work that stops for breath. */
  *add(e: IcsEvent): IcsWork<void> {
    if (!(this.from <= this.to) || this.budget.exceeded) return;
    let instants: number[];
    if (e.recurrenceId === null) {
      instants = yield* expandWork(e, this.from, this.bound, this.max, this.replaced.get(e.uid) ?? NO_INSTANTS, this.budget);
    } else {
      const seriesCancelled = this.live.get(e.uid) === false;
      instants = !e.cancelled && !seriesCancelled && e.startAt >= this.from && e.startAt <= this.bound ? [e.startAt] : [];
    }
    for (const at of instants) {
      this.budget.found -= 1;
      if (this.budget.found < 0) {
        this.budget.exceeded = true;
        return;
      }
      this.found.push({ uid: e.uid, summary: e.summary, description: e.description, allDay: e.allDay, at });
    }
    if (this.found.length >= 2 * this.max) this.prune();
  }

  private prune(): void {
    this.found.sort(byTimeThenUid);
    if (this.found.length > 0 && this.found.length >= this.max) {
      this.found.length = this.max;
      // A later occurrence at this same instant may still come first by its uid.
      this.bound = this.found[this.max - 1].at;
    }
  }

  result(): IcsOccurrence[] {
    this.prune();
    return this.found;
  }
}

/**
 * The occurrences of the events in the window of `days` + 1 local days that begins at the local
 * midnight of `day`, sorted by instant and then uid, at most `max`. Where `budget` runs out it
 * is marked exceeded, and the result holds only what was found until then.
 */
export function occurrencesInWindow(
  events: readonly IcsEvent[],
  day: number,
  days: number,
  max: number,
  budget: IcsBudget = newIcsBudget(),
): IcsOccurrence[] {
  const window = new WindowCollector(events, day, days, max, budget);
  for (const e of events) finish(window.add(e));
  return window.result();
}

/** What `readIcsWindow` gives. */
export interface IcsRead {
  events: IcsEvent[];
  occurrences: IcsOccurrence[];
  /** The calendar needs more work than its budget allows: none of it may be used. */
  exceeded: boolean;
}

/** Work done between two pauses of `readIcsWindow`. */
export const ICS_SLICE_MS = 12;

/**
 * `parseIcs` and `occurrencesInWindow` under one budget, in slices of about ICS_SLICE_MS with a
 * `pause` between them, so that the page stays responsive while a large calendar is read. When
 * the budget runs out, the result holds nothing and says so.
 */
export async function readIcsWindow(
  text: string,
  day: number,
  days: number,
  max: number,
  options: { budget?: IcsBudget; pause?: () => Promise<void> } = {},
): Promise<IcsRead> {
  const budget = options.budget ?? newIcsBudget();
  const pause = options.pause ?? nextTask;
  let sliceEnd = clock() + ICS_SLICE_MS;
  const more = () => clock() < sliceEnd;
  const rest = async () => {
    await pause();
    sliceEnd = clock() + ICS_SLICE_MS;
  };
  const refused: IcsRead = { events: [], occurrences: [], exceeded: true };
  const reader = new IcsEventReader(text, budget);
  for (;;) {
    reader.run(more);
    if (reader.done) break;
    await rest();
  }
  if (budget.exceeded) return refused;
  const events = reader.events;
  const window = new WindowCollector(events, day, days, max, budget);
  for (const e of events) {
    const work = window.add(e);
    while (!work.next().done) {
      if (!more()) await rest();
    }
    if (budget.exceeded) return refused;
    if (!more()) await rest();
  }
  return { events, occurrences: window.result(), exceeded: false };
}
