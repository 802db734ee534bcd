// @ts-check
// What the 四象限 tab costs the main window, on stores of 10,000 and 100,000 tasks in one run
// (each spread over two years with the same Today: see spreadDatabase), measured from real input
// (XTEST) to the frame on screen (X DAMAGE) under Xvfb (bench_x11_probe), and in the page's own
// clock (from the input event's time stamp to the frame after the DOM showed the answer: the time
// a message posted from the next animation frame is received):
//   - the editor opened from a Today card (until the task's title is drawn in it) and closed
//     again (until Today is drawn again), before 四象限 was ever shown and after it was, in the
//     same program run: the hidden tab's chart should cost the editor nothing (goal <= 1.2x);
//     and the editor opened at 100,000 tasks against 10,000, in the page, on screen and in the
//     CPU time the program's processes (its own and the web engine's) spent from the click to
//     the frame that shows the task (goal <= 1.2x; each also against the floor of its rounds in
//     the table);
//   - the frames drawn while the pointer rests over the open editor (goal 0: an editor at rest
//     draws nothing), and the CPU time the program spent meanwhile, in a program run of its own
//     per store with the desktop's overlay scroll bars on (as a person's desktop has them; the
//     other runs turn them off, so that no fading scroll bar is taken for an answer);
//   - the 四象限 tab after a change (a check box marked on Today, then the tab clicked): its first
//     frame on screen, against a blank page's full-window change (the floor, in the same window,
//     interleaved: the chart's grid and the dots that did not change come as soon as that), and
//     the frame after the chart shows the change (settled: the data version it shows moved on,
//     the marked task's dot gone), at 100,000 against 10,000 (goal <= 1.5x); for the record, the
//     tab shown again after the task was opened again.
// The program runs alternate between the two stores (RUNS per store, ROUNDS rounds each after a
// warm-up round), so that a busy machine weighs on both alike. Caches: the system's file cache
// warm (the stores were just written), a fresh per-user folder per run (cold web cache), the
// page's code and SQLite's page caches warm after the warm-up round; the day's backup is there.
// BENCH_ROUNDS, BENCH_RUNS and BENCH_SIZES (e.g. "10000,100000") change the rounds and stores.

import { mkdtempSync, readdirSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { appProcesses, startApp, waitFor } from '../tests/e2e/support/harness.mjs';
import { benchHome, emptyDatabase, removeDir, spreadDatabase } from './support/databases.mjs';
import { framesSince, goal, Probe, quietDesktop, rectArgs, screenRun } from './support/screen.mjs';

const ROUNDS = Number(process.env.BENCH_ROUNDS ?? 5);
const RUNS = Number(process.env.BENCH_RUNS ?? 2);
const SIZES = (process.env.BENCH_SIZES ?? '10000,100000').split(',').map(Number);
const WARMUP = 1;
/** Quiet before an input, so that no earlier change is taken for its answer. */
const QUIET_MS = 300;

/** @param {number[]} xs */
const median = (xs) => {
  const s = xs.filter((x) => Number.isFinite(x)).sort((a, b) => a - b);
  return s.length === 0 ? NaN : s[Math.floor(s.length / 2)];
};
/** @param {number} n */
const label = (n) => (n >= 1000 ? `${n / 1000}k` : String(n));
const loadavg = () => readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
/** The CPU time in ms that the processes `pids` have run so far, all their threads (ns clocks of schedstat). @param {number[]} pids */
const cpuMs = (pids) => {
  let ns = 0;
  for (const pid of pids) {
    try {
      for (const tid of readdirSync(`/proc/${pid}/task`)) {
        try {
          ns += Number(readFileSync(`/proc/${pid}/task/${tid}/schedstat`, 'utf8').split(' ')[0]);
        } catch {
          /* the thread ended */
        }
      }
    } catch {
      /* the process ended */
    }
  }
  return ns / 1e6;
};
/** How long the pointer rests over the open editor while its frames are counted. */
const REST_MS = 5000;

const KEYS = /** @type {const} */ ([
  'floorBefore',
  'floorPageBefore',
  'openBefore',
  'openPageBefore',
  'openCpuBefore',
  'closeBefore',
  'closePageBefore',
  'floorAfter',
  'floorPageAfter',
  'openAfter',
  'openPageAfter',
  'closeAfter',
  'closePageAfter',
  'changeFirst',
  'changeSettled',
  'changeSettledPage',
  'shownFirst',
  'shownPage',
  'dots',
]);
/** @typedef {Record<(typeof KEYS)[number], number[]>} Figures */

/** @returns {Figures} */
const noFigures = () => /** @type {Figures} */ (/** @type {unknown} */ (Object.fromEntries(KEYS.map((k) => [k, []]))));

/**
 * Waits until the program's Today is painted, then measures its window on screen from there.
 * @param {Probe} probe
 * @param {any} s the WebDriver session
 * @param {string} home
 */
async function paintedRun(probe, s, home) {
  await waitFor(async () => s.exec(`return performance.getEntriesByName('today-list-painted').length === 1`), {
    timeout: 180000,
    what: 'Today painted',
  });
  return screenRun(probe, s, home, { quietMs: QUIET_MS });
}

/**
 * One program run on `database`: the editor rounds before 四象限 was shown, then the tab shown
 * once, then the editor rounds again and the tab after a change, each with a floor.
 * @param {Probe} probe
 * @param {string} database
 * @param {number} size
 * @param {Figures} out
 */
async function run(probe, database, size, out) {
  const home = quietDesktop(benchHome(database, { backedUp: true }));
  const app = await startApp({ home });
  const s = app.session;
  try {
    const r = await paintedRun(probe, s, home);
    // The program and its web engine's processes: the CPU time of an editor's opening is theirs.
    const pids = appProcesses(home, { helpers: true });
    /** @param {string} id */
    const tab = (id) => `.tabbar__item[data-tab="${id}"]`;
    /** @param {string} id */
    const pane = (id) => `.tabpane[data-pane="${id}"]:not(.tabpane--hidden)`;
    /** @param {string} id */
    const showTab = async (id) => {
      await s.click(tab(id));
      await waitFor(async () => s.exec('return document.querySelector(arguments[0]) !== null', [pane(id)]), { timeout: 120000, what: id });
      await r.settlePage();
    };
    /** Arms the page's watch for `want`, clicks at `p` and answers the click's time on the X server's clock. */
    const clickFor = async (/** @type {any} */ want, /** @type {{x: number, y: number}} */ p) => {
      await s.exec('window.__onScreen.watch(arguments[0]); return 1;', [want]);
      return (await probe.ask(`click ${p.x} ${p.y}`)).t;
    };

    /** Opens the editor from a Today card and closes it: on screen and in the page, each. */
    const editor = async () => {
      const picked = await s.exec(
        `const c = document.querySelector('.tabpane[data-pane="today"] .day-group .task-card');
         c.scrollIntoView({ block: 'center' });
         return { id: c.dataset.taskId, title: c.querySelector('.task-card__title').textContent };`,
      );
      await r.settlePage();
      // The card's meta line: a click on the title waits for a possible double click (rename).
      const card = `.tabpane[data-pane="today"] .task-card[data-task-id="${picked.id}"]`;
      const at = await r.pointAt(`${card} .task-card__meta`);
      const cpu0 = cpuMs(pids);
      const t1 = await clickFor({ css: '[data-page-host="edit"] .title-input', value: picked.title }, at);
      const open = await r.answerFrame(t1);
      const openCpu = cpuMs(pids) - cpu0;
      const openPage = (await r.pageTimes()).drawn;
      await r.settlePage();
      const t2 = await clickFor(
        { css: card, absent: '[data-page-host="edit"]' },
        await r.pointAt('[data-page-host="edit"] .edit__head-btn'),
      );
      const close = await r.answerFrame(t2);
      const closePage = (await r.pageTimes()).drawn;
      await r.settlePage();
      return { open, openPage, openCpu, close, closePage };
    };

    /** A check box marked on Today (by the page's own click), then the 四象限 tab clicked. */
    const afterChange = async () => {
      // An open card of a day (not overdue: a done overdue task leaves the list).
      const id = await s.exec(
        `const c = document.querySelector('.tabpane[data-pane="today"] .day-group:not([aria-labelledby="group-0"]) .task-card:not(.task-card--done)');
         return c ? c.dataset.taskId : null;`,
      );
      if (!id) throw new Error('no open card left on Today');
      // The data version the hidden chart shows: the tab has caught up with the change once it shows a later one.
      const shows = await s.exec(`return document.querySelector('.tabpane[data-pane="quadrant"] .quad-canvas-wrap').dataset.tick`);
      const check = `.tabpane[data-pane="today"] .task-card[data-task-id="${id}"] .task-card__check`;
      /** Clicks the card's check as the page's own click; answers false when the card is no longer listed. */
      const toggle = async (/** @type {boolean} */ done) => {
        if (!(await s.exec('const c = document.querySelector(arguments[0]); if (!c) return false; c.click(); return true;', [check])))
          return false;
        await waitFor(
          async () =>
            (await s.exec(
              `return document.querySelector(arguments[0])?.closest('.task-card')?.classList.contains('task-card--done') ?? null`,
              [check],
            )) !== !done,
          { timeout: 60000, what: done ? 'the task done' : 'the task open again' },
        );
        await r.settlePage();
        return true;
      };
      await toggle(true);
      const t = await clickFor(
        { css: `${pane('quadrant')} .quad-canvas-wrap:not([data-tick="${shows}"]) .qcanvas` },
        await r.pointAt(tab('quadrant')),
      );
      const first = await r.firstFrameAfter(t);
      const settled = await r.answerFrame(t);
      const page = (await r.pageTimes()).drawn;
      await r.settlePage();
      await showTab('today');
      // Open again (not measured), so that the rounds find the same store; a card no longer
      // listed stays done, and the next round marks another.
      await toggle(false);
      return { first: first.end - t, settled, page };
    };

    /** The 四象限 tab shown again (after the task was opened again): its first frame; the dots it paints. */
    const shownAgain = async () => {
      const t = await clickFor({ css: `${pane('quadrant')} .qcanvas` }, await r.pointAt(tab('quadrant')));
      const first = await r.firstFrameAfter(t);
      const page = (await r.pageTimes()).drawn;
      await r.settlePage();
      const dots = Number(await s.exec(`return document.querySelector('.tabpane[data-pane="quadrant"] .qcanvas__dots').dataset.dotCount`));
      await showTab('today');
      return { first: first.end - t, page, dots };
    };

    /** @param {(typeof KEYS)[number]} key @param {number} v @param {boolean} keep */
    const add = (key, v, keep) => keep && out[key].push(v);
    /**
     * A floor and the editor opened and closed, kept under the keys of the phase (before 四象限
     * was shown, or after): answers a line of the round.
     * @param {'Before' | 'After'} phase @param {boolean} keep
     */
    const editorRound = async (phase, keep) => {
      const f = await r.floor('full');
      const e = await editor();
      /** @type {Array<[string, number]>} */
      const figures = [
        ['floor', f.screen],
        ['floorPage', f.page.drawn],
        ['open', e.open],
        ['openPage', e.openPage],
        ['openCpu', e.openCpu],
        ['close', e.close],
        ['closePage', e.closePage],
      ];
      for (const [key, v] of figures)
        if (phase === 'Before' || key !== 'openCpu') add(/** @type {(typeof KEYS)[number]} */ (key + phase), v, keep);
      return `floor ${f.screen.toFixed(1)}, editor open ${e.open.toFixed(1)} (CPU ${e.openCpu.toFixed(1)}), close ${e.close.toFixed(1)}`;
    };
    /** @param {number} round */
    const roundName = (round) => `round ${round + 1}${round >= WARMUP ? '' : ' (warm-up)'}`;
    for (let round = 0; round < WARMUP + ROUNDS; round++) {
      const line = await editorRound('Before', round >= WARMUP);
      process.stdout.write(`  ${label(size)} before 四象限, ${roundName(round)}: ${line} ms\n`);
    }
    await showTab('quadrant');
    await waitFor(async () => s.exec(`return Number(document.querySelector('${pane('quadrant')} .qcanvas__dots')?.dataset.dotCount) > 0`), {
      timeout: 120000,
      what: 'the chart drawn',
    });
    await showTab('today');
    for (let round = 0; round < WARMUP + ROUNDS; round++) {
      const keep = round >= WARMUP;
      const line = await editorRound('After', keep);
      const c = await afterChange();
      const a = await shownAgain();
      add('changeFirst', c.first, keep);
      add('changeSettled', c.settled, keep);
      add('changeSettledPage', c.page, keep);
      add('shownFirst', a.first, keep);
      add('shownPage', a.page, keep);
      add('dots', a.dots, keep);
      process.stdout.write(
        `  ${label(size)} after 四象限, ${roundName(round)}: ${line}; 四象限 after a change: first frame ${c.first.toFixed(1)}, ` +
          `settled ${c.settled.toFixed(1)} (in the page ${c.page.toFixed(1)}); shown again ${a.first.toFixed(1)} ms\n`,
      );
    }
  } finally {
    await app.close();
  }
}

/**
 * One program run on `database` with the desktop's overlay scroll bars on: ROUNDS times (after
 * the warm-up) the editor opened from a Today card, the pointer moved over its middle and left
 * there for REST_MS once its hover was drawn, and the frames the window drew meanwhile counted,
 * with the CPU time of the program's processes; then the editor closed again.
 * @param {Probe} probe @param {string} database @param {number} size
 * @param {{ frames: number[], cpu: number[] }} out
 */
async function restRun(probe, database, size, out) {
  const home = quietDesktop(benchHome(database, { backedUp: true }), { overlayScrolling: true });
  const app = await startApp({ home });
  const s = app.session;
  try {
    const r = await paintedRun(probe, s, home);
    const pids = appProcesses(home, { helpers: true });
    const has = (/** @type {string} */ css) => s.exec('return document.querySelector(arguments[0]) !== null', [css]);
    for (let round = 0; round < WARMUP + ROUNDS; round++) {
      const id = await s.exec(
        `const c = document.querySelector('.tabpane[data-pane="today"] .day-group .task-card');
         c.scrollIntoView({ block: 'center' });
         return c.dataset.taskId;`,
      );
      await r.settlePage();
      const at = await r.pointAt(`.tabpane[data-pane="today"] .task-card[data-task-id="${id}"] .task-card__meta`);
      await probe.ask(`click ${at.x} ${at.y}`);
      await waitFor(() => has('[data-page-host="edit"] .title-input'), { timeout: 120000, what: 'the editor' });
      await r.settlePage();
      // Counted from once the move's own hover frame is drawn (an overlay scroll bar that the
      // move shows may still fade: that is counted, it is what the editor draws at rest).
      await probe.ask(`move ${r.win.x + Math.round(r.win.w / 2)} ${r.win.y + Math.round(r.win.h / 2)}`);
      await probe.ask(`quiet ${QUIET_MS} 10000 ${rectArgs(r.win)}`);
      const rest = (await probe.ask('now')).t;
      const cpu0 = cpuMs(pids);
      await new Promise((res) => setTimeout(res, REST_MS));
      const cpu = cpuMs(pids) - cpu0;
      const frames = (await framesSince(probe, rest, r.win)).filter((f) => f.start < rest + REST_MS).length;
      if (round >= WARMUP) {
        out.frames.push(frames);
        out.cpu.push(cpu);
      }
      process.stdout.write(
        `  ${label(size)} at rest over the editor (overlay scroll bars on), round ${round + 1}${round >= WARMUP ? '' : ' (warm-up)'}: ` +
          `${frames} frames, CPU ${cpu.toFixed(1)} ms in ${REST_MS / 1000} s\n`,
      );
      const close = await r.pointAt('[data-page-host="edit"] .edit__head-btn');
      await probe.ask(`click ${close.x} ${close.y}`);
      await waitFor(async () => !(await has('[data-page-host="edit"]')), { timeout: 120000, what: 'the editor closed' });
      await r.settlePage();
    }
  } finally {
    await app.close();
  }
}

const work = mkdtempSync(join(tmpdir(), 'mirv-bench-quadrant-'));
const probe = new Probe(process.env);
try {
  await probe.ready;
  const empty = await emptyDatabase(work);
  const stores = new Map(SIZES.map((n) => [n, spreadDatabase(empty, join(work, label(n)), n)]));
  /** @type {Map<number, Figures>} */
  const figures = new Map(SIZES.map((n) => [n, noFigures()]));
  const loadBefore = loadavg();
  for (let i = 0; i < RUNS; i++)
    for (const n of SIZES) await run(probe, /** @type {string} */ (stores.get(n)), n, /** @type {Figures} */ (figures.get(n)));
  /** @type {Map<number, { frames: number[], cpu: number[] }>} */
  const atRest = new Map(SIZES.map((n) => [n, { frames: [], cpu: [] }]));
  for (const n of SIZES) await restRun(probe, /** @type {string} */ (stores.get(n)), n, /** @type {any} */ (atRest.get(n)));

  /** @param {number} n @param {(typeof KEYS)[number]} key */
  const m = (n, key) => median(figures.get(n)?.[key] ?? []);
  /** @param {number} a @param {number} b */
  const ratio = (a, b) => (Number.isFinite(a) && Number.isFinite(b) && b > 0 ? a / b : NaN);
  /** @param {number} v */
  const ms = (v) => (Number.isFinite(v) ? `${v.toFixed(1)} ms` : '–');
  console.log('');
  console.log(
    `The 四象限 tab and the editor over the tabs: ${RUNS} program runs per store, alternating, ${ROUNDS} rounds each after ${WARMUP} warm-up round ` +
      `(median of ${RUNS * ROUNDS}); on screen = XTEST input → X DAMAGE frame (Xvfb, no GPU), in the page = input event → the frame after the DOM answer.`,
  );
  console.log(
    'Caches: system file cache warm; a fresh per-user folder per run (cold web cache); page code and SQLite caches warm after the warm-up.',
  );
  console.log(
    `Load average ${loadBefore} before, ${loadavg()} after (a busy machine: compare the ratios, each measured in the same runs).`,
  );
  console.log('');
  console.log(`| | ${SIZES.map(label).join(' | ')} |`);
  console.log(`|---|${SIZES.map(() => '---').join('|')}|`);
  /** @param {string} name @param {(n: number) => string} f */
  const row = (name, f) => console.log(`| ${name} | ${SIZES.map(f).join(' | ')} |`);
  /** @param {(typeof KEYS)[number]} before @param {(typeof KEYS)[number]} after */
  const pair = (before, after) => (/** @type {number} */ n) =>
    `${ms(m(n, before))} → ${ms(m(n, after))} (${ratio(m(n, after), m(n, before)).toFixed(2)}×)`;
  row('editor opened, on screen: before 四象限 was shown → after', pair('openBefore', 'openAfter'));
  row('editor opened, in the page', pair('openPageBefore', 'openPageAfter'));
  row(
    'editor opened from a Today card: wall time on screen, and the CPU time of the program until that frame',
    (n) => `${ms(m(n, 'openBefore'))}, CPU ${ms(m(n, 'openCpuBefore'))}`,
  );
  row(
    `frames drawn in ${REST_MS / 1000} s with the pointer resting over the open editor, overlay scroll bars on (most of ${ROUNDS} rounds), and the CPU time meanwhile (median)`,
    (n) => `${Math.max(...(atRest.get(n)?.frames ?? [NaN]))}, CPU ${ms(median(atRest.get(n)?.cpu ?? []))}`,
  );
  row('editor closed, on screen', pair('closeBefore', 'closeAfter'));
  row('editor closed, in the page', pair('closePageBefore', 'closePageAfter'));
  row('floor: a full-window change on the blank page, on screen (in those rounds)', pair('floorBefore', 'floorAfter'));
  row('floor, in the page', pair('floorPageBefore', 'floorPageAfter'));
  /** Each phase's editor against the floor of its own rounds (the machine's load moves between the phases). */
  const perFloor = (/** @type {'open' | 'close'} */ what) => (/** @type {number} */ n) => {
    const before = ratio(m(n, `${what}Before`), m(n, 'floorBefore'));
    const after = ratio(m(n, `${what}After`), m(n, 'floorAfter'));
    return `${before.toFixed(2)}× → ${after.toFixed(2)}× the floor (${ratio(after, before).toFixed(2)}×)`;
  };
  row('editor opened, on screen, against the floor of its phase', perFloor('open'));
  row('editor closed, on screen, against the floor of its phase', perFloor('close'));
  /** @param {(typeof KEYS)[number]} key */
  const vsFloor = (key) => (/** @type {number} */ n) => `${ms(m(n, key))} (${ratio(m(n, key), m(n, 'floorAfter')).toFixed(2)}× the floor)`;
  row('四象限 after a change: its first frame on screen', vsFloor('changeFirst'));
  row('四象限 after a change: the change shown (settled), on screen', vsFloor('changeSettled'));
  row('四象限 after a change: settled, in the page', (n) => ms(m(n, 'changeSettledPage')));
  row('for the record: 四象限 shown again (the task open again), first frame on screen', vsFloor('shownFirst'));
  row('for the record: the same, in the page', (n) => ms(m(n, 'shownPage')));
  row('for the record: dots painted', (n) => String(m(n, 'dots')));

  console.log('');
  console.log('Goals:');
  for (const n of SIZES) {
    goal(`${label(n)} editor opened after 四象限 was shown vs before, on screen`, ratio(m(n, 'openAfter'), m(n, 'openBefore')), 1.2);
    goal(`${label(n)} editor opened, in the page`, ratio(m(n, 'openPageAfter'), m(n, 'openPageBefore')), 1.2);
    goal(`${label(n)} editor closed after 四象限 was shown vs before, on screen`, ratio(m(n, 'closeAfter'), m(n, 'closeBefore')), 1.2);
    goal(`${label(n)} editor closed, in the page`, ratio(m(n, 'closePageAfter'), m(n, 'closePageBefore')), 1.2);
  }
  if (SIZES.includes(10000) && SIZES.includes(100000)) {
    // The editor opened from a Today card (before 四象限 was shown), against the store's size.
    goal('editor opened from a Today card, in the page, 100k vs 10k', ratio(m(100000, 'openPageBefore'), m(10000, 'openPageBefore')), 1.2);
    goal('editor opened from a Today card, on screen, 100k vs 10k', ratio(m(100000, 'openBefore'), m(10000, 'openBefore')), 1.2);
    goal(
      'editor opened from a Today card, CPU time of the program, 100k vs 10k',
      ratio(m(100000, 'openCpuBefore'), m(10000, 'openCpuBefore')),
      1.2,
    );
    goal(
      '四象限 after a change, settled in the page, 100k vs 10k',
      ratio(m(100000, 'changeSettledPage'), m(10000, 'changeSettledPage')),
      1.5,
    );
    goal('四象限 after a change, settled on screen, 100k vs 10k', ratio(m(100000, 'changeSettled'), m(10000, 'changeSettled')), 1.5);
    goal('四象限 after a change, first frame on screen, 100k vs 10k', ratio(m(100000, 'changeFirst'), m(10000, 'changeFirst')), 1.5);
  }
  for (const n of SIZES) {
    const most = Math.max(...(atRest.get(n)?.frames ?? [NaN]));
    console.log(
      `  ${label(n)} the open editor at rest, the pointer over it: ${most} frames in ${REST_MS / 1000} s, the most of ${ROUNDS} rounds (goal 0) ${most === 0 ? 'met' : 'MISSED'}`,
    );
  }
  console.log("  (the first frame after a change against the floor: in the table; the goal is a blank page's change)");
} finally {
  probe.close();
  removeDir(work);
}
