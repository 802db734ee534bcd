import { local, openTestDb, useTimeZone, type TestDb } from '../data/testing/harness';
import type { Subscription, Task } from '../data/task';
import { newIcsBudget, parseIcs } from './icsReader';
import { STEPS_PER_PAUSE } from './icsRecurrence';
import { everySecondCalendar, exdateCalendar, plainCalendar, weekNumberCalendar } from './testing/hostileIcs';
import {
  TOO_COMPLEX_MESSAGE,
  icsCacheKey,
  importSubscriptionEvents,
  importedTaskNote,
  isSubscriptionUrl,
  lastRefreshLabel,
  normalizeSubscriptionUrl,
  planSubscriptionImport,
  readCachedIcs,
  removeCachedIcs,
  subscriptionColor,
  subscriptionDisplayName,
  writeCachedIcs,
  type SubscriptionImportRepo,
} from './subscriptionImport';

useTimeZone('Asia/Shanghai');

// The page's pacing of long work, watched by the reading tests below: each look at the clock
// is reported to `onClock`, and each pause to `onPause` before it waits for the event loop.
const readerLoop = vi.hoisted(() => ({ onClock: null as (() => void) | null, onPause: null as (() => void) | null }));
vi.mock('../runtime/eventLoop', async (importOriginal) => {
  const real = await importOriginal<typeof import('../runtime/eventLoop')>();
  return {
    ...real,
    clock: () => {
      readerLoop.onClock?.();
      return real.clock();
    },
    nextTask: () => {
      readerLoop.onPause?.();
      return real.nextTask();
    },
  };
});

const NOW = () => local(2025, 3, 5, 9, 7, 30);
const NO_EVENTS = '没解析到事件（检查是否贴了 VCALENDAR 正文）';

interface Ev {
  uid?: string;
  start: string;
  summary?: string;
  description?: string;
  extra?: string[];
}

function ics(...events: Ev[]): string {
  const body = events.flatMap((e) => [
    'BEGIN:VEVENT',
    ...(e.uid !== undefined ? [`UID:${e.uid}`] : []),
    `DTSTART${e.start.length === 8 ? ';VALUE=DATE' : ''}:${e.start}`,
    ...(e.summary !== undefined ? [`SUMMARY:${e.summary}`] : []),
    ...(e.description !== undefined ? [`DESCRIPTION:${e.description}`] : []),
    ...(e.extra ?? []),
    'END:VEVENT',
  ]);
  return ['BEGIN:VCALENDAR', 'VERSION:2.0', ...body, 'END:VCALENDAR'].join('\r\n');
}

/** Web storage over a map; `fail` makes every call throw. */
class MemoryStorage implements Storage {
  readonly map = new Map<string, string>();
  fail = false;
  get length(): number {
    return this.map.size;
  }
  private check(): void {
    if (this.fail) throw new DOMException('quota', 'QuotaExceededError');
  }
  clear(): void {
    this.check();
    this.map.clear();
  }
  getItem(key: string): string | null {
    this.check();
    return this.map.get(key) ?? null;
  }
  key(i: number): string | null {
    return [...this.map.keys()][i] ?? null;
  }
  removeItem(key: string): void {
    this.check();
    this.map.delete(key);
  }
  setItem(key: string, value: string): void {
    this.check();
    this.map.set(key, value);
  }
}

describe('addresses, names, colours and labels', () => {
  it.each([
    ['  WEBCAL://Example.com/Cal.ics ', 'https://Example.com/Cal.ics'],
    ['webcals://h/x', 'https://h/x'],
    ['WebCal://h', 'https://h'],
    ['ftp://h/x.ics', 'ftp://h/x.ics'],
    ['http://h', 'http://h'],
    ['\u3000', ''],
  ])('normalises %j', (text, expected) => {
    expect(normalizeSubscriptionUrl(text)).toBe(expected);
  });

  it.each([
    ['https://', false],
    ['https:///cal', false],
    ['https://?x', false],
    ['https://#x', false],
    ['http://a', true],
    ['HTTPS://h/x', true],
    ['webcal://h', true],
    ['ftp://h', false],
    ['h.example/x.ics', false],
    ['', false],
  ])('%j is an address: %s', (text, ok) => {
    expect(isSubscriptionUrl(text)).toBe(ok);
  });

  it.each([
    ['collapses inner runs', ' 团队 \t  日历\u3000 ', '', '团队 日历'],
    ['cuts to 40', 'x'.repeat(41), '', 'x'.repeat(40)],
    ['does not split a character at the cut', 'x'.repeat(39) + '😀', '', 'x'.repeat(39)],
    ['takes host and port, never cut', '', 'webcal://calendar.example.com:8443/team.ics?k=1', 'calendar.example.com:8443'],
    ['takes a long host whole', '', 'https://' + 'h'.repeat(60) + '/x', 'h'.repeat(60)],
    ['drops user and password', '', 'https://alice:s3cret@cal.example.com/a.ics', 'cal.example.com'],
    ['drops a user name', '', 'https://alice@cal.example.com:444#x', 'cal.example.com:444'],
    ['drops a password holding "@"', '', 'https://alice:p@ss@cal.example.com/', 'cal.example.com'],
    ['gives up on credentials without host', '', 'https://alice:pw@/x', '未命名订阅'],
    ['reads a text without scheme', '', 'cal.example.com/x', 'cal.example.com'],
    ['has no name and no address', ' ', '', '未命名订阅'],
  ])('names a subscription: %s', (_name, name, url, expected) => {
    expect(subscriptionDisplayName(name, url)).toBe(expected);
  });

  it('hands out colours in turn', () => {
    expect([0, 1, 2, 3, 4, 7].map(subscriptionColor)).toEqual(['brand', 'success', 'warning', 'danger', 'brand', 'danger']);
    expect(subscriptionColor(-1)).toBe('danger');
    expect(subscriptionColor(NaN)).toBe('brand');
  });

  it('labels the last refresh', () => {
    expect(lastRefreshLabel(0)).toBe('从未刷新');
    expect(lastRefreshLabel(-5)).toBe('从未刷新');
    expect(lastRefreshLabel(local(2025, 3, 5, 9, 7))).toBe('3月5日 09:07');
    expect(lastRefreshLabel(local(2025, 12, 25, 23, 0))).toBe('12月25日 23:00');
  });
});

describe('cached text', () => {
  it('stores up to the limit and keeps the earlier text beyond it', () => {
    const s = new MemoryStorage();
    expect(icsCacheKey(12)).toBe('mirv.ics.12');
    const full = 'a'.repeat(200_000);
    expect(writeCachedIcs(12, full, s)).toBe(true);
    expect(readCachedIcs(12, s)).toBe(full);
    expect(writeCachedIcs(12, full + 'b', s)).toBe(false);
    expect(readCachedIcs(12, s)).toBe(full);
    expect(writeCachedIcs(12, '', s)).toBe(true);
    expect(s.map.has('mirv.ics.12')).toBe(false);
    expect(readCachedIcs(12, s)).toBe('');
  });

  it('refuses ids that are not positive, and never fails outward', () => {
    const s = new MemoryStorage();
    expect(writeCachedIcs(0, 'x', s)).toBe(false);
    expect(readCachedIcs(0, s)).toBe('');
    expect(s.map.size).toBe(0);
    writeCachedIcs(3, 'x', s);
    s.fail = true;
    expect(writeCachedIcs(3, 'y', s)).toBe(false);
    expect(readCachedIcs(3, s)).toBe('');
    expect(() => removeCachedIcs(3, s)).not.toThrow();
    s.fail = false;
    expect(readCachedIcs(3, s)).toBe('x');
    removeCachedIcs(3, s);
    expect(readCachedIcs(3, s)).toBe('');
    expect(writeCachedIcs(3, 'x', null)).toBe(false);
    expect(readCachedIcs(3, null)).toBe('');
  });
});

describe('planning', () => {
  const sub = { name: '课表' };

  it('builds tasks from occurrences', () => {
    const text = ics(
      { uid: 'a', start: '20250306T083015', summary: ' \u3000周会 ', description: '第一行\\n第二行' },
      { uid: 'b', start: '20250307', summary: '\u3000 \t' },
    );
    const plan = planSubscriptionImport(sub, parseIcs(text), [], NOW());
    expect(plan).toMatchObject({ duplicated: 0, truncated: 0, unsupported: 0 });
    expect(plan.tasks).toEqual([
      expect.objectContaining({
        id: 0,
        title: '周会',
        note: `订阅：课表\n[ICS] a @ ${local(2025, 3, 6, 8, 30, 15)}\n第一行\n第二行`,
        dueAt: local(2025, 3, 6, 8, 30, 15),
        isAllDay: false,
        priority: 2,
        startAt: 0,
        remindMinutes: -1,
        categoryId: 0,
        done: false,
        repeatRule: '',
        createdAt: NOW(),
        updatedAt: NOW(),
      }),
      expect.objectContaining({
        title: '（无标题）',
        note: `订阅：课表\n[ICS] b @ ${local(2025, 3, 7)}`,
        dueAt: local(2025, 3, 7),
        isAllDay: true,
      }),
    ]);
  });

  it('counts rules outside the basic frequencies, imported or not, but not cancelled events', () => {
    const text = ics(
      { uid: 'y', start: '20240310T090000', extra: ['RRULE:FREQ=YEARLY'] },
      { uid: 'h', start: '20240101T090000', extra: ['RRULE:FREQ=HOURLY'] },
      { uid: 'w', start: '20250306T090000', extra: ['RRULE:FREQ=WEEKLY;COUNT=2'] },
      { uid: 'c', start: '20250306T090000', extra: ['RRULE:FREQ=YEARLY', 'STATUS:CANCELLED'] },
    );
    const plan = planSubscriptionImport(sub, parseIcs(text), [], NOW());
    expect(plan.unsupported).toBe(2);
    expect(plan.tasks.map((t) => t.note.split('\n')[1])).toEqual([
      `[ICS] w @ ${local(2025, 3, 6, 9)}`,
      `[ICS] y @ ${local(2025, 3, 10, 9)}`,
      `[ICS] w @ ${local(2025, 3, 13, 9)}`,
    ]);
  });

  it('tests duplicates before the limit', () => {
    const events = parseIcs(ics({ uid: 'd', start: '20250306T090000', extra: ['RRULE:FREQ=DAILY;BYHOUR=9,15,21;COUNT=230'] }));
    const first = planSubscriptionImport(sub, events, [], NOW());
    expect(first).toMatchObject({ duplicated: 0, truncated: 30 });
    expect(first.tasks).toHaveLength(200);
    const rest = planSubscriptionImport(
      sub,
      events,
      first.tasks.map((t) => t.note),
      NOW(),
    );
    expect(rest).toMatchObject({ duplicated: 200, truncated: 0 });
    expect(rest.tasks).toHaveLength(30);
    // With the last 30 already imported, those count as duplicates, not as beyond the limit.
    const third = planSubscriptionImport(
      sub,
      events,
      rest.tasks.map((t) => t.note),
      NOW(),
    );
    expect(third).toMatchObject({ duplicated: 30, truncated: 0 });
    expect(third.tasks).toEqual(first.tasks);
  });

  it('imports one task for the same uid and start met twice', () => {
    const text = ics({ uid: 'x', start: '20250306T090000', summary: 'one' }, { uid: 'x', start: '20250306T090000', summary: 'two' });
    const plan = planSubscriptionImport(sub, parseIcs(text), [], NOW());
    expect(plan.tasks.map((t) => t.title)).toEqual(['one']);
    expect(plan.duplicated).toBe(1);
  });

  it('keeps the window: today from midnight to the last millisecond of the 90th day after', () => {
    const text = ics(
      { uid: 'yesterday', start: '20250304T235959' },
      { uid: 'midnight', start: '20250305T000000' },
      { uid: 'last', start: '20250603T235900' },
      { uid: 'beyond', start: '20250604T000000' },
    );
    const plan = planSubscriptionImport(sub, parseIcs(text), [], NOW());
    expect(plan.tasks.map((t) => t.note.split('\n')[1].split(' ')[1])).toEqual(['midnight', 'last']);
  });

  it('writes the note in two lines without description', () => {
    expect(importedTaskNote('n', 'u', 5, '')).toBe('订阅：n\n[ICS] u @ 5');
    expect(importedTaskNote('n', 'u', -5, 'd\ne')).toBe('订阅：n\n[ICS] u @ -5\nd\ne');
  });
});

describe('the run over the database', () => {
  let t: TestDb;
  let sub: Subscription;
  beforeEach(async () => {
    t = await openTestDb();
    sub = (await t.repo.createSubscription('团队', 'https://cal.example/a.ics', 'brand'))!;
  });
  afterEach(async () => {
    await t.close();
  });

  const run = (text: string, now = NOW(), s: Subscription = { ...sub, etag: '"v1"' }, repo: SubscriptionImportRepo = t.repo) =>
    importSubscriptionEvents(repo, s, text, now);

  async function rows(): Promise<Array<Record<string, unknown>>> {
    return t.db.select('SELECT id, title, note, due_at, is_all_day, priority, done, created_at FROM tasks ORDER BY id');
  }

  const SCHOOL = () =>
    ics(
      { uid: 'standup', start: '20250306T093000', summary: '站会', extra: ['RRULE:FREQ=WEEKLY;COUNT=3'] },
      { uid: 'trip', start: '20250310', summary: '出差', description: '带电脑' },
      { uid: 'review', start: '20250320T140000', summary: '评审' },
    );

  it('imports the first time, touches the subscription, and changes nothing the second time', async () => {
    const first = await run(SCHOOL());
    expect(first).toEqual({ ok: true, refused: false, added: 5, duplicated: 0, unsupported: 0, message: '已导入 5 条' });
    const stored = await rows();
    expect(stored.map((r) => [r.title, r.due_at, r.is_all_day, r.priority, r.done, r.created_at])).toEqual([
      ['站会', local(2025, 3, 6, 9, 30), 0, 2, 0, NOW()],
      ['出差', local(2025, 3, 10), 1, 2, 0, NOW()],
      ['站会', local(2025, 3, 13, 9, 30), 0, 2, 0, NOW()],
      ['站会', local(2025, 3, 20, 9, 30), 0, 2, 0, NOW()],
      ['评审', local(2025, 3, 20, 14), 0, 2, 0, NOW()],
    ]);
    expect(stored[1].note).toBe(`订阅：团队\n[ICS] trip @ ${local(2025, 3, 10)}\n带电脑`);
    expect(await t.repo.listSubscriptions()).toEqual([{ ...sub, lastSyncAt: NOW(), etag: '"v1"' }]);

    const again = await run(SCHOOL(), NOW() + 60_000, { ...sub, etag: '"v2"' });
    expect(again).toEqual({ ok: true, refused: false, added: 0, duplicated: 5, unsupported: 0, message: '已导入 0 条，跳过重复 5 条' });
    expect(await rows()).toEqual(stored);
    expect((await t.repo.listSubscriptions())[0]).toMatchObject({ lastSyncAt: NOW() + 60_000, etag: '"v2"' });
  });

  it('follows a changed calendar: added and moved events come in, nothing the user has is changed or removed', async () => {
    await run(SCHOOL());
    const before = await rows();
    // standup renamed and its second meeting cancelled, trip gone, review moved an hour, lunch new.
    const changed = ics(
      {
        uid: 'standup',
        start: '20250306T093000',
        summary: '晨会',
        extra: ['RRULE:FREQ=WEEKLY;COUNT=3', 'EXDATE:20250313T093000'],
      },
      { uid: 'review', start: '20250320T150000', summary: '评审' },
      { uid: 'lunch', start: '20250307T120000', summary: '午餐', extra: ['STATUS:CONFIRMED'] },
      { uid: 'lunch2', start: '20250308T120000', summary: '取消的午餐', extra: ['STATUS:CANCELLED'] },
    );
    const second = await run(changed, NOW() + 3_600_000);
    expect(second).toEqual({ ok: true, refused: false, added: 2, duplicated: 2, unsupported: 0, message: '已导入 2 条，跳过重复 2 条' });
    const after = await rows();
    expect(after.slice(0, before.length)).toEqual(before);
    expect(after.slice(before.length).map((r) => [r.title, r.due_at])).toEqual([
      ['午餐', local(2025, 3, 7, 12)],
      ['评审', local(2025, 3, 20, 15)],
    ]);
  });

  it('brings back a deleted task but not a completed one', async () => {
    await run(SCHOOL());
    const [a, b] = await t.repo.queryAllForExport();
    await t.repo.setDone(a.id, true, NOW());
    await t.repo.deleteTask(b.id);
    const res = await run(SCHOOL());
    expect(res).toMatchObject({ added: 1, duplicated: 4 });
    const back = (await t.repo.queryAllForExport()).at(-1)!;
    expect([back.title, back.dueAt, back.note]).toEqual([b.title, b.dueAt, b.note]);
  });

  it('imports 200 at most per run and the rest the next time', async () => {
    const text = ics({ uid: 'x', start: '20250305T080000', extra: ['RRULE:FREQ=DAILY;BYHOUR=8,12,20;COUNT=250'] });
    expect((await run(text)).message).toBe('已导入 200 条，超出单次上限 50 条');
    expect((await run(text)).message).toBe('已导入 50 条，跳过重复 200 条');
    expect(await t.repo.scalar('SELECT COUNT(*) AS cnt FROM tasks')).toBe(250);
  });

  it('imports an event found in two subscriptions once', async () => {
    const other = (await t.repo.createSubscription('个人', '', 'success'))!;
    const text = ics({ uid: 'shared', start: '20250306T090000' });
    expect((await run(text)).added).toBe(1);
    expect(await run(text, NOW(), other)).toMatchObject({ added: 0, duplicated: 1 });
  });

  it('reports a text without events and writes nothing', async () => {
    for (const text of ['', '<html>404</html>', 'BEGIN:VCALENDAR\nEND:VCALENDAR']) {
      t.rec.clear();
      expect(await run(text)).toEqual({ ok: false, refused: false, added: 0, duplicated: 0, unsupported: 0, message: NO_EVENTS });
      expect(t.rec.log).toEqual([]);
    }
    expect((await t.repo.listSubscriptions())[0].lastSyncAt).toBe(0);
  });

  it('reports a calendar whose events all lie outside the window as a success', async () => {
    expect(await run(ics({ uid: 'old', start: '20200101T090000' }))).toMatchObject({ ok: true, added: 0, message: '已导入 0 条' });
    expect((await t.repo.listSubscriptions())[0].lastSyncAt).toBe(NOW());
  });

  it('counts a yearly event it imports', async () => {
    const res = await run(ics({ uid: 'bday', start: '19900310', summary: '生日', extra: ['RRULE:FREQ=YEARLY'] }));
    expect(res).toMatchObject({ ok: true, added: 1, unsupported: 1, message: '已导入 1 条，重复规则超基础范围 1 条' });
    expect((await rows())[0]).toMatchObject({ title: '生日', due_at: local(2025, 3, 10), is_all_day: 1 });
  });

  it('passes a failing insert on, keeping earlier inserts and the old refresh time', async () => {
    let inserts = 0;
    const repo: SubscriptionImportRepo = {
      queryAllForExport: () => t.repo.queryAllForExport(),
      insert: (task: Task) => (++inserts === 3 ? Promise.reject('disk I/O error') : t.repo.insert(task)),
      touchSubscription: (id, at, etag) => t.repo.touchSubscription(id, at, etag),
    };
    await expect(run(SCHOOL(), NOW(), sub, repo)).rejects.toBe('disk I/O error');
    expect(await rows()).toHaveLength(2);
    expect((await t.repo.listSubscriptions())[0].lastSyncAt).toBe(0);
  });

  it('does not count an insert that gives no id, and ignores a subscription deleted meanwhile', async () => {
    const repo: SubscriptionImportRepo = {
      queryAllForExport: () => t.repo.queryAllForExport(),
      insert: async () => 0,
      touchSubscription: (id, at, etag) => t.repo.touchSubscription(id, at, etag),
    };
    await t.repo.deleteSubscription(sub.id);
    expect(await run(SCHOOL(), NOW(), sub, repo)).toMatchObject({ ok: true, added: 0, message: '已导入 0 条' });
  });

  describe('under one budget of work per run', () => {
    const REFUSED = { ok: false, refused: true, added: 0, duplicated: 0, unsupported: 0, message: TOO_COMPLEX_MESSAGE };

    it('says what the refusal means', () => {
      expect(TOO_COMPLEX_MESSAGE).toBe('日历过大或重复规则过于复杂，超出单次读取上限，未导入任何事件');
    });

    // One more event or occurrence than the budget holds, or too few steps to expand the series
    // after its 16 lines are read, refuses the whole calendar before anything is read from or
    // written to the database.
    const THREE = () =>
      ics(
        { uid: 'a', start: '20250306T090000' },
        { uid: 'b', start: '20250307T090000' },
        { uid: 'c', start: '20250308T090000', extra: ['RRULE:FREQ=DAILY;COUNT=3'] },
      );
    it.each<[string, Parameters<typeof newIcsBudget>[0], Parameters<typeof newIcsBudget>[0]]>([
      ['events', { events: 3 }, { events: 2 }],
      ['occurrences found in the window', { found: 5 }, { found: 4 }],
      ['steps', { steps: 1000 }, { steps: 20 }],
    ])('%s: a calendar within the budget comes in, one beyond it is refused whole', async (_what, enough, short) => {
      t.rec.clear();
      expect(await importSubscriptionEvents(t.repo, sub, THREE(), NOW(), { budget: newIcsBudget(short) })).toEqual(REFUSED);
      expect(t.rec.log).toEqual([]);
      expect(await importSubscriptionEvents(t.repo, sub, THREE(), NOW(), { budget: newIcsBudget(enough) })).toMatchObject({
        ok: true,
        added: 5,
      });
    });

    /**
     * A run of the real reader and the real database, watched: the most work (budget steps)
     * the reader did between two looks at its clock (where it stops once its slice of time is
     * over), how many times it stopped, and whether each stop let a timer queued before it run
     * first (there the page's input and drawing get their turn).
     */
    async function watched(text: string): Promise<{ result: unknown; longest: number; pauses: number; handedBack: boolean }> {
      const budget = newIcsBudget();
      let mark = budget.steps;
      let longest = 0;
      let pauses = 0;
      let handedBack = true;
      let queued = { ran: true };
      readerLoop.onClock = () => {
        longest = Math.max(longest, mark - budget.steps);
        mark = budget.steps;
      };
      readerLoop.onPause = () => {
        if (!queued.ran) handedBack = false;
        const timer = { ran: false };
        setTimeout(() => (timer.ran = true), 0);
        queued = timer;
        pauses += 1;
      };
      try {
        const result = await importSubscriptionEvents(t.repo, { ...sub, etag: '"h"' }, text, NOW(), { budget });
        longest = Math.max(longest, mark - budget.steps);
        return { result, longest, pauses, handedBack: handedBack && queued.ran };
      } finally {
        readerLoop.onClock = null;
        readerLoop.onPause = null;
      }
    }

    // Before the budget these held the page for 20 to 76 seconds, or threw. Now the reader
    // looks at its clock after at most a few thousand steps of work (every 256 lines, and
    // wherever a long list or a repeat rule stops for breath, every STEPS_PER_PAUSE steps), and
    // where its slice of time is over it hands the event loop back. A list already read may be
    // charged at once for one pass over it (the series' set of excluded dates). How long the
    // page is held on this machine is measured by `make bench` (bench/ics_reading.sh).
    const STRETCH = 4 * STEPS_PER_PAUSE;
    const DAY0 = () => local(2025, 3, 5);
    it.each<[string, () => string, object, number, number]>([
      [
        '1,000 series on every second of the day',
        () => everySecondCalendar(DAY0()),
        { ok: true, added: 200, message: '已导入 200 条，超出单次上限 300 条' },
        200,
        0,
      ],
      [
        '100,000 one-off events',
        () => plainCalendar(DAY0()),
        { ok: true, added: 200, message: '已导入 200 条，超出单次上限 300 条' },
        200,
        0,
      ],
      [
        'a series whose one EXDATE line names 150,000 dates',
        () => exdateCalendar(DAY0()),
        { ok: true, added: 1, message: '已导入 1 条' },
        1,
        150_000,
      ],
      ['40,000 series counted by week number from year 1', () => weekNumberCalendar(), REFUSED, 0, 0],
    ])('%s: read in short stretches of work, the event loop handed back between them', async (_what, make, expected, tasks, charged) => {
      const { result, longest, pauses, handedBack } = await watched(make());
      expect(result).toMatchObject(expected);
      expect(longest).toBeLessThanOrEqual(charged + STRETCH);
      expect(pauses).toBeGreaterThan(0);
      expect(handedBack).toBe(true);
      expect(await t.repo.scalar('SELECT COUNT(*) AS cnt FROM tasks')).toBe(tasks);
      expect((await t.repo.listSubscriptions())[0]).toMatchObject(
        tasks > 0 ? { lastSyncAt: NOW(), etag: '"h"' } : { lastSyncAt: 0, etag: '' },
      );
    });

    it('imports the earliest occurrences of a crowded window, in order', async () => {
      await importSubscriptionEvents(t.repo, sub, everySecondCalendar(DAY0(), 3), NOW());
      const stored = await rows();
      // Three series at every second: 00:00:00 of today three times (by uid), then 00:00:01 …
      expect(stored.map((r) => [r.due_at, String(r.note).split('\n')[1]])).toEqual(
        Array.from({ length: 200 }, (_, i) => {
          const at = DAY0() + Math.floor(i / 3) * 1000;
          return [at, `[ICS] second-${i % 3} @ ${at}`];
        }),
      );
    });
  });
});
