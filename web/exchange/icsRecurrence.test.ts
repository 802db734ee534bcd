// Recurrence expansion checked against the rrule package, an independent implementation of the
// same rules: every expected occurrence here is computed by it, not written by hand.
import { spawnSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import fc from 'fast-check';
import { rrulestr } from 'rrule';
import { useTimeZone } from '../data/testing/harness';
import { expandOccurrences, occurrencesInWindow, parseIcs } from './icsReader';
import { cal, DAY, one as event, utc } from './testing/icsFixtures';

/** Occurrences by the rrule package; times without zone are its "floating" UTC wall times. */
function oracle(dtstart: string, rule: string, from: number, to: number, exdates: number[] = []): number[] {
  const excluded = new Set(exdates);
  return rrulestr(`DTSTART:${dtstart}\nRRULE:${rule}`)
    .between(new Date(from), new Date(to), true)
    .map((d) => d.getTime())
    .filter((t) => !excluded.has(t))
    .sort((a, b) => a - b); // it lists BYHOUR times in the order written
}

/** Our occurrences of a UTC series. */
function ours(dtstart: string, rule: string, from: number, to: number, ...extra: string[]): number[] {
  return expandOccurrences(event(`DTSTART:${dtstart}`, `RRULE:${rule}`, ...extra), from, to, 100_000);
}

// Rules of every frequency with INTERVAL, COUNT, UNTIL, BYDAY, WKST and the other BYxxx parts.
const RULES: Array<[string, string]> = [
  ['20250103T090000Z', 'FREQ=DAILY'],
  ['20250103T090000Z', 'FREQ=DAILY;INTERVAL=3;COUNT=40'],
  ['20250103T090000Z', 'FREQ=DAILY;UNTIL=20250301T090000Z'],
  ['20250103T090000Z', 'FREQ=DAILY;UNTIL=20250301T085959Z'],
  ['20250103T090000Z', 'FREQ=DAILY;BYDAY=MO,WE,FR;COUNT=30'],
  ['20250103T090000Z', 'FREQ=DAILY;BYMONTH=2,3;BYHOUR=9,17;BYMINUTE=0,30'],
  ['20250103T090000Z', 'FREQ=DAILY;BYMONTHDAY=1,-1;INTERVAL=2'],
  ['20250108T100000Z', 'FREQ=WEEKLY'],
  ['20250108T100000Z', 'FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,WE'],
  ['20250108T100000Z', 'FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,WE;WKST=SU'],
  ['19970805T090000Z', 'FREQ=WEEKLY;INTERVAL=2;COUNT=4;BYDAY=TU,SU;WKST=MO'],
  ['19970805T090000Z', 'FREQ=WEEKLY;INTERVAL=2;COUNT=4;BYDAY=TU,SU;WKST=SU'],
  ['20250108T100000Z', 'FREQ=WEEKLY;INTERVAL=3;BYDAY=SA,SU;WKST=TH;COUNT=20'],
  ['20250108T100000Z', 'FREQ=WEEKLY;BYDAY=1MO'],
  ['20250108T100000Z', 'FREQ=WEEKLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1'],
  ['20250108T100000Z', 'FREQ=WEEKLY;UNTIL=20250401T000000Z;BYDAY=TU,TH'],
  ['20250131T080000Z', 'FREQ=MONTHLY;COUNT=3'],
  ['20250131T080000Z', 'FREQ=MONTHLY'],
  ['20250106T080000Z', 'FREQ=MONTHLY;BYDAY=1MO'],
  ['20250131T080000Z', 'FREQ=MONTHLY;BYDAY=-1FR;INTERVAL=2'],
  ['20250131T080000Z', 'FREQ=MONTHLY;BYMONTHDAY=-1'],
  ['20250131T080000Z', 'FREQ=MONTHLY;BYMONTHDAY=1,15;UNTIL=20251231T000000Z'],
  ['20250131T080000Z', 'FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1'],
  ['20250131T080000Z', 'FREQ=MONTHLY;BYDAY=FR;BYMONTHDAY=13'],
  ['20250131T080000Z', 'FREQ=MONTHLY;INTERVAL=3;BYDAY=2TU,-2TH;COUNT=12'],
  ['20240229T120000Z', 'FREQ=YEARLY'],
  ['20240229T120000Z', 'FREQ=YEARLY;COUNT=3'],
  ['20250309T070000Z', 'FREQ=YEARLY;BYMONTH=3;BYDAY=2SU'],
  ['20251102T060000Z', 'FREQ=YEARLY;BYMONTH=11;BYDAY=1SU;INTERVAL=2'],
  ['20250101T000000Z', 'FREQ=YEARLY;BYYEARDAY=1,100,-1'],
  ['20250101T000000Z', 'FREQ=YEARLY;BYWEEKNO=1,20,53;BYDAY=MO'],
  ['20250101T000000Z', 'FREQ=YEARLY;BYWEEKNO=1;WKST=SU;BYDAY=SU,SA'],
  ['20250101T000000Z', 'FREQ=YEARLY;BYMONTH=1,7;BYMONTHDAY=15;UNTIL=20300101T000000Z'],
  ['20250101T000000Z', 'FREQ=YEARLY;BYDAY=20MO'],
  ['20250101T000000Z', 'FREQ=YEARLY;BYMONTH=6;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=1,-1'],
];

describe('expansion against the rrule package', () => {
  it.each(RULES)('%s %s, from the start', (dtstart, rule) => {
    const from = utc(+dtstart.slice(0, 4), +dtstart.slice(4, 6), +dtstart.slice(6, 8));
    const to = from + 4 * 366 * DAY;
    const expected = oracle(dtstart, rule, from, to);
    expect(expected.length).toBeGreaterThan(0);
    expect(ours(dtstart, rule, from, to)).toEqual(expected);
  });

  it.each(RULES)('%s %s, in a window years later', (dtstart, rule) => {
    const from = utc(+dtstart.slice(0, 4) + 3, 5, 17, 13);
    const to = from + 91 * DAY;
    expect(ours(dtstart, rule, from, to)).toEqual(oracle(dtstart, rule, from, to));
  });

  it('joins plain weekdays and numbered ones (BYDAY is a list of alternatives)', () => {
    const from = utc(2025, 1, 1);
    const to = utc(2025, 7, 1);
    const union = [
      ...oracle('20250101T090000Z', 'FREQ=MONTHLY;BYDAY=MO', from, to),
      ...oracle('20250101T090000Z', 'FREQ=MONTHLY;BYDAY=1TU', from, to),
    ].sort((a, b) => a - b);
    expect(ours('20250101T090000Z', 'FREQ=MONTHLY;BYDAY=MO,1TU', from, to)).toEqual(union);
  });

  it('leaves out EXDATEs and still counts them towards COUNT', () => {
    const ex = [utc(2025, 1, 7, 9), utc(2025, 1, 9, 9)];
    const from = utc(2025, 1, 1);
    const to = utc(2025, 3, 1);
    const got = ours('20250106T090000Z', 'FREQ=DAILY;COUNT=6', from, to, 'EXDATE:20250107T090000Z,20250109T090000Z');
    expect(got).toEqual(oracle('20250106T090000Z', 'FREQ=DAILY;COUNT=6', from, to, ex));
    expect(got).toHaveLength(4);
  });

  it('does not give up on a long series without COUNT', () => {
    // Started 35 years (12,000+ days) before the window.
    for (const [dtstart, rule] of [
      ['19900101T090000Z', 'FREQ=DAILY'],
      ['19700105T090000Z', 'FREQ=WEEKLY;INTERVAL=3;BYDAY=MO,FR'],
      ['19000131T090000Z', 'FREQ=MONTHLY;BYMONTHDAY=-1'],
      ['10000615T090000Z', 'FREQ=YEARLY'],
    ]) {
      const from = utc(2025, 6, 1);
      const to = from + 91 * DAY;
      const got = ours(dtstart, rule, from, to);
      expect(got.length).toBeGreaterThan(0);
      expect(got).toEqual(oracle(dtstart, rule, from, to));
    }
  });

  it('counts a long series with COUNT from its start', () => {
    for (const [dtstart, rule] of [
      ['19900101T090000Z', 'FREQ=DAILY;COUNT=13000'],
      ['19900101T090000Z', 'FREQ=DAILY;COUNT=12980'],
      ['19900101T090000Z', 'FREQ=WEEKLY;BYDAY=TU,SA;COUNT=3700'],
      ['19900101T090000Z', 'FREQ=DAILY;BYDAY=MO;BYMONTH=6,7;COUNT=330'],
      ['19900101T090000Z', 'FREQ=MONTHLY;BYDAY=-1SU;COUNT=430'],
    ]) {
      const from = utc(2025, 6, 1);
      const to = from + 91 * DAY;
      expect(ours(dtstart, rule, from, to)).toEqual(oracle(dtstart, rule, from, to));
    }
  });

  it('stops at max', () => {
    const from = utc(2025, 1, 1);
    expect(expandOccurrences(event('DTSTART:20250101T000000Z', 'RRULE:FREQ=DAILY'), from, from + 90 * DAY, 7)).toEqual(
      oracle('20250101T000000Z', 'FREQ=DAILY;COUNT=7', from, from + 90 * DAY),
    );
  });

  it('agrees on random rules', () => {
    // The package mishandles BYSETPOS (it repeats an occurrence two positions pick, and picks
    // inside single-candidate periods); those rules are checked against python-dateutil below.
    fc.assert(
      fc.property(randomRules(false), ({ dtstart, rule, from, to }) => {
        expect(ours(dtstart + 'Z', rule, from, to)).toEqual(oracle(dtstart + 'Z', rule, from, to));
      }),
      { numRuns: 2000 },
    );
  }, 600_000);
});

describe('week 53', () => {
  it('holds its days across the new year, and only in years that have it', () => {
    // ISO 2020 has 53 weeks (Monday 28 December to Sunday 3 January); 2021 and 2022 have 52, so
    // 1 and 2 January 2022 belong to week 52. With weeks from Wednesday, 2005 has 53 weeks
    // (Wednesday 28 December to Tuesday 3 January) and 2006 has 52: 1 and 2 January 2007 are
    // in its week 52.
    const iso = ours('20200101T090000Z', 'FREQ=YEARLY;BYWEEKNO=53', utc(2020, 1, 1), utc(2023, 1, 1));
    expect(iso).toEqual([28, 29, 30, 31, 32, 33, 34].map((d) => utc(2020, 12, d, 9)));
    expect(ours('20050601T090000Z', 'FREQ=YEARLY;BYWEEKNO=53;WKST=WE', utc(2005, 6, 1), utc(2008, 1, 1))).toEqual(
      [28, 29, 30, 31, 32, 33, 34].map((d) => utc(2005, 12, d, 9)),
    );
  });

  it('keeps the days of week 52 that open the next year', () => {
    // ISO 2010 has 52 weeks: week 52 runs from Monday 27 December 2010 to Sunday 2 January 2011,
    // and 2011's week 1 starts on 3 January.
    const got = ours('20080222T010000Z', 'FREQ=YEARLY;BYWEEKNO=52,1;BYHOUR=1', utc(2010, 12, 20), utc(2011, 1, 12));
    expect(got).toEqual(
      [
        [2010, 12, 27],
        [2010, 12, 28],
        [2010, 12, 29],
        [2010, 12, 30],
        [2010, 12, 31],
        [2011, 1, 1],
        [2011, 1, 2],
        [2011, 1, 3],
        [2011, 1, 4],
        [2011, 1, 5],
        [2011, 1, 6],
        [2011, 1, 7],
        [2011, 1, 8],
        [2011, 1, 9],
      ].map(([y, m, d]) => utc(y, m, d, 1)),
    );
  });
});

const DATEUTIL = fileURLToPath(new URL('./testing/icsDateutilOracle.py', import.meta.url));
const hasDateutil = spawnSync('python3', ['-c', 'import dateutil.rrule, zoneinfo'], { stdio: 'ignore' }).status === 0;

describe.skipIf(!hasDateutil)('expansion against python-dateutil', () => {
  useTimeZone('Asia/Shanghai');

  it('agrees on random rules, BYSETPOS included, in UTC and in zones with daylight-saving time', () => {
    const zones = ['UTC', 'America/New_York', 'Europe/Vienna', 'Asia/Shanghai'];
    const cases = fc.sample(randomRules(true), { numRuns: 400, seed: 20250309 }).map((c, i) => ({ ...c, zone: zones[i % zones.length] }));
    const run = spawnSync('python3', [DATEUTIL], { input: JSON.stringify(cases), encoding: 'utf8', maxBuffer: 64 << 20 });
    expect(run.stderr).toBe('');
    const expected: number[][] = JSON.parse(run.stdout);
    cases.forEach((c, i) => {
      const start = c.zone === 'UTC' ? `DTSTART:${c.dtstart}Z` : `DTSTART;TZID=${c.zone}:${c.dtstart}`;
      const got = expandOccurrences(event(start, `RRULE:${c.rule}`), c.from, c.to, 100_000);
      expect({ ...c, got }).toEqual({ ...c, got: expected[i] });
    });
  });

  const DST_CASES: Array<[string, string, string]> = [
    ['America/New_York', '20250301T090000', 'FREQ=WEEKLY;BYDAY=SA,MO'],
    ['America/New_York', '20250308T023000', 'FREQ=DAILY;COUNT=3'],
    ['America/New_York', '20251101T013000', 'FREQ=DAILY;COUNT=3'],
    ['America/New_York', '20250101T120000', 'FREQ=MONTHLY;BYDAY=1SU,-1SU'],
    ['Europe/Vienna', '20250320T180000', 'FREQ=WEEKLY;INTERVAL=2;BYDAY=TH,SU;WKST=SU'],
    ['Europe/Vienna', '20250330T023000', 'FREQ=YEARLY;BYMONTH=3,10;BYDAY=-1SU'],
    ['Asia/Shanghai', '19860101T090000', 'FREQ=MONTHLY;BYMONTHDAY=15'],
  ];
  const from = utc(1985, 1, 1);
  const to = utc(2027, 1, 1);
  let expected: number[][] = [];
  beforeAll(() => {
    const cases = DST_CASES.map(([zone, dtstart, rule]) => ({ zone, dtstart, rule, from, to }));
    expected = JSON.parse(spawnSync('python3', [DATEUTIL], { input: JSON.stringify(cases), encoding: 'utf8' }).stdout);
  });

  it.each(DST_CASES.map((c, i) => [...c, i] as const))(
    '%s %s %s gives the same instants across daylight-saving changes',
    (zone, dtstart, rule, i) => {
      expect(expected[i].length).toBeGreaterThan(2);
      expect(expandOccurrences(event(`DTSTART;TZID=${zone}:${dtstart}`, `RRULE:${rule}`), from, to, 100_000)).toEqual(expected[i]);
    },
  );
});

const weekdayCode = fc.constantFrom('SU', 'MO', 'TU', 'WE', 'TH', 'FR', 'SA');
const nums = (min: number, max: number, n: number) =>
  fc.uniqueArray(
    fc.integer({ min, max }).filter((x) => x !== 0),
    { minLength: 1, maxLength: n },
  );
// Each part is left out three times in four, so that most rules still have occurrences.
const rarely = <T>(arb: fc.Arbitrary<T>) => fc.oneof({ arbitrary: fc.constant(undefined), weight: 3 }, { arbitrary: arb, weight: 1 });

interface RandomCase {
  /** Wall time of the start, without zone suffix. */
  dtstart: string;
  rule: string;
  from: number;
  to: number;
}

/** Random rules of every frequency, with the parts RFC 5545 allows for it; UNTIL in UTC. */
function randomRules(setPos: boolean): fc.Arbitrary<RandomCase> {
  return fc
    .record({
      freq: fc.constantFrom('DAILY', 'WEEKLY', 'MONTHLY', 'YEARLY'),
      interval: rarely(fc.integer({ min: 1, max: 4 })),
      count: rarely(fc.integer({ min: 1, max: 60 })),
      untilDays: rarely(fc.integer({ min: 0, max: 3000 })),
      plainDays: rarely(fc.uniqueArray(weekdayCode, { minLength: 1, maxLength: 4 })),
      nthDays: rarely(fc.uniqueArray(fc.tuple(fc.constantFrom(1, 2, 3, 4, -1, -2), weekdayCode), { minLength: 1, maxLength: 3 })),
      byMonth: rarely(nums(1, 12, 3)),
      byMonthDay: rarely(nums(-31, 31, 3)),
      byYearDay: rarely(nums(-366, 366, 3)),
      // The last weeks of a year are left to the hand-checked cases below: both oracles count the
      // weeks of the year before with the length of the current one, and so find a week 53 in
      // years without one and miss the days of week 52 that open the next year.
      byWeekNo: rarely(nums(1, 51, 2)),
      bySetPos: rarely(nums(-3, 3, 2)),
      byHour: rarely(nums(0, 23, 3)),
      byMinute: rarely(nums(0, 59, 2)),
      wkst: rarely(weekdayCode),
      start: fc.integer({ min: utc(1995, 1, 1) / 1000, max: utc(2030, 1, 1) / 1000 }),
      windowOffset: fc.integer({ min: -30, max: 2500 }),
      windowLength: fc.integer({ min: 1, max: 400 }),
    })
    .map((r) => {
      const parts = [`FREQ=${r.freq}`];
      if (r.interval) parts.push(`INTERVAL=${r.interval}`);
      if (r.count) parts.push(`COUNT=${r.count}`);
      const start = r.start * 1000;
      const from = start + r.windowOffset * DAY;
      const to = from + r.windowLength * DAY;
      // Without an UNTIL of their own, rules end the day after the window: that changes nothing
      // inside it, and spares the oracles a walk to the year 9999 for rules that never match.
      parts.push(`UNTIL=${stamp(r.untilDays !== undefined ? start + r.untilDays * DAY : to + DAY)}Z`);
      // Numbered weekdays only where they mean something, and not mixed with plain ones (both
      // oracles wrongly intersect the two kinds).
      const monthlyOrYearly = r.freq === 'MONTHLY' || r.freq === 'YEARLY';
      if (monthlyOrYearly && r.nthDays) parts.push('BYDAY=' + r.nthDays.map(([n, d]) => `${n}${d}`).join(','));
      else if (r.plainDays) parts.push('BYDAY=' + r.plainDays.join(','));
      if (r.byMonth) parts.push('BYMONTH=' + r.byMonth.join(','));
      if (r.byMonthDay && r.freq !== 'WEEKLY') parts.push('BYMONTHDAY=' + r.byMonthDay.join(','));
      if (r.byYearDay && r.freq === 'YEARLY') parts.push('BYYEARDAY=' + r.byYearDay.join(','));
      if (r.byWeekNo && r.freq === 'YEARLY') parts.push('BYWEEKNO=' + r.byWeekNo.join(','));
      if (setPos && r.bySetPos) parts.push('BYSETPOS=' + r.bySetPos.join(','));
      // Ascending: the rrule package lists times in the order written and stops at the first late one.
      if (r.byHour) parts.push('BYHOUR=' + [...r.byHour].sort((a, b) => a - b).join(','));
      if (r.byMinute) parts.push('BYMINUTE=' + [...r.byMinute].sort((a, b) => a - b).join(','));
      if (r.wkst) parts.push('WKST=' + r.wkst);
      return { dtstart: stamp(start), rule: parts.join(';'), from, to };
    });
}

/** The UTC wall time of an instant as an iCalendar date-time without zone suffix. */
function stamp(t: number): string {
  return new Date(t)
    .toISOString()
    .replace(/[-:]/g, '')
    .replace(/\.\d+Z$/, '');
}

/** Wall-clock fields of an instant in a zone, as a floating UTC instant. */
function wallIn(zone: string, at: number): number {
  const parts = Object.fromEntries(
    new Intl.DateTimeFormat('en-US', {
      timeZone: zone,
      hourCycle: 'h23',
      year: 'numeric',
      month: 'numeric',
      day: 'numeric',
      hour: 'numeric',
      minute: 'numeric',
      second: 'numeric',
    })
      .formatToParts(at)
      .map((p) => [p.type, Number(p.value)]),
  );
  return Date.UTC(parts.year, parts.month - 1, parts.day, parts.hour, parts.minute, parts.second);
}

describe.each(['Asia/Shanghai', 'America/New_York', 'Europe/Vienna'])('series in their own zone, machine in %s', (machine) => {
  useTimeZone(machine);

  it.each([
    ['America/New_York', '20250301T090000', 'FREQ=WEEKLY;BYDAY=SA,MO'],
    ['America/New_York', '20251001T083000', 'FREQ=DAILY;INTERVAL=2'],
    ['America/New_York', '20250309T023000', 'FREQ=MONTHLY;BYDAY=2SU'],
    ['Europe/Vienna', '20250320T180000', 'FREQ=DAILY;COUNT=20'],
    ['Europe/Vienna', '20251020T070000', 'FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,TH;WKST=SU'],
    ['Asia/Shanghai', '20250101T090000', 'FREQ=MONTHLY;BYMONTHDAY=-1'],
  ])('%s %s %s keeps its wall clock across daylight-saving changes', (zone, dtstart, rule) => {
    const e = event(`DTSTART;TZID=${zone}:${dtstart}`, `RRULE:${rule}`);
    const from = utc(2025, 1, 1);
    const to = utc(2026, 1, 1);
    const walls = expandOccurrences(e, from - DAY, to + DAY, 1000)
      .map((at) => wallIn(zone, at))
      .filter((t) => t >= from && t <= to);
    const expected = oracle(dtstart, rule, from, to);
    // A wall time skipped by spring forward is read one hour later (RFC 5545).
    const skipped = (t: number) => (zone === 'America/New_York' && t === utc(2025, 3, 9, 2, 30) ? t + 3_600_000 : t);
    expect(walls).toEqual(expected.map(skipped));
  });

  it('repeats all-day events on local dates', () => {
    const e = event('DTSTART;VALUE=DATE:20250301', 'RRULE:FREQ=WEEKLY;INTERVAL=2;BYDAY=SU,TU;WKST=MO;UNTIL=20251231');
    const dates = expandOccurrences(e, utc(2024, 12, 1), utc(2026, 2, 1), 1000).map((at) => {
      const d = new Date(at);
      expect([d.getHours(), d.getMinutes()]).toEqual([0, 0]);
      return Date.UTC(d.getFullYear(), d.getMonth(), d.getDate());
    });
    expect(dates).toEqual(
      oracle('20250301', 'FREQ=WEEKLY;INTERVAL=2;BYDAY=SU,TU;WKST=MO;UNTIL=20251231', utc(2024, 12, 1), utc(2026, 2, 1)),
    );
  });

  it('counts COUNT from before the window', () => {
    // Began 8 days before the window's first day.
    const e = parseIcs(cal('DTSTART:20250601T090000', 'RRULE:FREQ=DAILY;COUNT=10'));
    const occ = occurrencesInWindow(e, new Date(2025, 5, 9, 12).getTime(), 90, 500);
    expect(occ.map((o) => o.at)).toEqual([new Date(2025, 5, 9, 9).getTime(), new Date(2025, 5, 10, 9).getTime()]);
  });
});
