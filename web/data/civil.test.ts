// Civil-date arithmetic against the platform's own proleptic Gregorian calendar (Date.UTC), far
// outside the years the pages show, and the month lengths of the leap-year rule.
import fc from 'fast-check';
import { describe, expect, it } from 'vitest';
import { civilFromDays, daysFromCivil, daysInMonth, isLeapYear } from './civil';

const DAY_MS = 86_400_000;

/** The day number of a date by Date.UTC (years 0-99 set explicitly: Date.UTC maps them to 19xx). */
function utcDays(year: number, month: number, day: number): number {
  const d = new Date(0);
  d.setUTCFullYear(year, month - 1, day);
  return Math.round(d.getTime() / DAY_MS);
}

describe('civil dates', () => {
  it.each([
    [2024, 2, true, 29],
    [2025, 2, false, 28],
    [1900, 2, false, 28],
    [2000, 2, true, 29],
    [2025, 4, false, 30],
    [2025, 11, false, 30],
    [2025, 12, false, 31],
  ])('%i-%i: leap year %s, %i days', (y, m, leap, days) => {
    expect(isLeapYear(y)).toBe(leap);
    expect(daysInMonth(y, m)).toBe(days);
  });

  it.each([
    [1970, 1, 1, 0],
    [1965, 3, 10, -1758],
    [1969, 12, 31, -1],
    [2000, 3, 1, 11_017],
    [2100, 3, 1, 47_541],
    [0, 2, 29, -719_469],
    [-1, 12, 31, -719_529],
  ])('%i-%i-%i is day %i and back', (y, m, d, n) => {
    expect(daysFromCivil(y, m, d)).toBe(n);
    expect(civilFromDays(n)).toEqual({ year: y, month: m, day: d });
  });

  it('agrees with Date.UTC both ways for any date of years -9999 to 9999', () => {
    fc.assert(
      fc.property(fc.integer({ min: -9999, max: 9999 }), fc.integer({ min: 1, max: 12 }), fc.integer({ min: 1, max: 31 }), (y, m, d0) => {
        const d = Math.min(d0, daysInMonth(y, m));
        const n = daysFromCivil(y, m, d);
        expect(n).toBe(utcDays(y, m, d));
        expect(civilFromDays(n)).toEqual({ year: y, month: m, day: d });
      }),
      { numRuns: 2000 },
    );
  });
});
