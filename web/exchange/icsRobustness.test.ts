// The reader on real calendar files and on broken, truncated and random text: it never throws,
// keeps its result well formed, and stays within its budget of work.
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import fc from 'fast-check';
import { rrulestr } from 'rrule';
import { local, useTimeZone } from '../data/testing/harness';
import {
  expandOccurrences,
  ICS_MAX_STEPS,
  newIcsBudget,
  occurrencesInWindow,
  parseIcs,
  readIcsWindow,
  STEPS_PER_SERIES,
  type IcsBudget,
  type IcsEvent,
  type IcsOccurrence,
} from './icsReader';
import { exdateCalendar, plainCalendar } from './testing/hostileIcs';
import { cal, utc } from './testing/icsFixtures';

// Calendar files shipped with Debian's python3-icalendar tests (BSD licence), read in place.
const SAMPLES = '/usr/lib/python3/dist-packages/icalendar/tests';
const sampleFiles = existsSync(SAMPLES)
  ? readdirSync(SAMPLES)
      .filter((f) => f.endsWith('.ics'))
      .sort()
  : [];
const sample = (name: string) => readFileSync(join(SAMPLES, name), 'utf8');

// Windows around the samples' dates and today's.
const WINDOWS = [utc(1996, 3, 30), utc(2003, 12, 1), utc(2012, 3, 1), utc(2013, 9, 1), utc(2025, 6, 1)];

/** What must hold for any text: no throw, sane events, a sorted and bounded window. */
function checkText(text: string): void {
  const events = parseIcs(text);
  for (const e of events) {
    expect(e.uid.length).toBeGreaterThan(0);
    expect(e.uid).toBe(e.uid.trim());
    expect(Number.isFinite(e.startAt)).toBe(true);
    for (const x of e.exdates) expect(Number.isFinite(x)).toBe(true);
  }
  for (const day of WINDOWS) {
    const occ = occurrencesInWindow(events, day, 90, 50);
    expect(occ.length).toBeLessThanOrEqual(50);
    for (let i = 1; i < occ.length; i++) expect(occ[i].at).toBeGreaterThanOrEqual(occ[i - 1].at);
  }
}

/** The steps of work a fresh budget lent to `fn`; fails when the budget ran out. */
function stepsOf(fn: (budget: IcsBudget) => void): number {
  const budget = newIcsBudget();
  fn(budget);
  expect(budget.exceeded).toBe(false);
  return ICS_MAX_STEPS - budget.steps;
}

describe.each(['Asia/Shanghai', 'America/New_York'])('machine in %s', (machine) => {
  useTimeZone(machine);

  describe.skipIf(sampleFiles.length === 0)('the python3-icalendar sample files', () => {
    it.each(sampleFiles)('%s reads without failure, whole and in every truncation', (name) => {
      const text = sample(name);
      // Every read is bounded by its budget of work: a hang or a runaway expansion would not end.
      checkText(text);
      for (let end = 0; end < text.length; end += 7) checkText(text.slice(0, end));
    });

    it('expands the Vienna series of recurrence.ics with its exdates, as the rrule package does', () => {
      const events = parseIcs(sample('recurrence.ics'));
      expect(events.map((e) => e.summary)).toEqual([
        'A recurring event with exdates',
        'A Recurring event with multiple exdates, one per line.',
      ]);
      // UNTIL 08:00Z is 10:00 in Vienna (CEST, as is the whole series): the same series on
      // floating wall times, less the five exdates, at 08:00 UTC.
      const dates = rrulestr('DTSTART:20120327T100000\nRRULE:FREQ=WEEKLY;UNTIL=20120703T100000;BYDAY=TU')
        .all()
        .map((d) => d.toISOString().slice(0, 10))
        .filter((d) => !['2012-04-03', '2012-04-10', '2012-04-17', '2012-05-01', '2012-05-29'].includes(d));
      expect(dates.length).toBeGreaterThan(5);
      expect(expandOccurrences(events[1], utc(2012, 1, 1), utc(2013, 1, 1), 500).map((at) => new Date(at).toISOString())).toEqual(
        dates.map((d) => `${d}T08:00:00.000Z`),
      );
    });

    it('expands the Google series of issue_112 with its exdates in New York time', () => {
      const [e] = parseIcs(sample('issue_112_missing_tzinfo_on_exdate.ics'));
      expect(e.summary).toBe('Market East Live!');
      expect(e.description).toContain('Friday and Saturday afternoons');
      const floating = rrulestr('DTSTART:20130907T120000\nRRULE:FREQ=WEEKLY;BYDAY=FR,SA;UNTIL=20131024T235959')
        .all()
        .map((d) => d.toISOString().slice(0, 10))
        .filter((d) => d !== '2013-10-11' && d !== '2013-10-12');
      // 12:00 EDT is 16:00 UTC all through this series.
      expect(expandOccurrences(e, utc(2013, 1, 1), utc(2014, 1, 1), 500).map((at) => new Date(at).toISOString())).toEqual(
        floating.map((d) => `${d}T16:00:00.000Z`),
      );
    });
  });

  it('never throws on random text', () => {
    fc.assert(
      fc.property(fc.string({ unit: 'binary', maxLength: 400 }), (text) => {
        checkText(text);
      }),
      { numRuns: 300 },
    );
  });

  it('never throws on random calendars, folded and truncated anywhere', () => {
    const name = fc.constantFrom(
      'BEGIN',
      'END',
      'UID',
      'SUMMARY',
      'DESCRIPTION',
      'DTSTART',
      'RRULE',
      'EXDATE',
      'RECURRENCE-ID',
      'STATUS',
      'DTEND',
      'X-Y',
    );
    const params = fc.constantFrom(
      '',
      ';VALUE=DATE',
      ';TZID=America/New_York',
      ';TZID="Europe/Vienna"',
      ';TZID=Mirv/None',
      ';TZID=Z',
      ';X="a:b"',
    );
    const value = fc.oneof(
      fc.constantFrom(
        'VEVENT',
        'VALARM',
        'VCALENDAR',
        'CANCELLED',
        '20250309T023000',
        '20251102T013000',
        '20250101',
        '20240229T120000Z',
        '99999999T999999',
        '',
      ),
      fc
        .tuple(
          fc.constantFrom('DAILY', 'WEEKLY', 'MONTHLY', 'YEARLY', 'HOURLY', 'daily'),
          fc.array(
            fc.constantFrom(
              'INTERVAL=2',
              'INTERVAL=0',
              'COUNT=3',
              'COUNT=100000000',
              'UNTIL=20300101T000000Z',
              'UNTIL=20250101',
              'BYDAY=MO,-1FR,53SU,0TU',
              'BYMONTHDAY=-1,31',
              'BYMONTH=2',
              'BYYEARDAY=-366,366',
              'BYWEEKNO=53,-1',
              'BYSETPOS=-1,366',
              'BYHOUR=0,23',
              'BYMINUTE=0,59',
              'BYSECOND=0,59',
              'WKST=SU',
              'X=;;',
              '=',
            ),
            { maxLength: 6 },
          ),
        )
        .map(([freq, rest]) => ['FREQ=' + freq, ...rest].join(';')),
      fc.string({ maxLength: 30 }),
    );
    const line = fc.tuple(name, params, value).map(([n, p, v]) => `${n}${p}:${v}`);
    const doc = fc
      .tuple(fc.array(line, { maxLength: 40 }), fc.constantFrom('\r\n', '\n', '\r'), fc.nat(), fc.nat())
      .map(([lines, eol, foldAt, cut]) => {
        const body = ['BEGIN:VEVENT', ...lines, 'END:VEVENT'].join(eol);
        const folded = body.length > 0 ? body.slice(0, foldAt % body.length) + eol + ' ' + body.slice(foldAt % body.length) : body;
        return folded.slice(0, folded.length - (cut % (folded.length + 1)) / 2);
      });
    fc.assert(
      fc.property(doc, (text) => {
        checkText(text);
      }),
      { numRuns: 300 },
    );
  });

  it('stays bounded on series counted from far in the past', () => {
    // Each of these would count centuries of occurrences one by one before reaching today.
    const heavy = Array.from({ length: 60 }, (_, i) =>
      [
        'BEGIN:VEVENT',
        `UID:h${i}`,
        `DTSTART:000${1 + (i % 9)}0101T090000Z`,
        `RRULE:FREQ=${['DAILY', 'WEEKLY', 'MONTHLY', 'YEARLY'][i % 4]};COUNT=999999999;BYMONTH=1,7;BYDAY=MO,FR;BYHOUR=1,2,3,4,5,6`,
        'END:VEVENT',
      ].join('\n'),
    ).join('\n');
    // Ordinary series after them still count their way from a start before the window.
    const normal = [
      'BEGIN:VEVENT\nUID:n\nDTSTART:20250602T090000Z\nRRULE:FREQ=DAILY;COUNT=3\nEND:VEVENT',
      'BEGIN:VEVENT\nUID:m\nDTSTART:20240101T090000Z\nRRULE:FREQ=DAILY;BYDAY=MO,WE;BYMONTH=1,6,7;COUNT=60\nEND:VEVENT',
    ].join('\n');
    let occ: ReturnType<typeof occurrencesInWindow> = [];
    // A June window: the heavy series (January and July) have nothing in it. Each of them gives
    // up after STEPS_PER_SERIES steps; the whole run costs little more than that.
    const spent = stepsOf(
      (budget) => (occ = occurrencesInWindow(parseIcs(heavy + '\n' + normal, budget), utc(2025, 6, 1, 12), 25, 500, budget)),
    );
    expect(spent).toBeLessThan(61 * STEPS_PER_SERIES);
    expect(occ.filter((o) => o.uid === 'n').map((o) => o.at)).toEqual([utc(2025, 6, 2, 9), utc(2025, 6, 3, 9), utc(2025, 6, 4, 9)]);
    const expected = rrulestr('DTSTART:20240101T090000Z\nRRULE:FREQ=DAILY;BYDAY=MO,WE;BYMONTH=1,6,7;COUNT=60')
      .between(new Date(utc(2025, 6, 1)), new Date(utc(2025, 6, 27)), true)
      .map((d) => d.getTime());
    expect(expected.length).toBeGreaterThan(0);
    expect(occ.filter((o) => o.uid === 'm').map((o) => o.at)).toEqual(expected);
  });

  it('stays bounded on rules with many times a day', () => {
    const text = Array.from(
      { length: 20 },
      (_, i) =>
        `BEGIN:VEVENT\nUID:m${i}\nDTSTART;TZID=America/New_York:20240101T000000\nRRULE:FREQ=YEARLY;BYMONTH=${1 + (i % 12)};BYHOUR=${Array.from({ length: 24 }, (_, h) => h).join(',')};BYMINUTE=${Array.from({ length: 60 }, (_, m) => m).join(',')};BYSECOND=0,30\nEND:VEVENT`,
    ).join('\n');
    let events: IcsEvent[] = [];
    let count = 0;
    // The 2,880 times of a day are made once per rule, not tried one by one for every day.
    const spent = stepsOf(
      (budget) => (count = occurrencesInWindow((events = parseIcs(text, budget)), utc(2025, 6, 1), 90, 500, budget).length),
    );
    expect(spent).toBeLessThan(20 * 2880);
    expect(events).toHaveLength(20);
    expect(count).toBe(500);
  });
});

describe('long lines and large calendars', () => {
  useTimeZone('Asia/Shanghai');

  it('reads values with a million blanks in them in linear time', () => {
    const blanks = ' '.repeat(1_000_000);
    const text = cal(
      'UID:' + blanks + 'u' + blanks,
      'SUMMARY:' + blanks + '会' + blanks,
      'DTSTART:' + blanks + '20250301T090000Z' + blanks,
    );
    // (Read in quadratic time, the two million blanks of each value would not be done today.)
    const events = parseIcs(text);
    expect(events.map((e) => [e.uid, e.summary.trim(), e.startAt])).toEqual([['u', '会', utc(2025, 3, 1, 9)]]);
  });

  it('joins a line folded over 100,000 pieces', async () => {
    const text = cal('UID:a', 'DTSTART:20250301T090000Z', 'SUMMARY:' + '\r\n x'.repeat(100_000));
    expect(parseIcs(text)[0].summary).toBe('x'.repeat(100_000));
    const read = await readIcsWindow(text, local(2025, 3, 1), 90, 500);
    expect(read.occurrences.map((o) => o.summary.length)).toEqual([100_000]);
  });

  it('reads rule lists of 200,000 items in linear time, each value once', () => {
    const items = (make: (i: number) => string) => Array.from({ length: 200_000 }, (_, i) => make(i)).join(',');
    const codes = ['SU', 'MO', 'TU', 'WE', 'TH', 'FR', 'SA'];
    const rule = `RRULE:FREQ=MONTHLY;BYDAY=${items((i) => `${i % 2 ? '-' : '+'}${(i % 999) + 1}${codes[i % 7]}`)};BYMONTHDAY=${items((i) => String((i % 31) + 1))}`;
    let events: IcsEvent[] = [];
    // One step per value: 400,000 of them and the few lines around.
    const spent = stepsOf((budget) => (events = parseIcs(cal('UID:a', 'DTSTART:20250301T090000Z', rule), budget)));
    expect(spent).toBeGreaterThanOrEqual(400_000);
    expect(spent).toBeLessThan(400_000 + 100);
    expect(events[0].rrule!.byWeekday).toHaveLength(2 * 999 * 7);
    expect(events[0].rrule!.byMonthDay).toEqual(Array.from({ length: 31 }, (_, i) => i + 1));
  });

  it('reads an EXDATE line of 150,000 values without failing, and leaves out every one', () => {
    const day = local(2025, 3, 5);
    const [e] = parseIcs(exdateCalendar(day));
    expect(e.exdates).toHaveLength(150_000);
    expect(occurrencesInWindow([e], day, 90, 500).map((o) => o.at)).toEqual([day + 9 * 3_600_000]);
  });

  it('keeps the earliest occurrences of all events, however few it may keep', () => {
    // Against every occurrence of every event, sorted: the window keeps the first `max`.
    const start = fc.integer({ min: 0, max: 100 * 24 }).map((h) => utc(2025, 2, 20) + h * 3_600_000);
    const rule = fc.constantFrom(
      '',
      'FREQ=DAILY',
      'FREQ=DAILY;BYHOUR=1,13',
      'FREQ=WEEKLY;BYDAY=MO,FR',
      'FREQ=DAILY;COUNT=5',
      'FREQ=MONTHLY',
    );
    const events = fc.array(fc.tuple(fc.constantFrom('a', 'b', 'c', 'd'), start, rule), { minLength: 1, maxLength: 12 });
    fc.assert(
      fc.property(events, fc.integer({ min: 1, max: 40 }), (list, max) => {
        const text = list
          .map(([uid, at, r], i) =>
            [
              'BEGIN:VEVENT',
              `UID:${uid}${i % 3}`,
              `DTSTART:${new Date(at).toISOString().replace(/[-:]/g, '').slice(0, 15)}Z`,
              ...(r ? [`RRULE:${r}`] : []),
              'END:VEVENT',
            ].join('\n'),
          )
          .join('\n');
        const parsed = parseIcs(text);
        const day = local(2025, 3, 1);
        const to = local(2025, 5, 31) - 1;
        const all: IcsOccurrence[] = parsed.flatMap((e) =>
          expandOccurrences(e, day, to, 100_000).map((at) => ({
            uid: e.uid,
            summary: e.summary,
            description: e.description,
            allDay: e.allDay,
            at,
          })),
        );
        all.sort((x, y) => x.at - y.at || (x.uid < y.uid ? -1 : x.uid > y.uid ? 1 : 0));
        expect(occurrencesInWindow(parsed, day, 90, max)).toEqual(all.slice(0, max));
      }),
      { numRuns: 200 },
    );
  });

  it('reads in slices with pauses between them, to the same result', async () => {
    const day = local(2025, 3, 5);
    const text = plainCalendar(day, 30_000);
    let pauses = 0;
    const read = await readIcsWindow(text, day, 90, 500, {
      pause: () => {
        pauses += 1;
        return new Promise((resolve) => setTimeout(resolve, 0));
      },
    });
    expect(pauses).toBeGreaterThan(0);
    expect(read.exceeded).toBe(false);
    expect(read.events).toHaveLength(30_000);
    expect(read.occurrences).toEqual(occurrencesInWindow(parseIcs(text), day, 90, 500));
  });
});

it('has the sample files here, or says why it skipped them', () => {
  if (sampleFiles.length === 0) console.info(`no calendar samples under ${SAMPLES}: install python3-icalendar`);
  expect(sampleFiles.length === 0 || sampleFiles.includes('recurrence.ics')).toBe(true);
});
