// @ts-check
// The first refresh of a calendar subscription in the real program (build/mirv-automation), on
// the hostile calendars of the subscription tests, served by an HTTP server started here on
// 127.0.0.1. From 我的 → 内容 the card subscribes to each calendar; until the refresh has ended
// the benchmark asks the page again and again, through WebKitWebDriver, to write into its DOM
// and read the card's state back. Printed per calendar: the longest such round trip while the
// calendar was being downloaded (until the runtime answered where its body is) and while it was
// taken in, read and imported, against the floor measured just before in the same start: the
// longest of the same round trips with the page idle. And how long the refresh took.
//
// Caches: one start on a fresh per-user folder (the web view's caches cold); before the first
// calendar a small one is subscribed once, so the card's code and the reader are loaded. The
// calendars are built in memory and served from it. The machine's load average is printed
// with the figures.

import { createServer } from 'node:http';
import { loadavg } from 'node:os';
import { join } from 'node:path';
import { runnerImport } from 'vite';
import { ROOT, startPreparedApp, waitFor } from '../tests/e2e/support/harness.mjs';
import { page } from '../tests/e2e/support/page.mjs';

process.env.TZ = 'Asia/Shanghai';
const IDLE_PINGS = 30;

const load = async (path) => (await runnerImport(join(ROOT, path), { configFile: false, logLevel: 'silent', root: ROOT })).module;
const hostile = await load('web/exchange/testing/hostileIcs.ts');

const today = new Date();
today.setHours(0, 0, 0, 0);
const DAY0 = today.getTime();
const stamp = (t) =>
  new Date(t)
    .toISOString()
    .replace(/[-:]/g, '')
    .replace(/\.\d{3}/, '');
const small = [
  'BEGIN:VCALENDAR',
  'VERSION:2.0',
  'BEGIN:VEVENT',
  'UID:warm@bench',
  `DTSTART:${stamp(DAY0 + 86_400_000 + 9 * 3_600_000)}`,
  'SUMMARY:预热',
  'END:VEVENT',
  'END:VCALENDAR',
].join('\r\n');

/** @type {Map<string, string>} */
const files = new Map([
  ['/warm.ics', small],
  ['/every-second.ics', hostile.everySecondCalendar(DAY0)],
  ['/plain.ics', hostile.plainCalendar(DAY0)],
  ['/exdates.ics', hostile.exdateCalendar(DAY0)],
  ['/weekno.ics', hostile.weekNumberCalendar()],
]);
const server = createServer((req, res) => {
  req.socket.setNoDelay(true);
  const body = files.get(req.url ?? '');
  if (body === undefined) res.writeHead(404).end();
  else res.writeHead(200, { 'Content-Type': 'text/calendar; charset=utf-8' }).end(body);
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(undefined)));
const address = server.address();
const port = typeof address === 'object' && address ? address.port : 0;

const app = await startPreparedApp();
try {
  const s = app.session;
  const kit = page(s);
  await waitFor(async () => s.exec('return !!document.querySelector(".tabbar")'), { what: 'shell' });
  await s.window('index.html');
  await s.click('.tabbar [data-tab="mine"]');
  await s.click('[data-pane="mine"] [data-mine-entry="subscriptions"]');
  await waitFor(async () => (await kit.count('[data-card=subscriptions]')) === 1, { what: 'subscription card' });
  await s.exec('document.querySelector("[data-card=subscriptions]").scrollIntoView({ block: "start" }); return true;');

  let pings = 0;
  /** One round trip: the page writes the ping into its DOM and reads it back with the card's state. */
  const ping = async (from) => {
    const t0 = performance.now();
    const [busy, arrived] = await s.exec(
      `document.body.dataset.ping = String(arguments[0]);
       const calls = window.__MIRV_TEST__.pageCalls().slice(arguments[1]);
       return [document.body.dataset.ping === String(arguments[0]) && document.querySelector("[data-card=subscriptions]").getAttribute("aria-busy"),
               calls.some((c) => c.cmd === "plugin:http|read_body" && c.settled)];`,
      [pings++, from],
    );
    return { ms: performance.now() - t0, busy, arrived };
  };
  /** Subscribes to the calendar at `path`; the longest round trips while it downloads and reads, and the refresh's time. */
  const subscribe = async (name, path) => {
    await kit.type('[data-card=subscriptions] [data-sub-field="name"]', name);
    await kit.type('[data-card=subscriptions] [data-sub-field="url"]', `http://127.0.0.1:${port}${path}`);
    const from = (await s.pageCalls()).length;
    const started = performance.now();
    await s.click('[data-card=subscriptions] [data-sub-action="add"]');
    const longest = { download: 0, reading: 0 };
    let sawBusy = false;
    for (;;) {
      const p = await ping(from);
      const phase = p.arrived ? 'reading' : 'download';
      longest[phase] = Math.max(longest[phase], p.ms);
      if (p.busy === 'true') sawBusy = true;
      else if (p.busy === 'false' && sawBusy) break;
      if (performance.now() - started > 300_000) throw new Error(`the refresh of ${name} did not end`);
    }
    return { ...longest, ms: performance.now() - started };
  };

  await subscribe('预热', '/warm.ics');
  let idle = 0;
  for (let i = 0; i < IDLE_PINGS; i++) idle = Math.max(idle, (await ping(0)).ms);
  console.log(
    `First refresh of a subscription in the program (build/mirv-automation), load average ${loadavg()[0].toFixed(1)}; ` +
      `floor: the longest of ${IDLE_PINGS} round trips to the idle page, ${idle.toFixed(0)} ms:`,
  );
  for (const [name, path, what] of [
    ['每秒', '/every-second.ics', '1,000 series on every second of the day'],
    ['十万', '/plain.ics', '100,000 one-off events'],
    ['排除', '/exdates.ics', 'an EXDATE line of 150,000 dates'],
    ['周数', '/weekno.ics', '40,000 series counted by week number'],
  ]) {
    const r = await subscribe(name, path);
    console.log(
      `  ${what}: refresh ${(r.ms / 1000).toFixed(1)} s; the page answered within ${r.download.toFixed(0)} ms while downloading ` +
        `(${(r.download / idle).toFixed(1)}x), ${r.reading.toFixed(0)} ms while reading (${(r.reading / idle).toFixed(1)}x)`,
    );
  }
} finally {
  await app.close();
  server.close();
}
