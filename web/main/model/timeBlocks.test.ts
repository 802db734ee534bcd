import { afterEach, describe, expect, it, vi } from 'vitest';
import { defaultTask, type Task } from '../../data/task';
import { local, useTimeZone } from '../../data/testing/harness';
import {
  BLOCK_MINUTES_KEY,
  blockMinutesLabel,
  blockOf,
  blockRangeLabel,
  blocksOverlap,
  clampHour,
  conflictIds,
  hourSlots,
  parseBlockMinutes,
  placeBlock,
  plannedMinutesOfDay,
  quickAddBlock,
  readBlockMinutes,
  saveBlockMinutes,
  unscheduledOfDay,
} from './timeBlocks';

const t = (id: number, extra: Partial<Task> = {}): Task => ({ ...defaultTask(1), id, title: 'b' + id, ...extra });
const block = (id: number, from: number, to: number, extra: Partial<Task> = {}) => t(id, { startAt: from, dueAt: to, ...extra });

class MemoryStorage {
  items = new Map<string, string>();
  failWrites = false;
  getItem(k: string) {
    return this.items.get(k) ?? null;
  }
  setItem(k: string, v: string) {
    if (this.failWrites) throw new Error('quota');
    this.items.set(k, v);
  }
}

afterEach(() => vi.unstubAllGlobals());

describe('block length', () => {
  it.each([
    ['45', 60],
    ['abc', 60],
    ['', 60],
    [null, 60],
    ['90', 90],
    ['90.5', 90],
    ['30', 30],
    [' 120 ', 120],
    ['1e2', 60],
  ])('the stored text %j reads as %i', (text, minutes) => expect(parseBlockMinutes(text)).toBe(minutes));

  it('is kept in web storage; a failed write leaves the stored value', () => {
    const storage = new MemoryStorage();
    vi.stubGlobal('localStorage', storage);
    expect(readBlockMinutes()).toBe(60);
    expect(saveBlockMinutes(90.7)).toBe(90);
    expect(storage.items.get(BLOCK_MINUTES_KEY)).toBe('90');
    expect(readBlockMinutes()).toBe(90);
    storage.failWrites = true;
    expect(saveBlockMinutes(30)).toBe(30);
    expect(readBlockMinutes()).toBe(90);
    expect(blockMinutesLabel(45)).toBe('60 分钟');
  });
});

for (const zone of ['Asia/Shanghai', 'America/New_York']) {
  describe(`time blocks in ${zone}`, () => {
    useTimeZone(zone);

    it('places a dropped block at the local whole hour of the shown day, also when the clocks change', () => {
      for (const [y, m, d] of [
        [2025, 3, 9],
        [2025, 11, 2],
        [2025, 6, 1],
      ] as const) {
        const p = placeBlock(local(y, m, d), 14, 90, []);
        expect(p).toEqual({ startAt: local(y, m, d, 14), dueAt: local(y, m, d, 15, 30), isAllDay: false, overlaps: false });
        expect(blockRangeLabel(p.startAt, p.dueAt)).toBe('14:00–15:30');
      }
      // After the spring change, 01:00 and 03:00 are one hour apart in New York.
      expect(placeBlock(local(2025, 3, 9, 17, 0), 3, 60, []).startAt).toBe(local(2025, 3, 9, 3));
      expect(clampHour(30)).toBe(23);
      expect(clampHour(-2)).toBe(0);
      expect(clampHour(Number.NaN)).toBe(0);
      expect(clampHour(9.8)).toBe(9);
    });

    it('tells overlaps half-open: touching blocks do not overlap', () => {
      const day = local(2025, 3, 9);
      const existing = [block(1, local(2025, 3, 9, 14), local(2025, 3, 9, 15))];
      expect(placeBlock(day, 15, 60, existing).overlaps).toBe(false);
      const later = [block(2, local(2025, 3, 9, 14, 30), local(2025, 3, 9, 15, 30))];
      expect(placeBlock(day, 15, 60, later).overlaps).toBe(true);
      expect(placeBlock(day, 15, 60, [t(3, { dueAt: local(2025, 3, 9, 15, 30) })]).overlaps).toBe(false);
      expect(blocksOverlap({ startAt: 1, dueAt: 3 }, { startAt: 2, dueAt: 4 })).toBe(true);
      expect(blocksOverlap({ startAt: 1, dueAt: 2 }, { startAt: 2, dueAt: 4 })).toBe(false);
    });

    it('sorts a day into hour slots by the local hour of each start', () => {
      const day = local(2025, 11, 2);
      const tasks = [
        block(5, local(2025, 11, 2, 23, 30), local(2025, 11, 3, 0, 30)),
        block(4, local(2025, 11, 2, 9, 15), local(2025, 11, 2, 10)),
        block(3, local(2025, 11, 2, 9, 0), local(2025, 11, 2, 9, 30)),
        block(2, local(2025, 11, 1, 23, 0), local(2025, 11, 2, 1, 0)),
        block(1, local(2025, 11, 2, 9, 0), local(2025, 11, 2, 9, 45)),
        t(6, { dueAt: local(2025, 11, 2, 12) }),
      ];
      const slots = hourSlots(tasks, day);
      expect(slots).toHaveLength(24);
      expect(slots[9]!.map((x) => x.id)).toEqual([1, 3, 4]);
      expect(slots[23]!.map((x) => x.id)).toEqual([5]);
      expect(slots.flat()).toHaveLength(4);
      expect(plannedMinutesOfDay(tasks, day)).toBe(60 + 45 + 30 + 45);
      expect(conflictIds(tasks, day)).toEqual([4, 3, 1]);
      expect(conflictIds([...tasks, block(7, local(2025, 11, 3, 0), local(2025, 11, 3, 2))], day)).toEqual([4, 3, 1]);
    });

    it('keeps the tray to undone top-level tasks of the day without a block', () => {
      const day = local(2025, 3, 9);
      const tasks = [
        t(1, { dueAt: local(2025, 3, 9), isAllDay: true }),
        t(2, { dueAt: local(2025, 3, 9, 16) }),
        t(3, { dueAt: local(2025, 3, 9, 8), done: true }),
        t(4, { dueAt: local(2025, 3, 9, 8), parentId: 1 }),
        block(5, local(2025, 3, 9, 10), local(2025, 3, 9, 11)),
        t(6, { dueAt: local(2025, 3, 10) }),
        t(7, { dueAt: local(2025, 3, 9, 16), startAt: local(2025, 3, 9, 17) }),
      ];
      expect(unscheduledOfDay(tasks, day).map((x) => x.id)).toEqual([1, 2, 7]);
      expect(blockOf(tasks[6]!)).toBeNull();
    });

    it('turns a timed quick add into a block of the default length', () => {
      const due = local(2025, 3, 9, 15);
      expect(quickAddBlock(due, false, 60)).toEqual({ startAt: due, dueAt: local(2025, 3, 9, 16), isAllDay: false });
      expect(quickAddBlock(due, false, 45)).toEqual({ startAt: due, dueAt: local(2025, 3, 9, 16), isAllDay: false });
      expect(quickAddBlock(local(2025, 3, 9), true, 90)).toEqual({ startAt: 0, dueAt: local(2025, 3, 9), isAllDay: true });
      expect(quickAddBlock(0, false, 90)).toEqual({ startAt: 0, dueAt: 0, isAllDay: false });
      expect(blockRangeLabel(0, 5)).toBe('');
      expect(blockRangeLabel(5, 5)).toBe('');
    });
  });
}
