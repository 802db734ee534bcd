import {
  addDays,
  atTime,
  countdownLabel,
  DAY_MS,
  dayDiff,
  dayStarts,
  draftDayStart,
  dueLabel,
  durationLabel,
  endOfDay,
  formatDate,
  formatMonthDay,
  formatTime,
  formatYearMonth,
  groupByDay,
  isSameDay,
  MAX_DATE_MS,
  minutesOfDay,
  monthGrid,
  monthStart,
  moveStartToDate,
  nextMonthStart,
  refitStart,
  relativeDayLabel,
  startAtClock,
  startForSave,
  startOfDay,
  weekdayLabel,
  weekStart,
} from './dates';
import { defaultTask, type Task } from './task';
import { local, useTimeZone } from './testing/harness';

const MIN = 60_000;
const HOUR = 3_600_000;

describe.each(['Asia/Shanghai', 'America/New_York'])('in %s', (zone) => {
  useTimeZone(zone);

  describe('boundaries', () => {
    it('finds the day, week (Monday) and month boundaries', () => {
      const t = local(2025, 3, 7, 15, 45, 12, 345); // a Friday
      expect(startOfDay(t)).toBe(local(2025, 3, 7));
      expect(endOfDay(t)).toBe(local(2025, 3, 7) + DAY_MS);
      expect(weekStart(t)).toBe(local(2025, 3, 3));
      expect(weekStart(local(2025, 3, 3))).toBe(local(2025, 3, 3));
      expect(weekStart(local(2025, 3, 9, 23, 59))).toBe(local(2025, 3, 3));
      expect(monthStart(t)).toBe(local(2025, 3, 1));
      expect(nextMonthStart(local(2025, 12, 31, 23))).toBe(local(2026, 1, 1));
      expect(atTime(local(2025, 3, 7), 24, 0)).toBe(local(2025, 3, 8));
      expect(atTime(local(2025, 3, 7), 9, 60)).toBe(local(2025, 3, 7, 10));
      expect(dayStarts(t, 3)).toEqual([local(2025, 3, 7), local(2025, 3, 8), local(2025, 3, 9)]);
      expect(draftDayStart(0, t)).toBe(local(2025, 3, 7));
      expect(draftDayStart(local(2025, 4, 2, 8), t)).toBe(local(2025, 4, 2));
      expect(isSameDay(local(2025, 3, 7), local(2025, 3, 7, 23, 59))).toBe(true);
    });

    it('keeps the clock time across daylight-saving changes and counts whole days', () => {
      const before = local(2025, 3, 8, 10);
      expect(addDays(before, 1)).toBe(local(2025, 3, 9, 10));
      expect(dayDiff(before, addDays(before, 1))).toBe(1);
      expect(dayDiff(local(2025, 3, 9, 12), local(2025, 3, 10, 0, 30))).toBe(1);
      expect(dayDiff(local(2025, 11, 2, 12), local(2025, 11, 3, 12))).toBe(1);
      expect(addDays(local(2025, 11, 3, 10), -1)).toBe(local(2025, 11, 2, 10));
      if (zone === 'America/New_York') {
        expect(addDays(before, 1) - before).toBe(23 * HOUR);
        expect(endOfDay(local(2025, 3, 9, 12))).toBe(local(2025, 3, 10, 1));
        expect(endOfDay(local(2025, 11, 2, 12))).toBe(local(2025, 11, 2, 23));
      } else {
        expect(addDays(before, 1) - before).toBe(24 * HOUR);
        expect(endOfDay(local(2025, 3, 9, 12))).toBe(local(2025, 3, 10));
      }
    });

    it('lays out the 42-day month grid from the Monday on or before the 1st', () => {
      const june = monthGrid(local(2025, 6, 15)); // 1 June 2025 is a Sunday
      expect(june).toHaveLength(42);
      expect(june[0]).toBe(local(2025, 5, 26));
      expect(june[6]).toBe(local(2025, 6, 1));
      expect(june[41]).toBe(local(2025, 7, 6));
      const feb = monthGrid(local(2027, 2, 10)); // 1 February 2027 is a Monday, 28 days
      expect(feb[0]).toBe(local(2027, 2, 1));
      expect(feb.slice(28).map((c) => new Date(c).getMonth())).toEqual(Array(14).fill(2));
      expect(monthGrid(local(2025, 3, 20)).every((c) => c === startOfDay(c))).toBe(true);
    });
  });

  describe('formats and labels', () => {
    it('writes the fixed formats', () => {
      const t = local(2025, 3, 7, 9, 5);
      expect([formatDate(t), formatTime(t), formatMonthDay(t), formatYearMonth(t), weekdayLabel(t), minutesOfDay(t)]).toEqual([
        '2025-03-07',
        '09:05',
        '3月7日',
        '2025年3月',
        '周五',
        545,
      ]);
    });

    it('labels days relative to now, with the year across a year end', () => {
      const eve = local(2025, 12, 31, 22);
      expect(relativeDayLabel(local(2026, 1, 1, 8), eve)).toBe('明天');
      expect(relativeDayLabel(local(2026, 1, 2), eve)).toBe('2026年1月2日');
      expect(relativeDayLabel(local(2025, 12, 31), local(2026, 1, 1, 1))).toBe('昨天');
      expect(relativeDayLabel(local(2025, 12, 31, 23, 59), eve)).toBe('今天');
      expect(relativeDayLabel(local(2025, 12, 29), eve)).toBe('12月29日');
      expect(relativeDayLabel(0, eve)).toBe('无日期');
    });

    it('labels dues', () => {
      const now = local(2025, 3, 7, 12);
      const task = (over: Partial<Task>) => ({ ...defaultTask(now), ...over });
      const rows: [Partial<Task>, string][] = [
        [{ dueAt: 0 }, '无日期'],
        [{ dueAt: -Infinity }, '无日期'],
        [{ dueAt: NaN }, '日期无效'],
        [{ dueAt: Infinity }, '日期无效'],
        [{ dueAt: MAX_DATE_MS + 1 }, '日期无效'],
        [{ dueAt: local(2025, 9, 1), isAllDay: true }, '全天'],
        [{ dueAt: local(2025, 3, 7, 18, 5) }, '18:05'],
        [{ dueAt: local(2025, 3, 8, 18, 5) }, '3月8日 18:05'],
        [{ dueAt: local(2025, 3, 7, 10, 30), startAt: local(2025, 3, 7, 9) }, '09:00–10:30'],
        [{ dueAt: local(2025, 3, 8, 1), startAt: local(2025, 3, 7, 22) }, '3月7日 22:00 – 3月8日 01:00'],
        [{ dueAt: local(2025, 3, 7, 18, 5), startAt: local(2025, 3, 7, 18, 5) }, '18:05'],
      ];
      for (const [over, label] of rows) expect(dueLabel(task(over), now)).toBe(label);
      expect(dueLabel(task({ dueAt: MAX_DATE_MS }), now)).toMatch(/^12月31日|^1月1日/);
    });

    it('writes durations and countdowns', () => {
      expect(
        [59_999, 60_000, 3_600_000, 3_660_000, 86_400_000, 86_460_000, 90_000_000, -3_660_000, 0, 45 * MIN].map(durationLabel),
      ).toEqual(['不到1分钟', '1分钟', '1小时', '1小时1分', '1天', '1天', '1天1小时', '1小时1分', '不到1分钟', '45分钟']);
      const due = local(2025, 3, 7, 12);
      expect(countdownLabel(due, due - 59_999)).toBe('已到点');
      expect(countdownLabel(due, due)).toBe('已到点');
      expect(countdownLabel(due, due + 1)).toBe('刚超时');
      expect(countdownLabel(due, due - MIN)).toBe('剩 1分钟');
      expect(countdownLabel(due, due + MIN)).toBe('超时 1分钟');
      expect(countdownLabel(due, due + 27 * HOUR)).toBe('超时 1天3小时');
      expect(countdownLabel(0, due)).toBe('');
      expect(countdownLabel(NaN, due)).toBe('');
    });
  });

  describe('start functions', () => {
    it('fits a typed start time before the due', () => {
      const due = local(2025, 3, 7, 10);
      expect(startAtClock(0, due, 9, 0)).toBe(local(2025, 3, 7, 9));
      expect(startAtClock(0, due, 11, 0)).toBe(local(2025, 3, 6, 11));
      expect(startAtClock(local(2025, 3, 5, 8), due, 7, 30)).toBe(local(2025, 3, 5, 7, 30));
      expect(startAtClock(0, 0, 9, 0)).toBe(0);
    });

    it('moves a start to a picked date, falling back to the due date', () => {
      const due = local(2025, 3, 7, 10);
      expect(moveStartToDate(local(2025, 3, 7, 9), due, local(2025, 3, 5))).toBe(local(2025, 3, 5, 9));
      expect(moveStartToDate(local(2025, 3, 7, 9), due, local(2025, 3, 9))).toBe(local(2025, 3, 7, 9));
      expect(moveStartToDate(0, due, 0)).toBe(0);
    });

    it('refits a start when the due changes', () => {
      const start = local(2025, 3, 7, 9);
      const oldDue = local(2025, 3, 7, 10);
      expect(refitStart(start, oldDue, local(2025, 3, 8, 15))).toBe(start);
      expect(refitStart(start, oldDue, local(2025, 3, 7, 8, 30))).toBe(local(2025, 3, 7, 7, 30));
      expect(refitStart(0, oldDue, local(2025, 3, 7, 8))).toBe(0);
      expect(refitStart(start, start, local(2025, 3, 7, 8))).toBe(local(2025, 3, 6, 9));
    });

    it('gives a saved timed task a block that ends at its due, cut at midnight', () => {
      expect(startForSave(0, local(2025, 3, 7, 10), false, 60)).toBe(local(2025, 3, 7, 9));
      expect(startForSave(0, local(2025, 3, 7, 0, 30), false, 60)).toBe(local(2025, 3, 7));
      expect(startForSave(0, local(2025, 3, 7), false, 60)).toBe(0);
      expect(startForSave(0, local(2025, 3, 7, 10), false, 0)).toBe(local(2025, 3, 7, 9));
      expect(startForSave(0, local(2025, 3, 7, 10), false, NaN)).toBe(local(2025, 3, 7, 9));
      expect(startForSave(0, local(2025, 3, 7, 10), false, 90)).toBe(local(2025, 3, 7, 8, 30));
      expect(startForSave(local(2025, 3, 7, 10), local(2025, 3, 7, 10), false, 60)).toBe(0);
      expect(startForSave(local(2025, 3, 7, 8), local(2025, 3, 7, 10), true, 60)).toBe(0);
    });
  });

  describe('groupByDay', () => {
    it('groups the next n days in date order and leaves out the day after them', () => {
      const now = local(2025, 3, 7, 12);
      const task = (id: number, dueAt: number, over: Partial<Task> = {}) => ({ ...defaultTask(now), id, dueAt, ...over });
      const input = [
        task(1, local(2025, 3, 9, 18)),
        task(2, local(2025, 3, 7, 9)),
        task(3, local(2025, 3, 9), { isAllDay: true }),
        task(4, addDays(startOfDay(now), 7)),
        task(5, local(2025, 3, 6, 9)),
        task(6, 0),
      ];
      const groups = groupByDay(input, now, 7);
      expect(groups.map((g) => [g.dayStart, g.tasks.map((x) => x.id)])).toEqual([
        [local(2025, 3, 7), [2]],
        [local(2025, 3, 9), [3, 1]],
      ]);
      expect(input.map((x) => x.id)).toEqual([1, 2, 3, 4, 5, 6]);
    });
  });
});
