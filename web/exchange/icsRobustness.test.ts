// The reader on real calendar files and on broken, truncated and random text: it never throws,
// keeps its result well formed, and stays bounded in time.
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import fc from 'fast-check';
import { rrulestr } from 'rrule';
import { useTimeZone } from '../data/testing/harness';
import { expandOccurrences, occurrencesInWindow, parseIcs, type IcsEvent } from './icsReader';
import { utc } from './testing/icsFixtures';

// Calendar files shipped with Debian's python3-icalendar tests (BSD licence), read in place.
const SAMPLES = '/usr/lib/python3/dist-packages/icalendar/tests';
const sampleFiles = existsSync(SAMPLES) ? readdirSync(SAMPLES).filter((f) => f.endsWith('.ics')).sort() : [];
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

function timed(fn: () => void): number {
  const t0 = performance.now();
  fn();
  return performance.now() - t0;
}

describe.each(['Asia/Shanghai', 'America/New_York'])('machine in %s', (machine) => {
  useTimeZone(machine);

  describe.skipIf(sampleFiles.length === 0)('the python3-icalendar sample files', () => {
    it.each(sampleFiles)('%s reads without failure, whole and in every truncation', (name) => {
      const text = sample(name);
      // Generous: a hang or a runaway expansion, not a slow machine, would break it.
      expect(timed(() => checkText(text))).toBeLessThan(2000);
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
      'BEGIN', 'END', 'UID', 'SUMMARY', 'DESCRIPTION', 'DTSTART', 'RRULE', 'EXDATE', 'RECURRENCE-ID', 'STATUS', 'DTEND', 'X-Y',
    );
    const params = fc.constantFrom('', ';VALUE=DATE', ';TZID=America/New_York', ';TZID="Europe/Vienna"', ';TZID=Mirv/None', ';TZID=Z', ';X="a:b"');
    const value = fc.oneof(
      fc.constantFrom('VEVENT', 'VALARM', 'VCALENDAR', 'CANCELLED', '20250309T023000', '20251102T013000', '20250101', '20240229T120000Z', '99999999T999999', ''),
      fc
        .tuple(
          fc.constantFrom('DAILY', 'WEEKLY', 'MONTHLY', 'YEARLY', 'HOURLY', 'daily'),
          fc.array(
            fc.constantFrom(
              'INTERVAL=2', 'INTERVAL=0', 'COUNT=3', 'COUNT=100000000', 'UNTIL=20300101T000000Z', 'UNTIL=20250101', 'BYDAY=MO,-1FR,53SU,0TU',
              'BYMONTHDAY=-1,31', 'BYMONTH=2', 'BYYEARDAY=-366,366', 'BYWEEKNO=53,-1', 'BYSETPOS=-1,366', 'BYHOUR=0,23', 'BYMINUTE=0,59',
              'BYSECOND=0,59', 'WKST=SU', 'X=;;', '=',
            ),
            { maxLength: 6 },
          ),
        )
        .map(([freq, rest]) => ['FREQ=' + freq, ...rest].join(';')),
      fc.string({ maxLength: 30 }),
    );
    const line = fc.tuple(name, params, value).map(([n, p, v]) => `${n}${p}:${v}`);
    const doc = fc.tuple(fc.array(line, { maxLength: 40 }), fc.constantFrom('\r\n', '\n', '\r'), fc.nat(), fc.nat()).map(([lines, eol, foldAt, cut]) => {
      const body = ['BEGIN:VEVENT', ...lines, 'END:VEVENT'].join(eol);
      const folded = body.length > 0 ? body.slice(0, foldAt % body.length) + eol + ' ' + body.slice(foldAt % body.length) : body;
      return folded.slice(0, folded.length - (cut % (folded.length + 1)) / 2);
    });
    fc.assert(
      fc.property(doc, (text) => {
        expect(timed(() => checkText(text))).toBeLessThan(2000);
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
    // A June window: the heavy series (January and July) have nothing in it.
    expect(timed(() => (occ = occurrencesInWindow(parseIcs(heavy + '\n' + normal), utc(2025, 6, 1, 12), 25, 500)))).toBeLessThan(10_000);
    expect(occ.filter((o) => o.uid === 'n').map((o) => o.at)).toEqual([utc(2025, 6, 2, 9), utc(2025, 6, 3, 9), utc(2025, 6, 4, 9)]);
    const expected = rrulestr('DTSTART:20240101T090000Z\nRRULE:FREQ=DAILY;BYDAY=MO,WE;BYMONTH=1,6,7;COUNT=60')
      .between(new Date(utc(2025, 6, 1)), new Date(utc(2025, 6, 27)), true)
      .map((d) => d.getTime());
    expect(expected.length).toBeGreaterThan(0);
    expect(occ.filter((o) => o.uid === 'm').map((o) => o.at)).toEqual(expected);
  });

  it('stays bounded on rules with many times a day', () => {
    const text = Array.from({ length: 20 }, (_, i) =>
      `BEGIN:VEVENT\nUID:m${i}\nDTSTART;TZID=America/New_York:20240101T000000\nRRULE:FREQ=YEARLY;BYMONTH=${1 + (i % 12)};BYHOUR=${Array.from({ length: 24 }, (_, h) => h).join(',')};BYMINUTE=${Array.from({ length: 60 }, (_, m) => m).join(',')};BYSECOND=0,30\nEND:VEVENT`,
    ).join('\n');
    let events: IcsEvent[] = [];
    let count = 0;
    expect(timed(() => (count = occurrencesInWindow((events = parseIcs(text)), utc(2025, 6, 1), 90, 500).length))).toBeLessThan(10_000);
    expect(events).toHaveLength(20);
    expect(count).toBe(500);
  });
});

it('has the sample files here, or says why it skipped them', () => {
  if (sampleFiles.length === 0) console.info(`no calendar samples under ${SAMPLES}: install python3-icalendar`);
  expect(sampleFiles.length === 0 || sampleFiles.includes('recurrence.ics')).toBe(true);
});
