// Countdowns and anniversaries (倒计时与纪念日): the stored record and its defaults, the next
// occurrence of a solar date (once or every year) and of a lunar month and day (every year),
// the countdown texts, the ordinal year, and the order and colours of the displayed list.
//
// Dates are day numbers (days from 1970-01-01 of the calendar date). An instant becomes a day
// number through its local date; a day number becomes an instant as the local midnight of its
// date. "Today" is the local date of the `now` the caller passes. Pure functions of their
// arguments and the machine's local time zone.
//
// A stored `date` is the local midnight of a day from 1 January 1900 on; 0 means no date. A
// solar entry stores its chosen date, a lunar entry a day that carries its lunar month and day
// (the occurrence that was next when it was saved; see `lunarEntryDate` for a day 30).
import type { Anniversary } from './task';
import { civilFromDays, daysFromCivil, daysInMonth } from './civil';
import { localMidnightOf, lunarData, lunarToSolar, nextLunarOccurrence, solarToLunar, type LunarOccurrence } from './lunar';

export type { Anniversary };
export type { LunarOccurrence };

export const ANNIVERSARY_TITLE_MAX = 30;
export const ANNIVERSARY_MAX_ENTRIES = 50;
export const ANNIVERSARY_REMIND_DAYS = 3;
export const ANNIVERSARY_REMINDER_ID = -1;
export const CALENDAR_SOLAR = 0;
export const CALENDAR_LUNAR = 1;
/** The earliest year of a stored date (birthdays and anniversaries before 1970 included). */
export const ANNIVERSARY_FIRST_YEAR = 1900;

/** Colour tokens of the rows, by position in the stored order. */
export const anniversaryColors = ['brand', 'success', 'warning', 'danger', 'study', 'health'] as const;
export type AnniversaryColor = (typeof anniversaryColors)[number];

export interface LunarParts {
  /** 1-12 */
  month: number;
  /** 1-30 */
  day: number;
  leap: boolean;
}

/** The next date of a lunar month and day, as an instant. */
export interface NextLunarDate {
  /** local midnight (ms) */
  date: number;
  label: string;
  fellBack: boolean;
  clamped: boolean;
}

/** One displayed row of the anniversary list. */
export interface CountdownItem {
  id: number;
  title: string;
  daysLeft: number;
  /** local midnight (ms) of the occurrence */
  occurrence: number;
  dateText: string;
  remainText: string;
  yearText: string;
  yearly: boolean;
  remindDays: number;
  color: AnniversaryColor;
  lunarText: string;
}

/** What `compareCountdowns` orders by. */
export interface CountdownKey {
  daysLeft: number;
  /** `createdAt` when positive, else the id */
  createdKey: number;
  id: number;
}

export function newAnniversary(now: number): Anniversary {
  return {
    id: 0,
    title: '',
    date: 0,
    yearly: true,
    remindDays: ANNIVERSARY_REMIND_DAYS,
    createdAt: now,
    reminderId: ANNIVERSARY_REMINDER_ID,
    calendarType: CALENDAR_SOLAR,
    lunarLeap: 0,
  };
}

// ---- calendar arithmetic ------------------------------------------------------------------

export function clampDayOfMonth(year: number, month: number, day: number): number {
  if (day < 1) return 1;
  const last = daysInMonth(year, month);
  return day > last ? last : day;
}

/** [year, month, day] of a day number. */
function ymdOfDay(n: number): [number, number, number] {
  const c = civilFromDays(n);
  return [c.year, c.month, c.day];
}

/** Day number of the instant's local date; NaN for anything that is not a date. */
export function localDayNumber(t: number): number {
  if (typeof t !== 'number' || !Number.isFinite(t)) return Number.NaN;
  const d = new Date(t);
  if (Number.isNaN(d.getTime())) return Number.NaN;
  return daysFromCivil(d.getFullYear(), d.getMonth() + 1, d.getDate());
}

/** Local midnight of the date with that day number. */
export function dayNumberToLocalMs(n: number): number {
  const [y, m, d] = ymdOfDay(n);
  return localMidnightOf(y, m, d);
}

/**
 * A stored date that counts: a finite instant other than 0 whose local date lies on or after
 * 1 January 1900 (negative instants, before 1970, included).
 */
export function isAnniversaryDate(t: number): boolean {
  if (t === 0) return false;
  const n = localDayNumber(t);
  return Number.isFinite(n) && n >= daysFromCivil(ANNIVERSARY_FIRST_YEAR, 1, 1);
}

// ---- occurrences --------------------------------------------------------------------------

/**
 * Local midnight of the occurrence: a one-off entry's own date, past or not; a yearly entry's
 * month and day this year when that is today or later, else next year (29 February falls on
 * 28 February in common years).
 */
export function nextSolarOccurrence(date: number, yearly: boolean, now: number): number {
  const s = localDayNumber(date);
  if (yearly !== true) return dayNumberToLocalMs(s);
  const [, month, day] = ymdOfDay(s);
  const today = localDayNumber(now);
  const [year] = ymdOfDay(today);
  const thisYear = daysFromCivil(year, month, clampDayOfMonth(year, month, day));
  if (thisYear >= today) return dayNumberToLocalMs(thisYear);
  return dayNumberToLocalMs(daysFromCivil(year + 1, month, clampDayOfMonth(year + 1, month, day)));
}

/** The year count of a yearly entry: the year of its stored date is year 1; 0 when not yearly. */
export function anniversaryOrdinal(yearly: boolean, origin: number, occurrence: number): number {
  if (yearly !== true) return 0;
  const [a] = ymdOfDay(origin);
  const [b] = ymdOfDay(occurrence);
  return a > b ? 0 : b - a + 1;
}

export function countdownText(daysLeft: number): string {
  if (daysLeft === 0) return '就是今天';
  if (daysLeft === 1) return '明天';
  if (daysLeft > 1) return `还有 ${daysLeft} 天`;
  return `已过 ${Math.abs(daysLeft)} 天`;
}

/** 2026年9月25日 */
export function occurrenceDateText(dayNumber: number): string {
  const [y, m, d] = ymdOfDay(dayNumber);
  return `${y}年${m}月${d}日`;
}

export function ordinalYearText(yearly: boolean, origin: number, occurrence: number): string {
  const n = anniversaryOrdinal(yearly, origin, occurrence);
  return n > 1 ? `第 ${n} 年` : '';
}

/** Upcoming (days left ≥ 0) soonest first, then past ones latest first; then creation, then id. */
export function compareCountdowns(a: CountdownKey, b: CountdownKey): number {
  const aPast = a.daysLeft < 0;
  const bPast = b.daysLeft < 0;
  if (aPast !== bPast) return aPast ? 1 : -1;
  if (a.daysLeft !== b.daysLeft) return aPast ? b.daysLeft - a.daysLeft : a.daysLeft - b.daysLeft;
  if (a.createdKey !== b.createdKey) return a.createdKey - b.createdKey;
  return a.id - b.id;
}

// ---- field texts --------------------------------------------------------------------------

const pad2 = (n: number) => (n < 10 ? `0${n}` : String(n));

/**
 * Local midnight of a YYYY-MM-DD text whose date exists and lies from 1900 on, else 0. (In a
 * time zone at UTC+0 the midnight of 1 January 1970 is 0 itself and so counts as no date.)
 */
export function parseSolarDateField(text: string): number {
  if (typeof text !== 'string' || !/^\d{4}-\d{2}-\d{2}$/.test(text)) return 0;
  const year = Number(text.slice(0, 4));
  const month = Number(text.slice(5, 7));
  const day = Number(text.slice(8, 10));
  if (year < ANNIVERSARY_FIRST_YEAR || month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month)) return 0;
  return localMidnightOf(year, month, day);
}

/**
 * The YYYY-MM-DD text of a stored date for the date control, also before 1970; "" when the
 * date does not count.
 */
export function anniversaryDateText(date: number): string {
  if (!isAnniversaryDate(date)) return '';
  const [y, m, d] = ymdOfDay(localDayNumber(date));
  return `${y}-${pad2(m)}-${pad2(d)}`;
}

export function isValidAnniversaryTitle(text: string): boolean {
  if (typeof text !== 'string') return false;
  const n = text.trim().length;
  return n >= 1 && n <= ANNIVERSARY_TITLE_MAX;
}

// ---- lunar entries ------------------------------------------------------------------------

/** Lunar month, day and leap flag of the instant's local date; null outside the lunar table. */
export function lunarPartsOf(t: number): LunarParts | null {
  if (!isAnniversaryDate(t)) return null;
  const d = new Date(t);
  const lunar = solarToLunar(d.getFullYear(), d.getMonth() + 1, d.getDate());
  if (!lunar) return null;
  return { month: Math.abs(lunar.m), day: lunar.d, leap: lunar.m < 0 };
}

export function lunarPartsOfAnniversary(a: Anniversary): LunarParts | null {
  if (a.calendarType !== CALENDAR_LUNAR || !isAnniversaryDate(a.date)) return null;
  return lunarPartsOf(a.date);
}

export function nextLunarDate(month: number, day: number, leap: boolean, from: number): NextLunarDate | null {
  const occ = nextLunarOccurrence(month, day, leap, from);
  if (!occ) return null;
  const date = localMidnightOf(occ.solar.y, occ.solar.m, occ.solar.d);
  if (date === 0) return null;
  return { date, label: occ.lunarLabel, fellBack: occ.fellBack, clamped: occ.clamped };
}

/** The next occurrence of a lunar entry's month and day (leap month as stored) from `now`. */
export function nextLunarOfAnniversary(a: Anniversary, now: number): LunarOccurrence | null {
  const parts = lunarPartsOfAnniversary(a);
  if (!parts) return null;
  return nextLunarOccurrence(parts.month, parts.day, parts.leap, now);
}

/** What a lunar entry saves: its `date` and `lunarLeap`, and the occurrence to show. */
export interface LunarEntryDate {
  date: number;
  lunarLeap: 0 | 1;
  next: NextLunarDate;
}

/**
 * The stored date of a lunar entry for the chosen month, day and leap flag, seen from `now`.
 * Normally the next occurrence. When that occurrence is clamped (day 30 in a 29-day month)
 * the entry still stores a day that carries the chosen day: the nearest later year whose month
 * has that day, else the nearest earlier one. Each occurrence is clamped on its own, so the
 * entry falls on the 30th in the years whose month has 30 days. A leap month that the next
 * occurrence's year lacks makes an ordinary-month entry (`lunarLeap` 0). Null when no
 * occurrence lies within the table.
 */
export function lunarEntryDate(month: number, day: number, leap: boolean, now: number): LunarEntryDate | null {
  const next = nextLunarDate(month, day, leap, now);
  if (!next) return null;
  const inLeap = leap === true && !next.fellBack;
  const lunarLeap = inLeap ? 1 : 0;
  if (!next.clamped) return { date: next.date, lunarLeap, next };
  const d = new Date(next.date);
  const from = solarToLunar(d.getFullYear(), d.getMonth() + 1, d.getDate());
  if (from) {
    const holding = (y: number) => {
      const s = lunarToSolar(y, month, day, inLeap);
      return s ? localMidnightOf(s.y, s.m, s.d) : 0;
    };
    const lastYear = lunarData.years[lunarData.years.length - 1].y;
    for (let y = from.y + 1; y <= lastYear; y++) {
      const t = holding(y);
      if (t !== 0) return { date: t, lunarLeap, next };
    }
    for (let y = from.y - 1; y >= ANNIVERSARY_FIRST_YEAR; y--) {
      const t = holding(y);
      if (t !== 0) return { date: t, lunarLeap, next };
    }
  }
  return { date: next.date, lunarLeap, next };
}

// ---- the displayed list -------------------------------------------------------------------

/**
 * The rows of the list, sorted by `compareCountdowns`. Entries without a date that counts, and
 * lunar entries with no occurrence within the table, are left out. Colours follow the stored
 * order of the rows built.
 */
export function countdownItems(list: readonly Anniversary[], now: number): CountdownItem[] {
  if (list.length === 0) return [];
  const today = localDayNumber(now);
  const rows: { item: CountdownItem; key: CountdownKey }[] = [];
  for (const a of list) {
    if (!isAnniversaryDate(a.date)) continue;
    const origin = localDayNumber(a.date);
    let day: number;
    let lunarText = '';
    if (a.calendarType === CALENDAR_LUNAR) {
      const occ = nextLunarOfAnniversary(a, now);
      if (!occ) continue;
      day = daysFromCivil(occ.solar.y, occ.solar.m, occ.solar.d);
      lunarText = occ.lunarLabel;
    } else {
      day = localDayNumber(nextSolarOccurrence(a.date, a.yearly, now));
    }
    const daysLeft = day - today;
    const title = a.title.trim();
    rows.push({
      item: {
        id: a.id,
        title: title === '' ? '未命名' : title,
        daysLeft,
        occurrence: dayNumberToLocalMs(day),
        dateText: occurrenceDateText(day),
        remainText: countdownText(daysLeft),
        yearText: ordinalYearText(a.yearly, origin, day),
        yearly: a.yearly,
        remindDays: a.remindDays,
        color: anniversaryColors[rows.length % anniversaryColors.length],
        lunarText,
      },
      key: { daysLeft, createdKey: a.createdAt > 0 ? a.createdAt : a.id, id: a.id },
    });
  }
  rows.sort((p, q) => compareCountdowns(p.key, q.key));
  return rows.map((r) => r.item);
}
