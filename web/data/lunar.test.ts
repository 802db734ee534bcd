import { local, useTimeZone } from './testing/harness';
import {
  epochDay,
  isValidSolarDate,
  localMidnightOf,
  lunarCalendar,
  lunarData,
  lunarDateLabel,
  lunarMonthStart,
  lunarNewYearDay,
  lunarToSolar,
  nextLunarOccurrence,
  solarDateOfDay,
  solarTermNames,
  solarTermOf,
  solarToLunar,
} from './lunar';

useTimeZone('Asia/Shanghai');

const rows = lunarData.years;
const sum = (xs: readonly number[]) => xs.reduce((a, b) => a + b, 0);
const isLeapMonth = (v: number) => v < 0;

describe('year rows', () => {
  it('cover 1900-2100 in order, each row a well-formed lunar year', () => {
    expect(rows).toHaveLength(201);
    rows.forEach((row, i) => {
      expect(row.y).toBe(1900 + i);
      const leaps = row.m.filter(isLeapMonth);
      expect(row.m).toHaveLength(12 + leaps.length);
      expect(leaps.length).toBeLessThanOrEqual(1);
      expect(row.d).toHaveLength(row.m.length);
      expect(row.d.every((n) => n === 29 || n === 30)).toBe(true);
      // 1 … 12 in order, a leap month right after the month it repeats
      expect(row.m.filter((v) => v > 0)).toEqual([1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12]);
      const at = row.m.findIndex(isLeapMonth);
      if (at >= 0) expect(row.m[at - 1]).toBe(-row.m[at]);
    });
  });

  it('chain: each new year plus its month lengths is the next new year; the table ends 28 January 2101', () => {
    for (let i = 0; i + 1 < rows.length; i++) {
      expect(lunarNewYearDay(rows[i]) + sum(rows[i].d), `row ${rows[i].y}`).toBe(lunarNewYearDay(rows[i + 1]));
    }
    const last = rows[rows.length - 1];
    expect(lunarNewYearDay(rows[0])).toBe(epochDay(1900, 1, 31));
    expect(lunarNewYearDay(last) + sum(last.d) - 1).toBe(epochDay(2101, 1, 28));
  });

  it('74 years have a leap month and every new year falls between 21 January and 20 February', () => {
    expect(rows.filter((r) => r.m.some(isLeapMonth))).toHaveLength(74);
    for (const row of rows) {
      const ny = lunarNewYearDay(row);
      expect(ny, `row ${row.y}`).toBeGreaterThanOrEqual(epochDay(row.y, 1, 21));
      expect(ny, `row ${row.y}`).toBeLessThanOrEqual(epochDay(row.y, 2, 20));
    }
  });

  const plain = [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12];
  it.each([
    [1900, [1, 31], [1, 2, 3, 4, 5, 6, 7, 8, -8, 9, 10, 11, 12], [29, 30, 29, 29, 30, 29, 30, 30, 29, 30, 30, 29, 30]],
    [2000, [2, 5], plain, [30, 30, 29, 29, 30, 29, 29, 30, 29, 30, 30, 29]],
    [2023, [1, 22], [1, 2, -2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12], [29, 30, 29, 29, 30, 30, 29, 30, 30, 29, 30, 29, 30]],
    [2024, [2, 10], plain, [29, 30, 29, 29, 30, 29, 30, 30, 29, 30, 30, 29]],
    [2025, [1, 29], [1, 2, 3, 4, 5, 6, -6, 7, 8, 9, 10, 11, 12], [30, 29, 30, 29, 29, 30, 29, 30, 29, 30, 30, 30, 29]],
    [2033, [1, 31], [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, -11, 12], [29, 30, 29, 29, 30, 29, 30, 29, 30, 30, 30, 29, 30]],
    [2100, [2, 9], plain, [30, 30, 29, 30, 29, 30, 29, 30, 29, 29, 30, 29]],
  ])('telling row %i', (y, ny, m, d) => {
    expect(rows[y - 1900]).toEqual({ y, ny, m, d });
  });
});

describe('solar-term table', () => {
  const dateOf = (y: number, code: number) => epochDay(y, Math.floor(code / 100), code % 100);

  it('has 24 real dates per year: 冬至 in December, then 小寒 … 大雪 ascending from January', () => {
    expect(Object.keys(lunarData.terms).map(Number)).toEqual(rows.map((r) => r.y));
    for (const row of rows) {
      const list = lunarData.terms[row.y];
      expect(list).toHaveLength(24);
      for (const code of list) expect(isValidSolarDate(row.y, Math.floor(code / 100), code % 100), `${row.y} ${code}`).toBe(true);
      expect(Math.floor(list[0] / 100)).toBe(12);
      expect(Math.floor(list[1] / 100)).toBe(1);
      for (let k = 2; k < 24; k++) expect(list[k], `${row.y} ${solarTermNames[k]}`).toBeGreaterThan(list[k - 1]);
      expect(list[0]).toBeGreaterThan(list[23]);
      // terms about 15 days apart, across the year boundary too
      const next = lunarData.terms[row.y + 1];
      if (next) expect(dateOf(row.y + 1, next[1]) - dateOf(row.y, list[0])).toBeGreaterThanOrEqual(13);
    }
  });

  it('holds the published dates of 2024 and 2025', () => {
    expect(lunarData.terms[2024]).toEqual([
      1221, 106, 120, 204, 219, 305, 320, 404, 419, 505, 520, 605, 621, 706, 722, 807, 822, 907, 922, 1008, 1023, 1107, 1122, 1206,
    ]);
    expect(lunarData.terms[2025]).toEqual([
      1221, 105, 120, 203, 218, 305, 320, 404, 420, 505, 521, 605, 621, 707, 722, 807, 823, 907, 923, 1008, 1023, 1107, 1122, 1207,
    ]);
  });

  it('no leap month holds a principal term (中气)', () => {
    const principal: number[] = [epochDay(1899, 12, 22)]; // 冬至 of 1899, before the first row
    for (const row of rows) {
      const list = lunarData.terms[row.y];
      for (let k = 0; k < 24; k += 2) principal.push(dateOf(row.y, list[k]));
    }
    const holdsPrincipal = (row: (typeof rows)[number], i: number) => {
      const start = lunarMonthStart(row, i);
      return principal.some((z) => z >= start && z < start + row.d[i]);
    };
    let leapMonths = 0;
    for (const row of rows) {
      row.m.forEach((v, i) => {
        if (v > 0) return;
        leapMonths++;
        expect(holdsPrincipal(row, i), `leap month ${v} of ${row.y}`).toBe(false);
      });
    }
    expect(leapMonths).toBe(74);
    // 2033: the month from 25 August to 22 September holds no principal term either, but its 岁
    // has only 12 months, so it is the ordinary eighth month; the leap month is the eleventh,
    // the first month without one in the 13-month 岁 that follows.
    const y2033 = rows[2033 - 1900];
    expect(solarToLunar(2033, 8, 25)).toEqual({ y: 2033, m: 8, d: 1 });
    expect(holdsPrincipal(y2033, y2033.m.indexOf(8))).toBe(false);
    expect(holdsPrincipal(y2033, y2033.m.indexOf(11))).toBe(true);
  });
});

describe('day numbers and dates', () => {
  it.each([
    [1970, 1, 1, 0],
    [1969, 12, 31, -1],
    [2000, 3, 1, 11017],
    [1900, 1, 1, -25567],
    [2101, 1, 28, 47874],
  ])('epochDay(%i, %i, %i) = %i and back', (y, m, d, n) => {
    expect(epochDay(y, m, d)).toBe(n);
    expect(solarDateOfDay(n)).toEqual({ y, m, d });
  });

  it('solarDateOfDay walks the calendar day by day from 1899 to 2102', () => {
    let prev = solarDateOfDay(epochDay(1899, 1, 1));
    for (let n = epochDay(1899, 1, 1) + 1; n <= epochDay(2102, 12, 31); n++) {
      const cur = solarDateOfDay(n);
      // Plain checks in the loop: 74,000 expect() calls take seconds on a busy machine.
      if (!isValidSolarDate(cur.y, cur.m, cur.d)) throw new Error(`day ${n}: ${JSON.stringify(cur)} is no date`);
      const nextDay = cur.d === prev.d + 1 && cur.m === prev.m && cur.y === prev.y;
      const nextMonth =
        cur.d === 1 && ((cur.m === prev.m + 1 && cur.y === prev.y) || (cur.m === 1 && prev.m === 12 && cur.y === prev.y + 1));
      if (!nextDay && !nextMonth) throw new Error(`day ${n}: ${JSON.stringify(prev)} -> ${JSON.stringify(cur)}`);
      prev = cur;
    }
  });

  it.each([
    [2024, 2, 29, true],
    [2025, 2, 29, false],
    [1900, 2, 29, false],
    [2000, 2, 29, true],
    [2025, 2, 30, false],
    [2025, 4, 31, false],
    [2025, 13, 1, false],
    [2025, 0, 1, false],
    [2025, 1, 0, false],
    [2025, 1, 32, false],
    [2025.5, 1, 1, false],
    [2025, 1.5, 1, false],
    [2025, 1, Number.NaN, false],
  ])('isValidSolarDate(%s, %s, %s) is %s', (y, m, d, ok) => {
    expect(isValidSolarDate(y, m, d)).toBe(ok);
  });

  it('localMidnightOf gives the local midnight of a valid date, 0 otherwise', () => {
    expect(localMidnightOf(2025, 12, 12)).toBe(local(2025, 12, 12));
    expect(localMidnightOf(1965, 3, 10)).toBe(local(1965, 3, 10));
    expect(new Date(localMidnightOf(50, 6, 1)).getFullYear()).toBe(50);
    expect(localMidnightOf(2025, 2, 29)).toBe(0);
    expect(localMidnightOf(2025, 13, 1)).toBe(0);
  });
});

describe('solarToLunar', () => {
  it.each([
    [1900, 1, 30, null],
    [1900, 1, 31, { y: 1900, m: 1, d: 1 }],
    [2101, 1, 28, { y: 2100, m: 12, d: 29 }],
    [2101, 1, 29, null],
    [2023, 4, 1, { y: 2023, m: -2, d: 11 }],
    [2025, 1, 28, { y: 2024, m: 12, d: 29 }],
    [2025, 1, 29, { y: 2025, m: 1, d: 1 }],
    [2025, 2, 30, null],
    [2025, 13, 1, null],
    [1899, 6, 1, null],
    [2026, 9, 25, { y: 2026, m: 8, d: 15 }],
    [2025, 8, 3, { y: 2025, m: -6, d: 10 }],
    // the rows decided for UTC+8: the new moons fall just after midnight
    [1916, 2, 3, { y: 1915, m: 12, d: 30 }],
    [1916, 2, 4, { y: 1916, m: 1, d: 1 }],
    [1914, 11, 18, { y: 1914, m: 10, d: 1 }],
    [1920, 11, 11, { y: 1920, m: 10, d: 1 }],
  ])('(%i, %i, %i) → %j', (y, m, d, want) => {
    expect(solarToLunar(y, m, d)).toEqual(want);
  });

  it('counts every day of the table one after the other, and lunarToSolar finds each day back', () => {
    let prev = solarToLunar(1900, 1, 31)!;
    expect(lunarToSolar(1900, 1, 1, false)).toEqual({ y: 1900, m: 1, d: 31 });
    for (let n = epochDay(1900, 2, 1); n <= epochDay(2101, 1, 28); n++) {
      const s = solarDateOfDay(n);
      const cur = solarToLunar(s.y, s.m, s.d);
      if (!cur) throw new Error(`no lunar date for ${JSON.stringify(s)}`);
      const sameMonth = cur.y === prev.y && cur.m === prev.m && cur.d === prev.d + 1;
      const newMonth = cur.d === 1 && prev.d >= 29 && (cur.y === prev.y || (cur.y === prev.y + 1 && cur.m === 1));
      if (!sameMonth && !newMonth) throw new Error(`${JSON.stringify(s)}: ${JSON.stringify(prev)} -> ${JSON.stringify(cur)}`);
      const back = lunarToSolar(cur.y, Math.abs(cur.m), cur.d, cur.m < 0);
      if (!back || epochDay(back.y, back.m, back.d) !== n) throw new Error(`${JSON.stringify(cur)} back to ${JSON.stringify(back)}`);
      prev = cur;
    }
  });
});

describe('lunarToSolar', () => {
  it.each([
    [2025, 6, 10, true, { y: 2025, m: 8, d: 3 }],
    [2025, 6, 10, false, { y: 2025, m: 7, d: 4 }],
    [2026, 6, 10, true, null], // 2026 has no leap sixth month: no falling back here
    [2025, 12, 30, false, null], // the twelfth month of 2025 has 29 days: no clamping here
    [2023, 12, 30, false, { y: 2024, m: 2, d: 9 }],
    [1899, 1, 1, false, null],
    [2101, 1, 1, false, null],
    [2025, 13, 1, false, null],
    [2025, 1, 31, false, null],
  ])('(%i, %i, %i, leap %s) → %j', (y, m, d, leap, want) => {
    expect(lunarToSolar(y, m, d, leap)).toEqual(want);
  });
});

describe('solarTermOf', () => {
  it.each([
    [2025, 2, 3, '立春'],
    [2025, 2, 4, null],
    [2024, 12, 21, '冬至'],
    [1900, 1, 6, '小寒'],
    [1899, 12, 22, null],
    [2100, 12, 7, '大雪'],
    [2101, 1, 5, null],
    [2025, 2, 30, null],
    [2025, 4, 4, '清明'],
  ])('(%i, %i, %i) → %s', (y, m, d, want) => {
    expect(solarTermOf(y, m, d)).toBe(want);
  });

  it('names each of the 24 terms once a year', () => {
    const seen = new Map<string, number>();
    for (let n = epochDay(2026, 1, 1); n <= epochDay(2026, 12, 31); n++) {
      const s = solarDateOfDay(n);
      const name = solarTermOf(s.y, s.m, s.d);
      if (name) seen.set(name, (seen.get(name) ?? 0) + 1);
    }
    expect([...seen.keys()].sort()).toEqual([...solarTermNames].sort());
    expect([...seen.values()].every((c) => c === 1)).toBe(true);
  });
});

describe('lunarDateLabel', () => {
  it.each([
    [8, 15, false, '农历8月15日'],
    [6, 10, true, '农历6月10日（闰）'],
    [-6, 1, true, '农历6月1日（闰）'],
    [12, 30, false, '农历12月30日'],
  ])('(%i, %i, %s) → %s', (m, d, leap, want) => {
    expect(lunarDateLabel(m, d, leap)).toBe(want);
  });
});

describe('nextLunarOccurrence', () => {
  // [y, m, d, hour] of the local `from`; turned into an instant inside the test, where the time
  // zone is set
  type From = [number, number, number, number?];
  const at = ([y, m, d, h = 0]: From) => local(y, m, d, h);
  it.each<[string, number, number, boolean, From, { y: number; m: number; d: number }, string, boolean, boolean]>([
    ['mid-autumn from 12 Dec 2025', 8, 15, false, [2025, 12, 12], { y: 2026, m: 9, d: 25 }, '农历8月15日', false, false],
    ['the day itself counts, to its last hour', 8, 15, false, [2026, 9, 25, 23], { y: 2026, m: 9, d: 25 }, '农历8月15日', false, false],
    ['the day after: next year', 8, 15, false, [2026, 9, 26], { y: 2027, m: 9, d: 15 }, '农历8月15日', false, false],
    ['leap month found', 6, 10, true, [2025, 6, 1], { y: 2025, m: 8, d: 3 }, '农历6月10日（闰）', false, false],
    ['leap month missing: ordinary month', 6, 10, true, [2025, 12, 12], { y: 2026, m: 7, d: 23 }, '农历6月10日', true, false],
    ['day 30 of a 29-day month', 12, 30, false, [2025, 12, 12], { y: 2026, m: 2, d: 16 }, '农历12月29日', false, true],
    ['day 30 of a 30-day month', 12, 30, false, [2023, 12, 12], { y: 2024, m: 2, d: 9 }, '农历12月30日', false, false],
    ['fallback and clamp together', 2, 30, true, [2025, 6, 1], { y: 2026, m: 4, d: 16 }, '农历2月29日', true, true],
    ['last month of the table', 12, 1, false, [2100, 3, 1], { y: 2100, m: 12, d: 31 }, '农历12月1日', false, false],
    ['from before the table', 1, 1, false, [1899, 6, 1], { y: 1900, m: 1, d: 31 }, '农历1月1日', false, false],
    ['passed this lunar year: next one', 1, 1, false, [2025, 1, 30], { y: 2026, m: 2, d: 17 }, '农历1月1日', false, false],
    ['month 12 of the lunar year still running', 12, 29, false, [2025, 1, 10], { y: 2025, m: 1, d: 28 }, '农历12月29日', false, false],
  ])('%s', (_name, month, day, leap, from, solar, label, fellBack, clamped) => {
    expect(nextLunarOccurrence(month, day, leap, at(from))).toEqual({ solar, lunarLabel: label, fellBack, clamped });
  });

  it.each<[string, number, number, boolean, From | number]>([
    ['next new year beyond the table', 1, 1, false, [2100, 3, 1]],
    ['from after the table', 1, 1, false, [2101, 6, 1]],
    ['month 0', 0, 1, false, [2025, 1, 1]],
    ['month 13', 13, 1, false, [2025, 1, 1]],
    ['day 0', 1, 0, false, [2025, 1, 1]],
    ['day 31', 1, 31, false, [2025, 1, 1]],
    ['fractional month', 1.5, 1, false, [2025, 1, 1]],
    ['fractional day', 1, 1.5, false, [2025, 1, 1]],
    ['NaN instant', 1, 1, false, Number.NaN],
    ['infinite instant', 1, 1, false, Number.POSITIVE_INFINITY],
    ['instant beyond the date range', 1, 1, false, 9e15],
  ])('none: %s', (_name, month, day, leap, from) => {
    expect(nextLunarOccurrence(month, day, leap, typeof from === 'number' ? from : at(from))).toBeNull();
  });

  it('reads the local date of the instant', () => {
    // 24 September 2026 20:00 UTC is already 25 September in Shanghai
    expect(nextLunarOccurrence(8, 15, false, Date.UTC(2026, 8, 24, 20))?.solar).toEqual({ y: 2026, m: 9, d: 25 });
  });

  it('is offered on the module object', () => {
    expect(lunarCalendar.nextLunarOccurrence).toBe(nextLunarOccurrence);
    expect(lunarCalendar.lunarData).toBe(lunarData);
  });
});
