// Calendar subscriptions in the real program: from 我的 → 内容 the card subscribes to a calendar
// served by an HTTP server started here on 127.0.0.1, and the events become tasks in mirv.db.
// The calendar then changes on the server and 立即刷新 imports again: an event whose start moved
// comes in at its new instant (its task at the old instant stays, as every imported task is an
// ordinary task), an added event comes in, and a removed event's task stays. A server that
// answers 304 with the same ETag changes nothing. Deleting the subscription keeps its tasks.
// Calendars that once held the page for tens of seconds are refreshed at the end while the test
// keeps asking the page to change its DOM: every answer comes back, the page pauses for its
// event loop again and again while it reads the calendar, and each calendar is imported, or
// refused whole.
// Screenshots of the card (empty and with a subscription, light and dark) go to
// build/screenshots/subscriptions-*.png.
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { runnerImport } from 'vite';
import { ROOT, startPreparedApp, waitFor } from './support/harness.mjs';
import { rows as readRows } from './support/db.mjs';
import { page } from './support/page.mjs';

// The test reads dates in the zone the program runs in.
process.env.TZ = 'Asia/Shanghai';

/** An instant `days` after today's local midnight, at the local hour. */
function localAt(days, hour, minute = 0) {
  const d = new Date();
  d.setHours(0, 0, 0, 0);
  d.setDate(d.getDate() + days);
  d.setHours(hour, minute, 0, 0);
  return d.getTime();
}
const utcStamp = (t) =>
  new Date(t)
    .toISOString()
    .replace(/[-:]/g, '')
    .replace(/\.\d{3}/, '');

function calendar(events) {
  const lines = ['BEGIN:VCALENDAR', 'VERSION:2.0', 'PRODID:-//mirv e2e//EN'];
  for (const e of events) {
    lines.push('BEGIN:VEVENT', `UID:${e.uid}`, `DTSTAMP:20260101T000000Z`, `DTSTART:${utcStamp(e.at)}`, `SUMMARY:${e.summary}`);
    if (e.description) lines.push(`DESCRIPTION:${e.description}`);
    lines.push('END:VEVENT');
  }
  lines.push('END:VCALENDAR');
  return lines.join('\r\n') + '\r\n';
}

const STANDUP = { uid: 'standup@team', summary: '团队站会', at: localAt(1, 9, 30) };
const REVIEW = { uid: 'review@team', summary: '设计评审', at: localAt(2, 14), description: '会议室 A' };
const RETRO = { uid: 'retro@team', summary: '迭代回顾', at: localAt(3, 16) };
const REVIEW_MOVED = { ...REVIEW, at: localAt(2, 15, 30) };
const LAUNCH = { uid: 'launch@team', summary: '版本发布', at: localAt(5, 10) };

/**
 * The calendar server: one file with its ETag; in `notModified` mode every request gets 304.
 * Other calendars are served under the paths of `files`, without being counted as requests.
 */
async function startCalendarServer() {
  const state = { body: '', etag: '', notModified: false, requests: [], files: new Map() };
  const server = createServer((req, res) => {
    req.socket.setNoDelay(true);
    if (state.files.has(req.url)) {
      res.writeHead(200, { 'Content-Type': 'text/calendar; charset=utf-8' }).end(state.files.get(req.url));
      return;
    }
    state.requests.push({ method: req.method, url: req.url, headers: { ...req.headers } });
    if (req.url !== '/team.ics') {
      res.writeHead(404, { 'Content-Type': 'text/plain' }).end('not found');
      return;
    }
    if (state.notModified) {
      res.writeHead(304, { ETag: state.etag }).end();
      return;
    }
    res.writeHead(200, { 'Content-Type': 'text/calendar; charset=utf-8', ETag: state.etag, 'Cache-Control': 'no-cache' });
    res.end(state.body);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    state,
    url: (path) => `http://127.0.0.1:${port}${path}`,
    publish(events, etag) {
      state.body = calendar(events);
      state.etag = etag;
      state.notModified = false;
    },
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

describe('calendar subscriptions', () => {
  let app;
  let s;
  let cal;

  before(async () => {
    cal = await startCalendarServer();
    app = await startPreparedApp();
    s = app.session;
    await waitFor(async () => s.exec('return !!document.querySelector(".tabbar")'), { what: 'shell' });
  });
  after(async () => {
    await app?.close();
    await cal?.close();
  });

  const dbPath = () => join(app.home.appDir, 'mirv.db');
  const rows = (sql, ...args) => readRows(dbPath(), sql, ...args);
  const tasks = () =>
    rows('SELECT title, note, due_at AS dueAt, is_all_day AS allDay, priority, repeat_rule AS repeatRule FROM tasks ORDER BY due_at, id');
  const subscriptions = () => rows('SELECT id, name, url, color, last_sync_at AS lastSyncAt, etag FROM subscriptions ORDER BY id');

  const kit = page(() => s);
  const { text, textIs, count, noToast, bothThemes, toastSeen } = kit;
  const idle = () =>
    waitFor(async () => s.exec('return document.querySelector("[data-card=subscriptions]").getAttribute("aria-busy") === "false"'), {
      what: 'card idle',
    });
  const type = (field, line) => kit.type(`[data-card=subscriptions] [data-sub-field="${field}"]`, line);

  const shotBoth = async (name) => {
    // No toast and no caret in the picture; the card at the top of the view.
    await noToast();
    await s.exec('document.activeElement && document.activeElement.blur && document.activeElement.blur(); return true;');
    // The pointer off the buttons it last clicked (no hover colour in the picture).
    await s.click('[data-card=subscriptions] .card__label');
    await s.exec('document.querySelector("[data-card=subscriptions]").scrollIntoView({ block: "start" }); return true;');
    await bothThemes(`subscriptions-${name}`);
  };

  test('我的 → 内容 shows the empty card', async () => {
    await s.window('index.html');
    await s.click('.tabbar [data-tab="mine"]');
    await s.click('[data-pane="mine"] [data-mine-entry="subscriptions"]');
    await waitFor(async () => (await count('[data-card=subscriptions]')) === 1, { what: 'subscription card' });
    await textIs('[data-card=subscriptions] .card__label', '订阅日历 · 0');
    await textIs('[data-sub-empty]', '还没有订阅。粘贴 .ics 链接开始订阅 ›');
    await shotBoth('empty');
  });

  test('subscribing to an address imports its coming events as tasks', async () => {
    cal.publish([STANDUP, REVIEW, RETRO], '"v1"');
    const started = Date.now();
    await type('name', '团队日程');
    await type('url', cal.url('/team.ics'));
    await s.click('[data-card=subscriptions] [data-sub-action="add"]');
    await toastSeen('已添加订阅 · 团队日程');
    await waitFor(async () => tasks().length === 3, { what: 'three tasks' });
    await idle();

    assert.equal(cal.state.requests.length, 1);
    const [req] = cal.state.requests;
    assert.equal(req.method, 'GET');
    assert.equal(req.headers.accept, 'text/calendar, text/plain, */*');
    assert.equal(req.headers['if-none-match'], undefined);

    const [sub] = subscriptions();
    assert.equal(sub.name, '团队日程');
    assert.equal(sub.url, cal.url('/team.ics'));
    assert.equal(sub.color, 'brand');
    assert.equal(sub.etag, '"v1"');
    assert.ok(sub.lastSyncAt >= started && sub.lastSyncAt <= Date.now(), 'the refresh is recorded');

    assert.deepEqual(tasks(), [
      {
        title: '团队站会',
        note: `订阅：团队日程\n[ICS] standup@team @ ${STANDUP.at}`,
        dueAt: STANDUP.at,
        allDay: 0,
        priority: 2,
        repeatRule: '',
      },
      {
        title: '设计评审',
        note: `订阅：团队日程\n[ICS] review@team @ ${REVIEW.at}\n会议室 A`,
        dueAt: REVIEW.at,
        allDay: 0,
        priority: 2,
        repeatRule: '',
      },
      {
        title: '迭代回顾',
        note: `订阅：团队日程\n[ICS] retro@team @ ${RETRO.at}`,
        dueAt: RETRO.at,
        allDay: 0,
        priority: 2,
        repeatRule: '',
      },
    ]);
    await textIs('[data-card=subscriptions] .card__label', '订阅日历 · 1');
    await waitFor(async () => /^URL · \d{1,2}月\d{1,2}日 \d\d:\d\d$/.test(await text('[data-sub-id] .setting-row__value')), {
      what: 'the source and the refresh of the subscription',
    });
    await shotBoth('with-data');
  });

  test('after the calendar changed, 立即刷新 imports the moved and the added events; removed ones keep their tasks', async () => {
    cal.publish([STANDUP, REVIEW_MOVED, LAUNCH], '"v2"');
    const before = subscriptions()[0];
    await s.click('[data-card=subscriptions] [data-sub-action="refresh"]');
    await toastSeen('已导入 2 条，跳过重复 1 条');
    await idle();
    assert.equal(cal.state.requests.length, 2);
    assert.equal(cal.state.requests[1].headers['if-none-match'], undefined);

    assert.deepEqual(
      tasks().map((t) => [t.title, t.dueAt]),
      [
        ['团队站会', STANDUP.at],
        ['设计评审', REVIEW.at],
        ['设计评审', REVIEW_MOVED.at],
        ['迭代回顾', RETRO.at],
        ['版本发布', LAUNCH.at],
      ],
    );
    const after = subscriptions()[0];
    assert.equal(after.etag, '"v2"');
    assert.ok(after.lastSyncAt >= before.lastSyncAt);
  });

  test('a 304 with the same ETag changes nothing', async () => {
    cal.state.notModified = true;
    const before = { tasks: tasks(), subs: subscriptions() };
    await s.click('[data-card=subscriptions] [data-sub-action="refresh"]');
    await toastSeen('拉取失败：服务器返回 HTTP 304');
    await idle();
    assert.equal(cal.state.requests.length, 3);
    assert.deepEqual(tasks(), before.tasks);
    assert.deepEqual(subscriptions(), before.subs);
    cal.state.notModified = false;
  });

  test('deleting the subscription asks first and keeps its tasks', async () => {
    const kept = tasks();
    await s.click('[data-card=subscriptions] [data-sub-action="delete"]');
    await waitFor(async () => (await text('.modal__title')) === '删除订阅', { what: 'confirmation' });
    assert.equal(await text('.modal__msg'), '删除「团队日程」后不再刷新，已导入的任务会保留。');
    await s.click('.modal__btn--danger');
    await toastSeen('已删除订阅（已导入的任务保留）');
    assert.deepEqual(subscriptions(), []);
    assert.deepEqual(tasks(), kept);
    await textIs('[data-card=subscriptions] .card__label', '订阅日历 · 0');
    // Nothing else was asked of the server.
    assert.equal(cal.state.requests.length, 3);
  });

  describe('hostile calendars', () => {
    let hostile;
    let refusal;
    before(async () => {
      const load = async (path) => (await runnerImport(join(ROOT, path), { configFile: false, logLevel: 'silent', root: ROOT })).module;
      hostile = await load('web/exchange/testing/hostileIcs.ts');
      refusal = (await load('web/exchange/subscriptionImport.ts')).TOO_COMPLEX_MESSAGE;
    });

    const importedFrom = (name) => rows('SELECT due_at AS dueAt FROM tasks WHERE note LIKE ? ORDER BY due_at, id', `订阅：${name}\n%`);

    /**
     * Counts, in the page, its pauses for the event loop (the timers of no delay that its long
     * work waits for) from now on: before the calendar's body had arrived, and after (while it is
     * taken in, read and imported).
     */
    const WATCH_PAUSES = `
      const from = window.__MIRV_TEST__.pageCalls().length;
      const pauses = { download: 0, reading: 0 };
      window.__pauses = pauses;
      window.__plainSetTimeout ??= window.setTimeout.bind(window);
      const plain = window.__plainSetTimeout;
      let arrived = false;
      window.setTimeout = (fn, ms, ...rest) => {
        if (!ms) {
          arrived ||= window.__MIRV_TEST__.pageCalls().slice(from).some((c) => c.cmd === "plugin:http|read_body" && c.settled);
          pauses[arrived ? "reading" : "download"] += 1;
        }
        return plain(fn, ms, ...rest);
      };
      return true;`;

    /**
     * Adds a subscription of the calendar served at `path` and, until its first refresh has
     * ended, asks the page again and again to write into its DOM and read the card's state
     * back: every answer must come back. The page must have paused for its event loop again and
     * again while it read the calendar. (How long it holds the page on this machine is measured
     * by `make bench`: bench/subscription_refresh.sh.)
     */
    async function subscribeWhilePinging(t, name, path) {
      await type('name', name);
      await type('url', cal.url(path));
      await s.exec(WATCH_PAUSES);
      await s.click('[data-card=subscriptions] [data-sub-action="add"]');
      let pings = 0;
      let lost = 0;
      let sawBusy = false;
      await waitFor(
        async () => {
          const busy = await s.exec(
            `document.body.dataset.ping = String(arguments[0]);
             return document.body.dataset.ping === String(arguments[0]) && document.querySelector("[data-card=subscriptions]").getAttribute("aria-busy");`,
            [pings],
          );
          if (busy !== 'true' && busy !== 'false') lost += 1;
          pings += 1;
          if (busy === 'true') sawBusy = true;
          return busy === 'false' && sawBusy;
        },
        { timeout: 180_000, interval: 0, what: `the refresh of ${name} to end` },
      );
      assert.equal(lost, 0, `of ${pings} pings, ${lost} were not written and read back`);
      const pauses = await s.exec('return window.__pauses');
      t.diagnostic(`${name}: ${pings} answers; ${pauses.download} pauses before the body arrived, ${pauses.reading} after`);
      assert.ok(pauses.reading >= 2, `the page paused ${pauses.reading} times while it read the calendar`);
    }

    test('1,000 series on every second of the day: the earliest 200 come in', async (t) => {
      cal.state.files.set('/every-second.ics', hostile.everySecondCalendar(localAt(0, 0)));
      await subscribeWhilePinging(t, '每秒', '/every-second.ics');
      assert.deepEqual(
        importedFrom('每秒').map((r) => r.dueAt),
        Array(200).fill(localAt(0, 0)),
      );
    });

    test('100,000 one-off events: the earliest 200 come in', async (t) => {
      cal.state.files.set('/plain.ics', hostile.plainCalendar(localAt(0, 0)));
      await subscribeWhilePinging(t, '十万', '/plain.ics');
      assert.deepEqual(
        importedFrom('十万').map((r) => r.dueAt),
        Array(200).fill(localAt(0, 1)),
      );
    });

    test('an EXDATE line of 150,000 dates: read, and only the first day is left', async (t) => {
      cal.state.files.set('/exdates.ics', hostile.exdateCalendar(localAt(0, 0)));
      await subscribeWhilePinging(t, '排除', '/exdates.ics');
      assert.deepEqual(
        importedFrom('排除').map((r) => r.dueAt),
        [localAt(0, 9)],
      );
    });

    test('40,000 series counted by week number from year 1: refused whole, with the reason', async (t) => {
      const before = tasks();
      cal.state.files.set('/weekno.ics', hostile.weekNumberCalendar());
      await subscribeWhilePinging(t, '周数', '/weekno.ics');
      await toastSeen(refusal);
      assert.deepEqual(tasks(), before);
      assert.deepEqual(
        subscriptions()
          .filter((r) => r.name === '周数')
          .map((r) => [r.lastSyncAt, r.etag]),
        [[0, '']],
      );
    });
  });
});
