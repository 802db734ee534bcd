// @ts-check
// How long a click waits in the main window while the daily automatic backup of a store of
// 100,000 tasks is written at a start, against its floor measured in the same run: the same
// clicks once the backup is written. The clicks open and close a sub-page of 我的 (数据 and back)
// through WebKitWebDriver, over and over; each is measured in the page from the input event's
// own time stamp until it was handled (its handlers and the page's update after them had run:
// the next task) and until the next frame after that. A click counts as "during" when the
// backup's temporary file stood before it and once its result showed.
//
// Caches: each start is on a fresh per-user folder (the web view's caches cold) with a copy of
// the same store; the store's file is in the system's page cache (it was just copied). The
// sub-page is opened and closed once before the counted clicks (its code and what it shows
// mounted and warm), and the floor's clicks come after the backup in the same start. Rounds
// are separate starts; the figures are over all rounds. The machine's load average is printed
// with them: the ratios hold up under load better than the times.

import { existsSync, mkdtempSync, readdirSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import { join } from 'node:path';
import { startApp, waitFor } from '../tests/e2e/support/harness.mjs';
import { benchHome, emptyDatabase, fullDatabase, removeDir } from './support/databases.mjs';

const TASKS = 100_000;
const ROUNDS = Number(process.env.BENCH_ROUNDS ?? 2);
const AFTER = 10;
const BACKUP = /^mirv-backup-\d{8}-\d{6}\.json$/;

const MEASURE = `
  if (!window.__clicks) {
    window.__clicks = [];
    document.addEventListener('click', (e) => {
      setTimeout(() => {
        const handled = performance.now() - e.timeStamp;
        requestAnimationFrame(() => window.__clicks.push({ handled, frame: performance.now() - e.timeStamp }));
      }, 0);
    }, true);
  }
  return window.__clicks.length;`;

/** 我的 → 数据 and back: the entry opens the sub-page with the backup card, the back button closes it. */
const CLICKS = [
  { target: '[data-pane="mine"] [data-mine-entry="sync"]', cards: 1 },
  { target: '[data-pane="mine"] .settings__back', cards: 0 },
];

/** One start with the backup due: the clicks while it was written, and the same clicks after. */
async function round(store) {
  const home = benchHome(store);
  const folder = join(home.appDir, 'auto-backups');
  const app = await startApp({ home });
  try {
    const s = app.session;
    await s.window('index.html');
    await s.exec(MEASURE);
    const writing = () => existsSync(folder) && readdirSync(folder).some((n) => n.startsWith('.mirv-backup-') && n.includes('.tmp-'));
    const written = () => (existsSync(folder) ? readdirSync(folder).filter((n) => BACKUP.test(n)) : []);
    await waitFor(async () => writing() || written().length > 0, { timeout: 120000, interval: 10, what: 'the backup under way' });
    await s.click('.tabbar [data-tab="mine"]');
    const cards = () => s.exec('return document.querySelectorAll(\'[data-pane="mine"] [data-backup-card]\').length');
    /** @returns {Promise<{handled: number, frame: number}>} */
    const click = async (i) => {
      const { target, cards: want } = CLICKS[i % 2];
      const count = await s.exec(MEASURE);
      await s.click(target);
      const measured = await waitFor(async () => s.exec(`return window.__clicks[${count}] ?? null`), {
        interval: 10,
        what: 'the click measured',
      });
      await waitFor(async () => (await cards()) === want, { what: 'the click shown' });
      return measured;
    };
    await click(0);
    await click(1);
    const during = [];
    let i = 2;
    for (; i < 500 && written().length === 0; i++) {
      const before = writing();
      const measured = await click(i);
      if (before && writing()) during.push(measured);
    }
    await waitFor(() => written().length > 0, { timeout: 120000, what: 'the backup' });
    const after = [];
    for (const end = i + AFTER; i < end; i++) after.push(await click(i));
    return { during, after };
  } finally {
    await app.close();
  }
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const fmt = (x) => x.toFixed(1);

const work = mkdtempSync(join(tmpdir(), 'mirv-bench-clicks-'));
try {
  const store = fullDatabase(await emptyDatabase(work), work, { count: TASKS });
  const during = [];
  const after = [];
  for (let r = 0; r < ROUNDS; r++) {
    const got = await round(store);
    during.push(...got.during);
    after.push(...got.after);
    console.log(`  round ${r + 1}: ${got.during.length} clicks while the backup was written, ${got.after.length} after`);
  }
  if (during.length === 0) throw new Error('no click was handled while the backup was written');
  console.log(
    `Clicks in the main window (我的 → 数据 and back) while the automatic backup of ${TASKS.toLocaleString('en')} tasks is written, ` +
      `against the same clicks once it is written (floor); ${ROUNDS} starts, load average ${loadavg()[0].toFixed(1)}:`,
  );
  for (const key of /** @type {const} */ (['handled', 'frame'])) {
    const d = during.map((c) => c[key]);
    const a = after.map((c) => c[key]);
    const what = key === 'handled' ? 'until handled        ' : 'until the next frame ';
    console.log(
      `  ${what} median ${fmt(median(d))} ms (floor ${fmt(median(a))} ms, ${(median(d) / median(a)).toFixed(2)}x), ` +
        `longest ${fmt(Math.max(...d))} ms (floor ${fmt(Math.max(...a))} ms, ${(Math.max(...d) / Math.max(...a)).toFixed(2)}x)`,
    );
  }
} finally {
  removeDir(work);
}
