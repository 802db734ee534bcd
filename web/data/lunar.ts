// The Chinese lunisolar calendar for the Gregorian years 1900-2100: Gregorian date to lunar
// date, the next Gregorian date of a lunar month and day, lunar date labels and the names of
// the 24 solar terms. Works only from the tables of ./lunarData (no astronomy at run time).
// Every function takes calendar dates (year, month 1-12, day) and compares them as day numbers
// (days from 1970-01-01, proleptic Gregorian, no time zone), except nextLunarOccurrence,
// which reads the local date of an instant, and localMidnightOf, which gives one.
import { civilFromDays, daysFromCivil, daysInMonth } from './civil';
import { lunarData, solarTermNames, type LunarTables, type LunarYearRow } from './lunarData';

export { lunarData, solarTermNames };
export type { LunarTables, LunarYearRow };

/** A Gregorian calendar date. */
export interface SolarDate {
  y: number;
  m: number;
  d: number;
}

/** A lunar date: `y` the lunar year, `m` the month (negative for a leap month), `d` 1-30. */
export interface LunarDate {
  y: number;
  m: number;
  d: number;
}

export interface LunarOccurrence {
  solar: SolarDate;
  lunarLabel: string;
  /** A leap month was asked for and that year has none: its ordinary month was used. */
  fellBack: boolean;
  /** The day was past the end of that year's month and became its last day. */
  clamped: boolean;
}

export const LUNAR_MONTH_MIN = 1;
export const LUNAR_MONTH_MAX = 12;
export const LUNAR_DAY_MIN = 1;
export const LUNAR_DAY_MAX = 30;

const isInt = (n: unknown): n is number => typeof n === 'number' && Number.isInteger(n);

/** Days from 1970-01-01 to the date. */
export const epochDay = daysFromCivil;

/** The Gregorian date of a day number (the inverse of `epochDay`). */
export function solarDateOfDay(n: number): SolarDate {
  const c = civilFromDays(n);
  return { y: c.year, m: c.month, d: c.day };
}

export function isValidSolarDate(year: number, month: number, day: number): boolean {
  return isInt(year) && isInt(month) && isInt(day) && month >= 1 && month <= 12 && day >= 1 && day <= 31 && day <= daysInMonth(year, month);
}

const rowsByYear = new Map<number, LunarYearRow>(lunarData.years.map((row) => [row.y, row]));

/** The table row of lunar year `y`, or null outside 1900-2100. */
export function lunarYearRow(y: number): LunarYearRow | null {
  return rowsByYear.get(y) ?? null;
}

/** Day number of the row's new year (a missing month or day counts as 1). */
export function lunarNewYearDay(row: LunarYearRow): number {
  return epochDay(row.y, row.ny[0] || 1, row.ny[1] || 1);
}

/**
 * The index of `month` in the row: the leap month when `leap`, else the ordinary one; a leap
 * month the row lacks falls back to the ordinary month of that number.
 */
export function findLunarMonth(row: LunarYearRow, month: number, leap: boolean): { index: number; fellBack: boolean } | null {
  const exact = row.m.findIndex((v) => Math.abs(v) === month && v < 0 === leap);
  if (exact >= 0) return { index: exact, fellBack: false };
  if (leap) {
    const plain = row.m.indexOf(month);
    if (plain >= 0) return { index: plain, fellBack: true };
  }
  return null;
}

/** Day number of the first day of the month at `index` of the row. */
export function lunarMonthStart(row: LunarYearRow, index: number): number {
  let n = lunarNewYearDay(row);
  for (let i = 0; i < index; i++) n += row.d[i];
  return n;
}

export function solarToLunar(year: number, month: number, day: number): LunarDate | null {
  if (!isValidSolarDate(year, month, day)) return null;
  const s = epochDay(year, month, day);
  let candidate: LunarYearRow | null = null;
  let start = 0;
  for (const row of lunarData.years) {
    const ny = lunarNewYearDay(row);
    if (ny > s) break;
    candidate = row;
    start = ny;
  }
  if (!candidate) return null;
  let i = s - start;
  for (let k = 0; k < candidate.m.length; k++) {
    if (i < candidate.d[k]) return { y: candidate.y, m: candidate.m[k], d: i + 1 };
    i -= candidate.d[k];
  }
  return null;
}

/** The name of the solar term that falls on the date, or null. */
export function solarTermOf(year: number, month: number, day: number): string | null {
  if (!isValidSolarDate(year, month, day)) return null;
  const list = lunarData.terms[year];
  if (!list) return null;
  const pos = list.indexOf(month * 100 + day);
  return pos >= 0 ? solarTermNames[pos] : null;
}

/** 农历8月15日, or 农历6月10日（闰） for a leap month. */
export function lunarDateLabel(month: number, day: number, leap: boolean): string {
  return `农历${Math.abs(month)}月${day}日${leap ? '（闰）' : ''}`;
}

function isLunarMonthDay(month: number, day: number): boolean {
  return isInt(month) && isInt(day) && month >= LUNAR_MONTH_MIN && month <= LUNAR_MONTH_MAX && day >= LUNAR_DAY_MIN && day <= LUNAR_DAY_MAX;
}

/**
 * The first Gregorian date on or after the local date of `from` with this lunar month and day.
 * A day past the end of that year's month becomes its last day (`clamped`); a leap month that
 * year lacks becomes the ordinary month (`fellBack`, and the label carries no 闰). Looks at the
 * lunar year of `from` and the three after it; null when none lies within the table.
 */
export function nextLunarOccurrence(month: number, day: number, leap: boolean, from: number): LunarOccurrence | null {
  if (!isLunarMonthDay(month, day) || typeof from !== 'number' || !Number.isFinite(from)) return null;
  const local = new Date(from);
  if (Number.isNaN(local.getTime())) return null;
  const y = local.getFullYear();
  const today = epochDay(y, local.getMonth() + 1, local.getDate());
  const c = solarToLunar(y, local.getMonth() + 1, local.getDate())?.y ?? y;
  for (let l = c; l <= c + 3; l++) {
    const row = lunarYearRow(l);
    if (!row) continue;
    const k = findLunarMonth(row, month, leap === true);
    if (!k) continue;
    const p = Math.min(day, row.d[k.index]);
    const x = lunarMonthStart(row, k.index) + p - 1;
    if (x < today) continue;
    return {
      solar: solarDateOfDay(x),
      lunarLabel: lunarDateLabel(month, p, leap === true && !k.fellBack),
      fellBack: k.fellBack,
      clamped: p !== day,
    };
  }
  return null;
}

/**
 * The Gregorian date of exactly this lunar date (lunar year, month, day, leap month or not),
 * without falling back or clamping; null when the table has no such day.
 */
export function lunarToSolar(year: number, month: number, day: number, leap: boolean): SolarDate | null {
  if (!isInt(year) || !isLunarMonthDay(month, day)) return null;
  const row = lunarYearRow(year);
  if (!row) return null;
  const k = findLunarMonth(row, month, leap);
  if (!k || k.fellBack || day > row.d[k.index]) return null;
  return solarDateOfDay(lunarMonthStart(row, k.index) + day - 1);
}

/** Local midnight at the start of the date in ms, or 0 when the date is not valid. */
export function localMidnightOf(year: number, month: number, day: number): number {
  if (!isValidSolarDate(year, month, day)) return 0;
  // setFullYear, unlike the Date constructor, takes years 0-99 as they are.
  const t = new Date(2000, 0, 1, 0, 0, 0, 0);
  t.setFullYear(year, month - 1, day);
  t.setHours(0, 0, 0, 0);
  return t.getTime();
}

/** The module's operations as one object. */
export const lunarCalendar = {
  lunarData,
  solarTermNames,
  epochDay,
  isValidSolarDate,
  solarToLunar,
  solarTermOf,
  lunarDateLabel,
  nextLunarOccurrence,
  localMidnightOf,
  lunarToSolar,
  solarDateOfDay,
} as const;
