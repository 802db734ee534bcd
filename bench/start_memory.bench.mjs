// @ts-check
// Start and memory against a bare WebKitGTK window (build/bench/bench_bare_window, one small
// page): the program (build/mirv-automation, started directly, no driver) on a mirv.db of
// 10,000 tasks, and on one of 100,000, with no backup of the day yet (so the automatic backup runs).
//   - start: from the spawn until the Today list is painted (the page's mark
//     "today-list-painted", which the automation build prints to stderr), against the spawn until
//     the bare page has painted;
//   - idle PSS of the process tree (the program and its web engine's processes) 10 s after the
//     spawn, against the bare window's tree.
// Floors, measured in the same rounds: the bare window drawing its page the way the program
// draws its own on this display (the same choice, by the program's code), and the bare window on
// WebKit's GPU path (WEBKIT_DISABLE_COMPOSITING_MODE=0, what WebKit does left alone).
// Caches: a cold start has fresh per-user data, config and cache folders (no web-engine cache, no
// Mesa shader cache; the system's file cache is warm, the binaries ran before); a warm start is
// the next start in the same folders (the day's backup then exists). Each kind runs once per
// round, rounds alternate them; prints each run, the medians, the ratios and the goals.
// Breakdown of each start of the program, from the marks it prints (the program's own and the
// page's): the spawn to the process's own code, the main window mapped, its page committed, its
// script running, its page loaded, the store opened (and migrated), the store checked, Today's
// first read answered, Today painted, and the automatic backup's start and end (the bare window's
// own steps beside it: its code, its window mapped, its page committed and loaded); the CPU each
// process had used when Today was painted; and the idle PSS by process and by kind of memory.

import { existsSync, mkdirSync, mkdtempSync, readdirSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { appProcesses, killApp, ROOT } from '../tests/e2e/support/harness.mjs';
import { benchHome, emptyDatabase, fullDatabase, removeDir } from './support/databases.mjs';
import { cpuMs, drawingOf, exeName, markTime, MEMORY_KINDS, procKiB, pssByKind, pssKiB, startLogged } from './support/processes.mjs';

const RUNS = 3;
const IDLE_AFTER_MS = 10_000;
const GOAL = 1.3;
const BARE = join(ROOT, 'build', 'bench', 'bench_bare_window');
const PROGRAM = join(ROOT, 'build', 'mirv-automation');
const DRAWING = 'WEBKIT_DISABLE_COMPOSITING_MODE';

/** The steps of a start, in order, as the program's output names them. @type {readonly (readonly [string, string])[]} */
const STEPS = [
  ['process-start', 'process code'],
  ['main-window-mapped', 'window mapped'],
  ['main-page-committed', 'page committed'],
  ['main-page-script', 'page script runs'],
  ['main-page-loaded', 'page loaded'],
  ['store-opened', 'store opened'],
  ['store-checked', 'store checked'],
  ['today-list-read', 'first read answered'],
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
 * Starts `binary` in `home`; resolves once `painted` matched a line and 10 s passed.
 * @returns {Promise<Run>}
 */
async function measure(binary, home, painted) {
  const started = Date.now();
  const { child, output } = startLogged(binary, [], home.env);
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
  /** @type {Record<'bare' | 'bareWarm' | 'bareGpu' | 'cold' | 'warm' | 'bigCold' | 'bigWarm', Run[]>} */
  const runs = { bare: [], bareWarm: [], bareGpu: [], cold: [], warm: [], bigCold: [], bigWarm: [] };
  let backupsWritten = 0;
  /** @param {Run} r */
  const line = (r) =>
    `${r.ms.toFixed(0)} ms, PSS ${r.pss.toFixed(1)} MiB, private ${r.uss.toFixed(1)} MiB, drawing ${r.drawing} (${r.split})`;
  for (let i = 0; i < RUNS; i++) {
    const hb = benchHome(null);
    runs.bare.push(await measure(BARE, hb, BARE_MARK));
    runs.bareWarm.push(await measure(BARE, hb, BARE_MARK));
    removeDir(hb.dir);
    const hg = benchHome(null, { env: { [DRAWING]: '0' } });
    runs.bareGpu.push(await measure(BARE, hg, BARE_MARK));
    removeDir(hg.dir);
    const hm = benchHome(full);
    runs.cold.push(await measure(PROGRAM, hm, PROGRAM_MARK));
    const backups = join(hm.appDir, 'auto-backups');
    if (existsSync(backups) && readdirSync(backups).some((n) => n.endsWith('.json'))) backupsWritten++;
    runs.warm.push(await measure(PROGRAM, hm, PROGRAM_MARK));
    removeDir(hm.dir);
    const hbig = benchHome(big);
    runs.bigCold.push(await measure(PROGRAM, hbig, PROGRAM_MARK));
    runs.bigWarm.push(await measure(PROGRAM, hbig, PROGRAM_MARK));
    removeDir(hbig.dir);
    console.log(`run ${i + 1}:`);
    console.log(`  bare window, cold:          ${line(runs.bare[i])}`);
    console.log(`  bare window, warm:          ${line(runs.bareWarm[i])}`);
    console.log(`  bare window, GPU path:      ${line(runs.bareGpu[i])}`);
    console.log(`  program 10,000 tasks cold:  ${line(runs.cold[i])}`);
    console.log(`  program 10,000 tasks warm:  ${line(runs.warm[i])}`);
    console.log(`  program 100,000 tasks cold: ${line(runs.bigCold[i])}`);
    console.log(`  program 100,000 tasks warm: ${line(runs.bigWarm[i])}`);
  }
  /** @param {keyof typeof runs} k */
  const ms = (k) => median(runs[k].map((r) => r.ms));
  /** @param {keyof typeof runs} k */
  const pss = (k) => median(runs[k].map((r) => r.pss));
  /** @param {keyof typeof runs} k */
  const worst = (k) => Math.max(...runs[k].map((r) => r.pss));
  /** @param {number} x */
  const verdict = (x) => (x <= GOAL ? 'met' : 'MISSED');
  const drawing = runs.cold[0].drawing;
  console.log('');
  console.log(
    `Start and memory, median of ${RUNS} starts each (automatic backup of the day written in ${backupsWritten} of ${RUNS} cold starts);` +
      ` GL renderer "${runs.bare[0].renderer ?? '?'}": the program draws on the ${drawing.toUpperCase()}, so does the bare window (same choice);`,
  );
  console.log('cold = fresh data, config and cache folders (no web-engine or shader cache), warm = the next start in the same folders:');
  for (const [cold, warm, tasks] of /** @type {const} */ ([
    ['cold', 'warm', '10,000'],
    ['bigCold', 'bigWarm', '100,000'],
  ])) {
    const s = ms(cold) / ms('bare');
    console.log(
      `  start to Today painted, ${tasks} tasks, cold: ${ms(cold).toFixed(0)} ms vs bare window ${ms('bare').toFixed(0)} ms (floor, drawn the same way, cold): ` +
        `ratio ${s.toFixed(2)}x (goal <= ${GOAL}x) ${verdict(s)}`,
    );
    const sw = ms(warm) / ms('bareWarm');
    console.log(
      `  start to Today painted, ${tasks} tasks, warm: ${ms(warm).toFixed(0)} ms vs bare window ${ms('bareWarm').toFixed(0)} ms (warm): ` +
        `ratio ${sw.toFixed(2)}x (goal <= ${GOAL}x) ${verdict(sw)}`,
    );
    const all = [...runs[cold], ...runs[warm]];
    const p = pss(cold) / pss('bare');
    const w = Math.max(worst(cold), worst(warm)) / pss('bare');
    console.log(
      `  idle PSS of the process tree 10 s after a start, ${tasks} tasks: cold ${pss(cold).toFixed(1)} MiB, warm ${pss(warm).toFixed(1)} MiB vs bare window tree ` +
        `${pss('bare').toFixed(1)} MiB (floor, drawn the same way): ratio ${p.toFixed(2)}x cold (goal <= ${GOAL}x in every start; worst start ${w.toFixed(2)}x) ${verdict(w)}`,
    );
    // Other programs on the machine that map the same libraries lower every PSS of a round: each
    // start is also set against the bare window of its own round, and by its private memory.
    const inRound = Math.max(
      ...runs[cold].map((r, i) => r.pss / runs.bare[i].pss),
      ...runs[warm].map((r, i) => r.pss / runs.bareWarm[i].pss),
    );
    const uss = median(runs[cold].map((r) => r.uss));
    const ussBare = median(runs.bare.map((r) => r.uss));
    console.log(
      `    the same against the bare window of each round: worst ${inRound.toFixed(2)}x ${verdict(inRound)}; ` +
        `private memory (no shared pages) ${uss.toFixed(1)} MiB vs ${ussBare.toFixed(1)} MiB cold: ratio ${(uss / ussBare).toFixed(2)}x`,
    );
    console.log(`    steps, ms after the spawn (median): ${breakdown(runs[cold])} (cold)`);
    console.log(`    steps, ms after the spawn (median): ${breakdown(runs[warm])} (warm)`);
    console.log(`    CPU used by Today painted (median): ${cpuLine(runs[cold])} (cold); ${cpuLine(runs[warm])} (warm)`);
    for (const l of kindLines(all)) console.log(`    idle PSS by kind (median of cold and warm): ${l}`);
  }
  const sg = ms('cold') / ms('bareGpu');
  console.log(
    `  start (10,000 tasks, cold) vs bare window on WebKit's GPU path ${ms('bareGpu').toFixed(0)} ms (cold; the floor as WebKit draws left alone): ratio ${sg.toFixed(2)}x`,
  );
  console.log(
    `  PSS (10,000 tasks, cold) vs bare window tree on WebKit's GPU path ${pss('bareGpu').toFixed(1)} MiB: ratio ${(pss('cold') / pss('bareGpu')).toFixed(2)}x`,
  );
  console.log(
    `  bare window: steps, ms after the spawn (median): ${breakdown(runs.bare, BARE_STEPS)} | painted ${ms('bare').toFixed(0)} (cold); ` +
      `${breakdown(runs.bareWarm, BARE_STEPS)} | painted ${ms('bareWarm').toFixed(0)} (warm)`,
  );
  console.log(`  bare window: CPU used by its paint (median): ${cpuLine(runs.bare)} (cold); idle PSS by kind:`);
  for (const l of kindLines(runs.bare)) console.log(`    ${l}`);
  console.log(
    "  (the main window and the widget share one web process: their pages, the script engine and the engine caches are that process's heap)",
  );
  console.log(
    `load average at the end: ${loadavg()
      .map((l) => l.toFixed(2))
      .join(' ')}`,
  );
} finally {
  removeDir(work);
}
