import { describe, expect, it } from 'vitest';
import { local, useTimeZone } from '../../data/testing/harness';
import {
  anchorAfterSelect,
  dayCellView,
  dayHeading,
  gridSpan,
  markedDays,
  monthGridDays,
  nextMonthAnchor,
  prevMonthAnchor,
  weekdayChars,
} from './calendarModel';

const ymd = (t: number) => {
  const d = new Date(t);
  return `${d.getFullYear()}-${d.getMonth() + 1}-${d.getDate()}`;
};

describe('month grid days', () => {
  it.each([
    // anchor, first cell, last cell
    ['a month whose 1st is a Monday', local(2025, 9, 17), '2025-9-1', '2025-10-12'],
    ['a month whose 1st is a Sunday', local(2025, 6, 30), '2025-5-26', '2025-7-6'],
    ['a 28-day February that starts on a Monday', local(2027, 2, 14), '2027-2-1', '2027-3-14'],
    ['a leap February', local(2024, 2, 29, 23, 59), '2024-1-29', '2024-3-10'],
    ['December into the next year', local(2026, 12, 14), '2026-11-30', '2027-1-10'],
  ])('%s: 42 Monday-first local midnights', (_name, anchor, first, last) => {
    const cells = monthGridDays(anchor);
    expect(cells).toHaveLength(42);
    expect(ymd(cells[0])).toBe(first);
    expect(ymd(cells[41])).toBe(last);
    for (let i = 0; i < 42; i++) {
      const d = new Date(cells[i]);
      expect(d.getHours() * 60 + d.getMinutes()).toBe(0);
      expect((d.getDay() + 6) % 7).toBe(i % 7);
      if (i > 0) expect(new Date(cells[i - 1] + 36 * 3600_000).getDate()).toBe(d.getDate());
    }
    expect(weekdayChars.join('')).toBe('一二三四五六日');
  });

  it('the load span ends at the midnight after the last cell', () => {
    const span = gridSpan(local(2026, 12, 14));
    expect(span).toEqual({ from: local(2026, 11, 30), to: local(2027, 1, 11) });
  });
});

describe('month grid days across clock changes (America/New_York)', () => {
  useTimeZone('America/New_York');
  it('every cell of March and November is a local midnight, and the span ends at one', () => {
    for (const anchor of [local(2025, 3, 15), local(2025, 11, 15)]) {
      const cells = monthGridDays(anchor);
      expect(new Set(cells.map(ymd)).size).toBe(42);
      for (const c of cells) expect(new Date(c).getHours()).toBe(0);
    }
    expect(gridSpan(local(2025, 3, 15)).to).toBe(local(2025, 4, 7));
  });
});

describe('moving between months', () => {
  it.each([
    ['‹ from 2 February', local(2025, 2, 2), prevMonthAnchor, '2025-1-31'],
    ['› from 31 January', local(2025, 1, 31, 18), nextMonthAnchor, '2025-2-2'],
    ['› from December', local(2026, 12, 14), nextMonthAnchor, '2027-1-2'],
    ['‹ from January', local(2027, 1, 2), prevMonthAnchor, '2026-12-31'],
  ])('%s', (_name, anchor, move, want) => {
    expect(ymd(move(anchor))).toBe(want);
  });

  it('choosing a day of another month makes it the anchor; a day of the shown month keeps it', () => {
    const anchor = local(2025, 3, 10, 9);
    expect(anchorAfterSelect(anchor, local(2025, 3, 31))).toBe(anchor);
    expect(anchorAfterSelect(anchor, local(2025, 4, 1))).toBe(local(2025, 4, 1));
    expect(anchorAfterSelect(anchor, local(2024, 3, 5))).toBe(local(2024, 3, 5));
  });
});

describe('a day cell', () => {
  const NOW = local(2025, 2, 3, 10);
  const base = { selected: local(2025, 2, 10), anchor: local(2025, 2, 15), marked: new Set<number>(), now: NOW };

  it.each([
    // day, anchor, term
    ['立春 on 3 February 2025', local(2025, 2, 3), local(2025, 2, 1), '立春'],
    ['no term on 4 February 2025', local(2025, 2, 4), local(2025, 2, 1), ''],
    ['冬至 on 21 December 2024', local(2024, 12, 21), local(2024, 12, 1), '冬至'],
    ['大雪 on 7 December 2026', local(2026, 12, 7), local(2026, 12, 14), '大雪'],
    ['冬至 on 22 December 2026', local(2026, 12, 22), local(2026, 12, 14), '冬至'],
    ['no term on a trailing day of the next month (大雪 2024-12-06 in the November grid)', local(2024, 12, 6), local(2024, 11, 1), ''],
    ['no term on a leading day of the previous month (冬至 2026-12-22 in the January grid)', local(2026, 12, 22), local(2027, 1, 5), ''],
  ])('%s', (_name, day, anchor, term) => {
    const v = dayCellView(day, { ...base, anchor });
    expect(v.jieqi).toBe(term);
  });

  it('number style: selected over outside over today; the dot follows marks and selection', () => {
    const marked = new Set([local(2025, 2, 3), local(2025, 1, 30)]);
    const view = (day: number, selected: number) => dayCellView(day, { ...base, selected, marked });
    // Today and selected: only the selected style.
    expect(view(local(2025, 2, 3), local(2025, 2, 3))).toMatchObject({ numMod: 'selected', today: true, dotColor: 'var(--on-brand)' });
    expect(view(local(2025, 2, 3), local(2025, 2, 10))).toMatchObject({ numMod: 'today', dotColor: 'var(--brand)' });
    expect(view(local(2025, 1, 30), local(2025, 2, 10))).toMatchObject({ numMod: 'out', outside: true, dotColor: 'var(--brand)' });
    expect(view(local(2025, 1, 30), local(2025, 1, 30))).toMatchObject({ numMod: 'selected', outside: true });
    expect(view(local(2025, 2, 11), local(2025, 2, 10))).toMatchObject({ numMod: '', dotColor: 'transparent' });
  });

  it.each([
    [0, 0],
    [14, 1],
    [15, 2],
    [44, 2],
    [45, 3],
    [Number.NaN, 0],
  ])('%s focus minutes give heat level %s', (minutes, level) => {
    const day = local(2025, 2, 12);
    const v = dayCellView(day, { ...base, focusByDay: new Map([[day, minutes]]) });
    expect(v.focusLevel).toBe(level);
  });

  it('labels the day, its term and its focus time', () => {
    const focusByDay = new Map([[local(2025, 2, 3), 30]]);
    expect(dayCellView(local(2025, 2, 3), { ...base, focusByDay }).label).toBe('3日 立春 专注 30 分钟');
    expect(dayCellView(local(2025, 2, 4), { ...base, focusByDay }).label).toBe('4日');
    expect(dayCellView(local(2025, 2, 4), base).focusLevel).toBe(0);
  });
});

describe('marked days and the day heading', () => {
  it('marks each due day once, in task order, skipping undated tasks', () => {
    const tasks = [
      { dueAt: local(2025, 3, 5, 15) },
      { dueAt: 0 },
      { dueAt: local(2025, 3, 2) },
      { dueAt: local(2025, 3, 5, 9) },
      { dueAt: Number.NaN },
    ];
    expect(markedDays(tasks)).toEqual([local(2025, 3, 5), local(2025, 3, 2)]);
  });

  it.each([
    [local(2025, 3, 5), local(2025, 3, 5, 9), '今天 周三'],
    [local(2025, 3, 6), local(2025, 3, 5, 9), '明天 周四'],
    [local(2025, 3, 20), local(2025, 3, 5, 9), '3月20日 周四'],
    [local(2024, 3, 5), local(2025, 3, 5, 9), '2024年3月5日 周二'],
  ])('heading of %s seen at %s: %s', (day, now, want) => {
    expect(dayHeading(day, now)).toBe(want);
  });
});
