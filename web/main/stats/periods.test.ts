// The periods of the statistics page: each range's instants, its days and its text agree with
// the model's trend and the focus rows, in a zone with clock changes.
import { describe, expect, it } from 'vitest';
import { summarizeFocusRange } from '../../data/focusDays';
import { buildPeriodStats, statsRange } from '../../data/stats';
import { local, useTimeZone } from '../../data/testing/harness';
import { rangeDays, rangeText } from './statsView';

useTimeZone('America/New_York');

const H = 3_600_000;

describe('periods', () => {
  it.each([
    // A week that holds the spring clock change has 167 hours, the autumn one 169.
    {
      name: 'week of the spring change, seen on its Sunday',
      range: 'week',
      now: [2025, 3, 9, 12],
      start: [2025, 3, 3],
      end: [2025, 3, 10],
      hours: 167,
      text: '3月3日 – 3月9日',
    },
    {
      name: 'week of the autumn change',
      range: 'week',
      now: [2025, 10, 29, 8],
      start: [2025, 10, 27],
      end: [2025, 11, 3],
      hours: 169,
      text: '10月27日 – 11月2日',
    },
    {
      name: 'March, which holds the spring change',
      range: 'month',
      now: [2025, 3, 31, 23, 59],
      start: [2025, 3, 1],
      end: [2025, 4, 1],
      hours: 31 * 24 - 1,
      text: '3月1日 – 3月31日',
    },
    {
      name: 'November, which holds the autumn change',
      range: 'month',
      now: [2025, 11, 1],
      start: [2025, 11, 1],
      end: [2025, 12, 1],
      hours: 30 * 24 + 1,
      text: '11月1日 – 11月30日',
    },
    {
      name: 'February of a leap year',
      range: 'month',
      now: [2024, 2, 15],
      start: [2024, 2, 1],
      end: [2024, 3, 1],
      hours: 29 * 24,
      text: '2月1日 – 2月29日',
    },
    {
      name: 'an unknown range is a week',
      range: 'year',
      now: [2025, 3, 12],
      start: [2025, 3, 10],
      end: [2025, 3, 17],
      hours: 168,
      text: '3月10日 – 3月16日',
    },
  ])('$name', (row) => {
    // Instants are made here, once the zone is in force.
    const [now, start, end] = [row.now, row.start, row.end].map((f) => local(...(f as [number, number, number])));
    const { range, hours, text } = row;
    const r = statsRange(range, now);
    expect(r).toEqual({ start, end });
    expect((r.end - r.start) / H).toBe(hours);
    expect(rangeText(r.start, r.end)).toBe(text);
    const days = rangeDays(r.start, r.end);
    expect(days).toHaveLength(Math.round(hours / 24));
    // Every day is a local midnight.
    expect(days.every((d) => new Date(d).getHours() === 0 && new Date(d).getMinutes() === 0)).toBe(true);
    const stats = buildPeriodStats([], [], range, now);
    expect(stats.overdueTrend.map((p) => p.day)).toEqual(days);
    expect(summarizeFocusRange([], range, now).byDay.map((r) => r.day)).toEqual(days);
  });
});
