import { describe, expect, it } from 'vitest';
import { local, useTimeZone } from '../../data/testing/harness';
import { dateFieldProblem, dateFieldText, dateFromField, pad2, parseTimeField, timeFieldText, withFieldTime } from './fields';

for (const zone of ['Asia/Shanghai', 'America/New_York']) {
  describe(`date and time fields in ${zone}`, () => {
    useTimeZone(zone);

    it('shows an instant as local field texts, and nothing for an unset one', () => {
      const t = local(2025, 3, 9, 7, 5);
      expect(dateFieldText(t)).toBe('2025-03-09');
      expect(timeFieldText(t)).toBe('07:05');
      for (const bad of [0, -1, Number.NaN, Number.POSITIVE_INFINITY]) {
        expect(dateFieldText(bad)).toBe('');
        expect(timeFieldText(bad)).toBe('');
      }
      expect(pad2(7)).toBe('07');
      expect(pad2(12)).toBe('12');
    });

    it('reads a date field at the base clock time; a day the month does not have is no date', () => {
      const base = local(2025, 1, 2, 14, 35, 20, 500);
      expect(dateFromField('2025-03-09', base)).toBe(local(2025, 3, 9, 14, 35));
      expect(dateFromField('2025-11-02', base)).toBe(local(2025, 11, 2, 14, 35));
      expect(dateFromField('2024-02-29', base)).toBe(local(2024, 2, 29, 14, 35));
      expect(dateFromField('2025-04-30', base)).toBe(local(2025, 4, 30, 14, 35));
      expect(dateFromField('2025-12-31', base)).toBe(local(2025, 12, 31, 14, 35));
      for (const missing of [
        '2025-04-31',
        '2027-02-30',
        '2025-02-29',
        '1900-02-29',
        '2025-13-01',
        '2025-00-10',
        '2025-04-00',
        '2025-04-32',
      ]) {
        expect(dateFromField(missing, base), missing).toBe(0);
        expect(dateFieldProblem(missing), missing).toBe('missing');
      }
      for (const bad of ['2025-4-01', ' 2025-04-01', '', '2025/04/01']) {
        expect(dateFromField(bad, base), bad).toBe(0);
        expect(dateFieldProblem(bad), bad).toBe('form');
      }
      expect(dateFieldProblem('2000-02-29')).toBeNull();
    });

    it('takes the current clock time when the base is not set', () => {
      const before = new Date();
      const t = dateFromField('2030-06-15', 0);
      const d = new Date(t);
      expect([d.getFullYear(), d.getMonth(), d.getDate()]).toEqual([2030, 5, 15]);
      expect(d.getSeconds()).toBe(0);
      expect(d.getHours() * 60 + d.getMinutes()).toBeGreaterThanOrEqual(before.getHours() * 60 + before.getMinutes() - 1);
    });

    it('parses time fields of one or two hour digits', () => {
      expect(parseTimeField('7:05')).toEqual({ hour: 7, minute: 5 });
      expect(parseTimeField('23:59')).toEqual({ hour: 23, minute: 59 });
      expect(parseTimeField('00:00')).toEqual({ hour: 0, minute: 0 });
      for (const bad of ['24:00', '7:5', '12:60', '123:00', '7：05', '', 'ab:cd']) expect(parseTimeField(bad)).toBeNull();
    });

    it('sets a field time on the same local date, also on the days the clocks change', () => {
      const springNoon = local(2025, 3, 9, 12, 0);
      expect(withFieldTime(springNoon, '09:30')).toBe(local(2025, 3, 9, 9, 30));
      expect(withFieldTime(springNoon, '23:15')).toBe(local(2025, 3, 9, 23, 15));
      const fallNoon = local(2025, 11, 2, 12, 0);
      expect(withFieldTime(fallNoon, '00:30')).toBe(local(2025, 11, 2, 0, 30));
      expect(timeFieldText(withFieldTime(fallNoon, '18:45'))).toBe('18:45');
      expect(withFieldTime(springNoon, '25:00')).toBe(springNoon);
      expect(withFieldTime(0, '09:30')).toBe(0);
    });
  });
}
