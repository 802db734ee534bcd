import { local, useTimeZone } from '../data/testing/harness';
import {
  expandOccurrences,
  icsParam,
  occurrencesInWindow,
  parseContentLine,
  parseIcs,
  parseIcsDateTime,
  parseRrule,
  unescapeIcsText,
  unfoldIcsLines,
} from './icsReader';
import { NO_OFFSET, resolveIcsZone, tzOffsetMinutes } from './icsZones';
import { cal, HOUR, one, utc } from './testing/icsFixtures';

describe('lines', () => {
  it.each([
    ['CR LF', 'A:1\r\nB:2\r\n', ['A:1', 'B:2', '']],
    ['LF', 'A:1\nB:2', ['A:1', 'B:2']],
    ['lone CR', 'A:1\rB:2', ['A:1', 'B:2']],
    ['tab then space continuation', 'SUMMARY:Lo\r\n\tng \r\n  title', ['SUMMARY:Long  title']],
    ['two spaces keep the second', 'A:x\n  y', ['A:x y']],
    ['continuation before any line keeps its space', ' A:1\nB:2', [' A:1', 'B:2']],
    ['an empty piece ends the folding', 'A:1\n\n more', ['A:1', 'more']],
  ])('unfolds %s', (_name, text, lines) => {
    expect(unfoldIcsLines(text)).toEqual(lines);
  });

  it.each([
    ['plain', 'SUMMARY:hello', { name: 'SUMMARY', params: '', value: 'hello' }],
    ['lower-case name, trimmed', ' summary :x', { name: 'SUMMARY', params: '', value: 'x' }],
    [
      'parameters',
      'DTSTART;TZID=Asia/Shanghai;VALUE=DATE-TIME:20250101T090000',
      { name: 'DTSTART', params: 'TZID=Asia/Shanghai;VALUE=DATE-TIME', value: '20250101T090000' },
    ],
    ['colon inside quotes', 'ATTENDEE;CN="A: B";ROLE=X:mailto:a@b', { name: 'ATTENDEE', params: 'CN="A: B";ROLE=X', value: 'mailto:a@b' }],
    ['no colon', 'BROKEN;X=1', { name: 'BROKEN', params: 'X=1', value: '' }],
    ['value keeps colons and spaces', 'DESCRIPTION:a: b ', { name: 'DESCRIPTION', params: '', value: 'a: b ' }],
  ])('reads a content line: %s', (_name, line, expected) => {
    expect(parseContentLine(line)).toEqual(expected);
  });

  it.each([
    ['TZID=Asia/Shanghai', 'tzid', 'Asia/Shanghai'],
    ['VALUE=DATE;TZID="Europe/Vienna"', 'TZID', 'Europe/Vienna'],
    [' value = date ', 'VALUE', 'date'],
    ['X="a";Y=""', 'Y', ''],
    ['=x;TZID', 'TZID', ''],
    ['', 'TZID', ''],
    ['A=1;A=2', 'A', '1'],
  ])('reads parameter %s / %s', (params, key, expected) => {
    expect(icsParam(params, key)).toBe(expected);
  });

  it.each([
    ['a\\, b\\; c\\\\d\\Ne\\nf', 'a, b; c\\d\ne\nf'],
    ['\\t is t', 't is t'],
    ['trailing \\', 'trailing \\'],
    ['plain 中文', 'plain 中文'],
  ])('unescapes %s', (text, expected) => {
    expect(unescapeIcsText(text)).toBe(expected);
  });
});

describe.each(['Asia/Shanghai', 'America/New_York'])('dates with the machine in %s', (machine) => {
  useTimeZone(machine);

  it.each([
    ['UTC', '20250715T090000Z', false, '', utc(2025, 7, 15, 9)],
    ['lower-case z', '20250715T090000z', false, 'Asia/Shanghai', utc(2025, 7, 15, 9)],
    ['Asia/Shanghai', '20250715T090000', false, 'Asia/Shanghai', utc(2025, 7, 15, 1)],
    ['asia/shanghai in any case', '20250715T090000', false, 'asia/shanghai', utc(2025, 7, 15, 1)],
    ['Shanghai in 1988, with the daylight-saving time China then kept', '19880615T090000', false, 'Asia/Shanghai', utc(1988, 6, 15, 0)],
    ['New York in July (EDT)', '20250715T090000', false, 'America/New_York', utc(2025, 7, 15, 13)],
    ['New York in January (EST)', '20250115T090000', false, 'America/New_York', utc(2025, 1, 15, 14)],
    ['New York the day before spring forward', '20250308T090000', false, 'America/New_York', utc(2025, 3, 8, 14)],
    ['New York the day after spring forward', '20250310T090000', false, 'America/New_York', utc(2025, 3, 10, 13)],
    ['New York 02:30 skipped by spring forward reads as 03:30 EDT', '20250309T023000', false, 'America/New_York', utc(2025, 3, 9, 7, 30)],
    ['New York the day before fall back', '20251101T090000', false, 'America/New_York', utc(2025, 11, 1, 13)],
    ['New York 01:30 on the fall-back night is the first one (EDT)', '20251102T013000', false, 'America/New_York', utc(2025, 11, 2, 5, 30)],
    ['New York the day after fall back', '20251103T090000', false, 'America/New_York', utc(2025, 11, 3, 14)],
    ['Europe/Vienna in July (CEST)', '20250715T090000', false, 'Europe/Vienna', utc(2025, 7, 15, 7)],
    ['Europe/Vienna in January (CET)', '20250115T090000', false, 'Europe/Vienna', utc(2025, 1, 15, 8)],
    ['Z, a name only the fixed table knows', '20250715T090000', false, 'Z', utc(2025, 7, 15, 9)],
    ['23:59:60 is the next midnight', '20251231T235960Z', false, '', utc(2026, 1, 1)],
    ['29 February 2024', '20240229T120000Z', false, '', utc(2024, 2, 29, 12)],
  ])('reads %s', (_name, value, dateOnly, tz, at) => {
    expect(parseIcsDateTime(value, dateOnly, tz)).toEqual({ at, hasTime: true });
  });

  it('reads times without a zone, or with a zone nobody knows, on the machine clock', () => {
    expect(parseIcsDateTime('20250715T090000', false, '')).toEqual({ at: local(2025, 7, 15, 9), hasTime: true });
    expect(parseIcsDateTime('20250715T090000', false, 'Mirv/Nowhere')).toEqual({ at: local(2025, 7, 15, 9), hasTime: true });
    expect(parseIcsDateTime('20250715', false, 'America/New_York')).toEqual({ at: local(2025, 7, 15), hasTime: false });
    expect(parseIcsDateTime(' 20250715 ', true, '')).toEqual({ at: local(2025, 7, 15), hasTime: false });
  });

  it.each([
    ['short', '2025071'],
    ['month 13', '20251301'],
    ['31 April', '20250431'],
    ['30 February', '20250230'],
    ['29 February outside a leap year', '20250229'],
    ['non-digit', '2025O715'],
    ['lower-case t', '20250715t090000'],
    ['hour 24', '20250715T240000'],
    ['minute 60', '20250715T096000'],
    ['second 61', '20250715T090061'],
    ['too short for a time', '20250715T0900'],
  ])('refuses %s', (_name, value) => {
    expect(parseIcsDateTime(value, false, '')).toBeNull();
  });

  it('refuses a date-only value that carries a time', () => {
    expect(parseIcsDateTime('20250715T090000', true, '')).toBeNull();
  });
});

describe('time-zone names', () => {
  it('takes a zone the platform knows, with its daylight-saving time, before the fixed table', () => {
    expect(resolveIcsZone('America/New_York')).toEqual({ kind: 'named', name: 'America/New_York' });
    expect(resolveIcsZone('PRC')).toEqual({ kind: 'named', name: 'Asia/Shanghai' });
    expect(resolveIcsZone('Z')).toEqual({ kind: 'utc' });
    expect(resolveIcsZone('')).toEqual({ kind: 'local' });
    expect(resolveIcsZone('Mirv/Nowhere')).toEqual({ kind: 'local' });
  });

  it('falls back to the fixed table when the platform lacks the name', () => {
    const Real = Intl.DateTimeFormat;
    // A platform whose database knows no zone at all.
    vi.spyOn(Intl, 'DateTimeFormat').mockImplementation(((locale: string, options?: Intl.DateTimeFormatOptions) => {
      if (options?.timeZone) throw new RangeError('Invalid time zone specified: ' + options.timeZone);
      return new Real(locale, options);
    }) as unknown as typeof Intl.DateTimeFormat);
    try {
      expect(resolveIcsZone('ASIA/SEOUL')).toEqual({ kind: 'fixed', minutes: 540 });
      expect(resolveIcsZone('america/los_angeles')).toEqual({ kind: 'fixed', minutes: -480 });
      expect(parseIcsDateTime('20250715T090000', false, 'Europe/Rome')).toEqual({ at: utc(2025, 7, 15, 8), hasTime: true });
    } finally {
      vi.restoreAllMocks();
    }
  });

  it.each([
    ['utc', 0],
    [' Etc/GMT ', 0],
    ['PRC', 480],
    ['Asia/Tokyo', 540],
    ['Europe/Amsterdam', 60],
    ['America/Toronto', -300],
    ['Australia/Sydney', 600],
    ['Europe/Vienna', NO_OFFSET],
  ])('fixed table: %s', (name, minutes) => {
    expect(tzOffsetMinutes(name)).toBe(minutes);
  });
});

describe('events', () => {
  useTimeZone('Asia/Shanghai');

  it('reads the collected properties, in any case, with a byte-order mark in front', () => {
    const text =
      '\uFEFFBEGIN:VCALENDAR\nbegin:vevent\nuid: abc \nSummary:Team\\, weekly\\; \\\\ room\\N2\nDESCRIPTION:line1\\nline2\n' +
      'DTSTART;TZID="Asia/Shanghai":20250715T090000\nrrule:freq=weekly;byday=mo\nDTEND:garbage\nLOCATION:x\nend:vevent\nEND:VCALENDAR';
    const [e] = parseIcs(text);
    expect(e).toMatchObject({
      uid: 'abc',
      summary: 'Team, weekly; \\ room\n2',
      description: 'line1\nline2',
      startAt: utc(2025, 7, 15, 1),
      allDay: false,
      rruleRaw: 'freq=weekly;byday=mo',
      exdates: [],
      recurrenceId: null,
      cancelled: false,
    });
    expect(e.rrule).toMatchObject({ freq: 'WEEKLY', byDay: [1] });
  });

  it('gives the same events for CR LF, LF and CR line ends', () => {
    const lines = ['BEGIN:VEVENT', 'UID:1', 'DTSTART:20250101T000000Z', 'SUMMARY:a', 'END:VEVENT'];
    const crlf = parseIcs(lines.join('\r\n'));
    expect(crlf).toHaveLength(1);
    expect(parseIcs(lines.join('\n'))).toEqual(crlf);
    expect(parseIcs(lines.join('\r'))).toEqual(crlf);
  });

  it('reads dates as all-day events at the local midnight, and drops a DATE start that carries a time', () => {
    expect(one('UID:a', 'DTSTART:20250715')).toMatchObject({ startAt: local(2025, 7, 15), allDay: true });
    expect(one('UID:a', 'DTSTART;VALUE=DATE:20250715')).toMatchObject({ startAt: local(2025, 7, 15), allDay: true });
    expect(parseIcs(cal('UID:a', 'DTSTART;VALUE=DATE:20250715T090000'))).toEqual([]);
  });

  it('keeps a description outside alarms only', () => {
    const e = one('UID:a', 'DTSTART:20250101T000000Z', 'DESCRIPTION:event', 'BEGIN:VALARM', 'DESCRIPTION:alarm', 'END:VALARM');
    expect(e.description).toBe('event');
    const after = one(
      'UID:a',
      'DTSTART:20250101T000000Z',
      'DESCRIPTION:event',
      'BEGIN:VALARM',
      'DESCRIPTION:alarm',
      'END:VALARM',
      'DESCRIPTION:later',
    );
    expect(after.description).toBe('later');
  });

  it('drops events without start, unreadable starts and unclosed events; a second BEGIN restarts', () => {
    expect(parseIcs(cal('UID:a', 'SUMMARY:no start'))).toEqual([]);
    expect(parseIcs(cal('UID:a', 'DTSTART:20250431T090000'))).toEqual([]);
    expect(parseIcs('BEGIN:VEVENT\nUID:a\nDTSTART:20250101T000000Z\n')).toEqual([]);
    const [e] = parseIcs('BEGIN:VEVENT\nUID:a\nSUMMARY:first\nBEGIN:VEVENT\nDTSTART:20250101T000000Z\nEND:VEVENT');
    expect(e).toMatchObject({ summary: '', uid: 'noid-' + utc(2025, 1, 1) });
  });

  it('names events without UID after their start', () => {
    const text = ['BEGIN:VEVENT', 'DTSTART:19650101T000000Z', 'END:VEVENT', 'BEGIN:VEVENT', 'DTSTART:19650101T000000Z', 'END:VEVENT'].join(
      '\n',
    );
    expect(parseIcs(text).map((e) => e.uid)).toEqual(['noid--157766400000', 'noid--157766400000']);
  });

  it('reads EXDATE lists in their own zones, RECURRENCE-ID and STATUS', () => {
    const e = one(
      'UID:a',
      'DTSTART;TZID=America/New_York:20250301T090000',
      'RRULE:FREQ=DAILY',
      'EXDATE;TZID=America/New_York:20250302T090000,20250310T090000',
      'EXDATE:20250304T140000Z',
      'EXDATE;VALUE=DATE:20250305',
      'EXDATE:bad',
      'STATUS:cancelled',
    );
    expect(e.exdates).toEqual([utc(2025, 3, 2, 14), utc(2025, 3, 10, 13), utc(2025, 3, 4, 14), local(2025, 3, 5)]);
    expect(e.cancelled).toBe(true);
    const r = one('UID:a', 'RECURRENCE-ID;TZID=America/New_York:20250310T090000', 'DTSTART;TZID=America/New_York:20250310T110000');
    expect(r.recurrenceId).toBe(utc(2025, 3, 10, 13));
  });
});

describe('rules', () => {
  useTimeZone('Asia/Shanghai');

  it.each([
    ['FREQ=HOURLY', { freq: '' }],
    ['FREQ=DAILY;INTERVAL=0', { freq: 'DAILY', interval: 1 }],
    ['FREQ=DAILY;INTERVAL=100', { freq: 'DAILY', interval: 1 }],
    ['FREQ=DAILY;INTERVAL=7x', { freq: 'DAILY', interval: 7 }],
    ['FREQ=DAILY;COUNT=0', { count: 0 }],
    ['FREQ=DAILY;COUNT=-3', { count: 0 }],
    ['FREQ=DAILY;COUNT=12', { count: 12 }],
    [
      'FREQ=WEEKLY;BYDAY=1MO,-1FR,mo,XX,SU',
      {
        byDay: [1, 5, 0],
        byWeekday: [
          { weekday: 1, ordinal: 1 },
          { weekday: 5, ordinal: -1 },
          { weekday: 1, ordinal: 0 },
          { weekday: 0, ordinal: 0 },
        ],
      },
    ],
    [
      'FREQ=MONTHLY;BYDAY=+2TU,+-1WE, 99 th,0SA',
      {
        byDay: [2, 3, 4, 6],
        byWeekday: [
          { weekday: 2, ordinal: 2 },
          { weekday: 3, ordinal: 0 },
          { weekday: 4, ordinal: 99 },
          { weekday: 6, ordinal: 0 },
        ],
      },
    ],
    ['FREQ=WEEKLY;WKST=SU', { wkst: 0 }],
    ['FREQ=WEEKLY;WKST=XX', { wkst: 1 }],
    ['FREQ=MONTHLY;BYMONTHDAY=1,-1,0,32,x;BYSETPOS=-1', { byMonthDay: [1, -1], bySetPos: [-1] }],
    ['FREQ=YEARLY;BYMONTH=2,13;BYWEEKNO=-53,54;BYYEARDAY=366,-367', { byMonth: [2], byWeekNo: [-53], byYearDay: [366] }],
    ['FREQ=DAILY;BYHOUR=9,24;BYMINUTE=0,60;BYSECOND=0,60', { byHour: [9], byMinute: [0], bySecond: [0] }],
  ])('reads %s', (text, expected) => {
    expect(parseRrule(text)).toMatchObject(expected);
  });

  it('reads UNTIL with "Z" as UTC, otherwise on the clock of the series zone', () => {
    expect(parseRrule('FREQ=DAILY;UNTIL=20250110T090000Z')).toMatchObject({ hasUntil: true, untilAt: utc(2025, 1, 10, 9) });
    expect(parseRrule('FREQ=DAILY;UNTIL=20250110T090000')).toMatchObject({ untilAt: local(2025, 1, 10, 9) });
    expect(parseRrule('FREQ=DAILY;UNTIL=20250110')).toMatchObject({ untilAt: local(2025, 1, 10) });
    expect(parseRrule('FREQ=DAILY;UNTIL=20250110T090000', resolveIcsZone('America/New_York'))).toMatchObject({
      untilAt: utc(2025, 1, 10, 14),
    });
    expect(parseRrule('FREQ=DAILY;UNTIL=2025')).toMatchObject({ hasUntil: false, untilAt: 0 });
  });

  it('keeps an event with an unreadable frequency as one occurrence, with its rule text', () => {
    const e = one('UID:a', 'DTSTART:20250301T090000Z', 'RRULE:FREQ=HOURLY;COUNT=5');
    expect(e.rrule).toBeNull();
    expect(e.rruleRaw).toBe('FREQ=HOURLY;COUNT=5');
    expect(expandOccurrences(e, utc(2025, 1, 1), utc(2026, 1, 1), 500)).toEqual([utc(2025, 3, 1, 9)]);
  });
});

describe('the window', () => {
  useTimeZone('America/New_York');

  const day = local(2025, 3, 1, 15, 30);

  it('holds today and the following days, both ends included', () => {
    const text = [
      ['a', '20250228T235959'],
      ['b', '20250301T000000'],
      ['c', '20250530T235959'],
      ['d', '20250531T000000'],
    ]
      .map(([uid, start]) => `BEGIN:VEVENT\nUID:${uid}\nDTSTART:${start}\nEND:VEVENT`)
      .join('\n');
    expect(occurrencesInWindow(parseIcs(text), day, 90, 500).map((o) => o.uid)).toEqual(['b', 'c']);
  });

  it('sorts by instant, then uid in code-unit order, then list order; and keeps the first max', () => {
    const text = ['z', 'B', 'a', 'B']
      .map((uid, i) => `BEGIN:VEVENT\nUID:${uid}\nSUMMARY:${i}\nDTSTART:20250302T090000\nEND:VEVENT`)
      .join('\n');
    const occ = occurrencesInWindow(parseIcs(text), day, 90, 500);
    expect(occ.map((o) => o.uid + o.summary)).toEqual(['B1', 'B3', 'a2', 'z0']);
    const daily = parseIcs(cal('UID:d', 'DTSTART:20250301T090000', 'RRULE:FREQ=DAILY;BYHOUR=9,10,11,12,13,14,15'));
    const many = occurrencesInWindow(daily, day, 90, 500);
    expect(many).toHaveLength(500);
    expect(many[499].at).toBe(local(2025, 5, 11, 11));
  });

  it('leaves out excluded dates, cancelled events and cancelled or replaced occurrences', () => {
    const text = [
      'BEGIN:VEVENT\nUID:s\nSUMMARY:standup\nDTSTART;TZID=America/New_York:20250303T090000\nRRULE:FREQ=DAILY;COUNT=5\nEXDATE;TZID=America/New_York:20250304T090000\nEND:VEVENT',
      // The 5th moves to 11:00 and gets its own title; the 6th is cancelled.
      'BEGIN:VEVENT\nUID:s\nRECURRENCE-ID;TZID=America/New_York:20250305T090000\nSUMMARY:moved\nDTSTART;TZID=America/New_York:20250305T110000\nEND:VEVENT',
      'BEGIN:VEVENT\nUID:s\nRECURRENCE-ID:20250306T140000Z\nSTATUS:CANCELLED\nDTSTART;TZID=America/New_York:20250306T090000\nEND:VEVENT',
      'BEGIN:VEVENT\nUID:gone\nSTATUS:CANCELLED\nDTSTART:20250303T080000\nEND:VEVENT',
    ].join('\n');
    const occ = occurrencesInWindow(parseIcs(text), day, 90, 500);
    expect(occ.map((o) => [o.summary, o.at])).toEqual([
      ['standup', local(2025, 3, 3, 9)],
      ['moved', local(2025, 3, 5, 11)],
      ['standup', local(2025, 3, 7, 9)],
    ]);
  });

  it('drops the replacements of a cancelled series', () => {
    const text = [
      'BEGIN:VEVENT\nUID:s\nSTATUS:CANCELLED\nDTSTART:20250303T090000\nRRULE:FREQ=DAILY;COUNT=5\nEND:VEVENT',
      'BEGIN:VEVENT\nUID:s\nRECURRENCE-ID:20250305T090000\nDTSTART:20250305T110000\nEND:VEVENT',
    ].join('\n');
    expect(occurrencesInWindow(parseIcs(text), day, 90, 500)).toEqual([]);
  });

  it('keeps a replacement whose series is not in the text', () => {
    const text = 'BEGIN:VEVENT\nUID:s\nRECURRENCE-ID:20250305T090000\nDTSTART:20250305T110000\nEND:VEVENT';
    expect(occurrencesInWindow(parseIcs(text), day, 90, 500).map((o) => o.at)).toEqual([local(2025, 3, 5, 11)]);
  });

  it('gives all-day occurrences at local midnights', () => {
    const e = parseIcs(cal('UID:a', 'DTSTART;VALUE=DATE:20250308', 'RRULE:FREQ=DAILY;UNTIL=20250310'));
    expect(occurrencesInWindow(e, day, 90, 500).map((o) => [o.at, o.allDay])).toEqual([
      [local(2025, 3, 8), true],
      [local(2025, 3, 9), true],
      [local(2025, 3, 10), true],
    ]);
  });

  it('treats bad arguments as an empty window', () => {
    const e = parseIcs(cal('UID:a', 'DTSTART:20250302T090000'));
    expect(occurrencesInWindow(e, NaN, 90, 500)).toEqual([]);
    expect(occurrencesInWindow(e, day, 90, 0)).toEqual([]);
    expect(occurrencesInWindow(e, day, -1, 500)).toEqual([]);
  });

  it('reads an UNTIL without "Z" on the series clock, so a floating series keeps its last day', () => {
    const e = parseIcs(cal('UID:a', 'DTSTART:20250302T090000', 'RRULE:FREQ=DAILY;UNTIL=20250305T090000'));
    expect(occurrencesInWindow(e, day, 90, 500).map((o) => o.at)).toEqual([
      local(2025, 3, 2, 9),
      local(2025, 3, 3, 9),
      local(2025, 3, 4, 9),
      local(2025, 3, 5, 9),
    ]);
  });

  it('keeps the clock of the event zone, not the machine, when a UTC series crosses daylight-saving time', () => {
    const e = parseIcs(cal('UID:a', 'DTSTART:20250307T140000Z', 'RRULE:FREQ=DAILY;COUNT=4'));
    expect(occurrencesInWindow(e, day, 90, 500).map((o) => o.at)).toEqual([
      utc(2025, 3, 7, 14),
      utc(2025, 3, 8, 14),
      utc(2025, 3, 9, 14),
      utc(2025, 3, 10, 14),
    ]);
    expect(utc(2025, 3, 10, 14) - utc(2025, 3, 9, 14)).toBe(24 * HOUR);
  });
});
