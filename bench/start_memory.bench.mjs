// @ts-check
// Start and memory of the program against the same page drawn alone. Floors, all in one bare
// WebKitGTK window (build/bench/bench_bare_window, drawing the way the program draws on this
// display, by the program's own code):
//   - Today's page as the program drew it, saved from a run of the program on the same store
//     after its paint (its DOM, its style sheets inlined, no script: bench/support/static_today.mjs):
//     what drawing this very content costs in this WebKit; the goals are set against it;
//   - a blank page (one heading): what any page costs, beside it.
// The program (build/mirv-automation, started directly, no driver) runs on a mirv.db of 10,000
// tasks and on one of 100,000, with no backup of the day yet (so the automatic backup runs).
//   - start: from the spawn until Today's list is painted (the page's mark "today-list-painted",
//     which the automation build prints to stderr), against the spawn until the static page (or
//     the blank one) has painted;
//   - idle PSS of the process tree (the program and its web engine's processes) 10 s after the
//     spawn, against the bare window's tree.
// Caches: the system's file cache is warm for all (the binaries, libraries, fonts and stores were
// read before the first round). A cold start has fresh per-user data, config and cache folders
// (no web-engine cache, no Mesa shader cache, no fontconfig cache of the user's); a warm start is
// the next start in the same folders, with what the cold one left there (listed once; the day's
// backup then exists). Every kind runs once per round, interleaved, the order of the static page
// and the program swapped every other round; prints each run, the medians, the ratios in each
// round and the goals.
// Breakdown of each start, from the marks printed (the program's own and its page's): the spawn to
// the process's own code, its set-up before the windows (configuration, GTK, the one-instance
// lock, the web context, the services, the loop running, the windows made, the setup hook), the
// main window mapped, its page committed, its script running, its
// page loaded, the store opened (and migrated), the store checked, Today's first read answered,
// Today painted, and the automatic backup's start and end (the bare window's own steps beside it:
// its code, its window mapped, its page committed and loaded); the CPU each process had used when
// Today was painted; and the idle PSS by process and by kind of memory.

import { existsSync, mkdirSync, mkdtempSync, readdirSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { appProcesses, killApp, ROOT } from '../tests/e2e/support/harness.mjs';
import { benchHome, emptyDatabase, fullDatabase, removeDir } from './support/databases.mjs';
import { cpuMs, drawingOf, exeName, markTime, MEMORY_KINDS, procKiB, pssByKind, pssKiB, startLogged } from './support/processes.mjs';
import { saveTodayPage } from './support/static_today.mjs';

const RUNS = Number(process.env.BENCH_ROUNDS) || 5;
const IDLE_AFTER_MS = 10_000;
/** Start to Today painted, and idle PSS, against the static Today page; 100,000 tasks against 10,000. */
const GOAL = 1.15;
const GOAL_BIG = 1.05;
// BENCH_BIN_DIR: a folder holding copies of mirv-automation and bench_bare_window to measure in
// place of the build's (an earlier build, kept to set against the current one).
const BIN_DIR = process.env.BENCH_BIN_DIR || '';
const BARE = BIN_DIR ? join(BIN_DIR, 'bench_bare_window') : join(ROOT, 'build', 'bench', 'bench_bare_window');
const PROGRAM = BIN_DIR ? join(BIN_DIR, 'mirv-automation') : join(ROOT, 'build', 'mirv-automation');
/** A fresh per-user folder for one start (see `benchHome`), its processes looked for where they run from. @param {string | null} database */
const home = (database) => {
  const h = benchHome(database);
  if (BIN_DIR) h.exeDir = BIN_DIR;
  return h;
};

/** The steps of a start, in order, as the program's output names them. @type {readonly (readonly [string, string])[]} */
const STEPS = [
  ['process-start', 'process code'],
  ['config-built', 'config'],
  ['platform-made', 'GTK'],
  ['instance-taken', 'one instance'],
  ['engine-prepared', 'web context'],
  ['services-registered', 'services'],
  ['loop-running', 'loop'],
  ['windows-created', 'windows made'],
  ['setup-done', 'setup hook'],
  ['main-window-mapped', 'window mapped'],
  ['main-page-committed', 'page committed'],
  ['main-page-script', 'page script runs'],
  ['main-page-loaded', 'page loaded'],
  ['store-opened', 'store opened'],
  ['store-checked', 'store checked'],
  ['today-list-read', 'first read answered'],
  ['store-ready', 'page told ready'],
  ['today-list-drawn', 'Today rendered'],
  ['today-list-painted', 'Today painted'],
  ['auto-backup-start', 'backup started'],
  ['auto-backup-end', 'backup ended'],
];

/**
 * The first time each "mirv-mark <name> <ms>" line gives, in ms after `started` (NaN when none).
 * @param {string} output
 * @param {number} started
 */
function stepTimes(output, started) {
  /** @type {Record<string, number>} */
  const at = {};
  for (const m of output.matchAll(/mirv-mark (\S+) ([\d.]+)/g)) if (!(m[1] in at)) at[m[1]] = Number(m[2]) - started;
  return Object.fromEntries(STEPS.map(([name]) => [name, at[name] ?? NaN]));
}

/** A process's private memory in KiB (pages no other process maps), 0 when it is gone. @param {number} pid */
const ussKiB = (pid) => procKiB(pid, 'smaps_rollup', 'Private_Clean') + procKiB(pid, 'smaps_rollup', 'Private_Dirty');

/**
 * @typedef {{ms: number, pss: number, uss: number, processes: number, split: string, drawing: string, renderer: string | undefined,
 *   steps: Record<string, number>, cpu: Record<string, number>, kinds: Record<string, Record<string, number>>}} Run
 */

/**
 * Starts `binary` with `args` in `home`; resolves once `painted` matched a line and 10 s passed.
 * @param {string} binary
 * @param {{env: NodeJS.ProcessEnv}} home
 * @param {RegExp} painted
 * @param {string[]} [args]
 * @returns {Promise<Run>}
 */
async function measure(binary, home, painted, args = []) {
  const started = Date.now();
  const { child, output } = startLogged(binary, args, home.env);
  try {
    const at = await markTime(output, painted, `${binary} painted`);
    /** @type {Record<string, number>} */
    const cpu = {};
    for (const pid of appProcesses(home, { helpers: true })) {
      const name = exeName(pid) || String(pid);
      cpu[name] = (cpu[name] ?? 0) + cpuMs(pid);
    }
    await sleep(Math.max(0, started + IDLE_AFTER_MS - Date.now()));
    const pids = appProcesses(home, { helpers: true });
    let drawing = '?';
    /** @type {Record<string, Record<string, number>>} */
    const kinds = {};
    const each = pids.map((pid) => {
      const name = exeName(pid) || String(pid);
      if (name === 'WebKitWebProcess') drawing = drawingOf(pid);
      const byKind = pssByKind(pid);
      const mine = (kinds[name] ??= Object.fromEntries(MEMORY_KINDS.map((k) => [k, 0])));
      for (const k of MEMORY_KINDS) mine[k] += byKind[k] / 1024;
      return { name, mib: pssKiB(pid) / 1024, uss: ussKiB(pid) / 1024 };
    });
    const pss = each.reduce((sum, p) => sum + p.mib, 0);
    const uss = each.reduce((sum, p) => sum + p.uss, 0);
    const split = each.map((p) => `${p.name} ${p.mib.toFixed(0)}`).join(', ');
    const renderer = /^drawing \S+ (.*)$/m.exec(output())?.[1];
    return {
      ms: at - started,
      pss,
      uss,
      processes: pids.length,
      split,
      drawing,
      renderer,
      steps: stepTimes(output(), started),
      cpu,
      kinds,
    };
  } finally {
    child.kill('SIGTERM');
    await killApp(home);
  }
}

/** @param {number[]} xs */
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const BARE_MARK = /^painted ([\d.]+)$/m;
const PROGRAM_MARK = /mirv-mark today-list-painted ([\d.]+)/;

/** The steps the bare window marks too (its page's paint is its `ms`). */
const BARE_STEPS = STEPS.filter(([name]) =>
  ['process-start', 'main-window-mapped', 'main-page-committed', 'main-page-loaded'].includes(name),
);

/** @param {Run[]} runs @param {readonly (readonly [string, string])[]} steps */
function breakdown(runs, steps = STEPS) {
  const parts = steps.map(([name, what]) => {
    const ms = median(runs.map((r) => r.steps[name]));
    return `${what} ${Number.isNaN(ms) ? '-' : ms.toFixed(0)}`;
  });
  return parts.join(' | ');
}

/** @param {Run[]} runs */
function cpuLine(runs) {
  const names = [...new Set(runs.flatMap((r) => Object.keys(r.cpu)))].sort();
  return names.map((n) => `${n} ${median(runs.map((r) => r.cpu[n] ?? 0)).toFixed(0)} ms`).join(', ');
}

/** @param {Run[]} runs */
function kindLines(runs) {
  const names = [...new Set(runs.flatMap((r) => Object.keys(r.kinds)))].sort();
  return names.map((n) => {
    const total = median(runs.map((r) => MEMORY_KINDS.reduce((s, k) => s + (r.kinds[n]?.[k] ?? 0), 0)));
    const byKind = MEMORY_KINDS.map((k) => `${k} ${median(runs.map((r) => r.kinds[n]?.[k] ?? 0)).toFixed(1)}`).join(', ');
    return `${n} ${total.toFixed(1)} MiB (${byKind})`;
  });
}

/** What a cold start left in the per-user folders for the warm one: the folders of the cache, config and data. @param {{dir: string}} home */
function cachesLeft(home) {
  /** @param {string} d @param {number} depth @returns {string[]} */
  const walk = (d, depth) => {
    let names = [];
    try {
      names = readdirSync(d, { withFileTypes: true })
        .filter((e) => e.isDirectory())
        .map((e) => e.name);
    } catch {
      return [];
    }
    return names.flatMap((n) => (depth > 0 ? [n, ...walk(join(d, n), depth - 1).map((m) => `${n}/${m}`)] : [n]));
  };
  return ['cache', 'config', 'data'].map((top) => `${top}: ${walk(join(home.dir, top), 1).join(', ') || '(nothing)'}`).join('; ');
}

console.log(
  `load average at the start: ${loadavg()
    .map((l) => l.toFixed(2))
    .join(' ')}`,
);
const work = mkdtempSync(join(tmpdir(), 'mirv-bench-start-'));
try {
  const empty = await emptyDatabase(work);
  const full = fullDatabase(empty, work);
  const bigDir = join(work, 'big');
  mkdirSync(bigDir);
  const big = fullDatabase(empty, bigDir, { count: 100_000 });
  const saved = await saveTodayPage(full, work, BIN_DIR ? { binary: PROGRAM, exeDir: BIN_DIR } : {});
  console.log(
    `static Today page saved from the program on the 10,000-task store: ${saved.cards} task cards, ${saved.nodes} elements, ` +
      `${(saved.bytes / 1024).toFixed(0)} KiB (${(saved.css / 1024).toFixed(0)} KiB of it style sheets)`,
  );
  /** @typedef {'blank' | 'blankWarm' | 'static' | 'staticWarm' | 'cold' | 'warm' | 'bigCold' | 'bigWarm'} Kind */
  /** @type {Record<Kind, Run[]>} */
  const runs = { blank: [], blankWarm: [], static: [], staticWarm: [], cold: [], warm: [], bigCold: [], bigWarm: [] };
  let backupsWritten = 0;
  /** @type {string[]} */
  const left = [];
  /** @param {Run} r */
  const line = (r) =>
    `${r.ms.toFixed(0)} ms, PSS ${r.pss.toFixed(1)} MiB, private ${r.uss.toFixed(1)} MiB, drawing ${r.drawing} (${r.split})`;
  const blankPage = async () => {
    const h = home(null);
    runs.blank.push(await measure(BARE, h, BARE_MARK));
    runs.blankWarm.push(await measure(BARE, h, BARE_MARK));
    removeDir(h.dir);
  };
  const staticPage = async () => {
    const h = home(null);
    runs.static.push(await measure(BARE, h, BARE_MARK, [saved.path]));
    if (left.length < 2) left.push(`static page: ${cachesLeft(h)}`);
    runs.staticWarm.push(await measure(BARE, h, BARE_MARK, [saved.path]));
    removeDir(h.dir);
  };
  const program = async () => {
    const hm = home(full);
    runs.cold.push(await measure(PROGRAM, hm, PROGRAM_MARK));
    const backups = join(hm.appDir, 'auto-backups');
    if (existsSync(backups) && readdirSync(backups).some((n) => n.endsWith('.json'))) backupsWritten++;
    if (left.length < 2) left.push(`program: ${cachesLeft(hm)}`);
    runs.warm.push(await measure(PROGRAM, hm, PROGRAM_MARK));
    removeDir(hm.dir);
    const hbig = home(big);
    runs.bigCold.push(await measure(PROGRAM, hbig, PROGRAM_MARK));
    runs.bigWarm.push(await measure(PROGRAM, hbig, PROGRAM_MARK));
    removeDir(hbig.dir);
  };
  for (let i = 0; i < RUNS; i++) {
    await blankPage();
    if (i % 2 === 0) {
      await staticPage();
      await program();
    } else {
      await program();
      await staticPage();
    }
    console.log(`round ${i + 1} (load ${loadavg()[0].toFixed(2)}):`);
    console.log(`  blank page, cold:             ${line(runs.blank[i])}`);
    console.log(`  blank page, warm:             ${line(runs.blankWarm[i])}`);
    console.log(`  static Today page, cold:      ${line(runs.static[i])}`);
    console.log(`  static Today page, warm:      ${line(runs.staticWarm[i])}`);
    console.log(`  program 10,000 tasks cold:    ${line(runs.cold[i])}`);
    console.log(`  program 10,000 tasks warm:    ${line(runs.warm[i])}`);
    console.log(`  program 100,000 tasks cold:   ${line(runs.bigCold[i])}`);
    console.log(`  program 100,000 tasks warm:   ${line(runs.bigWarm[i])}`);
  }
  /** @param {Kind} k */
  const ms = (k) => median(runs[k].map((r) => r.ms));
  /** @param {Kind} k */
  const pss = (k) => median(runs[k].map((r) => r.pss));
  /** @param {Kind} k */
  const uss = (k) => median(runs[k].map((r) => r.uss));
  /** The ratio a / b in each round: its median and range. @param {Kind} a @param {Kind} b @param {(r: Run) => number} f */
  const perRound = (a, b, f) => {
    const xs = runs[a].map((r, i) => f(r) / f(runs[b][i]));
    return { median: median(xs), min: Math.min(...xs), max: Math.max(...xs) };
  };
  /** @param {{median: number, min: number, max: number}} r */
  const range = (r) => `${r.median.toFixed(2)}x [${r.min.toFixed(2)}-${r.max.toFixed(2)}]`;
  /** @param {number} x @param {number} goal */
  const verdict = (x, goal) => (x <= goal ? 'met' : 'MISSED');
  const time = (/** @type {Run} */ r) => r.ms;
  const tree = (/** @type {Run} */ r) => r.pss;
  const own = (/** @type {Run} */ r) => r.uss;
  console.log('');
  console.log(
    `Start and memory, median of ${RUNS} interleaved rounds (automatic backup of the day written in ${backupsWritten} of ${RUNS} cold starts);` +
      ` GL renderer "${runs.blank[0].renderer ?? '?'}": the program draws on the ${runs.cold[0].drawing.toUpperCase()}, so do the bare windows (same choice).`,
  );
  console.log(
    'Caches: the system file cache is warm for every start; cold = fresh data, config and cache folders (no web-engine, shader or font cache of the user), ' +
      'warm = the next start in the same folders, which then hold what the cold start left:',
  );
  for (const l of left) console.log(`  ${l}`);
  console.log(`Ratios: median of the rounds' own ratios [range over the rounds]; medians of the runs in ms and MiB.`);
  for (const [temp, prog, floor, blank] of /** @type {const} */ ([
    ['cold', 'cold', 'static', 'blank'],
    ['warm', 'warm', 'staticWarm', 'blankWarm'],
  ])) {
    const r = perRound(prog, floor, time);
    console.log(
      `  start to Today painted, 10,000 tasks, ${temp}: program ${ms(prog).toFixed(0)} ms vs static Today page ${ms(floor).toFixed(0)} ms: ` +
        `${range(r)} (+${(ms(prog) - ms(floor)).toFixed(0)} ms) (goal <= ${GOAL}x) ${verdict(r.median, GOAL)}; ` +
        `vs blank page ${ms(blank).toFixed(0)} ms: ${range(perRound(prog, blank, time))}; static / blank: ${range(perRound(floor, blank, time))}`,
    );
  }
  for (const [temp, bigKind, smallKind] of /** @type {const} */ ([
    ['cold', 'bigCold', 'cold'],
    ['warm', 'bigWarm', 'warm'],
  ])) {
    const r = perRound(bigKind, smallKind, time);
    console.log(
      `  start to Today painted, 100,000 vs 10,000 tasks, ${temp}: ${ms(bigKind).toFixed(0)} ms vs ${ms(smallKind).toFixed(0)} ms: ` +
        `${range(r)} (goal <= ${GOAL_BIG}x) ${verdict(r.median, GOAL_BIG)}; vs static Today page: ${range(perRound(bigKind, temp === 'cold' ? 'static' : 'staticWarm', time))}`,
    );
  }
  for (const [temp, prog, floor, blank] of /** @type {const} */ ([
    ['cold', 'cold', 'static', 'blank'],
    ['warm', 'warm', 'staticWarm', 'blankWarm'],
    ['cold, 100,000 tasks', 'bigCold', 'static', 'blank'],
  ])) {
    const r = perRound(prog, floor, tree);
    console.log(
      `  idle PSS of the process tree 10 s after a start, ${temp}: program ${pss(prog).toFixed(1)} MiB vs static Today page ${pss(floor).toFixed(1)} MiB: ` +
        `${range(r)} (goal <= ${GOAL}x) ${verdict(r.max, GOAL)} in every round; vs blank page ${pss(blank).toFixed(1)} MiB: ${range(perRound(prog, blank, tree))}; ` +
        `private memory ${uss(prog).toFixed(1)} vs ${uss(floor).toFixed(1)} MiB: ${range(perRound(prog, floor, own))}`,
    );
  }
  console.log(`  static Today page / blank page, idle PSS: ${range(perRound('static', 'blank', tree))}`);
  console.log('Breakdown, ms after the spawn (medians):');
  for (const [what, kind] of /** @type {const} */ ([
    ['program 10,000 tasks, cold  ', 'cold'],
    ['program 10,000 tasks, warm  ', 'warm'],
    ['program 100,000 tasks, cold ', 'bigCold'],
    ['program 100,000 tasks, warm ', 'bigWarm'],
  ]))
    console.log(`  ${what}: ${breakdown(runs[kind])}`);
  for (const [what, kind] of /** @type {const} */ ([
    ['static Today page, cold     ', 'static'],
    ['static Today page, warm     ', 'staticWarm'],
    ['blank page, cold            ', 'blank'],
  ]))
    console.log(`  ${what}: ${breakdown(runs[kind], BARE_STEPS)} | painted ${ms(kind).toFixed(0)}`);
  console.log('CPU used by the paint (median):');
  for (const [what, kind] of /** @type {const} */ ([
    ['program 10,000 tasks, cold', 'cold'],
    ['program 10,000 tasks, warm', 'warm'],
    ['static Today page, cold   ', 'static'],
    ['static Today page, warm   ', 'staticWarm'],
  ]))
    console.log(`  ${what}: ${cpuLine(runs[kind])}`);
  console.log('Idle PSS by process and kind (median of cold and warm):');
  for (const [what, kinds] of /** @type {const} */ ([
    ['program 10,000 tasks', ['cold', 'warm']],
    ['static Today page', ['static', 'staticWarm']],
  ])) {
    console.log(`  ${what}:`);
    for (const l of kindLines(kinds.flatMap((k) => runs[k]))) console.log(`    ${l}`);
  }
  console.log(
    "  (the program's windows share one web process: its pages, the script engine and the engine caches are that process's heap)",
  );
  console.log(
    `load average at the end: ${loadavg()
      .map((l) => l.toFixed(2))
      .join(' ')}`,
  );
} finally {
  removeDir(work);
}
