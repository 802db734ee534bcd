import fc from 'fast-check';
import ICAL from 'ical.js';
import { defaultTask, type Task } from '../data/task';
import { useTimeZone } from '../data/testing/harness';
import { buildIcs, buildIcsEvent, buildRrule, escapeIcsText, foldIcsLine, icsLocalDate, icsUtcStamp } from './icsWriter';
import {
  ICS_FIXTURE_CALNAME,
  ICS_FIXTURE_EVENTS,
  ICS_FIXTURE_MODIFIED,
  ICS_FIXTURE_NOW,
  ICS_FIXTURE_STAMP,
  ICS_FIXTURE_TZ,
  icsFixtureTasks,
  shanghai,
  type ExpectedEvent,
} from './testing/icsFixture';

useTimeZone(ICS_FIXTURE_TZ);

const NOW = ICS_FIXTURE_NOW;
const CRLF = '\r\n';
const HEADER =
  'BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Volen//Mirv//ZH-CN\r\nCALSCALE:GREGORIAN\r\n' + 'METHOD:PUBLISH\r\nX-WR-CALNAME:岚 Mirv\r\n';
const LIMIT = 253_402_300_799_999;

let warn: ReturnType<typeof vi.spyOn>;
let error: ReturnType<typeof vi.spyOn>;
beforeEach(() => {
  warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
  error = vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => vi.restoreAllMocks());

function lines(spy: ReturnType<typeof vi.spyOn>): string[] {
  return spy.mock.calls.map((c: unknown[]) => String(c[0]));
}

function task(over: Partial<Task>): Task {
  return { ...defaultTask(shanghai(2025, 2, 1)), id: 1, title: 't', updatedAt: shanghai(2025, 2, 20, 8, 15), ...over };
}

function octets(s: string): number {
  return new TextEncoder().encode(s).length;
}

/** The content lines of a text: CRLF-separated, folded lines joined again. */
function unfold(text: string): string[] {
  return text.replace(/\r\n /g, '').split(CRLF);
}

function eventLines(block: string): string[] {
  return unfold(block).filter((l) => l !== '');
}

describe('foldIcsLine', () => {
  const han = '一二三四五六七八九十'.repeat(3);
  it.each([
    ['the empty line', '', ['']],
    ['75 octets', 'x'.repeat(75), ['x'.repeat(75)]],
    ['76 octets', 'x'.repeat(76), ['x'.repeat(75), ' x']],
    [
      'continuation lines hold 74 octets with their blank',
      'x'.repeat(75 + 73 + 10),
      ['x'.repeat(75), ' ' + 'x'.repeat(73), ' ' + 'x'.repeat(10)],
    ],
    ['a summary of 30 Chinese characters', 'SUMMARY:' + han, ['SUMMARY:' + han.slice(0, 22), ' ' + han.slice(22)]],
    ['two-octet characters', 'é'.repeat(40), ['é'.repeat(37), ' ' + 'é'.repeat(3)]],
    ['a four-octet character that would end beyond the limit moves whole', 'a'.repeat(73) + '🎉b', ['a'.repeat(73), ' 🎉b']],
    ['a four-octet character that just fits stays', 'a'.repeat(71) + '🎉b', ['a'.repeat(71) + '🎉', ' b']],
    ['a lone surrogate counts as three octets', 'a'.repeat(72) + '\uD800b', ['a'.repeat(72) + '\uD800', ' b']],
  ])('%s', (_name, line, physical) => {
    expect(foldIcsLine(line).split(CRLF)).toEqual(physical);
  });

  it('never splits a character, keeps every physical line within its limit and unfolds to the original', () => {
    const text = fc.string({ unit: 'binary', maxLength: 400, size: 'max' });
    fc.assert(
      fc.property(fc.tuple(fc.constantFrom('', 'SUMMARY:', 'DESCRIPTION:'), text), ([name, value]) => {
        const line = name + value.replace(/[\r\n]/g, ' ');
        const physical = foldIcsLine(line).split(CRLF);
        let at = 0;
        physical.forEach((p, i) => {
          expect(octets(p)).toBeLessThanOrEqual(i === 0 ? 75 : 74);
          if (i > 0) expect(p[0]).toBe(' ');
          const content = i === 0 ? p : p.slice(1);
          // A break never falls between the two halves of a surrogate pair.
          if (i > 0) expect(/[\uD800-\uDBFF]/.test(line[at - 1]) && /[\uDC00-\uDFFF]/.test(line[at])).toBe(false);
          at += content.length;
        });
        expect(physical.map((p, i) => (i === 0 ? p : p.slice(1))).join('')).toBe(line);
      }),
      { numRuns: 300 },
    );
  });
});

describe('escapeIcsText', () => {
  it.each([
    ['backslash, semicolon and comma', 'a\\b;c,d', 'a\\\\b\\;c\\,d'],
    ['a literal backslash-n stays two characters', 'x\\ny', 'x\\\\ny'],
    ['CRLF, CR and LF each become one \\n', 'a\r\nb\rc\nd\r\r\ne', 'a\\nb\\nc\\nd\\n\\ne'],
    ['tab and colon are kept', 'a\tb:c', 'a\tb:c'],
    ['control characters and DEL become blanks', 'a\u0000b\u0007c\u000Bd\u001Fe\u007Ff', 'a b c d e f'],
    ['other characters pass', '岚 Mirv 🎉 \u0085', '岚 Mirv 🎉 \u0085'],
  ])('%s', (_name, input, output) => {
    expect(escapeIcsText(input)).toBe(output);
  });
});

describe('value forms', () => {
  it('UTC stamps cut the milliseconds; local dates follow the zone', () => {
    expect(icsUtcStamp(Date.UTC(2025, 2, 10, 15, 59, 59, 999))).toBe('20250310T155959Z');
    expect(icsUtcStamp(0)).toBe('19700101T000000Z');
    expect(icsLocalDate(shanghai(2025, 3, 10, 7, 59))).toBe('20250310');
    expect(icsLocalDate(Date.UTC(2025, 2, 9, 16, 0))).toBe('20250310');
  });

  it('an instant that needs a fifth year digit has no form', () => {
    expect(icsUtcStamp(LIMIT)).toBe('99991231T235959Z');
    expect(icsUtcStamp(LIMIT + 1)).toBe('');
    expect(icsLocalDate(LIMIT)).toBe(''); // 10000-01-01 in UTC+8
  });
});

describe('buildRrule', () => {
  const untilDay = shanghai(2025, 3, 10);
  const untilNoon = shanghai(2025, 3, 10, 13, 0);
  it.each([
    ['daily', 'd:1::0', false, 'RRULE:FREQ=DAILY'],
    ['daily every 3 days', 'd:3::0', false, 'RRULE:FREQ=DAILY;INTERVAL=3'],
    ['daily with weekdays in its text has no BYDAY', 'd:1:1,2:0', false, 'RRULE:FREQ=DAILY'],
    ['weekly without weekdays', 'w:1::0', false, 'RRULE:FREQ=WEEKLY'],
    ['weekly every 2 weeks on listed days', 'w:2:1,3,5:0', false, 'RRULE:FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,WE,FR'],
    ['weekly keeps the rule order and repeats', 'w:1:7,1,7:0', false, 'RRULE:FREQ=WEEKLY;BYDAY=SU,MO,SU'],
    ['weekly drops weekdays out of range', 'w:1:0,8,x,3:0', false, 'RRULE:FREQ=WEEKLY;BYDAY=WE'],
    ['monthly', 'm:1::0', false, 'RRULE:FREQ=MONTHLY'],
    ['monthly every 6 months, weekdays ignored', 'm:6:2:0', false, 'RRULE:FREQ=MONTHLY;INTERVAL=6'],
    ['yearly', 'y:1::0', true, 'RRULE:FREQ=YEARLY'],
    ['yearly every 2 years', 'y:2::0', true, 'RRULE:FREQ=YEARLY;INTERVAL=2'],
    ['interval 99', 'd:99::0', false, 'RRULE:FREQ=DAILY;INTERVAL=99'],
    ['interval 0 reads as 1', 'd:0::0', false, 'RRULE:FREQ=DAILY'],
    ['interval 100 reads as 1', 'd:100::0', false, 'RRULE:FREQ=DAILY'],
    ['a negative end reads as none', 'd:1::-5', false, 'RRULE:FREQ=DAILY'],
    ['all-day end is a date', 'w:1:1:' + untilNoon, true, 'RRULE:FREQ=WEEKLY;BYDAY=MO;UNTIL=20250310'],
    ['timed end is the last second of its local day in UTC', 'd:1::' + untilDay, false, 'RRULE:FREQ=DAILY;UNTIL=20250310T155959Z'],
    ['timed end at noon still ends with its day', 'm:2::' + untilNoon, false, 'RRULE:FREQ=MONTHLY;INTERVAL=2;UNTIL=20250310T155959Z'],
    ['an end in year 9999', 'y:1::' + shanghai(9999, 12, 30), true, 'RRULE:FREQ=YEARLY;UNTIL=99991230'],
    ['a timed end in year 9999', 'y:1::' + shanghai(9999, 12, 30), false, 'RRULE:FREQ=YEARLY;UNTIL=99991230T155959Z'],
    ['an end beyond the date limit', 'd:1::' + (LIMIT + 1), false, ''],
    ['an end whose local day lies in year 10000 (all-day)', 'd:1::' + LIMIT, true, ''],
    ['an end whose local day lies in year 10000 (timed)', 'd:1::' + LIMIT, false, ''],
    ['the empty rule', '', false, ''],
    ['an unknown frequency', 'x:1::0', false, ''],
    ['upper-case frequency', 'D:1::0', false, ''],
    ['three fields', 'd:1:0', false, ''],
  ])('%s', (_name, rule, allDay, rrule) => {
    expect(buildRrule(rule, allDay)).toBe(rrule);
  });

  describe('in a zone with daylight-saving time', () => {
    useTimeZone('Europe/Berlin');
    it('the end of a 23-hour day counts a fixed 24 hours from its midnight', () => {
      const until = new Date(2025, 2, 30, 12, 0).getTime();
      expect(buildRrule('d:1::' + until, false)).toBe('RRULE:FREQ=DAILY;UNTIL=20250330T225959Z');
      expect(buildRrule('d:1::' + until, true)).toBe('RRULE:FREQ=DAILY;UNTIL=20250330');
    });
  });
});

describe('buildIcsEvent', () => {
  it('writes a timed task with DTSTART only and an all-day task with an exclusive DTEND', () => {
    expect(eventLines(buildIcsEvent(task({ id: 7, dueAt: shanghai(2025, 3, 10, 9, 30), note: 'n' }), NOW))).toEqual([
      'BEGIN:VEVENT',
      'UID:mirv-7@mirv.volenix.com',
      'DTSTAMP:20250301T040000Z',
      'DTSTART:20250310T013000Z',
      'SUMMARY:t',
      'DESCRIPTION:n',
      'PRIORITY:5',
      'LAST-MODIFIED:20250220T001500Z',
      'END:VEVENT',
    ]);
    const allDay = eventLines(buildIcsEvent(task({ dueAt: shanghai(2025, 3, 10), isAllDay: true }), NOW));
    expect(allDay.slice(3, 5)).toEqual(['DTSTART;VALUE=DATE:20250310', 'DTEND;VALUE=DATE:20250311']);
  });

  it.each([
    ['the last day of a month', shanghai(2025, 4, 30), '20250430', '20250501'],
    ['the last day of February in a leap year', shanghai(2024, 2, 29), '20240229', '20240301'],
    ['the last day of a year', shanghai(2025, 12, 31), '20251231', '20260101'],
  ])('an all-day task due on %s ends on the next day', (_name, due, start, end) => {
    const block = buildIcsEvent(task({ dueAt: due, isAllDay: true }), NOW);
    expect(block).toContain('DTSTART;VALUE=DATE:' + start + CRLF + 'DTEND;VALUE=DATE:' + end + CRLF);
  });

  it.each([
    [0, 'PRIORITY:1'],
    [1, 'PRIORITY:3'],
    [2, 'PRIORITY:5'],
    [3, 'PRIORITY:9'],
    [4, null],
    [-1, null],
    [1.5, null],
  ])('priority %s', (priority, line) => {
    const props = eventLines(buildIcsEvent(task({ dueAt: NOW, priority }), NOW)).filter((l) => l.startsWith('PRIORITY'));
    expect(props).toEqual(line ? [line] : []);
  });

  it('gives nothing without a due date or beyond the date limit; the limit itself is written', () => {
    expect(buildIcsEvent(task({ dueAt: 0 }), NOW)).toBe('');
    expect(buildIcsEvent(task({ dueAt: -5 }), NOW)).toBe('');
    expect(buildIcsEvent(task({ dueAt: LIMIT + 1 }), NOW)).toBe('');
    expect(buildIcsEvent(task({ dueAt: LIMIT }), NOW)).toContain('DTSTART:99991231T235959Z\r\n');
  });

  it('gives nothing for an all-day task whose end day would need a fifth year digit', () => {
    // 9999-12-31 is within the limit here (UTC+8) but its exclusive end is 10000-01-01.
    expect(buildIcsEvent(task({ dueAt: shanghai(9999, 12, 31), isAllDay: true }), NOW)).toBe('');
    expect(buildIcsEvent(task({ dueAt: shanghai(9999, 12, 30), isAllDay: true }), NOW)).toContain('DTEND;VALUE=DATE:99991231');
  });

  it('omits LAST-MODIFIED for an update instant that has no four-digit year', () => {
    const block = buildIcsEvent(task({ dueAt: NOW, updatedAt: LIMIT + 1 }), NOW);
    expect(block).not.toContain('LAST-MODIFIED');
    expect(block).toContain('END:VEVENT');
  });

  it('writes a done task as a plain event: no STATUS and no COMPLETED, done instant or not', () => {
    const open = task({ dueAt: shanghai(2025, 3, 5, 14, 0), repeatRule: 'd:1::0' });
    for (const doneAt of [shanghai(2025, 3, 5, 15, 0), 0]) {
      const block = buildIcsEvent({ ...open, done: true, doneAt }, NOW);
      expect(block).toBe(buildIcsEvent(open, NOW));
      expect(block).not.toMatch(/STATUS|COMPLETED/);
    }
  });

  it('keeps a title with escapes, line breaks and control characters on one logical line', () => {
    const title = 'a;b,c\\d\r\ne\rf\ng\u007Fh\u0001i';
    const summary = unfold(buildIcsEvent(task({ dueAt: NOW, title }), NOW)).filter((l) => l.startsWith('SUMMARY'));
    expect(summary).toEqual(['SUMMARY:a\\;b\\,c\\\\d\\ne\\nf\\ng h i']);
  });

  it('writes SUMMARY for an empty title and no DESCRIPTION for an empty note', () => {
    const props = eventLines(buildIcsEvent(task({ dueAt: NOW, title: '', note: '' }), NOW));
    expect(props).toContain('SUMMARY:');
    expect(props.some((l) => l.startsWith('DESCRIPTION'))).toBe(false);
  });
});

describe('buildIcs', () => {
  it('an empty store, or one without dated tasks, gives the header and the end only', () => {
    expect(buildIcs([], NOW)).toEqual({ text: HEADER + 'END:VCALENDAR\r\n', events: 0, skipped: 0, badRrule: 0 });
    const undated = buildIcs([task({ id: 1 }), task({ id: 2, isAllDay: true })], NOW);
    expect(undated).toEqual({ text: HEADER + 'END:VCALENDAR\r\n', events: 0, skipped: 2, badRrule: 0 });
    expect(lines(error)).toEqual([]);
  });

  it('orders undone all-day events before undone timed ones whatever their dates, done tasks last', () => {
    const tasks = [
      task({ id: 1, dueAt: shanghai(2025, 3, 1, 9, 0), done: true, doneAt: NOW }),
      task({ id: 2, dueAt: shanghai(2025, 3, 1, 9, 0) }),
      task({ id: 3, dueAt: shanghai(2025, 12, 1), isAllDay: true }),
      task({ id: 4, dueAt: shanghai(2025, 2, 1, 9, 0) }),
      task({ id: 5, dueAt: shanghai(2025, 2, 1, 9, 0), priority: 0 }),
    ];
    const uids = unfold(buildIcs(tasks, NOW).text).filter((l) => l.startsWith('UID:'));
    expect(uids).toEqual([3, 5, 4, 2, 1].map((id) => `UID:mirv-${id}@mirv.volenix.com`));
  });

  it('counts skipped tasks and bad rules and logs the dates it cannot write and the rules it drops', () => {
    const result = buildIcs(
      [
        task({ id: 1 }),
        task({ id: 2, dueAt: LIMIT + 1 }),
        task({ id: 3, dueAt: NOW, repeatRule: 'd:1::' + (LIMIT + 1) }),
        task({ id: 4, dueAt: NOW, repeatRule: 'bogus' }),
        task({ id: 5, dueAt: NOW, repeatRule: 'w:1::0' }),
      ],
      NOW,
    );
    expect([result.events, result.skipped, result.badRrule]).toEqual([3, 2, 2]);
    expect(lines(error)).toEqual(['[Ics] skip task=2 date-invalid']);
    expect(lines(warn)).toEqual([`[Ics] bad-rrule task=3 rule=d:1::${LIMIT + 1}`, '[Ics] bad-rrule task=4 rule=bogus']);
    expect(result.text.match(/RRULE/g)).toHaveLength(1);
  });

  it('writes the rich fixture as valid iCalendar: CRLF lines within 75 octets, VEVENT properties only, no raw control characters', () => {
    const { text, events, skipped, badRrule } = buildIcs(icsFixtureTasks(), NOW);
    expect([events, skipped, badRrule]).toEqual([ICS_FIXTURE_EVENTS.length, 1, 1]);
    expect(text.endsWith('END:VCALENDAR\r\n')).toBe(true);
    const physical = text.slice(0, -2).split(CRLF);
    for (const line of physical) {
      expect(octets(line)).toBeLessThanOrEqual(75);
      expect(line).not.toMatch(/[\u0000-\u0008\u000A-\u001F\u007F]/);
    }
    // The properties RFC 5545 allows in a VEVENT (and x-names).
    const allowed = new Set(
      (
        'DTSTAMP UID DTSTART CLASS CREATED DESCRIPTION GEO LAST-MODIFIED LOCATION ORGANIZER PRIORITY SEQUENCE ' +
        'STATUS SUMMARY TRANSP URL RECURRENCE-ID RRULE DTEND DURATION ATTACH ATTENDEE CATEGORIES COMMENT ' +
        'CONTACT EXDATE REQUEST-STATUS RELATED-TO RESOURCES RDATE'
      ).split(' '),
    );
    let inEvent = false;
    for (const line of unfold(text)) {
      if (line === 'BEGIN:VEVENT') inEvent = true;
      else if (line === 'END:VEVENT') inEvent = false;
      else if (inEvent) {
        const name = line.split(/[;:]/)[0];
        expect(allowed.has(name) || name.startsWith('X-'), name).toBe(true);
        if (name === 'STATUS') expect(line).toMatch(/^STATUS:(TENTATIVE|CONFIRMED|CANCELLED)$/);
      }
    }
  });
});

describe('read back by an independent reader (ical.js)', () => {
  interface ReadEvent extends ExpectedEvent {
    stamp: string;
    modified: string;
  }

  function readBack(text: string): { name: unknown; events: ReadEvent[] } {
    const calendar = new ICAL.Component(ICAL.parse(text));
    const events = calendar.getAllSubcomponents('vevent').map((ev): ReadEvent => {
      const start = ev.getFirstPropertyValue('dtstart') as ICAL.Time;
      const end = ev.getFirstPropertyValue('dtend') as ICAL.Time | null;
      const recur = ev.getFirstPropertyValue('rrule') as ICAL.Recur | null;
      let rrule: ExpectedEvent['rrule'] = null;
      if (recur) {
        rrule = { FREQ: String(recur.freq) };
        if (recur.interval !== 1) rrule.INTERVAL = String(recur.interval);
        const byDay = recur.parts.BYDAY as string[] | undefined;
        if (byDay) rrule.BYDAY = [...byDay];
        if (recur.until) rrule.UNTIL = recur.until.toICALString();
      }
      const priority = ev.getFirstPropertyValue('priority');
      const description = ev.getFirstPropertyValue('description');
      return {
        uid: String(ev.getFirstPropertyValue('uid')),
        summary: String(ev.getFirstPropertyValue('summary')),
        description: description === null ? null : String(description),
        start: start.toICALString(),
        allDay: start.isDate,
        end: end ? end.toICALString() : null,
        priority: priority === null ? null : Number(priority),
        rrule,
        stamp: (ev.getFirstPropertyValue('dtstamp') as ICAL.Time).toICALString(),
        modified: (ev.getFirstPropertyValue('last-modified') as ICAL.Time).toICALString(),
      };
    });
    return { name: calendar.getFirstPropertyValue('x-wr-calname'), events };
  }

  it('reads every event, summary, date and rule of the rich fixture back as written', () => {
    const { name, events } = readBack(buildIcs(icsFixtureTasks(), NOW).text);
    expect(name).toBe(ICS_FIXTURE_CALNAME);
    expect(events.map(({ stamp: _s, modified: _m, ...event }) => event)).toEqual(ICS_FIXTURE_EVENTS);
    for (const e of events) expect([e.stamp, e.modified]).toEqual([ICS_FIXTURE_STAMP, ICS_FIXTURE_MODIFIED]);
  });
});
