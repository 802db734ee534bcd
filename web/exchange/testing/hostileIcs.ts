// Calendars an outside server could send to hold the page: each once took tens of seconds (or
// threw) in the reader. Shared by the unit tests and the end-to-end test of subscriptions. Each
// takes the first instant of the import window (today's local midnight).

const DAY_MS = 86_400_000;

/** A UTC date-time as iCalendar writes it, 20250301T090000Z. */
export function icsUtc(at: number): string {
  return new Date(at)
    .toISOString()
    .replace(/[-:]/g, '')
    .replace(/\.\d{3}/, '');
}

function list(from: number, to: number): string {
  return Array.from({ length: to - from + 1 }, (_, i) => String(from + i)).join(',');
}

function calendar(events: string[]): string {
  return ['BEGIN:VCALENDAR', 'VERSION:2.0', 'PRODID:-//mirv tests//hostile//EN', ...events, 'END:VCALENDAR'].join('\r\n') + '\r\n';
}

function event(uid: string, ...props: string[]): string {
  return ['BEGIN:VEVENT', `UID:${uid}`, 'DTSTAMP:20250101T000000Z', ...props, 'END:VEVENT'].join('\r\n');
}

/** 1,000 daily series on every second of the day, begun three days before the window (540 KB). */
export function everySecondCalendar(windowStart: number, series = 1000): string {
  const rule = `RRULE:FREQ=DAILY;BYHOUR=${list(0, 23)};BYMINUTE=${list(0, 59)};BYSECOND=${list(0, 59)}`;
  const start = `DTSTART:${icsUtc(windowStart - 3 * DAY_MS)}`;
  return calendar(Array.from({ length: series }, (_, i) => event(`second-${i}`, start, rule, `SUMMARY:每秒 ${i}`)));
}

/** 40,000 yearly series by week number from year 1, each with a count that never runs out. */
export function weekNumberCalendar(series = 40_000): string {
  const rule = 'RRULE:FREQ=YEARLY;BYWEEKNO=20;BYDAY=MO;COUNT=1000000000';
  return calendar(Array.from({ length: series }, (_, i) => event(`weekno-${i}`, 'DTSTART:00010101T090000Z', rule, `SUMMARY:周 ${i}`)));
}

/** 100,000 one-off events, at 01:00 (by the window's clock) of each of its 91 days in turn. */
export function plainCalendar(windowStart: number, events = 100_000): string {
  return calendar(
    Array.from({ length: events }, (_, i) =>
      event(`plain-${i}@example.com`, `DTSTART:${icsUtc(windowStart + (i % 91) * DAY_MS + 3_600_000)}`, `SUMMARY:事件 ${i}`),
    ),
  );
}

/**
 * One daily series at 09:00 of the window's first day whose single EXDATE line names the
 * `values` days after it: only its first occurrence is left.
 */
export function exdateCalendar(windowStart: number, values = 150_000): string {
  const first = windowStart + 9 * 3_600_000;
  const dates = Array.from({ length: values }, (_, i) => icsUtc(first + (i + 1) * DAY_MS)).join(',');
  return calendar([event('exdates', `DTSTART:${icsUtc(first)}`, 'RRULE:FREQ=DAILY', `EXDATE:${dates}`, 'SUMMARY:全部排除')]);
}
