import { describe, expect, it } from 'vitest';
import { dueDeadline, isOverdue } from '../../data/overdue';
import { defaultTask } from '../../data/task';
import { local, useTimeZone } from '../../data/testing/harness';
import { cardCountdown, isLate } from './cardRules';

const task = (extra: Partial<ReturnType<typeof defaultTask>>) => ({ ...defaultTask(0), id: 1, title: 't', ...extra });

for (const zone of ['Asia/Shanghai', 'America/New_York']) {
  describe(`card time rules in ${zone}`, () => {
    useTimeZone(zone);

    it('does not call an all-day task late during its own day, as the overdue group does not', () => {
      const now = local(2025, 6, 10, 9, 30);
      const allDay = task({ dueAt: local(2025, 6, 10), isAllDay: true });
      // The card follows the data layer's one rule.
      expect(isOverdue(allDay, now)).toBe(false);
      expect(isLate(allDay, now)).toBe(false);
      expect(cardCountdown(allDay, now)).toEqual({ text: '⏳ 剩 14小时30分', late: false });
      const nextMorning = local(2025, 6, 11, 0, 0, 30);
      expect(isLate(allDay, nextMorning)).toBe(true);
      expect(cardCountdown(allDay, nextMorning)).toEqual({ text: '⏳ 刚超时', late: true });
      expect(isLate({ ...allDay, done: true }, nextMorning)).toBe(false);
    });

    it('counts a timed task down to its due instant', () => {
      const now = local(2025, 6, 10, 9, 30);
      expect(cardCountdown(task({ dueAt: now + 30_000 }), now)).toEqual({ text: '⏳ 已到点', late: false });
      expect(cardCountdown(task({ dueAt: now }), now)).toEqual({ text: '⏳ 已到点', late: true });
      expect(cardCountdown(task({ dueAt: now - 2 * 3_600_000 }), now)).toEqual({ text: '⏳ 超时 2小时', late: true });
      expect(isLate(task({ dueAt: now - 1 }), now)).toBe(true);
      expect(isLate(task({ dueAt: now }), now)).toBe(false);
      // The horizon is 48 hours; done and undated tasks never count down.
      expect(cardCountdown(task({ dueAt: now + 172_800_000 - 60_000 }), now)?.text).toBe('⏳ 剩 1天23小时');
      expect(cardCountdown(task({ dueAt: now + 172_800_000 }), now)).toBeNull();
      expect(cardCountdown(task({ dueAt: now - 5_000_000, done: true }), now)).toBeNull();
      expect(cardCountdown(task({ dueAt: 0 }), now)).toBeNull();
    });

    it('ends an all-day task at the next local midnight on the days the clocks change', () => {
      // The 9th of March is 23 hours long in New York.
      expect(local(2025, 3, 10) - local(2025, 3, 9)).toBe((zone === 'America/New_York' ? 23 : 24) * 3_600_000);
      const spring = task({ dueAt: local(2025, 3, 9), isAllDay: true });
      expect(dueDeadline(spring)).toBe(local(2025, 3, 10));
      expect(isLate(spring, local(2025, 3, 9, 23, 59))).toBe(false);
      expect(cardCountdown(spring, local(2025, 3, 9, 23, 30))?.text).toBe('⏳ 剩 30分钟');
      const fall = task({ dueAt: local(2025, 11, 2), isAllDay: true });
      expect(dueDeadline(fall)).toBe(local(2025, 11, 3));
    });
  });
}
