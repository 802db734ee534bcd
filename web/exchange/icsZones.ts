// Calendar arithmetic and the time zones of calendar text (day numbers come from data/civil.ts).
//
// A *wall time* is a calendar date and clock time without a zone, written as the milliseconds
// those fields would have in UTC (so wall-time arithmetic never meets a daylight-saving change).
// A zone turns a wall time into an instant and back:
// - `utc`: times written with "Z";
// - `local`: the machine's own zone (dates, and times without a zone or with an unknown one);
// - `named`: a zone of the platform's time-zone database (`Intl`), daylight-saving time included;
// - `fixed`: a fixed offset, for the few names the platform does not know but the table below does.
// Nothing here throws.

import { civilFromDays, daysFromCivil } from '../data/civil';

export { civilFromDays, daysFromCivil, daysInMonth, isLeapYear, type CivilDate } from '../data/civil';

export const DAY_MS = 86_400_000;

/** 0 for Sunday … 6 for Saturday. */
export function weekdayOfDay(days: number): number {
  return (((days + 4) % 7) + 7) % 7;
}

/** The wall time of calendar fields; fields beyond their range carry over (second 60 is the next minute). */
export function wallTime(year: number, month: number, day: number, hour = 0, minute = 0, second = 0): number {
  return daysFromCivil(year, month, day) * DAY_MS + ((hour * 60 + minute) * 60 + second) * 1000;
}

export function wallDay(wall: number): number {
  return Math.floor(wall / DAY_MS);
}

// ---- zones -----------------------------------------------------------------------------------

export type IcsZone = { kind: 'utc' } | { kind: 'local' } | { kind: 'named'; name: string } | { kind: 'fixed'; minutes: number };

export const UTC_ZONE: IcsZone = { kind: 'utc' };
export const LOCAL_ZONE: IcsZone = { kind: 'local' };

/** The lookup's mark for a name outside the fixed table. */
export const NO_OFFSET = -99_999;

const FIXED_OFFSETS: ReadonlyArray<[readonly string[], number]> = [
  [['UTC', 'GMT', 'ETC/UTC', 'Z', 'ETC/GMT'], 0],
  [['ASIA/SHANGHAI', 'ASIA/CHONGQING', 'ASIA/HONG_KONG', 'ASIA/SINGAPORE', 'PRC', 'ASIA/MACAU'], 480],
  [['ASIA/TOKYO', 'ASIA/SEOUL', 'ASIA/PYONGYANG'], 540],
  [['EUROPE/LONDON', 'EUROPE/DUBLIN', 'EUROPE/LISBON'], 0],
  [['EUROPE/PARIS', 'EUROPE/BERLIN', 'EUROPE/ROME', 'EUROPE/MADRID', 'EUROPE/AMSTERDAM'], 60],
  [['AMERICA/NEW_YORK', 'AMERICA/TORONTO'], -300],
  [['AMERICA/LOS_ANGELES', 'AMERICA/VANCOUVER'], -480],
  [['AUSTRALIA/SYDNEY'], 600],
];

/**
 * Minutes east of UTC from the small fixed table (no daylight-saving time), or NO_OFFSET.
 * Used only for names the platform's time-zone database does not know.
 */
export function tzOffsetMinutes(name: string): number {
  const key = name.trim().toUpperCase();
  for (const [names, minutes] of FIXED_OFFSETS) {
    if (names.includes(key)) return minutes;
  }
  return NO_OFFSET;
}

// One formatter per zone name; null when the platform does not know the name.
const formatters = new Map<string, Intl.DateTimeFormat | null>();

function formatterFor(name: string): Intl.DateTimeFormat | null {
  const cached = formatters.get(name);
  if (cached !== undefined) return cached;
  let fmt: Intl.DateTimeFormat | null = null;
  try {
    if (typeof Intl !== 'undefined' && typeof Intl.DateTimeFormat === 'function') {
      fmt = new Intl.DateTimeFormat('en-US', {
        timeZone: name,
        hourCycle: 'h23',
        era: 'short',
        year: 'numeric',
        month: 'numeric',
        day: 'numeric',
        hour: 'numeric',
        minute: 'numeric',
        second: 'numeric',
      });
    }
  } catch {
    fmt = null;
  }
  if (formatters.size > 256) formatters.clear();
  formatters.set(name, fmt);
  return fmt;
}

/** The canonical name of a zone the platform's database knows, or null. */
export function platformZoneName(name: string): string | null {
  const trimmed = name.trim();
  if (trimmed === '') return null;
  const fmt = formatterFor(trimmed);
  if (!fmt) return null;
  try {
    return fmt.resolvedOptions().timeZone || trimmed;
  } catch {
    return null;
  }
}

/**
 * The zone of a TZID: the platform's database first, the fixed table for names it lacks, and
 * the machine's own zone for an empty or unknown name.
 */
export function resolveIcsZone(tzid: string): IcsZone {
  const trimmed = tzid.trim();
  if (trimmed === '') return LOCAL_ZONE;
  const name = platformZoneName(trimmed);
  if (name !== null) return { kind: 'named', name };
  const minutes = tzOffsetMinutes(trimmed);
  if (minutes !== NO_OFFSET) return minutes === 0 ? UTC_ZONE : { kind: 'fixed', minutes };
  return LOCAL_ZONE;
}

// Offsets of named zones, found through the formatter and kept per UTC day. A day whose two
// ends differ holds one change, found to the second by bisection. (No zone changes its offset
// twice within one UTC day.)
interface DayOffsets {
  first: number;
  last: number;
  /** First second (epoch seconds) with the offset `last`; only when `first` !== `last`. */
  change: number;
}

const offsetCaches = new Map<string, Map<number, DayOffsets>>();

function rawOffset(fmt: Intl.DateTimeFormat, second: number): number {
  const at = second * 1000;
  let year = 0;
  let month = 1;
  let day = 1;
  let hour = 0;
  let minute = 0;
  let sec = 0;
  let bc = false;
  for (const part of fmt.formatToParts(at)) {
    switch (part.type) {
      case 'year':
        year = Number(part.value);
        break;
      case 'month':
        month = Number(part.value);
        break;
      case 'day':
        day = Number(part.value);
        break;
      case 'hour':
        hour = Number(part.value) % 24;
        break;
      case 'minute':
        minute = Number(part.value);
        break;
      case 'second':
        sec = Number(part.value);
        break;
      case 'era':
        bc = /^b/i.test(part.value);
        break;
      default:
        break;
    }
  }
  if (bc) year = 1 - year;
  const offset = wallTime(year, month, day, hour, minute, sec) - at;
  return Number.isFinite(offset) ? offset : 0;
}

function dayOffsets(name: string, fmt: Intl.DateTimeFormat, utcDay: number): DayOffsets {
  let cache = offsetCaches.get(name);
  if (!cache) {
    cache = new Map();
    offsetCaches.set(name, cache);
  }
  const hit = cache.get(utcDay);
  if (hit) return hit;
  const lo = utcDay * 86_400;
  const hi = lo + 86_400;
  const first = rawOffset(fmt, lo);
  const last = rawOffset(fmt, hi);
  let change = hi;
  if (first !== last) {
    let a = lo; // offset `first` at a
    let b = hi; // offset differs at b
    while (b - a > 1) {
      const mid = Math.floor((a + b) / 2);
      if (rawOffset(fmt, mid) === first) a = mid;
      else b = mid;
    }
    change = b;
  }
  const entry = { first, last, change };
  if (cache.size > 50_000) cache.clear();
  cache.set(utcDay, entry);
  return entry;
}

function namedOffset(name: string, at: number): number {
  const fmt = formatterFor(name);
  if (!fmt || !Number.isFinite(at)) return 0;
  const second = Math.floor(at / 1000);
  const entry = dayOffsets(name, fmt, Math.floor(second / 86_400));
  return entry.first === entry.last || second < entry.change ? entry.first : entry.last;
}

/** Milliseconds to add to an instant to get the zone's wall time. */
export function zoneOffsetAt(zone: IcsZone, at: number): number {
  switch (zone.kind) {
    case 'utc':
      return 0;
    case 'fixed':
      return zone.minutes * 60_000;
    case 'named':
      return namedOffset(zone.name, at);
    case 'local':
      return instantToWall(zone, at) - at;
  }
}

export function instantToWall(zone: IcsZone, at: number): number {
  if (zone.kind !== 'local') return at + zoneOffsetAt(zone, at);
  const d = new Date(at);
  const wall = wallTime(d.getFullYear(), d.getMonth() + 1, d.getDate(), d.getHours(), d.getMinutes(), d.getSeconds()) + d.getMilliseconds();
  return Number.isFinite(wall) ? wall : at;
}

// Margin around a wall time within which the offsets in force before and after it are read:
// wider than any offset, narrower than the distance between two changes.
const PROBE_MS = 36 * 3_600_000;

/**
 * The instant of a wall time in a zone. A time that occurs twice (clocks set back) is its first
 * occurrence; a time that a change skips (clocks set forward) is read with the offset in force
 * before the change, so 02:30 on a spring-forward night becomes 03:30 of the new offset.
 */
export function wallToInstant(zone: IcsZone, wall: number): number {
  switch (zone.kind) {
    case 'utc':
      return wall;
    case 'fixed':
      return wall - zone.minutes * 60_000;
    case 'local': {
      const day = wallDay(wall);
      const { year, month, day: date } = civilFromDays(day);
      const ms = wall - day * DAY_MS;
      const d = new Date(2000, 0, 1, 12, 0, 0, 0);
      d.setFullYear(year, month - 1, date);
      d.setHours(0, 0, 0, ms);
      const at = d.getTime();
      return Number.isFinite(at) ? at : wall;
    }
    case 'named': {
      const before = namedOffset(zone.name, wall - PROBE_MS);
      const after = namedOffset(zone.name, wall + PROBE_MS);
      const candidates: number[] = [];
      for (const offset of before === after ? [before] : [before, after]) {
        const at = wall - offset;
        if (namedOffset(zone.name, at) === offset) candidates.push(at);
      }
      if (candidates.length === 0) return wall - before;
      return Math.min(...candidates);
    }
  }
}
