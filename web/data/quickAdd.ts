// Quick add: one line of Chinese text becomes a title and, when it names a day or a time, a
// due instant. At most one date phrase and one time phrase are recognised and removed. A day
// that does not exist (2月30日) is not carried into the next month: the line is refused.
import { daysInMonth } from './civil';
import { addDays, atTime, dayDiff, formatTime, relativeDayLabel, startOfDay, weekStart } from './dates';
import { WHITE_SPACE_CHARS, collapseWhiteSpace, trimWhiteSpace } from './text';

export interface QuickAddResult {
  title: string;
  dueAt: number;
  isAllDay: boolean;
  matched: boolean;
  hint: string;
  /**
   * When the line names a day that does not exist (2月30日, 31号 in April): the short message
   * that refuses the line ("2月没有30日"); then nothing is matched. Empty otherwise.
   */
  missingDate: string;
}

export interface DateMatch {
  /** "missing": a day the calendar does not have; `missing` says which. */
  kind: 'day' | 'precise' | 'missing';
  day: number;
  ts: number;
  start: number;
  len: number;
  hasDefaultTime: boolean;
  missing?: string;
}

export interface TimeMatch {
  hour: number;
  minute: number;
  start: number;
  len: number;
  bare: boolean;
}

const MINUTE_MS = 60_000;
const HOUR_MS = 3_600_000;
const NO_DATE_HINT = '无日期';
const DEFAULT_EVENING = '晚上';
const DEFAULT_EVENING_HOUR = 20;
const TITLE_PUNCTUATION = '，。,.、-—:：';
const CLOCK_CANDIDATES = 8;

const WS = '[' + WHITE_SPACE_CHARS + ']';
const NUMERAL = '[零一二两三四五六七八九十]';
const PERIOD = '凌晨|早上|早晨|上午|中午|下午|傍晚|晚上|夜里';
const HOUR = `(\\d{1,2}|${NUMERAL}{1,3})`;
const MINUTE = `(半|\\d{1,2}|${NUMERAL}{1,3})?`;

const WEEKDAY_RE = /(下下|本|这|下)?(周|星期|礼拜)([一二三四五六日天])/;
const MONTH_DAY_RE = /(\d{1,2})月(\d{1,2})[日号]/;
const NEXT_MONTH_RE = new RegExp(`下个?月${WS}*(\\d{1,2})?${WS}*[日号]?`);
const OFFSET_RE = /(\d{1,3})(分钟|小时|天|日|周)后/;
const DAY_OF_MONTH_RE = /(\d{1,2})[日号]/;
const PERIOD_TIME_RE = new RegExp(`(${PERIOD})${WS}*${HOUR}(点|时|:|：)${MINUTE}(分)?`);
const CLOCK_TIME_RE = new RegExp(`${HOUR}(点|时)${MINUTE}(分)?`, 'g');
const COLON_TIME_RE = /(\d{1,2})[:：](\d{2})/;
const PERIOD_ALONE_RE = new RegExp(`(${PERIOD})(?=${WS}*(?:$|[^0-9一二两三四五六七八九十${WHITE_SPACE_CHARS}]))`);

const DAY_WORDS: readonly { word: string; offset: number; hasDefaultTime: boolean }[] = [
  { word: '大后天', offset: 3, hasDefaultTime: false },
  { word: '后天', offset: 2, hasDefaultTime: false },
  { word: '明天', offset: 1, hasDefaultTime: false },
  { word: '今天', offset: 0, hasDefaultTime: false },
  { word: '明晚', offset: 1, hasDefaultTime: true },
  { word: '今晚', offset: 0, hasDefaultTime: true },
];

const WEEKDAY_OF: Record<string, number> = { 一: 1, 二: 2, 三: 3, 四: 4, 五: 5, 六: 6, 日: 7, 天: 7 };
const DIGIT_OF: Record<string, number> = { 零: 0, 一: 1, 二: 2, 两: 2, 三: 3, 四: 4, 五: 5, 六: 6, 七: 7, 八: 8, 九: 9 };

const PERIOD_DEFAULT_HOUR: Record<string, number> = {
  凌晨: 6,
  早上: 8,
  早晨: 8,
  上午: 8,
  中午: 12,
  下午: 15,
  傍晚: 18,
  晚上: 20,
  夜里: 20,
};

// ---- numbers ------------------------------------------------------------------------------

/** A run of one to three numeral characters; null when the run is no numeral. */
export function parseChineseNumeral(run: string): number | null {
  const d = (ch: string): number | undefined => DIGIT_OF[ch];
  const c = [...run];
  if (c.length === 1) {
    if (c[0] === '十') return 10;
    return d(c[0]) ?? null;
  }
  if (c.length === 2) {
    if (c[0] === '零' && d(c[1]) !== undefined) return d(c[1])!;
    if (c[0] === '十' && d(c[1]) !== undefined) return 10 + d(c[1])!;
    if (c[1] === '十' && d(c[0]) !== undefined && c[0] !== '零') return 10 * d(c[0])!;
    return null;
  }
  if (c.length === 3) {
    if (c[1] === '十' && c[0] !== '零' && d(c[0]) !== undefined && d(c[2]) !== undefined) return 10 * d(c[0])! + d(c[2])!;
  }
  return null;
}

export function parseNumber(run: string): number | null {
  if (/^\d+$/.test(run)) return Number(run);
  return parseChineseNumeral(run);
}

export function minuteValue(text: string | undefined): number | null {
  if (text === undefined || text === '') return 0;
  if (text === '半') return 30;
  return parseNumber(text);
}

// ---- periods ------------------------------------------------------------------------------

export function periodDefaultHour(period: string): number {
  return PERIOD_DEFAULT_HOUR[period] ?? 0;
}

/**
 * The hour written after a period word. Morning words read 12 as 0; 中午 reads 1 to 5 as the
 * afternoon; the afternoon and evening words add 12 below 12, and 晚上 or 夜里 with 12 (or 0)
 * is the midnight that ends the day (hour 24).
 */
export function shiftHour(period: string | null, hour: number): number {
  switch (period) {
    case '凌晨':
    case '早上':
    case '早晨':
    case '上午':
      return hour === 12 ? 0 : hour;
    case '中午':
      return hour >= 1 && hour <= 5 ? hour + 12 : hour;
    case '下午':
    case '傍晚':
      return hour < 12 ? hour + 12 : hour;
    case '晚上':
    case '夜里':
      return hour === 0 || hour === 12 ? 24 : hour < 12 ? hour + 12 : hour;
    default:
      return hour;
  }
}

function validClock(hour: number | null, minute: number | null): boolean {
  return hour !== null && minute !== null && hour >= 0 && hour <= 23 && minute >= 0 && minute <= 59;
}

// ---- date phrases -------------------------------------------------------------------------

function dayMatch(day: number, start: number, len: number, hasDefaultTime = false): DateMatch {
  return { kind: 'day', day: startOfDay(day), ts: 0, start, len, hasDefaultTime };
}

/** Local midnight of year/month/day with the calendar's carry (month 0-based). */
function dateOf(year: number, month: number, day: number): number {
  return new Date(year, month, day).getTime();
}

/** Year and 1-based month of the month `offset` months after month (0-based) of year. */
function monthAfter(year: number, month: number, offset: number): [number, number] {
  const m = month + offset;
  return [year + Math.floor(m / 12), (((m % 12) + 12) % 12) + 1];
}

/** Whether day exists in the month (1-based) of year. */
function dayExists(year: number, month: number, day: number): boolean {
  return day >= 1 && day <= daysInMonth(year, month);
}

/** The phrase names a day its month does not have: the match that refuses it ("2月没有30日"). */
function missingMatch(year: number, month: number, day: number, now: number, start: number, len: number): DateMatch {
  const prefix = year !== new Date(now).getFullYear() ? `${year}年` : '';
  return { kind: 'missing', day: 0, ts: 0, start, len, hasDefaultTime: false, missing: `${prefix}${month}月没有${day}日` };
}

function matchDayWord(text: string, now: number): DateMatch | null {
  for (const w of DAY_WORDS) {
    const at = text.indexOf(w.word);
    if (at >= 0) return dayMatch(addDays(startOfDay(now), w.offset), at, w.word.length, w.hasDefaultTime);
  }
  return null;
}

function matchWeekday(text: string, now: number): (DateMatch & { bareWeekday: boolean }) | null {
  const m = WEEKDAY_RE.exec(text);
  if (!m) return null;
  const prefix = m[1] ?? '';
  const weekday = WEEKDAY_OF[m[3]];
  const today = startOfDay(now);
  const weeks = prefix === '下' ? 7 : prefix === '下下' ? 14 : 0;
  let day = addDays(weekStart(now), weeks + weekday - 1);
  if (prefix === '' && dayDiff(today, day) < 0) day = addDays(day, 7);
  return { ...dayMatch(day, m.index, m[0].length), bareWeekday: prefix === '' };
}

function matchMonthDay(text: string, now: number): DateMatch | null {
  const m = MONTH_DAY_RE.exec(text);
  if (!m) return null;
  const month = Number(m[1]);
  const day = Number(m[2]);
  if (month < 1 || month > 12 || day < 1 || day > 31) return null;
  const n = new Date(now);
  // This year's day, unless it lies before today; then next year's. A day the month does not
  // have in the year it falls on is refused, never carried into the next month.
  const passed = month < n.getMonth() + 1 || (month === n.getMonth() + 1 && day < n.getDate());
  const year = n.getFullYear() + (passed ? 1 : 0);
  if (!dayExists(year, month, day)) return missingMatch(year, month, day, now, m.index, m[0].length);
  return dayMatch(dateOf(year, month - 1, day), m.index, m[0].length);
}

function matchNextMonth(text: string, now: number): DateMatch | null {
  const m = NEXT_MONTH_RE.exec(text);
  if (!m) return null;
  const day = m[1] === undefined ? 1 : Number(m[1]);
  if (day < 1 || day > 31) return null;
  const d = new Date(now);
  const [year, month] = monthAfter(d.getFullYear(), d.getMonth(), 1);
  if (!dayExists(year, month, day)) return missingMatch(year, month, day, now, m.index, m[0].length);
  return dayMatch(dateOf(year, month - 1, day), m.index, m[0].length);
}

function matchOffset(text: string, now: number): DateMatch | null {
  const m = OFFSET_RE.exec(text);
  if (!m) return null;
  const n = Number(m[1]);
  const unit = m[2];
  if (unit === '分钟' || unit === '小时') {
    const ts = now + n * (unit === '分钟' ? MINUTE_MS : HOUR_MS);
    return { kind: 'precise', day: 0, ts, start: m.index, len: m[0].length, hasDefaultTime: false };
  }
  const days = unit === '周' ? 7 * n : n;
  return dayMatch(addDays(startOfDay(now), days), m.index, m[0].length);
}

function matchDayOfMonth(text: string, now: number): DateMatch | null {
  const m = DAY_OF_MONTH_RE.exec(text);
  if (!m) return null;
  const day = Number(m[1]);
  if (day < 1 || day > 31) return null;
  const d = new Date(now);
  // This month's day, or next month's once it has passed; a month without that day refuses it.
  const [year, month] = monthAfter(d.getFullYear(), d.getMonth(), day < d.getDate() ? 1 : 0);
  if (!dayExists(year, month, day)) return missingMatch(year, month, day, now, m.index, m[0].length);
  return dayMatch(dateOf(year, month - 1, day), m.index, m[0].length);
}

/** The first date form (D1 to D6) that recognises a phrase. */
export function matchDate(text: string, now: number): (DateMatch & { bareWeekday: boolean }) | null {
  const word = matchDayWord(text, now);
  if (word) return { ...word, bareWeekday: false };
  const weekday = matchWeekday(text, now);
  if (weekday) return weekday;
  for (const form of [matchMonthDay, matchNextMonth, matchOffset, matchDayOfMonth]) {
    const m = form(text, now);
    if (m) return { ...m, bareWeekday: false };
  }
  return null;
}

// ---- time phrases -------------------------------------------------------------------------

function matchPeriodTime(text: string): TimeMatch | null {
  const m = PERIOD_TIME_RE.exec(text);
  if (!m) return null;
  const hour = parseNumber(m[2]);
  const minute = minuteValue(m[4]);
  if (!validClock(hour, minute)) return null;
  return { hour: shiftHour(m[1], hour!), minute: minute!, start: m.index, len: m[0].length, bare: false };
}

function matchClockTime(text: string, defaultPeriod: string | null): TimeMatch | null {
  const re = new RegExp(CLOCK_TIME_RE.source, 'g');
  let from = 0;
  for (let examined = 0; examined < CLOCK_CANDIDATES; examined++) {
    re.lastIndex = from;
    const m = re.exec(text);
    if (!m) return null;
    const end = m.index + m[0].length;
    const skipped = (m.index > 0 && text[m.index - 1] === '小') || (m[0].endsWith('时') && text[end] === '后');
    if (skipped) {
      from = m.index + 1;
      continue;
    }
    const hour = parseNumber(m[1]);
    const minute = minuteValue(m[3]);
    if (!validClock(hour, minute)) return null;
    return {
      hour: shiftHour(defaultPeriod, hour!),
      minute: minute!,
      start: m.index,
      len: m[0].length,
      bare: defaultPeriod === null,
    };
  }
  return null;
}

function matchColonTime(text: string, defaultPeriod: string | null): TimeMatch | null {
  const m = COLON_TIME_RE.exec(text);
  if (!m) return null;
  const hour = Number(m[1]);
  const minute = Number(m[2]);
  if (!validClock(hour, minute)) return null;
  return { hour: shiftHour(defaultPeriod, hour), minute, start: m.index, len: m[0].length, bare: false };
}

function matchPeriod(text: string): TimeMatch | null {
  const m = PERIOD_ALONE_RE.exec(text);
  if (!m) return null;
  return { hour: periodDefaultHour(m[1]), minute: 0, start: m.index, len: m[0].length, bare: false };
}

/** The first time form (T1 to T4) that recognises a phrase. */
export function matchTime(text: string, defaultPeriod: string | null): TimeMatch | null {
  return matchPeriodTime(text) ?? matchClockTime(text, defaultPeriod) ?? matchColonTime(text, defaultPeriod) ?? matchPeriod(text);
}

// ---- the parser ---------------------------------------------------------------------------

function isAmbiguous(t: TimeMatch): boolean {
  return t.bare && t.hour >= 1 && t.hour <= 6;
}

/** h:m on the day when after now, else (h+12):m, else h:m on the next date. */
function nearestReading(day: number, t: TimeMatch, now: number): number {
  const morning = atTime(day, t.hour, t.minute);
  if (morning > now) return morning;
  const afternoon = atTime(day, t.hour + 12, t.minute);
  if (afternoon > now) return afternoon;
  return atTime(addDays(startOfDay(day), 1), t.hour, t.minute);
}

function cleanTitle(rest: string, text: string): string {
  let s = collapseWhiteSpace(rest);
  let a = 0;
  let b = s.length;
  while (a < b && TITLE_PUNCTUATION.includes(s[a])) a++;
  while (b > a && TITLE_PUNCTUATION.includes(s[b - 1])) b--;
  s = trimWhiteSpace(s.slice(a, b));
  return s === '' ? trimWhiteSpace(text) : s;
}

function cut(text: string, start: number, len: number): string {
  return text.slice(0, start) + text.slice(start + len);
}

export function parseQuickAdd(text: string, now: number): QuickAddResult {
  const line = typeof text === 'string' ? text : '';
  const date = matchDate(line, now);
  if (date && date.kind === 'missing') {
    return { title: trimWhiteSpace(line), dueAt: 0, isAllDay: false, matched: false, hint: NO_DATE_HINT, missingDate: date.missing ?? '' };
  }
  const afterDate = date ? cut(line, date.start, date.len) : line;
  const defaultPeriod = date && date.hasDefaultTime ? DEFAULT_EVENING : null;
  const time = matchTime(afterDate, defaultPeriod);
  const rest = time ? cut(afterDate, time.start, time.len) : afterDate;

  let dueAt = 0;
  let isAllDay = false;
  if (date && date.kind === 'precise') {
    dueAt = date.ts;
  } else if (date && time) {
    if (isAmbiguous(time)) {
      dueAt = dayDiff(now, date.day) === 0 ? nearestReading(date.day, time, now) : atTime(date.day, time.hour + 12, time.minute);
    } else {
      dueAt = atTime(date.day, time.hour, time.minute);
      if (date.bareWeekday && !(dueAt > now)) dueAt = addDays(dueAt, 7);
    }
  } else if (date) {
    if (date.hasDefaultTime) {
      dueAt = atTime(date.day, DEFAULT_EVENING_HOUR, 0);
    } else {
      dueAt = date.day;
      isAllDay = true;
    }
  } else if (time) {
    const today = startOfDay(now);
    if (isAmbiguous(time)) {
      dueAt = nearestReading(today, time, now);
    } else {
      dueAt = atTime(today, time.hour, time.minute);
      if (!(dueAt > now)) dueAt = atTime(addDays(today, 1), time.hour, time.minute);
    }
  }
  if (!Number.isFinite(dueAt)) dueAt = 0;

  const matched = dueAt !== 0 && (date !== null || time !== null);
  if (!matched) isAllDay = false;
  let hint = NO_DATE_HINT;
  if (matched) {
    hint = relativeDayLabel(dueAt, now);
    if (!isAllDay) hint += ' ' + formatTime(dueAt);
  }
  return { title: cleanTitle(rest, line), dueAt: matched ? dueAt : 0, isAllDay, matched, hint, missingDate: '' };
}
