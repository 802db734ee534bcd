import { describe, expect, it } from 'vitest';
import { DAY_CHECK_MS, watchDay, type DayWatchHost } from './dayChange';
import { FakeClock } from './testing/fakeClock';
import { local, useTimeZone } from './testing/harness';

/** A host over the fake clock: its timers, an interval made of re-armed timers, and a window that can come back. */
function fakeHost(clock: FakeClock) {
  const returns = new Set<() => void>();
  const intervals = new Map<number, unknown>();
  let nextInterval = 1;
  const host: DayWatchHost = {
    now: clock.now,
    setTimeout: clock.setTimer,
    clearTimeout: clock.clearTimer,
    setInterval(callback, ms) {
      const id = nextInterval++;
      const arm = () => intervals.set(id, clock.setTimer(tick, ms));
      const tick = () => {
        arm();
        callback();
      };
      arm();
      return id;
    },
    clearInterval(handle) {
      clock.clearTimer(intervals.get(handle as number));
      intervals.delete(handle as number);
    },
    onReturn(callback) {
      returns.add(callback);
      return () => returns.delete(callback);
    },
  };
  return { host, comeBack: () => [...returns].forEach((cb) => cb()), listening: () => returns.size };
}

function watch(start: number) {
  const clock = new FakeClock(start);
  const { host, comeBack, listening } = fakeHost(clock);
  const seen: Array<[number, number]> = [];
  const days = watchDay((day, was) => seen.push([day, was]), host);
  return { clock, days, seen, comeBack, listening };
}

describe('the change of the local day', () => {
  useTimeZone('America/New_York');

  it('is announced at midnight itself, once, and not again during the day', async () => {
    const w = watch(local(2025, 6, 10, 23, 59, 59, 400));
    expect(w.days.day()).toBe(local(2025, 6, 10));
    await w.clock.advance(599);
    expect(w.seen).toEqual([]);
    // One millisecond past midnight the midnight timer has fired; the minute check has not yet.
    await w.clock.advance(2);
    expect(w.seen).toEqual([[local(2025, 6, 11), local(2025, 6, 10)]]);
    expect(w.clock.now()).toBeLessThan(local(2025, 6, 11) + DAY_CHECK_MS);
    await w.clock.advance(3 * 60 * 60_000);
    expect(w.seen).toHaveLength(1);
    expect(w.days.day()).toBe(local(2025, 6, 11));
  });

  // The instants are taken inside the test, once the zone is in force.
  it.each([
    // A short day: the clocks go forward at 02:00, midnight comes 23 hours after the last one.
    ['across the spring clock change', 3, 8],
    // A long day of 25 hours.
    ['across the autumn clock change', 11, 1],
  ])('falls on the local midnight %s', async (_name, month, date) => {
    const [start, day, next] = [local(2025, month, date, 12), local(2025, month, date + 1), local(2025, month, date + 2)];
    expect(next - day).not.toBe(24 * 60 * 60_000);
    const w = watch(start);
    await w.clock.advance(day - start + 5);
    expect(w.seen.map(([d]) => d)).toEqual([day]);
    await w.clock.advance(next - day - 10);
    expect(w.seen.map(([d]) => d)).toEqual([day]);
    await w.clock.advance(10);
    expect(w.seen.map(([d]) => d)).toEqual([day, next]);
  });

  it('is seen at once when the window comes back on a later day, however many days passed', async () => {
    const w = watch(local(2025, 6, 10, 22));
    // A suspend: the timers stood still while the wall clock ran on three days.
    w.clock.jumpWall(local(2025, 6, 13, 8) - local(2025, 6, 10, 22));
    w.comeBack();
    expect(w.seen).toEqual([[local(2025, 6, 13), local(2025, 6, 10)]]);
    w.comeBack();
    expect(w.seen).toHaveLength(1);
  });

  it('is seen by the next minute check after a resume or a clock set forward, without the window coming back', async () => {
    const w = watch(local(2025, 6, 10, 20));
    w.clock.jumpWall(local(2025, 6, 11, 9) - local(2025, 6, 10, 20));
    expect(w.seen).toEqual([]);
    await w.clock.advance(DAY_CHECK_MS);
    expect(w.seen).toEqual([[local(2025, 6, 11), local(2025, 6, 10)]]);
  });

  it('is a change too when the clock is set back to an earlier day', async () => {
    const w = watch(local(2025, 6, 11, 0, 30));
    w.clock.jumpWall(-60 * 60_000);
    w.comeBack();
    expect(w.seen).toEqual([[local(2025, 6, 10), local(2025, 6, 11)]]);
    // The midnight timer now aims at the midnight that comes again.
    await w.clock.advance(30 * 60_000 + 2);
    expect(w.seen.map(([d]) => d)).toEqual([local(2025, 6, 10), local(2025, 6, 11)]);
  });

  it('is no longer watched once stopped: no timer stays, no listener', async () => {
    const w = watch(local(2025, 6, 10, 23, 59));
    w.days.stop();
    expect(w.clock.pending()).toEqual([]);
    expect(w.listening()).toBe(0);
    w.clock.jumpWall(2 * 60_000);
    w.days.check();
    expect(w.seen).toEqual([]);
  });
});
