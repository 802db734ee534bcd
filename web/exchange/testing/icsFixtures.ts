// Shared helpers of the calendar reader's tests.
import { parseIcs, type IcsEvent } from '../icsReader';

export const DAY = 86_400_000;
export const HOUR = 3_600_000;

/** The UTC instant of calendar fields (month 1 to 12). */
export function utc(y: number, mo: number, d: number, h = 0, mi = 0, s = 0): number {
  return Date.UTC(y, mo - 1, d, h, mi, s);
}

/** A calendar of one event made of the given property lines. */
export function cal(...props: string[]): string {
  return ['BEGIN:VCALENDAR', 'VERSION:2.0', 'BEGIN:VEVENT', ...props, 'END:VEVENT', 'END:VCALENDAR'].join('\r\n');
}

/** The one event of such a calendar. */
export function one(...props: string[]): IcsEvent {
  const events = parseIcs(cal(...props));
  expect(events).toHaveLength(1);
  return events[0];
}
