// Focus time per day and per period, and the minutes label: shared by the focus page, the
// statistics page and the calendar. Pure functions of their arguments and the local time zone.
import { startOfDay } from './dates';
import { countedMinutes, nextDayStart, sessionStart, statsRange, type SessionLike } from './stats';

export interface FocusDayRow {
  /** Local midnight of the day. */
  day: number;
  sessions: number;
  minutes: number;
}

export interface FocusRangeSummary {
  sessions: number;
  minutes: number;
  /** One row per calendar day of the range, in order. */
  byDay: FocusDayRow[];
}

/**
 * Sessions and minutes of the week ("week") or month ("month") around `now`, with one row per
 * calendar day. Every session is counted; callers pass completed sessions only.
 */
export function summarizeFocusRange(sessions: readonly SessionLike[], range: unknown, now: number): FocusRangeSummary {
  const { start, end } = statsRange(range, now);
  const byDay: FocusDayRow[] = [];
  const index = new Map<number, FocusDayRow>();
  for (let d = start; d < end; d = nextDayStart(d)) {
    const row = { day: d, sessions: 0, minutes: 0 };
    byDay.push(row);
    index.set(d, row);
  }
  let count = 0;
  let minutes = 0;
  for (const s of sessions) {
    const at = sessionStart(s);
    if (!(at >= start && at < end)) continue;
    const m = countedMinutes(s.minutes);
    count++;
    minutes += m;
    const row = index.get(startOfDay(at));
    if (row) {
      row.sessions++;
      row.minutes += m;
    }
  }
  return { sessions: count, minutes, byDay };
}

/** Local midnight → summed minutes; sessions without a start or without minutes are skipped. */
export function focusMinutesByDay(sessions: readonly SessionLike[]): Map<number, number> {
  const map = new Map<number, number>();
  for (const s of sessions) {
    const at = sessionStart(s);
    const m = countedMinutes(s.minutes);
    if (!(at > 0) || m <= 0) continue;
    const day = startOfDay(at);
    map.set(day, (map.get(day) ?? 0) + m);
  }
  return map;
}

export function focusMinutesOn(map: ReadonlyMap<number, number>, day: number): number {
  return map.get(day) ?? 0;
}

/** 0 for no focus time, 1 below 15 minutes, 2 below 45, 3 from 45 on. */
export function focusHeatLevel(minutes: number): 0 | 1 | 2 | 3 {
  if (!Number.isFinite(minutes) || minutes <= 0) return 0;
  if (minutes < 15) return 1;
  if (minutes < 45) return 2;
  return 3;
}

/** "25 分钟", "1 小时 30 分", "2 小时"; "0 分钟" for nothing. */
export function formatFocusMinutes(minutes: number): string {
  if (typeof minutes !== 'number' || !Number.isFinite(minutes) || minutes <= 0) return '0 分钟';
  const m = Math.floor(minutes + 0.5);
  const h = Math.floor(m / 60);
  const r = m % 60;
  if (h === 0) return `${m} 分钟`;
  return r > 0 ? `${h} 小时 ${r} 分` : `${h} 小时`;
}
