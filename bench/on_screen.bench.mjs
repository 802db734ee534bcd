// @ts-check
// What a person feels, measured from outside the program: from real input (XTEST) to the frame
// on screen (X DAMAGE on the program's window), under Xvfb (bench_x11_probe does both), on stores
// of 0, 1,000, 10,000 and 100,000 tasks.
//
// Start and memory, against a bare WebKitGTK window (build/bench/bench_bare_window) drawn the same
// way (the program's own choice of drawing for this display) and showing comparable content: a
// static page with a header, a day strip and 40 cards, in a window of the main window's size and
// place. Rounds interleave the bare window and the four stores:
//   - start → Today painted: from the spawn to the last change of the main window before it stays
//     unchanged for SETTLED_MS, after the page marked its list ("today-list-painted"; the bare
//     page marks its first animation frame);
//   - PSS of the process tree (the program and its web engine's processes) 10 s after the spawn.
// Each runs cold (fresh data, config and cache folders, and the first start of the day: the
// automatic backup runs) and then warm (the next start in the same folders: the day's backup is
// there, the web engine's caches are filled). The system's file cache is warm for both.
//
// Interactions, one program run per store (started through WebKitWebDriver, which only finds
// elements and places marks in the page; the input is XTEST's), the day's backup already there,
// after one warm-up round:
//   - mark done: a click on an open card's check box → the page stops changing (settled: the
//     page has answered every call the click led to, and then no change in the main window for
//     SETTLED_MS; the last change is the end);
//   - open the editor: a click on a card → the first frame after the editor shows the task;
//   - one character in the list's search → the first frame after the results show it;
//   - floors, on the blank page (the page's root hidden, in the same window): a full-window
//     change (a click that recolours a layer covering the window) and a small one (a 40 px
//     button that changes its colour and text) → their first frame.
// With each mark done, the bridge's calls and bytes (the automation build's counter) per window.
//
// Prints the table (median of the rounds), each ratio with its floor, the store sizes, and the
// goals as met or missed. BENCH_ROUNDS (interactions, default 10) and BENCH_START_ROUNDS (default
// 3) change the rounds; BENCH_SIZES (e.g. "10000,100000") the stores; BENCH_PARTS ("start" or
// "interactions") runs one part alone.

import { mkdirSync, mkdtempSync, readFileSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { appProcesses, killApp, ROOT, startApp, waitFor } from '../tests/e2e/support/harness.mjs';
import { writeBarePage } from './support/bare_page.mjs';
import { benchHome, emptyDatabase, fullDatabase, removeDir } from './support/databases.mjs';
import { drawingOf, exeName, markTime, startLogged } from './support/processes.mjs';
import { framesSince, goal, Probe, quietDesktop, rectArgs, screenRun } from './support/screen.mjs';

const ROUNDS = Number(process.env.BENCH_ROUNDS ?? 10);
const START_ROUNDS = Number(process.env.BENCH_START_ROUNDS ?? 3);
const SIZES = (process.env.BENCH_SIZES ?? '0,1000,10000,100000').split(',').map(Number);
/** "start", "interactions" or both (the default). */
const PARTS = (process.env.BENCH_PARTS ?? 'start,interactions').split(',');
const WARMUP = 1;
const IDLE_AFTER_MS = 10_000;
/** "Settled": no change in the main window for this long. */
const SETTLED_MS = 1000;
/** Quiet before an input, so that no earlier change is taken for its answer. */
const QUIET_BEFORE_MS = 300;
const BARE = join(ROOT, 'build', 'bench', 'bench_bare_window');
const PROGRAM = join(ROOT, 'build', 'mirv-automation');
const DRAWING = 'WEBKIT_DISABLE_COMPOSITING_MODE';

const median = (xs) => {
  const s = xs.filter((x) => Number.isFinite(x)).sort((a, b) => a - b);
  return s.length === 0 ? NaN : s[Math.floor(s.length / 2)];
};
const label = (n) => (n === 0 ? 'empty' : n >= 1000 ? `${n / 1000}k` : String(n));
const loadavg = () => readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');

// ---- start and memory ------------------------------------------------------------------------

/** PSS and private memory (USS) of one process in KiB (smaps_rollup), 0 when it is gone. */
function memoryKiB(pid) {
  try {
    const text = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
    const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm').exec(text)?.[1] ?? 0);
    return { pss: field('Pss'), uss: field('Private_Clean') + field('Private_Dirty') };
  } catch {
    return { pss: 0, uss: 0 };
  }
}

/**
 * Starts `binary` in `home`; {ms: spawn → painted frame, pss, drawing, ...} once 10 s passed. The
 * painted frame is the last change of the window before it stays unchanged for SETTLED_MS, once
 * the page marked its content (the frame that draws content may come before the page's mark,
 * which an animation frame sets, or after it).
 */
async function measureStart(probe, binary, args, home, mark) {
  await probe.ask('clear');
  const started = Date.now();
  const { child, output } = startLogged(binary, args, home.env);
  try {
    const markedAt = await markTime(output, mark, `${binary} painted`);
    const win = await waitFor(() => probe.ask(`find ${child.pid}`), { timeout: 10000, interval: 20, what: 'its window' });
    const q = await probe.ask(`quiet ${SETTLED_MS} 60000 ${rectArgs(win)}`);
    if (!q.quiet) throw new Error(`${binary}: the window kept changing for a minute after its start`);
    const frame = (await framesSince(probe, started, win)).at(-1);
    if (!frame) throw new Error(`${binary}: no frame on screen`);
    await sleep(Math.max(0, started + IDLE_AFTER_MS - Date.now()));
    const pids = appProcesses(home, { helpers: true });
    const childPid = /** @type {number} */ (child.pid);
    const all = pids.includes(childPid) ? pids : [childPid, ...pids];
    let drawing = '?';
    let pss = 0;
    let uss = 0;
    for (const pid of all) {
      const name = exeName(pid);
      if (name === 'WebKitWebProcess') drawing = drawingOf(pid);
      const mem = memoryKiB(pid);
      pss += mem.pss / 1024;
      uss += mem.uss / 1024;
    }
    return { ms: frame.end - started, markMs: markedAt - started, pss, uss, drawing, renderer: /^drawing \S+ (.*)$/m.exec(output())?.[1] };
  } finally {
    child.kill('SIGTERM');
    await killApp(home);
  }
}

// ---- interactions ------------------------------------------------------------------------------

async function interactions(probe, database, size) {
  const home = quietDesktop(benchHome(database, { backedUp: true }));
  const app = await startApp({ home });
  const s = app.session;
  /** @type {Record<'floorFull' | 'floorSmall' | 'done' | 'doneFirst' | 'editor' | 'search' | 'bridge', number[]> & {skew?: any}} */
  const out = { floorFull: [], floorSmall: [], done: [], doneFirst: [], editor: [], search: [], bridge: [] };
  try {
    await waitFor(async () => s.exec(`return performance.getEntriesByName('today-list-painted').length === 1`), {
      timeout: 180000,
      what: 'Today painted',
    });
    const { win, settlePage, rectOf, pointAt, firstFrameAfter, answerFrame, floor } = await screenRun(probe, s, home, {
      quietMs: QUIET_BEFORE_MS,
    });
    const bridge = async (op) =>
      JSON.parse((await s.run('return await window.webkit.messageHandlers.mirvBridge.postMessage(args.op);', { op })).ok);

    const markDone = async () => {
      const id = await s.exec(
        `const c = document.querySelector('.tabpane[data-pane="today"] .day-group:not([aria-labelledby="group-0"]) .task-card:not(.task-card--done)');
         if (!c) return null; c.scrollIntoView({ block: 'center' }); return c.dataset.taskId;`,
      );
      if (!id) throw new Error('no open card left on Today');
      await settlePage();
      const p = await pointAt(`.tabpane[data-pane="today"] .task-card[data-task-id="${id}"] .task-card__check`);
      await bridge('reset');
      const before = (await s.pageCalls()).length;
      const { t } = await probe.ask(`click ${p.x} ${p.y}`);
      // Settled: the page has answered every call the click led to (its write, the reloads
      // that follow it, one after another), and then nothing changed for SETTLED_MS. A quiet
      // alone could end inside a slow reload.
      await waitFor(async () => (await s.pageCalls()).length > before, { timeout: 30000, interval: 20, what: 'the write' });
      await s.waitPageIdle(before, { timeout: 120000 });
      const q = await probe.ask(`quiet ${SETTLED_MS} 60000 ${rectArgs(win)}`);
      if (!q.quiet) throw new Error('the main window kept changing for a minute after a mark done');
      const last = (await framesSince(probe, t, win)).at(-1);
      if (!last) throw new Error('no frame after a mark done');
      const first = await firstFrameAfter(t);
      await settlePage();
      // The other windows' answers to the change (the widget reads again) are part of its cost.
      let counts = await bridge('read');
      for (;;) {
        await sleep(300);
        const again = await bridge('read');
        if (JSON.stringify(again) === JSON.stringify(counts)) break;
        counts = again;
      }
      // Open again (not measured), so that every round finds the same store.
      const check = `.tabpane[data-pane="today"] .task-card[data-task-id="${id}"] .task-card__check`;
      if (await rectOf(check)) {
        // A click of the page's own (a toast may cover the card for the driver's click).
        await s.exec('document.querySelector(arguments[0]).click(); return 1;', [check]);
        await waitFor(
          async () =>
            s.exec(`return !document.querySelector(arguments[0])?.closest('.task-card')?.classList.contains('task-card--done')`, [check]),
          {
            what: 'the task open again',
          },
        );
        await settlePage();
      }
      return { settled: last.end - t, first: first.end - t, counts };
    };

    const openEditor = async () => {
      const picked = await s.exec(
        `const c = document.querySelector('.tabpane[data-pane="today"] .day-group .task-card');
         c.scrollIntoView({ block: 'center' });
         return { id: c.dataset.taskId, title: c.querySelector('.task-card__title').textContent };`,
      );
      await settlePage();
      // The card's meta line: a click on the title waits for a possible double click (rename).
      const p = await pointAt(`.tabpane[data-pane="today"] .task-card[data-task-id="${picked.id}"] .task-card__meta`);
      await s.exec('window.__onScreen.watch(arguments[0]); return 1;', [
        { css: '[data-page-host="edit"] .title-input', value: picked.title },
      ]);
      const { t } = await probe.ask(`click ${p.x} ${p.y}`);
      const ms = await answerFrame(t);
      await probe.ask(`quiet ${QUIET_BEFORE_MS} 20000 ${rectArgs(win)}`);
      await s.click('[data-page-host="edit"] .edit__head-btn');
      await waitFor(async () => (await s.exec(`return document.querySelectorAll('[data-page-host="edit"]').length`)) === 0, {
        what: 'editor closed',
      });
      await settlePage();
      return ms;
    };

    const words = ['整', '回', '准', '检', '预'];
    await probe.ask(`keymap ${words.map((w) => /** @type {number} */ (w.codePointAt(0)).toString(16)).join(' ')}`);
    const tab = (id) => `.tabbar__item[data-tab="${id}"]`;
    const showTab = async (id) => {
      await s.click(tab(id));
      await waitFor(
        async () => s.exec(`return !document.querySelector('.tabpane[data-pane="${id}"]').classList.contains('tabpane--hidden')`),
        { what: id },
      );
      await settlePage();
    };
    const search = async (round) => {
      const word = words[round % words.length];
      await showTab('list');
      if ((await s.exec(`return document.querySelectorAll('.list-search__clear').length`)) > 0) await s.click('.list-search__clear');
      await waitFor(async () => (await s.exec(`return document.querySelectorAll('[data-list-results]').length`)) === 0, {
        what: 'search cleared',
      });
      await s.click('[data-list-search]');
      await waitFor(async () => s.exec(`return document.activeElement === document.querySelector('[data-list-search]')`), {
        what: 'search focused',
      });
      await settlePage();
      await s.exec('window.__onScreen.watch(arguments[0]); return 1;', [{ css: '[data-list-results] .task-card__title', text: word }]);
      const { t } = await probe.ask(`key ${/** @type {number} */ (word.codePointAt(0)).toString(16)}`);
      const ms = await answerFrame(t);
      await settlePage();
      await s.click('.list-search__clear');
      await showTab('today');
      return ms;
    };

    for (let round = 0; round < WARMUP + ROUNDS; round++) {
      const keep = round >= WARMUP;
      const full = (await floor('full')).screen;
      const small = (await floor('small')).screen;
      const done = await markDone();
      const editor = await openEditor();
      const found = await search(round);
      if (keep) {
        out.floorFull.push(full);
        out.floorSmall.push(small);
        out.done.push(done.settled);
        out.doneFirst.push(done.first);
        out.bridge.push(done.counts);
        out.editor.push(editor);
        out.search.push(found);
      }
      process.stdout.write(
        `  ${label(size)} round ${round + 1}${keep ? '' : ' (warm-up)'}: full ${full.toFixed(1)}, small ${small.toFixed(1)}, ` +
          `done ${done.settled.toFixed(0)} (first frame ${done.first.toFixed(1)}), editor ${editor.toFixed(1)}, search ${found.toFixed(1)} ms\n`,
      );
    }
    out.skew = await probe.ask('skew');
  } finally {
    await app.close();
  }
  return out;
}

// ---- the run -------------------------------------------------------------------------------------

const work = mkdtempSync(join(tmpdir(), 'mirv-bench-screen-'));
const probe = new Probe(process.env);
try {
  await probe.ready;
  const barePage = writeBarePage(work);
  const empty = await emptyDatabase(work);
  const stores = new Map();
  for (const n of SIZES) {
    if (n === 0) {
      stores.set(n, empty);
      continue;
    }
    const dir = join(work, label(n));
    mkdirSync(dir);
    stores.set(n, fullDatabase(empty, dir, { count: n }));
  }
  const mib = (path) => statSync(path).size / 1048576;
  const loadBefore = loadavg();

  // Start and memory.
  /** @type {Record<string, Record<string, any[]>>} */
  const starts = { bare: { cold: [], warm: [] } };
  for (const n of SIZES) starts[n] = { cold: [], warm: [] };
  let renderer = '?';
  let drawing = '?';
  const BARE_MARK = /^painted ([\d.]+)$/m;
  const PROGRAM_MARK = /mirv-mark today-list-painted ([\d.]+)/;
  const fmt = (r) => `${(r.ms / 1000).toFixed(2)} s, ${r.pss.toFixed(0)} MiB`;
  for (let round = 0; round < (PARTS.includes('start') ? START_ROUNDS : 0); round++) {
    const hb = quietDesktop(benchHome(null));
    const bc = await measureStart(probe, BARE, [barePage], hb, BARE_MARK);
    const bw = await measureStart(probe, BARE, [barePage], hb, BARE_MARK);
    removeDir(hb.dir);
    starts.bare.cold.push(bc);
    starts.bare.warm.push(bw);
    renderer = bc.renderer ?? renderer;
    let line = `  start round ${round + 1}: bare ${fmt(bc)} / ${fmt(bw)}`;
    for (const n of SIZES) {
      const h = quietDesktop(benchHome(stores.get(n)));
      const c = await measureStart(probe, PROGRAM, [], h, PROGRAM_MARK);
      const w = await measureStart(probe, PROGRAM, [], h, PROGRAM_MARK);
      removeDir(h.dir);
      starts[n].cold.push(c);
      starts[n].warm.push(w);
      drawing = c.drawing;
      line += `; ${label(n)} ${fmt(c)} / ${fmt(w)}`;
    }
    console.log(line + ' (cold / warm)');
  }

  // Interactions.
  const felt = new Map();
  if (PARTS.includes('interactions')) for (const n of SIZES.filter((x) => x > 0)) felt.set(n, await interactions(probe, stores.get(n), n));

  // ---- the table ----
  const startMs = (k, kind) => median(starts[k][kind].map((r) => r.ms));
  const pss = (k, kind) => median(starts[k][kind].map((r) => r.pss));
  const uss = (k, kind) => median(starts[k][kind].map((r) => r.uss));
  // Ratios to the bare window are the median of each round's own ratio: on a shared machine the
  // load (and, for PSS, other processes mapping the same libraries) changes from round to round.
  /** @type {(n: number | string, kind: string, key: string, floor?: number | string) => number} */
  const roundRatio = (n, kind, key, floor = 'bare') => median(starts[n][kind].map((r, i) => r[key] / starts[floor][kind][i][key]));
  const cols = SIZES;
  const cell = (v, unit, digits = 0) => (Number.isFinite(v) ? `${v.toFixed(digits)} ${unit}` : '–');
  const row = (name, f) => `| ${name} | ${cols.map((n) => f(n)).join(' | ')} |`;
  const ratio = (a, b) => (Number.isFinite(a) && Number.isFinite(b) && b > 0 ? a / b : NaN);
  const floorFull = (n) => median(felt.get(n)?.floorFull ?? []);
  const floorSmall = (n) => median(felt.get(n)?.floorSmall ?? []);
  const m = (n, k) => median(felt.get(n)?.[k] ?? []);
  console.log('');
  console.log(
    `On screen: XTEST input → X DAMAGE frame in the main window, Xvfb ${process.env.BENCH_SCREEN ?? ''}; GL renderer "${renderer}", ` +
      `the program draws on the ${drawing.toUpperCase()} and so does the bare window (the same choice); load average ${loadBefore} before, ${loadavg()} after.`,
  );
  console.log(
    `Stores: ${cols.map((n) => `${label(n)} ${n.toLocaleString('en')} tasks, mirv.db ${mib(stores.get(n)).toFixed(1)} MiB`).join('; ')}.`,
  );
  console.log(
    `Start: median of ${START_ROUNDS} interleaved rounds; cold = fresh data, config and cache folders and the day's first start (automatic backup runs), ` +
      `warm = the next start in the same folders (backup there, web caches filled); the system's file cache warm for both.`,
  );
  console.log(
    `Interactions: median of ${ROUNDS} rounds after ${WARMUP} warm-up round, one program run per store (warm web caches, the day's backup there); ` +
      `settled = the page answered every call a mark done led to, then no change in the main window for ${SETTLED_MS} ms.`,
  );
  console.log('');
  console.log(`| | ${cols.map(label).join(' | ')} |`);
  console.log(`|---|${cols.map(() => '---').join('|')}|`);
  if (PARTS.includes('start')) {
    for (const kind of ['cold', 'warm']) {
      const b = startMs('bare', kind);
      console.log(
        row(`start → Today painted, ${kind} (bare window ${(b / 1000).toFixed(2)} s)`, (n) => {
          const v = startMs(n, kind);
          return `${(v / 1000).toFixed(2)} s (${roundRatio(n, kind, 'ms').toFixed(2)}×)`;
        }),
      );
    }
    for (const kind of ['cold', 'warm']) {
      const b = pss('bare', kind);
      console.log(
        row(`PSS of the process tree 10 s after a ${kind} start (bare ${b.toFixed(0)} MiB)`, (n) => {
          const v = pss(n, kind);
          return `${v.toFixed(0)} MiB (${roundRatio(n, kind, 'pss').toFixed(2)}×)`;
        }),
      );
    }
    for (const kind of ['cold', 'warm']) {
      const b = uss('bare', kind);
      console.log(
        row(`the same, private memory (USS), ${kind} start (bare ${b.toFixed(0)} MiB)`, (n) => {
          const v = uss(n, kind);
          return `${v.toFixed(0)} MiB (${roundRatio(n, kind, 'uss').toFixed(2)}×)`;
        }),
      );
    }
  }
  console.log(
    row(`mark done → the page stops changing (its calls answered, then ${SETTLED_MS} ms unchanged)`, (n) => cell(m(n, 'done'), 'ms')),
  );
  console.log(row('mark done → its first frame', (n) => cell(m(n, 'doneFirst'), 'ms', 1)));
  console.log(
    row('open the editor (× a full-window change)', (n) =>
      Number.isFinite(m(n, 'editor')) ? `${m(n, 'editor').toFixed(1)} ms (${ratio(m(n, 'editor'), floorFull(n)).toFixed(2)}×)` : '–',
    ),
  );
  console.log(
    row('one character in search → results (× a full-window change)', (n) =>
      Number.isFinite(m(n, 'search')) ? `${m(n, 'search').toFixed(1)} ms (${ratio(m(n, 'search'), floorFull(n)).toFixed(2)}×)` : '–',
    ),
  );
  console.log(row('floor: a full-window change on the blank page', (n) => cell(floorFull(n), 'ms', 1)));
  console.log(row('floor: a small change (a 40 px button)', (n) => cell(floorSmall(n), 'ms', 1)));
  console.log('');
  for (const [n, f] of felt) {
    const labels = [...new Set(f.bridge.flatMap((c) => Object.keys(c)))].sort();
    const parts = labels.map((l) => {
      const v = (k) => median(f.bridge.map((c) => c[l]?.[k] ?? 0));
      return (
        `${l}: ${v('calls')} calls, ${(v('callBytes') / 1024).toFixed(1)} KB into the native side, ${(v('answerBytes') / 1024).toFixed(1)} KB of answers into the page, ` +
        `${v('events')} events (${(v('eventBytes') / 1024).toFixed(1)} KB)`
      );
    });
    console.log(`Bridge of one mark done at ${label(n)} (median of ${f.bridge.length}): ${parts.join('; ') || 'nothing'}`);
  }
  const skews = [...felt.values()].map((f) => f.skew).filter((x) => x && x.n > 0);
  if (skews.length) console.log(`(changes read ${skews.map((x) => `${x.median} ms`).join(', ')} after their X server time stamps, median)`);

  // ---- goals ----
  console.log('');
  console.log('Goals:');
  if (SIZES.includes(10000) && SIZES.includes(100000)) {
    const started = PARTS.includes('start');
    goal('100k PSS vs 10k, cold start', started ? roundRatio(100000, 'cold', 'pss', 10000) : NaN, 1.3);
    goal('100k PSS vs 10k, warm start', started ? roundRatio(100000, 'warm', 'pss', 10000) : NaN, 1.3);
    goal('100k mark done settled vs 10k', ratio(m(100000, 'done'), m(10000, 'done')), 1.5);
    goal('100k editor vs 10k', ratio(m(100000, 'editor'), m(10000, 'editor')), 1.2);
  }
  if (SIZES.includes(10000)) {
    const started = PARTS.includes('start');
    goal('10k start vs the bare window, cold', started ? roundRatio(10000, 'cold', 'ms') : NaN, 1.3);
    goal('10k start vs the bare window, warm', started ? roundRatio(10000, 'warm', 'ms') : NaN, 1.3);
    goal('10k PSS vs the bare window, cold', started ? roundRatio(10000, 'cold', 'pss') : NaN, 1.3);
    goal('10k PSS vs the bare window, warm', started ? roundRatio(10000, 'warm', 'pss') : NaN, 1.3);
    goal('10k editor vs a full-window change', ratio(m(10000, 'editor'), floorFull(10000)), 2);
    goal('10k one search character vs a full-window change', ratio(m(10000, 'search'), floorFull(10000)), 2);
  }
  console.log('  (50k import vs the C API: bench/import.sh)');
} finally {
  probe.close();
  removeDir(work);
}
