import { daysFromCivil } from './civil';
import { local, useTimeZone } from './testing/harness';
import {
  anniversaryColors,
  anniversaryDateText,
  anniversaryOrdinal,
  clampDayOfMonth,
  compareCountdowns,
  countdownItems,
  countdownText,
  isAnniversaryDate,
  isValidAnniversaryTitle,
  localDayNumber,
  lunarEntryDate,
  lunarPartsOf,
  lunarPartsOfAnniversary,
  newAnniversary,
  nextLunarDate,
  nextLunarOfAnniversary,
  nextSolarOccurrence,
  occurrenceDateText,
  ordinalYearText,
  parseSolarDateField,
  type Anniversary,
} from './anniversary';

useTimeZone('Asia/Shanghai');

let nextId = 1;
function entry(fields: Partial<Anniversary> & { date: number }): Anniversary {
  const id = fields.id ?? nextId++;
  return { ...newAnniversary(1_000 + id), id, title: `t${id}`, ...fields };
}
const solar = (y: number, m: number, d: number, yearly = false, more: Partial<Anniversary> = {}) =>
  entry({ date: local(y, m, d), yearly, ...more });
const lunar = (y: number, m: number, d: number, more: Partial<Anniversary> = {}) =>
  entry({ date: local(y, m, d), yearly: true, calendarType: 1, ...more });
const one = (a: Anniversary, now: number) => {
  const rows = countdownItems([a], now);
  expect(rows).toHaveLength(1);
  return rows[0];
};

describe('record and calendar arithmetic', () => {
  it('newAnniversary has the defaults', () => {
    expect(newAnniversary(42)).toEqual({
      id: 0,
      title: '',
      date: 0,
      yearly: true,
      remindDays: 3,
      createdAt: 42,
      reminderId: -1,
      calendarType: 0,
      lunarLeap: 0,
    });
  });

  it.each([
    [2025, 2, 29, 28],
    [2024, 2, 29, 29],
    [2025, 4, 31, 30],
    [2025, 1, 0, 1],
    [2025, 1, -5, 1],
    [2025, 1, 15, 15],
  ])('clampDayOfMonth(%i, %i, %i) = %i', (y, m, d, want) => {
    expect(clampDayOfMonth(y, m, d)).toBe(want);
  });

  it('day numbers: the local dates of instants', () => {
    expect(localDayNumber(local(2025, 12, 12, 23, 59))).toBe(daysFromCivil(2025, 12, 12));
    expect(localDayNumber(Number.NaN)).toBeNaN();
  });
});

describe('texts', () => {
  it.each([
    [0, '就是今天'],
    [1, '明天'],
    [2, '还有 2 天'],
    [8, '还有 8 天'],
    [-1, '已过 1 天'],
    [-11, '已过 11 天'],
  ])('countdownText(%i) = %s', (n, text) => {
    expect(countdownText(n)).toBe(text);
  });

  it('occurrence date and ordinal year', () => {
    expect(occurrenceDateText(daysFromCivil(2026, 9, 25))).toBe('2026年9月25日');
    expect(occurrenceDateText(daysFromCivil(1965, 3, 1))).toBe('1965年3月1日');
    const o = daysFromCivil(2000, 2, 29);
    expect(anniversaryOrdinal(true, o, daysFromCivil(2026, 2, 28))).toBe(27);
    expect(anniversaryOrdinal(false, o, daysFromCivil(2026, 2, 28))).toBe(0);
    expect(anniversaryOrdinal(true, daysFromCivil(2030, 1, 1), daysFromCivil(2026, 1, 1))).toBe(0);
    expect(ordinalYearText(true, o, daysFromCivil(2000, 12, 1))).toBe('');
    expect(ordinalYearText(true, o, daysFromCivil(2001, 1, 1))).toBe('第 2 年');
  });

  it.each([
    ['', false],
    ['   ', false],
    [' 结婚周年 ', true],
    ['一'.repeat(30), true],
    [` ${'一'.repeat(30)} `, true],
    ['一'.repeat(31), false],
  ])('isValidAnniversaryTitle(%j) is %s', (text, ok) => {
    expect(isValidAnniversaryTitle(text)).toBe(ok);
  });
});

describe('countdowns from 12 December 2025', () => {
  const now = () => local(2025, 12, 12, 15, 30);
  it.each([
    [12, 12, 0, '就是今天'],
    [12, 13, 1, '明天'],
    [12, 20, 8, '还有 8 天'],
    [12, 1, -11, '已过 11 天'],
  ])('one-off entry on 2025-%i-%i', (m, d, days, text) => {
    const row = one(solar(2025, m, d), now());
    expect(row).toMatchObject({ daysLeft: days, remainText: text, occurrence: local(2025, m, d), yearText: '', lunarText: '' });
  });

  it('a yearly entry counts from its stored year; the stored day is year 1', () => {
    const a = solar(2025, 12, 12, true);
    expect(one(a, now())).toMatchObject({ remainText: '就是今天', yearText: '' });
    expect(one(a, local(2025, 12, 13))).toMatchObject({ dateText: '2026年12月12日', yearText: '第 2 年', daysLeft: 364 });
  });

  it('a yearly entry stored in a future year still counts to this year’s month and day', () => {
    expect(nextSolarOccurrence(local(2030, 12, 20), true, now())).toBe(local(2025, 12, 20));
    expect(nextSolarOccurrence(local(2030, 12, 20), false, now())).toBe(local(2030, 12, 20));
  });

  it('titles: trimmed, 未命名 when empty', () => {
    expect(one(solar(2025, 12, 20, false, { title: '  考试 ' }), now()).title).toBe('考试');
    expect(one(solar(2025, 12, 20, false, { title: '   ' }), now()).title).toBe('未命名');
  });
});

describe('29 February', () => {
  it.each([
    ['common year', [2025, 3, 1], '2026年2月28日', '第 27 年'],
    ['before the day in a common year', [2025, 2, 1], '2025年2月28日', '第 26 年'],
    ['leap year', [2027, 3, 1], '2028年2月29日', '第 29 年'],
    ['on 28 February of a common year', [2026, 2, 28], '2026年2月28日', '第 27 年'],
  ] as const)('a yearly entry of 2000-02-29, %s', (_name, [y, m, d], dateText, yearText) => {
    expect(one(solar(2000, 2, 29, true), local(y, m, d, 12))).toMatchObject({ dateText, yearText });
  });

  it('a date field of 29 February exists only in leap years', () => {
    expect(parseSolarDateField('2025-02-29')).toBe(0);
    expect(parseSolarDateField('2024-02-29')).toBe(local(2024, 2, 29));
    expect(parseSolarDateField('1900-02-29')).toBe(0);
  });
});

describe('lunar entries', () => {
  it('mid-autumn stored 25 September 2026 shows, from the day after, the next year’s date', () => {
    const a = lunar(2026, 9, 25);
    expect(lunarPartsOfAnniversary(a)).toEqual({ month: 8, day: 15, leap: false });
    expect(one(a, local(2026, 9, 26))).toMatchObject({
      dateText: '2027年9月15日',
      lunarText: '农历8月15日',
      yearText: '第 2 年',
      daysLeft: 354,
      occurrence: local(2027, 9, 15),
    });
  });

  it('an entry stored in the leap sixth month of 2025 keeps it there and falls back to the ordinary month in 2026', () => {
    const a = lunar(2025, 8, 3, { lunarLeap: 1 });
    expect(lunarPartsOfAnniversary(a)).toEqual({ month: 6, day: 10, leap: true });
    expect(one(a, local(2025, 6, 1))).toMatchObject({ dateText: '2025年8月3日', lunarText: '农历6月10日（闰）' });
    expect(one(a, local(2025, 12, 12))).toMatchObject({ dateText: '2026年7月23日', lunarText: '农历6月10日' });
    expect(nextLunarOfAnniversary(a, local(2025, 12, 12))).toMatchObject({ fellBack: true });
  });

  it('the yearly flag plays no part for lunar entries; solar entries are not lunar', () => {
    const a = lunar(2026, 9, 25, { yearly: false });
    expect(one(a, local(2026, 9, 26)).dateText).toBe('2027年9月15日');
    expect(lunarPartsOfAnniversary(solar(2026, 9, 25, true))).toBeNull();
  });

  it('a lunar entry outside the table is left out of the list', () => {
    const beyond = lunar(2101, 6, 1);
    expect(lunarPartsOfAnniversary(beyond)).toBeNull();
    expect(countdownItems([beyond, solar(2025, 12, 20)], local(2025, 12, 12))).toHaveLength(1);
    expect(countdownItems([lunar(2026, 9, 25)], local(2100, 12, 1))).toEqual([]);
  });

  it('nextLunarDate gives the occurrence as a local midnight', () => {
    expect(nextLunarDate(12, 30, false, local(2025, 12, 12))).toEqual({
      date: local(2026, 2, 16),
      label: '农历12月29日',
      fellBack: false,
      clamped: true,
    });
    expect(nextLunarDate(2, 30, true, local(2025, 6, 1))).toEqual({
      date: local(2026, 4, 16),
      label: '农历2月29日',
      fellBack: true,
      clamped: true,
    });
    expect(nextLunarDate(13, 1, false, local(2025, 6, 1))).toBeNull();
    expect(nextLunarDate(1, 1, false, local(2100, 3, 1))).toBeNull();
  });

  it('lunarPartsOf reads the local date of an instant', () => {
    expect(lunarPartsOf(local(2025, 8, 3, 23, 59))).toEqual({ month: 6, day: 10, leap: true });
    expect(lunarPartsOf(local(1900, 1, 30))).toBeNull();
    expect(lunarPartsOf(0)).toBeNull();
    expect(lunarPartsOf(Number.NaN)).toBeNull();
  });
});

describe('a lunar day 30 keeps day 30', () => {
  it('saved when this year’s month has 29 days, the entry stores a day that carries the 30th', () => {
    const now = local(2025, 12, 12);
    const saved = lunarEntryDate(12, 30, false, now)!;
    // shown and announced as clamped for this occurrence …
    expect(saved.next).toEqual({ date: local(2026, 2, 16), label: '农历12月29日', fellBack: false, clamped: true });
    // … but stored as the 30th of the next twelfth month that has one (lunar year 2029)
    expect(saved.date).toBe(local(2030, 2, 2));
    expect(saved.lunarLeap).toBe(0);
    expect(lunarPartsOf(saved.date)).toEqual({ month: 12, day: 30, leap: false });

    const a = lunar(2030, 2, 2, { date: saved.date });
    expect(one(a, now)).toMatchObject({ dateText: '2026年2月16日', lunarText: '农历12月29日', yearText: '' });
    // the years whose twelfth month has 30 days get the 30th again
    expect(one(a, local(2030, 1, 20))).toMatchObject({ dateText: '2030年2月2日', lunarText: '农历12月30日' });
    expect(nextLunarOfAnniversary(a, local(2030, 1, 20))?.clamped).toBe(false);
  });

  it('a month that has the day stores the next occurrence itself', () => {
    const saved = lunarEntryDate(12, 30, false, local(2023, 12, 12))!;
    expect(saved.date).toBe(local(2024, 2, 9));
    expect(saved.next.clamped).toBe(false);
    expect(lunarEntryDate(8, 15, false, local(2025, 12, 12))!.date).toBe(local(2026, 9, 25));
  });

  it('a leap month of 29 days stores the next leap month of that number with 30 days', () => {
    const saved = lunarEntryDate(6, 30, true, local(2025, 6, 1))!;
    expect(saved.next).toMatchObject({ date: local(2025, 8, 22), label: '农历6月29日（闰）', clamped: true, fellBack: false });
    expect(saved.lunarLeap).toBe(1);
    expect(lunarPartsOf(saved.date)).toEqual({ month: 6, day: 30, leap: true });
    expect(saved.date).toBe(local(2036, 8, 21));
  });

  it('a fallen-back leap month becomes an ordinary-month entry that still keeps the 30th', () => {
    const saved = lunarEntryDate(2, 30, true, local(2025, 6, 1))!;
    expect(saved.next).toMatchObject({ fellBack: true, clamped: true });
    expect(saved.lunarLeap).toBe(0);
    expect(lunarPartsOf(saved.date)).toEqual({ month: 2, day: 30, leap: false });
  });

  it('with no later year that has the day, the nearest earlier one is stored', () => {
    // from March 2100: the twelfth month of 2100 has 29 days and no later year is in the table
    const saved = lunarEntryDate(12, 30, false, local(2100, 3, 1))!;
    expect(saved.next).toMatchObject({ date: local(2101, 1, 28), clamped: true });
    expect(lunarPartsOf(saved.date)).toEqual({ month: 12, day: 30, leap: false });
    expect(saved.date).toBeLessThan(local(2100, 3, 1));
  });

  it('no occurrence within the table: null', () => {
    expect(lunarEntryDate(1, 1, false, local(2100, 3, 1))).toBeNull();
    expect(lunarEntryDate(0, 30, false, local(2025, 1, 1))).toBeNull();
  });
});

describe('dates before 1970', () => {
  it('date fields from 1900 on are accepted, earlier ones and malformed texts are not', () => {
    expect(parseSolarDateField('1965-03-10')).toBe(local(1965, 3, 10));
    expect(parseSolarDateField('1969-12-31')).toBe(local(1969, 12, 31));
    expect(parseSolarDateField('1970-01-01')).toBe(local(1970, 1, 1)); // −8 h here
    expect(parseSolarDateField('1900-01-01')).toBe(local(1900, 1, 1));
    for (const bad of [
      '1899-12-31',
      '0000-01-01',
      '2025-13-01',
      '2025-00-10',
      '2025-04-31',
      '2025-4-01',
      '2025-04-1',
      ' 2025-04-01',
      '2025-04-01 ',
      '２０２５-04-01',
      '2025/04/01',
      '',
    ]) {
      expect(parseSolarDateField(bad), bad).toBe(0);
    }
  });

  it.each<[string, () => number, boolean]>([
    ['1965-03-10', () => local(1965, 3, 10), true],
    ['1900-01-01', () => local(1900, 1, 1), true],
    ['1899-12-31 23:59', () => local(1899, 12, 31, 23, 59), false],
    ['0', () => 0, false],
    ['NaN', () => Number.NaN, false],
    ['Infinity', () => Number.POSITIVE_INFINITY, false],
    ['beyond the date range', () => 9e15, false],
  ])('isAnniversaryDate(%s) is %s', (_name, t, ok) => {
    expect(isAnniversaryDate(t())).toBe(ok);
  });

  it('a 1965 birthday counts every year, its year of birth as year 1', () => {
    const a = solar(1965, 3, 10, true);
    expect(one(a, local(2026, 1, 1))).toMatchObject({ dateText: '2026年3月10日', yearText: '第 62 年', daysLeft: 68 });
    expect(anniversaryDateText(a.date)).toBe('1965-03-10');
  });

  it('a one-off day before 1970 stays in the list as passed', () => {
    const row = one(solar(1969, 7, 20), local(2025, 12, 12));
    expect(row.daysLeft).toBe(daysFromCivil(1969, 7, 20) - daysFromCivil(2025, 12, 12));
    expect(row.remainText).toBe(`已过 ${-row.daysLeft} 天`);
  });

  it('a lunar date before 1970 reads back its month and day', () => {
    const a = lunar(1965, 9, 10); // 八月十五 of 1965
    expect(lunarPartsOfAnniversary(a)).toEqual({ month: 8, day: 15, leap: false });
    expect(one(a, local(2026, 1, 1))).toMatchObject({ dateText: '2026年9月25日', lunarText: '农历8月15日', yearText: '第 62 年' });
  });

  it('entries without a date that counts are left out', () => {
    const rows = countdownItems(
      [entry({ date: 0 }), entry({ date: Number.NaN }), entry({ date: local(1899, 6, 1), yearly: true }), solar(2025, 12, 20)],
      local(2025, 12, 12),
    );
    expect(rows.map((r) => r.dateText)).toEqual(['2025年12月20日']);
  });

  it('anniversaryDateText is empty for dates that do not count', () => {
    expect(anniversaryDateText(0)).toBe('');
    expect(anniversaryDateText(local(1899, 12, 31))).toBe('');
    expect(anniversaryDateText(local(2025, 1, 5, 18))).toBe('2025-01-05');
  });
});

describe('order and colours', () => {
  it('upcoming soonest first, then passed latest first; ties by creation, then id', () => {
    const now = local(2025, 12, 12);
    const list = [
      solar(2025, 12, 17, false, { id: 101, createdAt: 10 }),
      solar(2025, 12, 12, false, { id: 102, createdAt: 20 }),
      solar(2025, 12, 11, false, { id: 103, createdAt: 30 }),
      solar(2025, 11, 22, false, { id: 104, createdAt: 40 }),
      solar(2025, 12, 17, false, { id: 105, createdAt: 50 }),
    ];
    const rows = countdownItems(list, now);
    expect(rows.map((r) => r.daysLeft)).toEqual([0, 5, 5, -1, -20]);
    expect(rows.map((r) => r.id)).toEqual([102, 101, 105, 103, 104]);
    // colours follow the stored order, not the displayed one
    expect(rows.map((r) => r.color)).toEqual(['success', 'brand', 'study', 'warning', 'danger']);
  });

  it('the creation key is the id when createdAt is not positive', () => {
    expect(compareCountdowns({ daysLeft: 3, createdKey: 5, id: 9 }, { daysLeft: 3, createdKey: 7, id: 1 })).toBeLessThan(0);
    const rows = countdownItems(
      [solar(2025, 12, 20, false, { id: 9, createdAt: 0 }), solar(2025, 12, 20, false, { id: 4, createdAt: 8 })],
      local(2025, 12, 12),
    );
    expect(rows.map((r) => r.id)).toEqual([4, 9]);
  });

  it('seven entries cycle through the six colours; skipped entries take no colour', () => {
    const list = [1, 2, 3, 4, 5, 6, 7].map((d) => solar(2026, 1, d));
    list.splice(2, 0, entry({ date: 0 }));
    const rows = countdownItems(list, local(2025, 12, 12));
    expect(rows.map((r) => r.color)).toEqual([...anniversaryColors, 'brand']);
  });

  it('an empty list gives an empty list', () => {
    expect(countdownItems([], local(2025, 12, 12))).toEqual([]);
  });
});
