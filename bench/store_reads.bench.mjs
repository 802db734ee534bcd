// @ts-check
// What a growing store costs: the program (build/mirv-automation, driven by WebKitWebDriver,
// under Xvfb, its widget shown as on a first start) on stores of 10,000 and 100,000 tasks in one
// run. Both stores hold the same day's Today (40 tasks); the rest is spread over two years (a
// year back, nearly all done, and a year ahead) and one in ten undated. Each line is a ratio to
// its floor, measured in the same run:
//   - bytes the native process reads from the store's files per check box marked on Today (the
//     page's statements, the widget's refresh, the tray's next task and the reminders' resync
//     included), until it has read nothing more for QUIET_MS; at 100,000 tasks against 10,000
//     (goal <= 2). They are counted in the process by build/bench/libbench_store_probe.so
//     (LD_PRELOAD; read() and pread() of mirv.db, its -wal and -journal): the process's rchar
//     counts its sockets and pipes too (the web engine's messages, X11), busy while a window is shown;
//   - the 四象限 tab shown after that change, from the click's input event until the frame after
//     the chart shows it (the marked task's dot gone); at 100,000 against 10,000 (goal <= 1.5);
//     beside it, for the record, the tab shown without a change and the dots it paints
//     (bench/quadrant_tab.sh measures the tab and its first frame on screen too);
//   - bytes the native process reads from the store's files in one idle minute (the tray's, the
//     widget's and the reminders' minute), at 100,000 against 10,000 (goal <= 2);
//   - the process tree's memory (the anonymous PSS of the program and its web engine's
//     processes: heaps, where the page caches live) at 10,000 tasks after the rounds and the
//     idle minute, against the same program, rounds and minute with SQLite's own page cache on
//     every connection (the probe skips the program's "PRAGMA cache_size"; goal <= 1.1). The
//     PSS of mapped files (the executable with its pages, the libraries) follows what the system
//     keeps in memory from start to start; it is printed beside it, with the program's own process.
// The bytes the daily full check reads against the file's size are measured by bench/store_check.sh.
//
// Caches: the system's file cache is warm (each store was just written and copied; the probe
// counts what the process asks of the files, whether or not the disk is touched); a fresh
// per-user folder per program start (cold web cache); WARMUP rounds are not counted, so the
// page's code and SQLite's page caches are warm in the counted rounds; the 四象限 tab has been
// shown once before the rounds (its first showing reads every row it draws).

import { mkdtempSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { appProcesses, ROOT, startApp, waitFor } from '../tests/e2e/support/harness.mjs';
import { benchHome, emptyDatabase, removeDir, spreadDatabase } from './support/databases.mjs';
import { procKiB, pssKiB } from './support/processes.mjs';

const ROUNDS = Number(process.env.BENCH_ROUNDS ?? 8);
const WARMUP = 2;
const QUIET_MS = 1500;
const IDLE_MS = Number(process.env.BENCH_IDLE_MS ?? 60_000);
const PROBE_LIBRARY = join(ROOT, 'build', 'bench', 'libbench_store_probe.so');
const QUIET_LIMIT_MS = 60_000;
let starts = 0;

const median = (/** @type {number[]} */ xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length === 0 ? NaN : s[Math.floor(s.length / 2)];
};

/** The bytes the program has read from the store's files so far (the probe's count). @param {string} file */
function storeReads(file) {
  try {
    return Number(readFileSync(file, 'utf8').trim()) || 0;
  } catch {
    return 0;
  }
}

/** Waits until the program has read nothing from the store for QUIET_MS (at most QUIET_LIMIT_MS). @param {string} file */
async function quiet(file) {
  let last = storeReads(file);
  let since = Date.now();
  const start = since;
  while (Date.now() - since < QUIET_MS) {
    if (Date.now() - start > QUIET_LIMIT_MS) throw new Error('the program keeps reading the store');
    await sleep(100);
    const now = storeReads(file);
    if (now !== last) {
      last = now;
      since = Date.now();
    }
  }
}

/**
 * The page's side: `arm` waits for the next click, then until the quadrant pane is shown with its
 * chart showing another data version than `shows` (the change shown: the marked task's dot gone),
 * then for the frame that draws it.
 */
const PROBE = `
window.__bench = window.__bench || {
  result: null,
  arm(shows) {
    const bench = this;
    bench.result = null;
    let t0 = null;
    let settled = false;
    const holds = () => {
      const pane = document.querySelector('.tabpane[data-pane="quadrant"]');
      const wrap = pane && pane.querySelector('.quad-canvas-wrap');
      return wrap && !pane.classList.contains('tabpane--hidden') && wrap.querySelector('.qcanvas') && wrap.dataset.tick !== shows;
    };
    const onInput = (e) => {
      const now = performance.now();
      t0 = e.timeStamp > 0 && e.timeStamp <= now && now - e.timeStamp < 5000 ? e.timeStamp : now;
      window.removeEventListener('click', onInput, true);
      probe();
    };
    const probe = () => {
      if (t0 === null || settled || !holds()) return;
      settled = true;
      observer.disconnect();
      requestAnimationFrame(() => {
        const ch = new MessageChannel();
        ch.port1.onmessage = () => { bench.result = { ms: performance.now() - t0 }; };
        ch.port2.postMessage(0);
      });
    };
    window.addEventListener('click', onInput, true);
    const observer = new MutationObserver(probe);
    observer.observe(document.documentElement, { subtree: true, childList: true, attributes: true });
  },
};
return 1;`;

/**
 * One program start on `database`: the rounds (the 四象限 tab without a change, a check box on
 * Today, the tab after it), then one idle minute, then the memory.
 * @param {string} database
 * @param {{ keepSqliteCache?: boolean }} options
 */
async function run(database, { keepSqliteCache = false } = {}) {
  const reads = join(work, `store-reads-${++starts}`);
  const env = { LD_PRELOAD: PROBE_LIBRARY, MIRV_BENCH_STORE_READS: reads, MIRV_BENCH_SQLITE_CACHE: keepSqliteCache ? 'own' : '' };
  const home = benchHome(database, { backedUp: true, env });
  const app = await startApp({ home });
  try {
    const s = app.session;
    await waitFor(async () => s.exec(`return performance.getEntriesByName('today-list-painted').length === 1`), {
      timeout: 180000,
      what: 'Today painted',
    });
    await s.exec(PROBE);
    let calls = 0;
    const settle = async () => {
      await s.waitPageIdle(calls, { timeout: 120000 });
      calls = (await s.pageCalls()).length;
    };
    const tab = (/** @type {string} */ id) => `.tabbar__item[data-tab="${id}"]`;
    const showTab = async (/** @type {string} */ id) => {
      await s.click(tab(id));
      await waitFor(
        async () => s.exec(`return !document.querySelector('.tabpane[data-pane="${id}"]').classList.contains('tabpane--hidden')`),
        {
          timeout: 120000,
          what: id,
        },
      );
      await settle();
    };
    await settle();
    await showTab('quadrant');
    await showTab('today');
    await quiet(reads);

    /** @type {{ bytes: number[], quadrant: number[], load: number[], shown: number[], dots: number[] }} */
    const out = { bytes: [], quadrant: [], load: [], shown: [], dots: [] };
    /** The data version the chart shows now. */
    const chartShows = () => s.exec(`return document.querySelector('.tabpane[data-pane="quadrant"] .quad-canvas-wrap').dataset.tick`);
    const showQuadrant = async (/** @type {string | null} */ shows) => {
      await s.exec(`window.__bench.arm(arguments[0]); return 1;`, [shows]);
      await s.click(tab('quadrant'));
      return waitFor(async () => s.exec('return window.__bench.result'), { timeout: 120000, interval: 20, what: 'quadrant drawn' });
    };
    for (let round = 0; round < WARMUP + ROUNDS; round++) {
      const keep = round >= WARMUP;
      // The tab shown without a change (no data version to wait for): what drawing it costs.
      const shown = await showQuadrant(null);
      if (keep) {
        out.shown.push(shown.ms);
        out.dots.push(
          Number(await s.exec(`return document.querySelector('.tabpane[data-pane="quadrant"] .qcanvas__dots').dataset.dotCount`)),
        );
      }
      await settle();
      await showTab('today');
      await quiet(reads);
      // An open card of a day (not overdue: a done overdue task leaves the list), in view.
      const taskId = await s.exec(
        `const c = document.querySelector('.tabpane[data-pane="today"] .day-group:not([aria-labelledby="group-0"]) .task-card:not(.task-card--done)');
         if (!c) return null; c.scrollIntoView({ block: 'center' }); return c.dataset.taskId;`,
      );
      if (!taskId) throw new Error('no open card left on Today');
      const card = `.tabpane[data-pane="today"] .task-card[data-task-id="${taskId}"]`;
      const shows = await chartShows();
      const before = storeReads(reads);
      await s.click(`${card} .task-card__check`);
      await waitFor(async () => s.exec(`return document.querySelector(arguments[0]).classList.contains('task-card--done')`, [card]), {
        timeout: 120000,
        what: 'card done',
      });
      await settle();
      await quiet(reads);
      if (keep) out.bytes.push(storeReads(reads) - before);
      const r = await showQuadrant(shows);
      if (keep) {
        out.quadrant.push(r.ms);
        out.load.push(
          await s.exec(`const m = performance.getEntriesByName('quadrant-load'); return m.length ? m[m.length - 1].duration : NaN;`),
        );
      }
      await settle();
      await showTab('today');
      await quiet(reads);
      if (keep) process.stdout.write('.');
    }
    process.stdout.write('\n');
    // An idle minute, then the memory: the page's collections after the rounds have run by then.
    const before = storeReads(reads);
    await sleep(IDLE_MS);
    const idleBytes = storeReads(reads) - before;
    const [program] = appProcesses(home);
    const tree = appProcesses(home, { helpers: true });
    const sum = (/** @type {(pid: number) => number} */ kib) => tree.reduce((n, p) => n + kib(p), 0) / 1024;
    const anon = (/** @type {number} */ pid) => procKiB(pid, 'smaps_rollup', 'Pss_Anon');
    const pss = sum(pssKiB);
    const anonPss = sum(anon);
    const programPss = program ? anon(program) / 1024 : NaN;
    return {
      programPss,
      anonPss,
      bytes: median(out.bytes),
      quadrant: median(out.quadrant),
      load: median(out.load),
      shown: median(out.shown),
      dots: median(out.dots),
      pss,
      idleBytes,
    };
  } finally {
    await app.close();
  }
}

const KiB = (/** @type {number} */ b) => `${(b / 1024).toFixed(1)} KiB`;
const load = () => readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');

const work = mkdtempSync(join(tmpdir(), 'mirv-bench-store-reads-'));
try {
  const empty = await emptyDatabase(work);
  const small = spreadDatabase(empty, join(work, '10k'), 10_000);
  const large = spreadDatabase(empty, join(work, '100k'), 100_000);
  const loadBefore = load();
  // The two starts at 10,000 tasks one after the other, as alike as a machine allows.
  const s = await run(small);
  const before = await run(small, { keepSqliteCache: true });
  const l = await run(large);
  console.log(`Store reads, ${ROUNDS} rounds after ${WARMUP} warm-up rounds per program start, 10,000 and 100,000 tasks in one run.`);
  console.log(
    'Caches: system file cache warm (stores just written); SQLite page caches and the page code warm after the warm-up rounds; fresh per-user folder per start.',
  );
  console.log(`Display: Xvfb without a GPU; load average ${loadBefore} before, ${load()} after.`);
  const line = (
    /** @type {string} */ label,
    /** @type {string} */ a,
    /** @type {string} */ b,
    /** @type {number} */ ratio,
    /** @type {number} */ goal,
  ) => console.log(`  ${label}: ${a}; floor ${b}: ${ratio.toFixed(2)}x (goal <= ${goal})${ratio <= goal ? '' : '  MISSED'}`);
  line(
    'bytes the native process reads from the store per check box on Today, 100,000 tasks',
    KiB(l.bytes),
    `10,000 tasks ${KiB(s.bytes)}`,
    l.bytes / s.bytes,
    2,
  );
  line(
    'the 四象限 tab after a change until drawn, 100,000 tasks',
    `${l.quadrant.toFixed(1)} ms (its load ${l.load.toFixed(1)} ms)`,
    `10,000 tasks ${s.quadrant.toFixed(1)} ms (its load ${s.load.toFixed(1)} ms)`,
    l.quadrant / s.quadrant,
    1.5,
  );
  console.log(
    `  for the record: the 四象限 tab shown without a change, 100,000 tasks ${l.shown.toFixed(1)} ms (${l.dots} dots painted); ` +
      `10,000 tasks ${s.shown.toFixed(1)} ms (${s.dots} dots painted): ${(l.shown / s.shown).toFixed(2)}x`,
  );
  // An idle minute that reads nothing at either size reads nothing more at the larger.
  line(
    'bytes the native process reads from the store in an idle minute, 100,000 tasks',
    KiB(l.idleBytes),
    `10,000 tasks ${KiB(s.idleBytes)}`,
    s.idleBytes > 0 ? l.idleBytes / s.idleBytes : l.idleBytes > 0 ? Infinity : 1,
    2,
  );
  line(
    'memory of the process tree at 10,000 tasks after the rounds and an idle minute (anonymous PSS)',
    `${s.anonPss.toFixed(1)} MiB (the program's own process ${s.programPss.toFixed(1)} MiB; all PSS ${s.pss.toFixed(1)} MiB)`,
    `SQLite's own page cache ${before.anonPss.toFixed(1)} MiB (${before.programPss.toFixed(1)} MiB; all PSS ${before.pss.toFixed(1)} MiB)`,
    s.anonPss / before.anonPss,
    1.1,
  );
  console.log(`  for the record: bytes per check box at 10,000 tasks with SQLite's own page cache ${KiB(before.bytes)}`);
} finally {
  removeDir(work);
}
