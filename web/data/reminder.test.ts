import {
  CATCH_UP_MS,
  LOOKAHEAD_MS,
  ReminderScheduler,
  TIMER_MAX_MS,
  clampTimerDelay,
  dueReminders,
  reminderBody,
  reminderFireAt,
  upcomingReminders,
  type ReminderItem,
  type ReminderRow,
} from './reminder';
import { local, useTimeZone } from './testing/harness';
import { FakeClock, settle } from './testing/fakeClock';

useTimeZone('Asia/Shanghai');

const MIN = 60_000;
const HOUR = 3_600_000;

function row(id: number, fireAt: number, extra: Partial<ReminderRow> = {}): ReminderRow {
  return { id, title: 't' + id, note: '', dueAt: fireAt, isAllDay: false, remindMinutes: 0, done: false, reminderId: -1, ...extra };
}

class FakeSource {
  rows: ReminderRow[] = [];
  queries = 0;
  marks: Array<[number, number]> = [];
  failQuery: string | null = null;
  failMark: string | null = null;
  async queryPendingRows(): Promise<ReminderRow[]> {
    this.queries += 1;
    if (this.failQuery) throw this.failQuery;
    return this.rows.map((r) => ({ ...r }));
  }
  async markFired(taskId: number, fireAt: number): Promise<boolean> {
    if (this.failMark) throw new Error(this.failMark);
    this.marks.push([taskId, fireAt]);
    const r = this.rows.find((x) => x.id === taskId);
    if (r) r.reminderId = fireAt;
    return !!r;
  }
}

class FakeNotifier {
  accept = true;
  sent: Array<{ taskId: number; fireAt: number; at: number }> = [];
  bodies: string[] = [];
  calls = 0;
  async notify(item: ReminderItem, now: number): Promise<boolean> {
    this.calls += 1;
    if (!this.accept) return false;
    this.sent.push({ taskId: item.taskId, fireAt: item.fireAt, at: now });
    this.bodies.push(reminderBody(item, now));
    return true;
  }
  ids(): number[] {
    return this.sent.map((s) => s.taskId);
  }
}

function setup(wall: number, rows: ReminderRow[] = [], tz = -480) {
  const clock = new FakeClock(wall, tz);
  const source = new FakeSource();
  source.rows = rows;
  const notifier = new FakeNotifier();
  const logs: string[] = [];
  const scheduler = new ReminderScheduler({
    source,
    notifier,
    now: clock.now,
    monotonic: clock.monotonic,
    timezoneOffset: clock.timezoneOffset,
    setTimer: clock.setTimer,
    clearTimer: clock.clearTimer,
    log: (t) => logs.push(t),
  });
  return { clock, source, notifier, logs, scheduler };
}

describe('fire time and the due and upcoming lists', () => {
  const due = 1_800_000_000_000;
  it.each([
    ['no reminder', due, -1, -1],
    ['no due', 0, 15, -1],
    ['not a number', due, Number.NaN, -1],
    ['at the due', due, 0, due],
    ['15 minutes before', due, 15, due - 900_000],
  ])('%s', (_name, dueAt, remindMinutes, expected) => {
    expect(reminderFireAt({ dueAt, remindMinutes })).toBe(expected);
  });

  it('keeps both 24 h ends and nothing beyond them; a fire time equal to now is due', () => {
    const now = 1_800_000_000_000;
    const rows = [
      row(1, now - CATCH_UP_MS),
      row(2, now - CATCH_UP_MS - 1),
      row(3, now),
      row(4, now + LOOKAHEAD_MS),
      row(5, now + LOOKAHEAD_MS + 1),
      row(6, now - MIN, { reminderId: now - MIN }),
      row(7, now - MIN, { done: true }),
    ];
    expect(dueReminders(rows, now).map((i) => i.taskId)).toEqual([1, 3]);
    expect(upcomingReminders(rows, now, LOOKAHEAD_MS).map((i) => i.taskId)).toEqual([4]);
  });

  it('orders equal fire times by task id', () => {
    const now = 1_800_000_000_000;
    const rows = [row(9, now - MIN), row(4, now - MIN), row(7, now - 2 * MIN)];
    expect(dueReminders(rows, now).map((i) => i.taskId)).toEqual([7, 4, 9]);
  });

  it.each([
    [Number.NaN, TIMER_MAX_MS],
    [Number.POSITIVE_INFINITY, TIMER_MAX_MS],
    [-5, 0],
    [1.9, 1],
    [2 ** 31, TIMER_MAX_MS],
  ])('clampTimerDelay(%s) = %s', (ms, expected) => {
    expect(clampTimerDelay(ms)).toBe(expected);
  });
});

describe('notification body', () => {
  const d = (h: number, mi: number, day = 10) => local(2026, 3, day, h, mi);
  const item = (over: Partial<ReminderItem>): ReminderItem => ({
    taskId: 1,
    fireAt: 0,
    dueAt: d(18, 5),
    isAllDay: false,
    remindMinutes: 15,
    title: 'x',
    note: '',
    ...over,
  });
  // Rows are built inside the test: instants depend on the time zone set for the file.
  const cases: Array<[string, () => [ReminderItem, number], string]> = [
    ['on time, with the time left and the note', () => [item({ note: '带上合同' }), d(17, 50)], '18:05 · 还剩 15分钟 · 带上合同'],
    ['late: no time left', () => [item({}), d(18, 10)], '18:05'],
    ['at the due instant: no time left', () => [item({ remindMinutes: 0 }), d(18, 5)], '18:05'],
    ['all day, at the due', () => [item({ dueAt: d(0, 0, 11), isAllDay: true, remindMinutes: 0 }), d(0, 0, 11)], '全天'],
    ['all day, 60 minutes before', () => [item({ dueAt: d(0, 0, 11), isAllDay: true, remindMinutes: 60 }), d(23, 0)], '全天 · 还剩 1小时'],
    ['due on another date', () => [item({ dueAt: d(0, 30, 11), remindMinutes: 60 }), d(23, 30)], '3月11日 00:30 · 还剩 1小时'],
    // On time: the time left is counted from the fire time, not from a moment after it.
    ['5 minutes before, delivered 7 ms late', () => [item({ remindMinutes: 5, fireAt: d(18, 0) }), d(18, 0) + 7], '18:05 · 还剩 5分钟'],
    ['1 minute before, delivered 7 ms late', () => [item({ remindMinutes: 1, fireAt: d(18, 4) }), d(18, 4) + 7], '18:05 · 还剩 1分钟'],
    ['1 minute before, delivered 5 s late', () => [item({ remindMinutes: 1, fireAt: d(18, 4) }), d(18, 4) + 5_000], '18:05 · 还剩 1分钟'],
    // Later than that (a sleep, a catch-up) the time left is what is left now.
    [
      '1 minute before, delivered 5.001 s late',
      () => [item({ remindMinutes: 1, fireAt: d(18, 4) }), d(18, 4) + 5_001],
      '18:05 · 还剩 不到1分钟',
    ],
    ['15 minutes before, caught up 10 minutes late', () => [item({ fireAt: d(17, 50) }), d(18, 0)], '18:05 · 还剩 5分钟'],
    ['a note of white space only', () => [item({ remindMinutes: 0, note: ' \u3000\n\ufeff' }), d(18, 5)], '18:05'],
    [
      'a note of 41 units is cut to 40',
      () => [item({ remindMinutes: 0, note: '  ' + 'a'.repeat(41) + ' ' }), d(18, 5)],
      '18:05 · ' + 'a'.repeat(40) + '…',
    ],
    [
      'a note of exactly 40 units is whole',
      () => [item({ remindMinutes: 0, note: 'b'.repeat(40) }), d(18, 5)],
      '18:05 · ' + 'b'.repeat(40),
    ],
    [
      'a cut never splits a surrogate pair',
      () => [item({ remindMinutes: 0, note: 'a'.repeat(39) + '😀b' }), d(18, 5)],
      '18:05 · ' + 'a'.repeat(39) + '…',
    ],
  ];
  it.each(cases)('%s', (_name, make, expected) => {
    const [it_, now] = make();
    expect(reminderBody(it_, now)).toBe(expected);
  });
});

describe('ReminderScheduler', () => {
  const W = local(2026, 3, 10, 12, 0);

  it('arms the fire timer for a reminder exactly 24 h ahead, and 24 h when nothing lies ahead', async () => {
    const a = setup(W, [row(1, W + LOOKAHEAD_MS)]);
    await a.scheduler.start();
    expect(a.clock.pending()).toEqual([60_000, 86_400_000]);

    const b = setup(W, [row(1, W + LOOKAHEAD_MS + 1)]);
    await b.scheduler.start();
    expect(b.clock.pending()).toEqual([60_000, 86_400_000]);
  });

  it('catches up at start, oldest first, and never delivers again after a restart', async () => {
    const rows = [row(1, W - 23 * HOUR), row(2, W - HOUR), row(3, W - 25 * HOUR), row(4, W - HOUR)];
    const a = setup(W, rows);
    await a.scheduler.start();
    expect(a.notifier.ids()).toEqual([1, 2, 4]);
    expect(a.source.marks).toEqual([
      [1, W - 23 * HOUR],
      [2, W - HOUR],
      [4, W - HOUR],
    ]);
    a.scheduler.stop();

    const b = setup(W + MIN, a.source.rows);
    await b.scheduler.start();
    expect(b.notifier.calls).toBe(0);
  });

  it('delivers a reminder when its timer ends, once', async () => {
    const s = setup(W, [row(1, W + 10 * MIN), row(2, W + 10 * MIN)]);
    await s.scheduler.start();
    expect(s.notifier.calls).toBe(0);
    await s.clock.advance(10 * MIN);
    expect(s.notifier.sent).toEqual([
      { taskId: 1, fireAt: W + 10 * MIN, at: W + 10 * MIN },
      { taskId: 2, fireAt: W + 10 * MIN, at: W + 10 * MIN },
    ]);
    await s.scheduler.sync();
    await s.clock.advance(HOUR);
    expect(s.notifier.sent).toHaveLength(2);
  });

  it('says the minutes a reminder was set for when its timer ends a few ms late', async () => {
    const s = setup(W, [
      row(1, W + 10 * MIN, { dueAt: W + 15 * MIN, remindMinutes: 5 }),
      row(2, W + 20 * MIN, { dueAt: W + 21 * MIN, remindMinutes: 1 }),
    ]);
    s.clock.late = 4;
    await s.scheduler.start();
    await s.clock.advance(21 * MIN);
    expect(s.notifier.sent.map((x) => x.at - x.fireAt)).toEqual([4, 4]);
    expect(s.notifier.bodies.map((b) => b.split(' · ')[1])).toEqual(['还剩 5分钟', '还剩 1分钟']);
  });

  it('does not deliver again when a caller writes an older marker back after a pass', async () => {
    const s = setup(W, [row(1, W - MIN)]);
    await s.scheduler.start();
    s.source.rows[0].reminderId = -1;
    await s.scheduler.sync();
    expect(s.notifier.ids()).toEqual([1]);
  });

  it('offers the same reminders again while the notifier refuses, marking nothing', async () => {
    const s = setup(W, [row(1, W - MIN), row(2, W - 2 * MIN)]);
    s.notifier.accept = false;
    await s.scheduler.start();
    await s.scheduler.sync();
    await s.scheduler.sync();
    expect(s.notifier.calls).toBe(6);
    expect(s.source.marks).toEqual([]);
    s.notifier.accept = true;
    await s.scheduler.sync();
    await s.scheduler.sync();
    expect(s.notifier.ids()).toEqual([2, 1]);
  });

  it('runs a pass asked for while one delivers afterwards instead of dropping it', async () => {
    const s = setup(W, [row(1, W - MIN)]);
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    let active = 0;
    let maxActive = 0;
    const inner = s.notifier.notify.bind(s.notifier);
    s.notifier.notify = async (item, now) => {
      active += 1;
      maxActive = Math.max(maxActive, active);
      if (item.taskId === 1) await gate;
      const ok = await inner(item, now);
      active -= 1;
      return ok;
    };
    const started = s.scheduler.start();
    await settle();
    // A change makes task 2 due while task 1 is being delivered.
    s.source.rows.push(row(2, W - MIN / 2));
    let synced = false;
    const sync = s.scheduler.sync().then(() => (synced = true));
    await settle();
    expect(synced).toBe(false);
    release();
    await Promise.all([started, sync]);
    expect(s.notifier.ids()).toEqual([1, 2]);
    expect(maxActive).toBe(1);
  });

  it('logs failures and goes on with the next item', async () => {
    const s = setup(W, [row(5, W - 2 * MIN), row(6, W - MIN)]);
    s.source.failMark = 'disk full';
    await s.scheduler.start();
    expect(s.logs).toEqual(['notify failed task=5 disk full', 'notify failed task=6 disk full']);
    expect(s.notifier.ids()).toEqual([5, 6]);
    // Shown once: a marker that could not be stored does not bring the reminder back.
    await s.scheduler.sync();
    await s.scheduler.sync();
    expect(s.notifier.ids()).toEqual([5, 6]);

    const q = setup(W, [row(1, W + HOUR)]);
    q.source.failQuery = 'no such table: tasks';
    await q.scheduler.start();
    expect(q.logs).toEqual(['query failed: no such table: tasks', 'query failed while scheduling: no such table: tasks']);
    expect(q.clock.pending()).toEqual([60_000, 86_400_000]);
  });

  it('holds reminders from a pause at 23:00 until midnight, then delivers them oldest first', async () => {
    const at23 = local(2026, 3, 10, 23, 0);
    const midnight = local(2026, 3, 11, 0, 0);
    const s = setup(at23, [row(2, at23 + 40 * MIN), row(1, at23 + 30 * MIN)]);
    await s.scheduler.start();
    expect(s.scheduler.pauseToday()).toBe(midnight);
    expect(s.scheduler.isPaused()).toBe(true);
    await settle();
    expect(Math.max(...s.clock.pending())).toBeLessThanOrEqual(60_000);
    await s.clock.advance(59 * MIN);
    expect(s.notifier.calls).toBe(0);
    await s.clock.advance(2 * MIN);
    expect(s.notifier.ids()).toEqual([1, 2]);
    for (const sent of s.notifier.sent) {
      expect(sent.at).toBeGreaterThanOrEqual(midnight);
      expect(sent.at).toBeLessThanOrEqual(midnight + MIN);
    }
    expect(s.scheduler.isPaused()).toBe(false);
  });

  it('delivers what came due during a pause at once on resume', async () => {
    const at23 = local(2026, 3, 10, 23, 0);
    const s = setup(at23, [row(1, at23 + 30 * MIN)]);
    await s.scheduler.start();
    s.scheduler.pauseToday();
    await s.clock.advance(45 * MIN);
    expect(s.notifier.calls).toBe(0);
    await s.scheduler.resume();
    expect(s.notifier.sent).toEqual([{ taskId: 1, fireAt: at23 + 30 * MIN, at: at23 + 45 * MIN }]);
  });

  it.each([
    [90_000, null],
    [-90_000, null],
    [90_001, 'clock drift 90001ms, resync'],
    [-90_001, 'clock drift -90001ms, resync'],
    [HOUR, 'clock drift 3600000ms, resync'],
  ])('watchdog: a wall-clock jump of %s ms', async (jump, line) => {
    const s = setup(W, [row(1, W + 30 * MIN)]);
    await s.scheduler.start();
    const queries = s.source.queries;
    s.clock.jumpWall(jump);
    await s.clock.advance(60_000);
    expect(s.logs).toEqual(line ? [line] : []);
    expect(s.source.queries > queries).toBe(line !== null);
    // An hour ahead: the reminder that came due in that hour is delivered within the minute.
    expect(s.notifier.ids()).toEqual(jump === HOUR ? [1] : []);
  });

  it('resynchronises on a change of the time zone', async () => {
    const s = setup(W, [], -480);
    await s.scheduler.start();
    const queries = s.source.queries;
    s.clock.tz = -540;
    await s.clock.advance(60_000);
    expect(s.logs).toEqual(['tz offset -540 (was -480), resync']);
    expect(s.source.queries).toBe(queries + 2);
    await s.clock.advance(60_000);
    expect(s.logs).toHaveLength(1);
  });

  it('does nothing after stop, even when a cancelled timer still ends', async () => {
    const clock = new FakeClock(W);
    const source = new FakeSource();
    source.rows = [row(1, W + 5 * MIN)];
    const notifier = new FakeNotifier();
    const scheduler = new ReminderScheduler({
      source,
      notifier,
      now: clock.now,
      monotonic: clock.monotonic,
      timezoneOffset: clock.timezoneOffset,
      setTimer: clock.setTimer,
      clearTimer: () => undefined, // a timer facility that ignores cancels
      log: () => undefined,
    });
    await scheduler.start();
    const queries = source.queries;
    scheduler.stop();
    clock.jumpWall(HOUR);
    await clock.advance(2 * 86_400_000);
    expect(notifier.calls).toBe(0);
    expect(source.queries).toBe(queries);
    expect(scheduler.isRunning()).toBe(false);
  });
});
