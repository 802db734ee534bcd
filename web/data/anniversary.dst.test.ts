// Countdowns count calendar days, not 24-hour spans: across the daylight-saving changes of
// America/New_York (23- and 25-hour days) and where a change skips midnight itself.
import { daysFromCivil } from './civil';
import { local, useTimeZone } from './testing/harness';
import {
  countdownItems,
  dayNumberToLocalMs,
  localDayNumber,
  newAnniversary,
  nextLunarDate,
  nextSolarOccurrence,
  parseSolarDateField,
  type Anniversary,
} from './anniversary';
import { localMidnightOf } from './lunar';

const HOUR = 3_600_000;

function solarEntry(date: number, yearly = false): Anniversary {
  return { ...newAnniversary(1), id: 1, title: 'x', date, yearly };
}
const row = (a: Anniversary, now: number) => countdownItems([a], now)[0];

describe('America/New_York', () => {
  useTimeZone('America/New_York');

  it.each<[string, [number, number, number, number, number], [number, number, number], number, string]>([
    // clocks spring forward on 9 March 2025 at 02:00
    ['evening before the 23-hour day, target the day after it', [2025, 3, 8, 23, 30], [2025, 3, 10], 2, '还有 2 天'],
    ['evening before the 23-hour day, target that day', [2025, 3, 8, 23, 30], [2025, 3, 9], 1, '明天'],
    ['late on the 23-hour day itself', [2025, 3, 9, 23, 59], [2025, 3, 9], 0, '就是今天'],
    ['just after the change, target the next day', [2025, 3, 9, 3, 0], [2025, 3, 10], 1, '明天'],
    // clocks fall back on 2 November 2025 at 02:00
    ['evening before the 25-hour day, target the day after it', [2025, 11, 1, 23, 59], [2025, 11, 3], 2, '还有 2 天'],
    ['early on the 25-hour day, target that day', [2025, 11, 2, 0, 30], [2025, 11, 2], 0, '就是今天'],
    ['late on the 25-hour day, target the next day', [2025, 11, 2, 23, 30], [2025, 11, 3], 1, '明天'],
    ['past across both changes', [2025, 12, 1, 9, 0], [2025, 3, 1], -275, '已过 275 天'],
  ])('%s', (_name, [y, m, d, h, mi], [ty, tm, td], daysLeft, text) => {
    const r = row(solarEntry(local(ty, tm, td)), local(y, m, d, h, mi));
    expect(r).toMatchObject({ daysLeft, remainText: text, occurrence: local(ty, tm, td) });
  });

  it('day numbers and local midnights stay on their dates through both changes', () => {
    for (const [y, m, d] of [
      [2025, 3, 8],
      [2025, 3, 9],
      [2025, 3, 10],
      [2025, 11, 1],
      [2025, 11, 2],
      [2025, 11, 3],
    ] as const) {
      const n = daysFromCivil(y, m, d);
      const t = dayNumberToLocalMs(n);
      expect(t).toBe(local(y, m, d));
      expect(new Date(t).getHours()).toBe(0);
      expect(localDayNumber(t)).toBe(n);
      expect(localDayNumber(dayNumberToLocalMs(n + 1) - 1)).toBe(n); // its last millisecond
      expect(parseSolarDateField(`${y}-${String(m).padStart(2, '0')}-${String(d).padStart(2, '0')}`)).toBe(t);
    }
    // the 23- and 25-hour days really are that long here
    expect(local(2025, 3, 10) - local(2025, 3, 9)).toBe(23 * HOUR);
    expect(local(2025, 11, 3) - local(2025, 11, 2)).toBe(25 * HOUR);
  });

  it('a yearly entry on the day clocks change gives that day’s midnight', () => {
    const a = solarEntry(local(1990, 3, 9), true);
    expect(nextSolarOccurrence(a.date, true, local(2025, 3, 8, 12))).toBe(local(2025, 3, 9));
    expect(row(a, local(2025, 3, 8, 12))).toMatchObject({ daysLeft: 1, dateText: '2025年3月9日', yearText: '第 36 年' });
  });

  it('a lunar date is found from the local date, not the UTC one', () => {
    // 2 February 2030, 21:00 in New York is already 3 February in UTC: lunar 12/30 of 2029
    // (2 February 2030) is still today here
    const from = local(2030, 2, 2, 21, 0);
    expect(new Date(from).getUTCDate()).toBe(3);
    expect(nextLunarDate(12, 30, false, from)).toEqual({
      date: local(2030, 2, 2),
      label: '农历12月30日',
      fellBack: false,
      clamped: false,
    });
  });
});

describe('America/Santiago, where the change skips midnight', () => {
  useTimeZone('America/Santiago');

  it('the first instant of 7 September 2025 is 01:00 and still counts as that date', () => {
    const t = localMidnightOf(2025, 9, 7);
    expect(new Date(t).getDate()).toBe(7);
    expect(new Date(t).getHours()).toBe(1);
    expect(localDayNumber(t)).toBe(daysFromCivil(2025, 9, 7));
    expect(parseSolarDateField('2025-09-07')).toBe(t);
    expect(row(solarEntry(t), local(2025, 9, 6, 23, 30))).toMatchObject({ daysLeft: 1, remainText: '明天', occurrence: t });
  });
});
