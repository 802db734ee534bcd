// The reminder scheduler: finds the reminders that are due, hands each to the notifier once per
// fire time, marks it delivered and arms one timer for the next fire time. A watchdog notices
// jumps of the wall clock and time-zone changes. Every clock and timer can be handed in.
import { dueLabel, durationLabel, endOfDay } from './dates';
import { errorText } from './log';
import { defaultTask } from './task';
import { cutText, trimWhiteSpace } from './text';

export const MINUTE_MS = 60_000;
export const NO_FIRE_TIME = -1;
export const CATCH_UP_MS = 86_400_000;
export const LOOKAHEAD_MS = 86_400_000;
export const TIMER_MAX_MS = 2_147_483_647;
export const WATCHDOG_MS = 60_000;
export const DRIFT_LIMIT_MS = 90_000;
export const NOTE_PREVIEW_MAX = 40;
/**
 * A reminder delivered at most this long after its fire time counts as on time: its time left
 * is the one it was set for (a timer ends a few milliseconds late, a pass takes its time).
 */
export const ON_TIME_MS = 5_000;

/** One task as a reminder source yields it. */
export interface ReminderRow {
  id: number;
  title: string;
  note: string;
  dueAt: number;
  isAllDay: boolean;
  remindMinutes: number;
  done: boolean;
  /** Fire time of the reminder last delivered for the task; -1 = none. */
  reminderId: number;
}

/** One reminder to deliver or to wait for. */
export interface ReminderItem {
  taskId: number;
  fireAt: number;
  dueAt: number;
  isAllDay: boolean;
  remindMinutes: number;
  title: string;
  note: string;
}

export interface ReminderSource {
  queryPendingRows(now: number): Promise<ReminderRow[]>;
  /**
   * Stores that the reminder was shown. `readFrom`: the rows the id was read from; the marker
   * goes into the file they were read from (refused when that file is no longer the store), never
   * into another file's row with the same id.
   */
  markFired(taskId: number, fireAt: number, readFrom?: ReminderRow[]): Promise<boolean>;
}

export interface ReminderNotifier {
  notify(item: ReminderItem, now: number): Promise<boolean>;
}

export type TimerHandle = unknown;

export interface ReminderSchedulerOptions {
  source: ReminderSource;
  notifier: ReminderNotifier;
  now?: (() => number) | null;
  monotonic?: (() => number) | null;
  timezoneOffset?: (() => number) | null;
  setTimer?: ((callback: () => void, delayMs: number) => TimerHandle) | null;
  clearTimer?: ((handle: TimerHandle) => void) | null;
  log?: ((text: string) => void) | null;
}

// ---- pure rules -----------------------------------------------------------------------------

function isNum(x: unknown): x is number {
  return typeof x === 'number' && !Number.isNaN(x);
}

export function reminderFireAt(row: Pick<ReminderRow, 'dueAt' | 'remindMinutes'>): number {
  if (!isNum(row.dueAt) || !(row.dueAt > 0)) return NO_FIRE_TIME;
  if (!isNum(row.remindMinutes) || !(row.remindMinutes >= 0)) return NO_FIRE_TIME;
  return row.dueAt - row.remindMinutes * MINUTE_MS;
}

export function isReminderCandidate(row: Pick<ReminderRow, 'done'>, fireAt: number): boolean {
  return row.done === false && fireAt >= 0;
}

export function isReminderDelivered(row: Pick<ReminderRow, 'reminderId'>, fireAt: number): boolean {
  return row.reminderId === fireAt;
}

export function toReminderItem(row: ReminderRow, fireAt: number): ReminderItem {
  return {
    taskId: row.id,
    fireAt,
    dueAt: row.dueAt,
    isAllDay: row.isAllDay,
    remindMinutes: row.remindMinutes,
    title: row.title,
    note: row.note,
  };
}

export function compareReminderItems(a: ReminderItem, b: ReminderItem): number {
  if (a.fireAt !== b.fireAt) return a.fireAt < b.fireAt ? -1 : 1;
  if (a.taskId !== b.taskId) return a.taskId < b.taskId ? -1 : 1;
  return 0;
}

function pick(rows: readonly ReminderRow[], keep: (fireAt: number) => boolean): ReminderItem[] {
  const items: ReminderItem[] = [];
  for (const row of rows) {
    const fireAt = reminderFireAt(row);
    if (!isReminderCandidate(row, fireAt) || isReminderDelivered(row, fireAt) || !keep(fireAt)) continue;
    items.push(toReminderItem(row, fireAt));
  }
  return items.sort(compareReminderItems);
}

/** Reminders whose fire time has come, at most `window` ago, not yet delivered; oldest first. */
export function dueReminders(rows: readonly ReminderRow[], now: number, window = CATCH_UP_MS): ReminderItem[] {
  return pick(rows, (fireAt) => fireAt <= now && now - fireAt <= window);
}

/** Reminders whose fire time lies ahead, at most `horizon` away; soonest first. */
export function upcomingReminders(rows: readonly ReminderRow[], now: number, horizon: number): ReminderItem[] {
  return pick(rows, (fireAt) => fireAt > now && fireAt - now <= horizon);
}

export function clampTimerDelay(ms: number): number {
  if (typeof ms !== 'number' || !Number.isFinite(ms)) return TIMER_MAX_MS;
  if (ms < 0) return 0;
  if (ms > TIMER_MAX_MS) return TIMER_MAX_MS;
  return Math.floor(ms);
}

export function nextFireDelay(item: ReminderItem | null | undefined, now: number): number {
  return item ? clampTimerDelay(item.fireAt - now) : clampTimerDelay(LOOKAHEAD_MS);
}

export function reminderTitle(item: ReminderItem): string {
  return item.title;
}

/**
 * The instant the time left is counted from: the fire time when the reminder is delivered on
 * time (at most ON_TIME_MS after it), so that "提前5分钟" says 还剩 5分钟; `now` when it comes
 * later (after a sleep, at a catch-up).
 */
export function timeLeftFrom(item: Pick<ReminderItem, 'fireAt'>, now: number): number {
  const fireAt = item.fireAt;
  return isNum(fireAt) && fireAt <= now && now - fireAt <= ON_TIME_MS ? fireAt : now;
}

export function reminderBody(item: ReminderItem, now: number): string {
  const parts = [dueLabel({ ...defaultTask(now), dueAt: item.dueAt, isAllDay: item.isAllDay }, now)];
  const from = timeLeftFrom(item, now);
  if (item.remindMinutes > 0 && item.dueAt > from) parts.push('还剩 ' + durationLabel(item.dueAt - from));
  const note = trimWhiteSpace(typeof item.note === 'string' ? item.note : '');
  if (note !== '') parts.push(cutText(note, NOTE_PREVIEW_MAX));
  return parts.join(' \u00b7 ');
}

export function isPausedAt(pausedUntil: number, now: number): boolean {
  return pausedUntil > 0 && now < pausedUntil;
}

// ---- the scheduler --------------------------------------------------------------------------

function defaultMonotonic(): number {
  return typeof performance !== 'undefined' && typeof performance.now === 'function' ? performance.now() : Date.now();
}

function defaultLog(text: string): void {
  console.warn('[reminder] ' + text);
}

export class ReminderScheduler {
  readonly source: ReminderSource;
  readonly notifier: ReminderNotifier;
  readonly now: () => number;
  readonly monotonic: () => number;
  readonly timezoneOffset: () => number;
  readonly setTimer: (callback: () => void, delayMs: number) => TimerHandle;
  readonly clearTimer: (handle: TimerHandle) => void;
  readonly log: (text: string) => void;
  timer: TimerHandle | null = null;
  watchdog: TimerHandle | null = null;
  running = false;
  ticking = false;
  pausedUntil = 0;
  baseWall = 0;
  baseMono = 0;
  baseTz = 0;

  /** A pass was asked for while one was delivering; it runs as soon as that one is done. */
  private again = false;
  /** The pass in progress; callers that ask meanwhile wait for it (and for the pass it owes). */
  private pass: Promise<void> | null = null;
  /**
   * Fire times delivered in this run, by task. The database marker is the record across runs;
   * this one also holds when a caller writes an older marker back over the one a pass just set.
   */
  private readonly delivered = new Map<number, number>();

  constructor(options: ReminderSchedulerOptions) {
    this.source = options.source;
    this.notifier = options.notifier;
    this.now = options.now ?? (() => Date.now());
    this.monotonic = options.monotonic ?? defaultMonotonic;
    this.timezoneOffset = options.timezoneOffset ?? (() => new Date().getTimezoneOffset());
    this.setTimer = options.setTimer ?? ((callback, delay) => setTimeout(callback, delay));
    this.clearTimer = options.clearTimer ?? ((handle) => clearTimeout(handle as ReturnType<typeof setTimeout>));
    this.log = options.log ?? defaultLog;
  }

  isRunning(): boolean {
    return this.running;
  }

  getPausedUntil(): number {
    return this.pausedUntil;
  }

  isPaused(): boolean {
    return isPausedAt(this.pausedUntil, this.now());
  }

  async start(): Promise<void> {
    if (this.running) return;
    this.running = true;
    this.takeBase(this.now(), this.monotonic(), this.timezoneOffset());
    await this.tick();
    if (this.running) this.armWatchdog();
  }

  stop(): void {
    this.running = false;
    this.again = false;
    this.clearFire();
    this.disarmWatchdog();
  }

  async sync(): Promise<void> {
    if (this.running) await this.tick();
  }

  setPausedUntil(t: number): void {
    this.pausedUntil = t;
    if (this.running) void this.rescheduleOnly();
  }

  pauseToday(): number {
    const t = endOfDay(this.now());
    this.setPausedUntil(t);
    return t;
  }

  async resume(): Promise<void> {
    this.pausedUntil = 0;
    if (this.running) await this.tick();
  }

  /** The delivery half of a pass; answers how many reminders were handed over. */
  async runPending(): Promise<number> {
    const now = this.now();
    if (isPausedAt(this.pausedUntil, now)) return 0;
    let rows: ReminderRow[];
    try {
      rows = await this.source.queryPendingRows(now);
    } catch (e) {
      this.log('query failed: ' + errorText(e));
      return 0;
    }
    this.forgetOld(now);
    let count = 0;
    for (const item of this.notDelivered(dueReminders(rows, now, CATCH_UP_MS))) {
      try {
        if (!(await this.notifier.notify(item, now))) continue;
        // Shown: it counts as delivered in this run even when the marker cannot be stored.
        this.delivered.set(item.taskId, item.fireAt);
        await this.source.markFired(item.taskId, item.fireAt, rows);
        count += 1;
      } catch (e) {
        this.log('notify failed task=' + String(item.taskId) + ' ' + errorText(e));
      }
    }
    return count;
  }

  /**
   * One pass: delivery, then scheduling. Delivery halves never overlap; a pass asked for while
   * one delivers runs right after it (not dropped), and the caller waits for it.
   */
  tick(): Promise<void> {
    if (this.ticking && this.pass) {
      this.again = true;
      return this.pass;
    }
    const pass = this.runPass();
    this.pass = pass;
    return pass;
  }

  private async runPass(): Promise<void> {
    this.ticking = true;
    try {
      do {
        this.again = false;
        try {
          await this.runPending();
        } catch (e) {
          this.log('runPending threw: ' + errorText(e));
        }
      } while (this.again && this.running);
    } finally {
      this.ticking = false;
      this.again = false;
    }
    await this.scheduleNext();
  }

  async rescheduleOnly(): Promise<void> {
    await this.scheduleNext();
  }

  async scheduleNext(): Promise<void> {
    this.clearFire();
    if (!this.running) return;
    const now = this.now();
    let rows: ReminderRow[] = [];
    try {
      rows = await this.source.queryPendingRows(now);
    } catch (e) {
      this.log('query failed while scheduling: ' + errorText(e));
      rows = [];
    }
    const next = this.notDelivered(upcomingReminders(rows, now, LOOKAHEAD_MS))[0] ?? null;
    let delay = nextFireDelay(next, now);
    if (isPausedAt(this.pausedUntil, now) && delay > WATCHDOG_MS) delay = WATCHDOG_MS;
    this.takeBase(now, this.monotonic(), this.timezoneOffset());
    this.clearFire();
    // Stopped while the query ran: the pass ends without a timer.
    if (!this.running) return;
    const handle: { h: TimerHandle } = { h: null };
    handle.h = this.setTimer(() => {
      if (this.timer === handle.h) void this.onFire();
    }, delay);
    this.timer = handle.h;
  }

  async onFire(): Promise<void> {
    this.timer = null;
    if (this.running) await this.tick();
  }

  clearFire(): void {
    if (this.timer !== null) {
      this.clearTimer(this.timer);
      this.timer = null;
    }
  }

  armWatchdog(): void {
    this.disarmWatchdog();
    const handle: { h: TimerHandle } = { h: null };
    handle.h = this.setTimer(() => {
      if (this.watchdog !== handle.h) return;
      this.watchdog = null;
      void this.watchdogTick();
    }, WATCHDOG_MS);
    this.watchdog = handle.h;
  }

  disarmWatchdog(): void {
    if (this.watchdog !== null) {
      this.clearTimer(this.watchdog);
      this.watchdog = null;
    }
  }

  async watchdogTick(): Promise<void> {
    if (!this.running) return;
    try {
      const wall = this.now();
      const mono = this.monotonic();
      const tz = this.timezoneOffset();
      const drift = wall - this.baseWall - (mono - this.baseMono);
      const zoneChanged = tz !== this.baseTz;
      if (drift > DRIFT_LIMIT_MS || drift < -DRIFT_LIMIT_MS || zoneChanged) {
        if (zoneChanged) this.log('tz offset ' + String(tz) + ' (was ' + String(this.baseTz) + '), resync');
        else this.log('clock drift ' + String(Math.round(drift)) + 'ms, resync');
        this.takeBase(wall, mono, tz);
        await this.tick();
      }
    } catch (e) {
      this.log('watchdog threw: ' + errorText(e));
    }
    if (this.running) this.armWatchdog();
  }

  private takeBase(wall: number, mono: number, tz: number): void {
    this.baseWall = wall;
    this.baseMono = mono;
    this.baseTz = tz;
  }

  private notDelivered(items: ReminderItem[]): ReminderItem[] {
    return items.filter((item) => this.delivered.get(item.taskId) !== item.fireAt);
  }

  /** Fire times older than the catch-up window can never come due again. */
  private forgetOld(now: number): void {
    for (const [taskId, fireAt] of this.delivered) {
      if (now - fireAt > CATCH_UP_MS) this.delivered.delete(taskId);
    }
  }
}
