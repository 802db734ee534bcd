// A rich task store for the calendar export, with what an independent iCalendar reader must
// read back from it, written out by hand. The instants and the expected values hold in the
// time zone ICS_FIXTURE_TZ (UTC+8 all year), which the tests set before they build the text.
import { defaultTask, type Task } from '../../data/task';

export const ICS_FIXTURE_TZ = 'Asia/Shanghai';

/** A local wall-clock time in ICS_FIXTURE_TZ as an instant, whatever the current zone. */
export function shanghai(y: number, mo: number, d: number, h = 0, mi = 0): number {
  return Date.UTC(y, mo - 1, d, h - 8, mi);
}

export const ICS_FIXTURE_NOW = shanghai(2025, 3, 1, 12, 0);

/** One event as a reader gives it back; dates in their iCalendar text form. */
export interface ExpectedEvent {
  uid: string;
  summary: string;
  description: string | null;
  /** "YYYYMMDD" for a date, "YYYYMMDDTHHMMSSZ" for a UTC time. */
  start: string;
  allDay: boolean;
  /** The exclusive end date of an all-day event; null for a timed one. */
  end: string | null;
  priority: number | null;
  /** Rule parts; BYDAY as a list, the others as text. */
  rrule: { FREQ: string; INTERVAL?: string; BYDAY?: string[]; UNTIL?: string } | null;
}

const LONG_TITLE = '整理第一季度的项目周报并发送给团队成员确认，附上图表与数据来源说明（含附件）';
const EMOJI_TITLE = '庆祝🎉'.repeat(12) + ' end';

function task(id: number, over: Partial<Task>): Task {
  return {
    ...defaultTask(shanghai(2025, 2, 1, 9, 0)),
    id,
    title: 'task ' + id,
    updatedAt: shanghai(2025, 2, 20, 8, 15),
    ...over,
  };
}

export function icsFixtureTasks(): Task[] {
  return [
    task(1, {
      title: LONG_TITLE,
      note: '第一行\r\n第二行; a,b \\ 结束',
      dueAt: shanghai(2025, 3, 10),
      isAllDay: true,
      priority: 1,
      categoryId: 2,
      repeatRule: 'w:2:1,3,5:' + shanghai(2025, 6, 30),
    }),
    task(2, { title: 'Stand-up, daily; check \\ logs', dueAt: shanghai(2025, 3, 10, 9, 30), priority: 0, repeatRule: 'd:1::0' }),
    task(3, { title: '季度复盘', dueAt: shanghai(2025, 3, 31, 18, 0), priority: 3, repeatRule: 'm:3::' + shanghai(2025, 12, 31) }),
    task(4, { title: '年终总结', dueAt: shanghai(2025, 12, 31), isAllDay: true, repeatRule: 'y:1::0' }),
    task(5, { title: '周会', dueAt: shanghai(2025, 3, 12, 20, 0), repeatRule: 'w:1::0' }),
    task(6, { title: '健身', dueAt: shanghai(2025, 3, 4, 10, 0), repeatRule: 'w:1:2,4:' + shanghai(2025, 3, 10, 15, 0) }),
    task(7, { title: '已完成的事', dueAt: shanghai(2025, 3, 5, 14, 0), done: true, doneAt: shanghai(2025, 3, 5, 15, 0) }),
    task(8, { title: '远期规则', dueAt: shanghai(2025, 3, 11), isAllDay: true, repeatRule: 'd:1::253402300800000' }),
    task(9, { title: '没有日期', note: 'no date' }),
    task(10, { title: '子任务', parentId: 2, dueAt: shanghai(2025, 3, 10, 10, 0), repeatRule: 'd:2:1,2:0' }),
    task(11, { title: EMOJI_TITLE, note: 'bell\u0007 del\u007F tab\tkept', dueAt: shanghai(2025, 3, 6, 8, 0) }),
    task(12, { title: '', dueAt: shanghai(2025, 3, 7, 7, 30), priority: 7 }),
    task(13, { title: '闰日', dueAt: shanghai(2024, 2, 29), isAllDay: true, repeatRule: 'y:2::' + shanghai(2030, 1, 1) }),
    task(14, { title: '月底', dueAt: shanghai(2025, 1, 31), isAllDay: true, repeatRule: 'm:1::0', done: true, doneAt: 0 }),
  ];
}

/** The events in the order the export writes them. Tasks 9 (no date) gives none. */
export const ICS_FIXTURE_EVENTS: readonly ExpectedEvent[] = [
  {
    uid: 'mirv-13@mirv.volenix.com',
    summary: '闰日',
    description: null,
    start: '20240229',
    allDay: true,
    end: '20240301',
    priority: 5,
    rrule: { FREQ: 'YEARLY', INTERVAL: '2', UNTIL: '20300101' },
  },
  {
    uid: 'mirv-1@mirv.volenix.com',
    summary: LONG_TITLE,
    description: '第一行\n第二行; a,b \\ 结束',
    start: '20250310',
    allDay: true,
    end: '20250311',
    priority: 3,
    rrule: { FREQ: 'WEEKLY', INTERVAL: '2', BYDAY: ['MO', 'WE', 'FR'], UNTIL: '20250630' },
  },
  {
    uid: 'mirv-8@mirv.volenix.com',
    summary: '远期规则',
    description: null,
    start: '20250311',
    allDay: true,
    end: '20250312',
    priority: 5,
    rrule: null,
  },
  {
    uid: 'mirv-4@mirv.volenix.com',
    summary: '年终总结',
    description: null,
    start: '20251231',
    allDay: true,
    end: '20260101',
    priority: 5,
    rrule: { FREQ: 'YEARLY' },
  },
  {
    uid: 'mirv-6@mirv.volenix.com',
    summary: '健身',
    description: null,
    start: '20250304T020000Z',
    allDay: false,
    end: null,
    priority: 5,
    rrule: { FREQ: 'WEEKLY', BYDAY: ['TU', 'TH'], UNTIL: '20250310T155959Z' },
  },
  {
    uid: 'mirv-11@mirv.volenix.com',
    summary: EMOJI_TITLE,
    description: 'bell  del  tab\tkept',
    start: '20250306T000000Z',
    allDay: false,
    end: null,
    priority: 5,
    rrule: null,
  },
  {
    uid: 'mirv-12@mirv.volenix.com',
    summary: '',
    description: null,
    start: '20250306T233000Z',
    allDay: false,
    end: null,
    priority: null,
    rrule: null,
  },
  {
    uid: 'mirv-2@mirv.volenix.com',
    summary: 'Stand-up, daily; check \\ logs',
    description: null,
    start: '20250310T013000Z',
    allDay: false,
    end: null,
    priority: 1,
    rrule: { FREQ: 'DAILY' },
  },
  {
    uid: 'mirv-10@mirv.volenix.com',
    summary: '子任务',
    description: null,
    start: '20250310T020000Z',
    allDay: false,
    end: null,
    priority: 5,
    rrule: { FREQ: 'DAILY', INTERVAL: '2' },
  },
  {
    uid: 'mirv-5@mirv.volenix.com',
    summary: '周会',
    description: null,
    start: '20250312T120000Z',
    allDay: false,
    end: null,
    priority: 5,
    rrule: { FREQ: 'WEEKLY' },
  },
  {
    uid: 'mirv-3@mirv.volenix.com',
    summary: '季度复盘',
    description: null,
    start: '20250331T100000Z',
    allDay: false,
    end: null,
    priority: 9,
    rrule: { FREQ: 'MONTHLY', INTERVAL: '3', UNTIL: '20251231T155959Z' },
  },
  {
    uid: 'mirv-14@mirv.volenix.com',
    summary: '月底',
    description: null,
    start: '20250131',
    allDay: true,
    end: '20250201',
    priority: 5,
    rrule: { FREQ: 'MONTHLY' },
  },
  {
    uid: 'mirv-7@mirv.volenix.com',
    summary: '已完成的事',
    description: null,
    start: '20250305T060000Z',
    allDay: false,
    end: null,
    priority: 5,
    rrule: null,
  },
];

/** DTSTAMP of every event, LAST-MODIFIED of every task of the fixture. */
export const ICS_FIXTURE_STAMP = '20250301T040000Z';
export const ICS_FIXTURE_MODIFIED = '20250220T001500Z';
export const ICS_FIXTURE_CALNAME = '岚 Mirv';
