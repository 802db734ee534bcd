// Expansion of calendar recurrence rules (FREQ DAILY, WEEKLY, MONTHLY, YEARLY with their BYxxx
// parts, INTERVAL, COUNT, UNTIL and WKST) into the instants that fall inside a window.
//
// A series repeats on the wall clock of its start's zone: a weekly 09:00 meeting in New York
// stays at 09:00 New York time across daylight-saving changes, wherever the machine is. The
// rule is walked period by period (year, month, week from WKST, or day); in each period the
// days that pass the BYxxx parts are combined with the times of day, BYSETPOS picks among them,
// and every candidate from the start on counts towards COUNT. A series without COUNT starts at
// the period of the window; a series with COUNT is counted from its start, whole periods at a
// time, within a step budget (IcsBudget). Nothing here throws.
import {
  civilFromDays,
  DAY_MS,
  daysFromCivil,
  daysInMonth,
  instantToWall,
  isLeapYear,
  wallDay,
  wallToInstant,
  weekdayOfDay,
  type IcsZone,
} from './icsZones';

export type IcsFreq = '' | 'DAILY' | 'WEEKLY' | 'MONTHLY' | 'YEARLY';

/** One BYDAY item: a weekday (0 Sunday … 6 Saturday) and its ordinal (0: every such weekday). */
export interface IcsWeekday {
  weekday: number;
  ordinal: number;
}

/** The readable part of one RRULE. */
export interface IcsRule {
  freq: IcsFreq;
  /** 1 to 99. */
  interval: number;
  /** 0: no COUNT. */
  count: number;
  /** Instant; 0 when none. */
  untilAt: number;
  hasUntil: boolean;
  /** The weekdays BYDAY names, ordinals dropped, in the order first met, without repeats. */
  byDay: number[];
  /** The BYDAY items with their ordinals, as written. */
  byWeekday: IcsWeekday[];
  /** Week start, 1 (Monday) unless WKST says otherwise. */
  wkst: number;
  byMonth: number[];
  byMonthDay: number[];
  byYearDay: number[];
  byWeekNo: number[];
  bySetPos: number[];
  byHour: number[];
  byMinute: number[];
  bySecond: number[];
}

export function emptyIcsRule(): IcsRule {
  return {
    freq: '',
    interval: 1,
    count: 0,
    untilAt: 0,
    hasUntil: false,
    byDay: [],
    byWeekday: [],
    wkst: 1,
    byMonth: [],
    byMonthDay: [],
    byYearDay: [],
    byWeekNo: [],
    bySetPos: [],
    byHour: [],
    byMinute: [],
    bySecond: [],
  };
}

/** The start of a series: its wall time, the zone whose clock it keeps, and whether it is a date. */
export interface SeriesStart {
  wall: number;
  zone: IcsZone;
  allDay: boolean;
}

/**
 * The work that one read of a calendar (one subscription refresh, one imported file) may do, all
 * its events together:
 * - `steps`: lines of text and items of list values read, times of day prepared, days examined,
 *   candidate instants tried and whole periods counted, at most ICS_MAX_STEPS;
 * - `found`: occurrences found inside the window before the earliest ones are kept, at most
 *   ICS_MAX_FOUND;
 * - `events`: events read, at most ICS_MAX_EVENTS.
 * A read that needs more is marked `exceeded` and stops; its caller refuses the whole calendar
 * rather than import a part of it. Apart from the run's budget, a series with COUNT that needs
 * more than STEPS_PER_SERIES steps to count its way from its start to the window yields nothing:
 * it began too far back, and the other events of the calendar still come in.
 */
export interface IcsBudget {
  steps: number;
  found: number;
  events: number;
  exceeded: boolean;
}

export const ICS_MAX_STEPS = 4_000_000;
export const ICS_MAX_FOUND = 20_000;
export const ICS_MAX_EVENTS = 100_000;
export const STEPS_PER_SERIES = 50_000;

export function newIcsBudget(limits: Partial<Pick<IcsBudget, 'steps' | 'found' | 'events'>> = {}): IcsBudget {
  return {
    steps: limits.steps ?? ICS_MAX_STEPS,
    found: limits.found ?? ICS_MAX_FOUND,
    events: limits.events ?? ICS_MAX_EVENTS,
    exceeded: false,
  };
}

/** Takes `n` steps from the budget; false once it is spent. */
export function spendSteps(budget: IcsBudget, n: number): boolean {
  budget.steps -= n;
  if (budget.steps < 0) budget.exceeded = true;
  return !budget.exceeded;
}

/**
 * Work that stops for breath (yields) after about every STEPS_PER_PAUSE steps, so that its
 * driver can let the page's event loop run before it goes on.
 */
export type IcsWork<T> = Generator<void, T, void>;

export const STEPS_PER_PAUSE = 2_000;

/** Whether work that last stopped when the budget stood at `mark` steps should stop again. */
export function pauseDue(budget: IcsBudget, mark: number): boolean {
  return mark - budget.steps >= STEPS_PER_PAUSE;
}

/** Runs work to its end without stopping. */
export function finish<T>(work: IcsWork<T>): T {
  for (;;) {
    const step = work.next();
    if (step.done) return step.value;
  }
}

// Wall times within this distance of the window may still map into it (clocks set back, or a
// zone that moved across the date line); beyond it they cannot. A zone of one fixed offset needs
// none: its wall times map to instants one to one, in order.
const SLACK_MS = 26 * 3_600_000;

function slackOf(zone: IcsZone): number {
  return zone.kind === 'utc' || zone.kind === 'fixed' ? 0 : SLACK_MS;
}

/**
 * The times of day of a series, ascending: every combination of its hours, minutes and seconds,
 * read by position rather than listed (a rule may name 24 × 60 × 60 of them).
 */
class DayTimes {
  readonly count: number;
  private readonly perHour: number;

  constructor(
    private readonly hours: readonly number[],
    private readonly minutes: readonly number[],
    private readonly seconds: readonly number[],
    private readonly rest: number,
  ) {
    this.perHour = minutes.length * seconds.length;
    this.count = hours.length * this.perHour;
  }

  /** Milliseconds from midnight of the i-th time. */
  at(i: number): number {
    const h = this.hours[Math.floor(i / this.perHour)];
    const m = this.minutes[Math.floor(i / this.seconds.length) % this.minutes.length];
    const s = this.seconds[i % this.seconds.length];
    return ((h * 60 + m) * 60 + s) * 1000 + this.rest;
  }

  /** The position of the first time at or after `ms` (`count` when there is none). */
  firstFrom(ms: number): number {
    let lo = 0;
    let hi = this.count;
    while (lo < hi) {
      const mid = (lo + hi) >>> 1;
      if (this.at(mid) < ms) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  }

  /** The steps that preparing them costs. */
  get cost(): number {
    return this.hours.length + this.minutes.length + this.seconds.length;
  }
}

interface Plan {
  freq: Exclude<IcsFreq, ''>;
  interval: number;
  wkst: number;
  months: Set<number>;
  weekNos: Set<number>;
  yearDays: Set<number>;
  monthDays: number[];
  monthDaySet: Set<number>;
  plainWeekdays: Set<number>;
  nthWeekdays: IcsWeekday[];
  hasWeekdays: boolean;
  setPos: number[];
  times: DayTimes;
  /** Days per whole period when no part but the plain weekdays filters them (DAILY, WEEKLY). */
  daysPerPeriod: number;
}

function unique(values: readonly number[]): number[] {
  return [...new Set(values)].sort((a, b) => a - b);
}

function planOf(start: SeriesStart, rule: IcsRule): Plan | null {
  if (rule.freq === '') return null;
  const startDay = wallDay(start.wall);
  const startDate = civilFromDays(startDay);
  const freq = rule.freq;
  const months = new Set(rule.byMonth);
  let monthDays = [...rule.byMonthDay];
  const plainWeekdays = new Set<number>();
  const nthWeekdays: IcsWeekday[] = [];
  for (const item of rule.byWeekday) {
    if (item.ordinal === 0 || freq === 'DAILY' || freq === 'WEEKLY') plainWeekdays.add(item.weekday);
    else nthWeekdays.push(item);
  }
  const noDayParts = rule.byWeekNo.length === 0 && rule.byYearDay.length === 0 && monthDays.length === 0 && rule.byWeekday.length === 0;
  if (noDayParts) {
    if (freq === 'YEARLY') {
      if (months.size === 0) months.add(startDate.month);
      monthDays = [startDate.day];
    } else if (freq === 'MONTHLY') {
      monthDays = [startDate.day];
    } else if (freq === 'WEEKLY') {
      plainWeekdays.add(weekdayOfDay(startDay));
    }
  }
  const msOfDay = start.wall - startDay * DAY_MS;
  let times: DayTimes;
  if (start.allDay) {
    times = new DayTimes([0], [0], [0], msOfDay);
  } else {
    const hours = rule.byHour.length > 0 ? unique(rule.byHour) : [Math.floor(msOfDay / 3_600_000)];
    const minutes = rule.byMinute.length > 0 ? unique(rule.byMinute) : [Math.floor(msOfDay / 60_000) % 60];
    const seconds = rule.bySecond.length > 0 ? unique(rule.bySecond) : [Math.floor(msOfDay / 1000) % 60];
    times = new DayTimes(hours, minutes, seconds, msOfDay % 1000);
  }
  const hasWeekdays = plainWeekdays.size > 0 || nthWeekdays.length > 0;
  const onlyPlainWeekdays =
    months.size === 0 && rule.byWeekNo.length === 0 && rule.byYearDay.length === 0 && monthDays.length === 0 && nthWeekdays.length === 0;
  let daysPerPeriod = 0;
  if (onlyPlainWeekdays && freq === 'DAILY') daysPerPeriod = plainWeekdays.size === 0 ? 1 : -1;
  if (onlyPlainWeekdays && freq === 'WEEKLY') daysPerPeriod = plainWeekdays.size;
  return {
    freq,
    interval: rule.interval >= 1 ? Math.floor(rule.interval) : 1,
    wkst: rule.wkst,
    months,
    weekNos: new Set(rule.byWeekNo),
    yearDays: new Set(rule.byYearDay),
    monthDays: unique(monthDays),
    monthDaySet: new Set(monthDays),
    plainWeekdays,
    nthWeekdays,
    hasWeekdays,
    setPos: unique(rule.bySetPos),
    times,
    daysPerPeriod,
  };
}

/** The first day of the week (starting on `wkst`) that holds `day`. */
function weekStartOf(day: number, wkst: number): number {
  return day - ((weekdayOfDay(day) - wkst + 7) % 7);
}

function firstWeekStart(year: number, wkst: number): number {
  return weekStartOf(daysFromCivil(year, 1, 4), wkst);
}

function weekNoMatches(plan: Plan, day: number): boolean {
  const ws = weekStartOf(day, plan.wkst);
  const year = civilFromDays(ws + 3).year;
  const first = firstWeekStart(year, plan.wkst);
  const weeks = (firstWeekStart(year + 1, plan.wkst) - first) / 7;
  const no = (ws - first) / 7 + 1;
  return plan.weekNos.has(no) || plan.weekNos.has(no - weeks - 1);
}

/** The n-th given weekdays inside [lo, hi]. */
function nthDaysIn(plan: Plan, lo: number, hi: number, into: Set<number>): void {
  for (const { weekday, ordinal } of plan.nthWeekdays) {
    let day: number;
    if (ordinal > 0) day = lo + ((weekday - weekdayOfDay(lo) + 7) % 7) + (ordinal - 1) * 7;
    else day = hi - ((weekdayOfDay(hi) - weekday + 7) % 7) + (ordinal + 1) * 7;
    if (day >= lo && day <= hi) into.add(day);
  }
}

interface PeriodScan {
  days: number[];
  examined: number;
}

/** The days of [lo, hi] that pass every BYxxx part, ascending. */
function daysOfPeriod(plan: Plan, lo: number, hi: number): PeriodScan {
  let nth: Set<number> | null = null;
  let examined = plan.nthWeekdays.length * (plan.freq === 'YEARLY' && plan.months.size > 0 ? plan.months.size : 1);
  if (plan.nthWeekdays.length > 0) {
    nth = new Set();
    if (plan.freq === 'YEARLY' && plan.months.size > 0) {
      const year = civilFromDays(lo).year;
      for (const m of plan.months) nthDaysIn(plan, daysFromCivil(year, m, 1), daysFromCivil(year, m, daysInMonth(year, m)), nth);
    } else {
      nthDaysIn(plan, lo, hi, nth);
    }
  }
  const days: number[] = [];
  // The week number is the same for the seven days of a week.
  let weekOf = NaN;
  let weekMatches = false;
  const passes = (day: number, year: number, month: number, date: number): boolean => {
    examined += 1;
    if (plan.months.size > 0 && !plan.months.has(month)) return false;
    if (plan.weekNos.size > 0) {
      const ws = weekStartOf(day, plan.wkst);
      if (ws !== weekOf) {
        weekOf = ws;
        weekMatches = weekNoMatches(plan, day);
      }
      if (!weekMatches) return false;
    }
    if (plan.yearDays.size > 0) {
      const yd = day - daysFromCivil(year, 1, 1) + 1;
      const len = isLeapYear(year) ? 366 : 365;
      if (!plan.yearDays.has(yd) && !plan.yearDays.has(yd - len - 1)) return false;
    }
    if (plan.monthDaySet.size > 0) {
      const len = daysInMonth(year, month);
      if (!plan.monthDaySet.has(date) && !plan.monthDaySet.has(date - len - 1)) return false;
    }
    if (plan.hasWeekdays && !plan.plainWeekdays.has(weekdayOfDay(day)) && !(nth !== null && nth.has(day))) return false;
    return true;
  };
  // Month by month, so that BYMONTH skips whole months and BYMONTHDAY names its days directly.
  let day = lo;
  while (day <= hi) {
    const { year, month, day: date } = civilFromDays(day);
    const monthEnd = day - date + daysInMonth(year, month);
    const end = Math.min(hi, monthEnd);
    if (plan.months.size > 0 && !plan.months.has(month)) {
      examined += 1;
    } else if (plan.monthDays.length > 0 && plan.weekNos.size === 0 && plan.yearDays.size === 0) {
      const len = daysInMonth(year, month);
      const picked = new Set<number>();
      for (const md of plan.monthDays) {
        const d = md > 0 ? md : len + md + 1;
        if (d >= 1 && d <= len) picked.add(d);
      }
      for (const d of [...picked].sort((a, b) => a - b)) {
        const candidate = monthEnd - len + d;
        if (candidate >= day && candidate <= end && passes(candidate, year, month, d)) days.push(candidate);
      }
    } else {
      for (let d = day, date2 = date; d <= end; d++, date2++) {
        if (passes(d, year, month, date2)) days.push(d);
      }
    }
    day = end + 1;
  }
  return { days, examined };
}

/** Positions (0-based, ascending, unique) that BYSETPOS picks among `total` candidates. */
function setPositions(plan: Plan, total: number): number[] {
  const picked = new Set<number>();
  for (const pos of plan.setPos) {
    const index = pos > 0 ? pos - 1 : total + pos;
    if (index >= 0 && index < total) picked.add(index);
  }
  return [...picked].sort((a, b) => a - b);
}

interface PeriodIndex {
  base: number;
  startOf(k: number): [number, number];
  indexOf(day: number): number;
}

function periodsOf(plan: Plan, startDay: number): PeriodIndex {
  const n = plan.interval;
  switch (plan.freq) {
    case 'DAILY':
      return {
        base: startDay,
        startOf: (k) => [startDay + k * n, startDay + k * n],
        indexOf: (day) => Math.floor((day - startDay) / n),
      };
    case 'WEEKLY': {
      const ws0 = weekStartOf(startDay, plan.wkst);
      return {
        base: ws0,
        startOf: (k) => [ws0 + 7 * n * k, ws0 + 7 * n * k + 6],
        indexOf: (day) => Math.floor((day - ws0) / (7 * n)),
      };
    }
    case 'MONTHLY': {
      const s = civilFromDays(startDay);
      const m0 = s.year * 12 + (s.month - 1);
      return {
        base: m0,
        startOf: (k) => {
          const mi = m0 + k * n;
          const year = Math.floor(mi / 12);
          const month = mi - year * 12 + 1;
          const first = daysFromCivil(year, month, 1);
          return [first, first + daysInMonth(year, month) - 1];
        },
        indexOf: (day) => {
          const c = civilFromDays(day);
          return Math.floor((c.year * 12 + c.month - 1 - m0) / n);
        },
      };
    }
    case 'YEARLY': {
      const y0 = civilFromDays(startDay).year;
      return {
        base: y0,
        startOf: (k) => {
          const year = y0 + k * n;
          return [daysFromCivil(year, 1, 1), daysFromCivil(year, 12, 31)];
        },
        indexOf: (day) => Math.floor((civilFromDays(day).year - y0) / n),
      };
    }
  }
}

/**
 * The instants of a repeating series inside [from, to], ascending, at most `max`. `skip` removes
 * single instants (excluded or replaced occurrences) without changing what COUNT counts. Every
 * step is taken from `budget`; once it is spent the expansion stops where it stands.
 */
export function expandRule(
  start: SeriesStart,
  rule: IcsRule,
  from: number,
  to: number,
  max: number,
  skip: (at: number) => boolean = () => false,
  budget: IcsBudget = newIcsBudget(),
): number[] {
  return finish(expandRuleWork(start, rule, from, to, max, skip, budget));
}

/** `expandRule` as work that stops for breath. */
export function* expandRuleWork(
  start: SeriesStart,
  rule: IcsRule,
  from: number,
  to: number,
  max: number,
  skip: (at: number) => boolean,
  budget: IcsBudget,
): IcsWork<number[]> {
  const result: number[] = [];
  let mark = budget.steps;
  if (budget.exceeded || !(max >= 1) || !(from <= to) || !Number.isFinite(start.wall)) return result;
  if (rule.hasUntil && rule.untilAt < from) return result;
  const plan = planOf(start, rule);
  if (!plan || !spendSteps(budget, plan.times.cost)) return result;
  const zone = start.zone;
  const slack = slackOf(zone);
  const fromWall = instantToWall(zone, from);
  const toWall = instantToWall(zone, to);
  if (start.wall > toWall + slack) return result;
  const lowWall = fromWall - slack;
  const highWall = toWall + slack;
  const firstDay = wallDay(lowWall);
  const lastDay = wallDay(highWall);
  const startDay = wallDay(start.wall);
  const periods = periodsOf(plan, startDay);
  const times = plan.times;
  const limit = rule.count > 0 ? rule.count : Infinity;
  let used = 0;
  let count = 0;
  let k = 0;
  if (limit === Infinity) k = Math.max(0, periods.indexOf(firstDay));

  const perDay = times.count;
  const perPeriod = (days: number): number => (plan.setPos.length > 0 ? setPositions(plan, days * perDay).length : days * perDay);
  const setPosCost = plan.setPos.length;

  for (;;) {
    if (pauseDue(budget, mark)) {
      yield;
      mark = budget.steps;
    }
    const [lo, hi] = periods.startOf(k);
    if (lo > lastDay) return result;
    if (limit !== Infinity && k > 0 && hi < firstDay) {
      // A whole period before the window: only its number of occurrences matters.
      if (plan.daysPerPeriod > 0) {
        const n = periods.indexOf(firstDay) - k;
        if (n > 0) {
          if (!spendSteps(budget, 1 + setPosCost)) return result;
          count += n * perPeriod(plan.daysPerPeriod);
          if (count >= limit) return result;
          k += n;
          continue;
        }
      }
      const scan = daysOfPeriod(plan, lo, hi);
      used += scan.examined + setPosCost;
      if (!spendSteps(budget, scan.examined + setPosCost) || used > STEPS_PER_SERIES) return result;
      count += perPeriod(scan.days.length);
      if (count >= limit) return result;
      k += 1;
      continue;
    }
    const scan = daysOfPeriod(plan, lo, hi);
    if (!spendSteps(budget, scan.examined + setPosCost)) return result;
    const days = scan.days;
    // One candidate of this period, in order: from the start on it counts towards COUNT; only
    // those inside the window (and not skipped) are kept.
    const visit = (wall: number): 'stop' | 'next' => {
      if (!spendSteps(budget, 1)) return 'stop';
      if (wall < start.wall) return 'next';
      if (count >= limit) return 'stop';
      count += 1;
      if (wall > highWall) return 'stop';
      if (wall < lowWall) return 'next';
      const at = wallToInstant(zone, wall);
      if (rule.hasUntil && at > rule.untilAt) return 'stop';
      if (at < from || at > to || skip(at)) return 'next';
      result.push(at);
      return result.length >= max ? 'stop' : 'next';
    };
    if (plan.setPos.length > 0) {
      for (const index of setPositions(plan, days.length * perDay)) {
        const wall = days[Math.floor(index / perDay)] * DAY_MS + times.at(index % perDay);
        if (visit(wall) === 'stop') return result;
        if (pauseDue(budget, mark)) {
          yield;
          mark = budget.steps;
        }
      }
    } else {
      for (const day of days) {
        const dayWall = day * DAY_MS;
        if (!spendSteps(budget, 1)) return result;
        // Times before the start are no occurrences; those after it but before the window only
        // count, all at once.
        const first = times.firstFrom(start.wall - dayWall);
        const inWindow = Math.max(first, times.firstFrom(lowWall - dayWall));
        if (inWindow > first) {
          count += inWindow - first;
          if (count >= limit) return result;
        }
        for (let i = inWindow; i < perDay; i++) {
          if (visit(dayWall + times.at(i)) === 'stop') return result;
          if (pauseDue(budget, mark)) {
            yield;
            mark = budget.steps;
          }
        }
      }
    }
    k += 1;
  }
}
