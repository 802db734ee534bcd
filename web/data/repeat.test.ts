import {
  daysInMonth,
  describeRepeat,
  formatRepeatRule,
  makeRepeatRule,
  nextOccurrence,
  parseRepeatRule,
  presetRepeatRule,
  repeatRuleLabel,
  repeatShortLabel,
  repeatUnitWord,
  repeatWeekdayChar,
  weekdayNumber,
} from './repeat';
import { local, useTimeZone } from './testing/harness';

describe('rule text', () => {
  it.each([
    ['', null],
    ['d:1::0', { freq: 'd', interval: 1, byWeekday: [], until: 0 }],
    ['w:2:1,3,5:0', { freq: 'w', interval: 2, byWeekday: [1, 3, 5], until: 0 }],
    ['d:0::0', { freq: 'd', interval: 1, byWeekday: [], until: 0 }],
    ['d:100::0', { freq: 'd', interval: 1, byWeekday: [], until: 0 }],
    ['d:abc::0', { freq: 'd', interval: 1, byWeekday: [], until: 0 }],
    ['w:1:0,8,3:0', { freq: 'w', interval: 1, byWeekday: [3], until: 0 }],
    ['w:1:3,3:0', { freq: 'w', interval: 1, byWeekday: [3, 3], until: 0 }],
    ['d:1::', { freq: 'd', interval: 1, byWeekday: [], until: 0 }],
    ['d:1:: ', { freq: 'd', interval: 1, byWeekday: [], until: 0 }],
    ['d:1::-5', { freq: 'd', interval: 1, byWeekday: [], until: 0 }],
    ['d:1::x', { freq: 'd', interval: 1, byWeekday: [], until: 0 }],
    ['d:2x:1, 3:12abc', { freq: 'd', interval: 2, byWeekday: [1, 3], until: 12 }],
    ['m:+5:\u3000 7:0', { freq: 'm', interval: 5, byWeekday: [7], until: 0 }],
    ['d:1:0', null],
    ['d:1::0:', null],
    ['D:1::0', null],
    [' d:1::0', null],
  ])('parses %j', (text, parsed) => {
    expect(parseRepeatRule(text)).toEqual(parsed);
  });

  it('writes the canonical text', () => {
    expect(formatRepeatRule({ freq: 'd', interval: 0, byWeekday: [], until: 0 })).toBe('');
    expect(formatRepeatRule({ freq: 'w', interval: 2.7, byWeekday: [5, 1], until: 0 })).toBe('w:2:5,1:0');
    expect(formatRepeatRule({ freq: 'm', interval: 1, byWeekday: [], until: -3 })).toBe('m:1::0');
    expect(formatRepeatRule({ freq: 'x', interval: 1, byWeekday: [], until: 0 })).toBe('');
    expect(formatRepeatRule({ freq: 'y', interval: NaN, byWeekday: [], until: 0 })).toBe('');
    expect(formatRepeatRule({ freq: 'w', interval: 1, byWeekday: [0, 3, 9], until: 17.9 })).toBe('w:1:3:17');
    const weekdays = [1, 2];
    const made = makeRepeatRule('w', 1, weekdays, 0);
    weekdays.push(3);
    expect(made.byWeekday).toEqual([1, 2]);
    expect(['day', 'week', 'month', 'year', 'none', 'custom'].map(presetRepeatRule)).toEqual([
      'd:1::0',
      'w:1::0',
      'm:1::0',
      'y:1::0',
      '',
      '',
    ]);
  });
});

describe('labels', () => {
  useTimeZone('Asia/Shanghai');

  it('describes rules in list order of their weekdays', () => {
    const d = (text: string) => describeRepeat(parseRepeatRule(text)!);
    expect([d('w:1:1,3,5:0'), d('w:2:6:0'), d('w:1:5,1:0'), d('d:3::0'), d('m:1:1:0'), d('y:2::0')]).toEqual([
      '每周一三五',
      '每2周六',
      '每周五一',
      '每3天',
      '每月',
      '每2年',
    ]);
    expect(repeatShortLabel('garbage')).toBe('');
    expect(repeatShortLabel('d:1::999999999999')).toBe('每天');
    expect(['d', 'w', 'm', 'y', 'q'].map(repeatUnitWord)).toEqual(['天', '周', '月', '年', '天']);
    expect([1, 7, 0, 8].map(repeatWeekdayChar)).toEqual(['一', '日', '', '']);
  });

  it('adds the end date relative to now', () => {
    const now = local(2025, 3, 5, 10, 30);
    expect(repeatRuleLabel('', now)).toBe('不重复');
    expect(repeatRuleLabel('d:1:0', now)).toBe('不重复');
    expect(repeatRuleLabel(`d:1::${local(2025, 3, 6)}`, now)).toBe('每天，至明天');
    expect(repeatRuleLabel(`w:1:2:${local(2026, 1, 2)}`, now)).toBe('每周二，至2026年1月2日');
  });
});

describe.each(['Asia/Shanghai', 'America/New_York'])('nextOccurrence in %s', (zone) => {
  useTimeZone(zone);
  const next = (rule: string, dueAt: number, now: number) => nextOccurrence({ repeatRule: rule, dueAt }, now);

  it('steps daily rules past now and keeps the clock time', () => {
    expect(next('d:1::0', local(2025, 3, 5, 9), local(2025, 3, 5, 8))).toBe(local(2025, 3, 6, 9));
    expect(next('d:1::0', local(2025, 3, 4, 20), local(2025, 3, 5, 10))).toBe(local(2025, 3, 5, 20));
    expect(next('d:1::0', local(2025, 3, 4), local(2025, 3, 5, 10))).toBe(local(2025, 3, 6));
    expect(next('d:1::0', local(2025, 3, 8, 9), local(2025, 3, 8, 10))).toBe(local(2025, 3, 9, 9));
    expect(next('bogus', local(2025, 3, 8, 9), local(2025, 3, 8, 10))).toBe(0);
  });

  it('gives up after 400 steps', () => {
    const now = local(2025, 3, 5, 10);
    const due = (days: number, h: number) => local(2025, 3, 5 - days, h);
    expect(next('d:1::0', due(400, 9), now)).toBe(0);
    expect(next('d:1::0', due(401, 20), now)).toBe(0);
    expect(next('d:1::0', due(399, 20), now)).toBe(local(2025, 3, 5, 20));
    expect(next('d:1::0', due(399, 9), now)).toBe(local(2025, 3, 6, 9));
  });

  it('clamps monthly and yearly dates to the month and carries the anchor day within a search', () => {
    const jan31 = local(2025, 1, 31, 10);
    expect(next('m:1::0', jan31, local(2025, 2, 1))).toBe(local(2025, 2, 28, 10));
    expect(next('m:1::0', local(2024, 1, 31, 10), local(2024, 2, 1))).toBe(local(2024, 2, 29, 10));
    expect(next('m:1::0', jan31, local(2025, 3, 15))).toBe(local(2025, 3, 31, 10));
    expect(next('m:1::0', local(2025, 2, 28, 10), local(2025, 3, 1))).toBe(local(2025, 3, 28, 10));
    expect(next('m:2::0', local(2025, 12, 31, 10), local(2026, 1, 1))).toBe(local(2026, 2, 28, 10));
    expect(next('y:1::0', local(2024, 2, 29, 8), local(2024, 3, 1))).toBe(local(2025, 2, 28, 8));
    expect(daysInMonth(local(2024, 2, 10))).toBe(29);
  });

  it('follows weekly weekdays with the phase of the anchor week', () => {
    const monday = local(2025, 3, 3, 9);
    expect(weekdayNumber(monday)).toBe(1);
    expect(next('w:1:1,3,5:0', monday, monday)).toBe(local(2025, 3, 5, 9));
    expect(next('w:1:1,3,5:0', local(2025, 3, 7, 9), local(2025, 3, 7, 9))).toBe(local(2025, 3, 10, 9));
    expect(next('w:2:1,3:0', local(2025, 3, 5, 9), local(2025, 3, 5, 9))).toBe(local(2025, 3, 17, 9));
    expect(next('w:1::0', local(2025, 3, 5, 9), local(2025, 3, 5, 9))).toBe(local(2025, 3, 12, 9));
    expect(next('w:57:3:0', local(2025, 3, 5, 9), local(2025, 3, 5, 9))).toBe(local(2026, 4, 8, 9));
    expect(next('w:58:3:0', local(2025, 3, 5, 9), local(2025, 3, 5, 9))).toBe(0);
  });

  it('ends on the end date at any clock time', () => {
    const due = local(2025, 3, 5, 9);
    const now = local(2025, 3, 5, 10);
    expect(next(`d:1::${local(2025, 3, 6)}`, due, now)).toBe(local(2025, 3, 6, 9));
    expect(next(`d:1::${local(2025, 3, 5)}`, due, now)).toBe(0);
    expect(next(`d:1::${local(2025, 3, 1)}`, local(2024, 1, 1, 9), now)).toBe(0);
  });

  it('restarts a series without a due one step after completion', () => {
    const done = local(2025, 3, 5, 14, 25, 31);
    expect(next('d:1::0', 0, done)).toBe(local(2025, 3, 6, 14, 25, 31));
    expect(next('m:1::0', 0, done)).toBe(local(2025, 4, 5, 14, 25, 31));
    expect(next('w:1::0', 0, done)).toBe(local(2025, 3, 12, 14, 25, 31));
    expect(next('w:1:1:0', 0, done)).toBe(local(2025, 3, 10, 14, 25, 31));
  });
});
