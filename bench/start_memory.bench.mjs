// @ts-check
// Start and memory against a bare WebKitGTK window (build/bench/bench_bare_window, one small
// page): the program (build/mirv-automation, started directly, no driver) on a mirv.db of
// 10,000 tasks with no backup of the day yet (so the automatic backup runs).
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

import { existsSync, mkdtempSync, readdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { appProcesses, killApp, ROOT } from '../tests/e2e/support/harness.mjs';
import { benchHome, emptyDatabase, fullDatabase, removeDir } from './support/databases.mjs';
import { drawingOf, exeName, markTime, pssKiB, startLogged } from './support/processes.mjs';

const RUNS = 3;
const IDLE_AFTER_MS = 10_000;
const GOAL = 1.3;
const BARE = join(ROOT, 'build', 'bench', 'bench_bare_window');
const PROGRAM = join(ROOT, 'build', 'mirv-automation');
const DRAWING = 'WEBKIT_DISABLE_COMPOSITING_MODE';

/** Starts `binary` in `home`; resolves {ms, pss, drawing, ...} once `painted` matched a line and 10 s passed. */
async function measure(binary, home, painted) {
  const started = Date.now();
  const { child, output } = startLogged(binary, [], home.env);
  try {
    const at = await markTime(output, painted, `${binary} painted`);
    await sleep(Math.max(0, started + IDLE_AFTER_MS - Date.now()));
    const pids = appProcesses(home, { helpers: true });
    let drawing = '?';
    const each = pids.map((pid) => {
      const name = exeName(pid) || String(pid);
      if (name === 'WebKitWebProcess') drawing = drawingOf(pid);
      return { name, mib: pssKiB(pid) / 1024 };
    });
    const pss = each.reduce((sum, p) => sum + p.mib, 0);
    const split = each.map((p) => `${p.name} ${p.mib.toFixed(0)}`).join(', ');
    const renderer = /^drawing \S+ (.*)$/m.exec(output())?.[1];
    return { ms: at - started, pss, processes: pids.length, split, drawing, renderer };
  } finally {
    child.kill('SIGTERM');
    await killApp(home);
  }
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const BARE_MARK = /^painted ([\d.]+)$/m;
const PROGRAM_MARK = /mirv-mark today-list-painted ([\d.]+)/;

const work = mkdtempSync(join(tmpdir(), 'mirv-bench-start-'));
try {
  const full = fullDatabase(await emptyDatabase(work), work);
  /** @type {Record<'bare' | 'bareWarm' | 'bareGpu' | 'cold' | 'warm', {ms: number, pss: number, processes: number, split: string, drawing: string, renderer: string | undefined}[]>} */
  const runs = { bare: [], bareWarm: [], bareGpu: [], cold: [], warm: [] };
  let backupsWritten = 0;
  const line = (r) => `${r.ms.toFixed(0)} ms, PSS ${r.pss.toFixed(1)} MiB, drawing ${r.drawing} (${r.split})`;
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
    console.log(`run ${i + 1}:`);
    console.log(`  bare window, cold:         ${line(runs.bare[i])}`);
    console.log(`  bare window, warm:         ${line(runs.bareWarm[i])}`);
    console.log(`  bare window, GPU path:     ${line(runs.bareGpu[i])}`);
    console.log(`  program 10,000 tasks cold: ${line(runs.cold[i])}`);
    console.log(`  program 10,000 tasks warm: ${line(runs.warm[i])}`);
  }
  const ms = (k) => median(runs[k].map((r) => r.ms));
  const pss = (k) => median(runs[k].map((r) => r.pss));
  const worst = Math.max(...runs.cold.map((r) => r.pss));
  const ratio = (a, b) => a / b;
  const verdict = (x) => (x <= GOAL ? 'met' : 'MISSED');
  const drawing = runs.cold[0].drawing;
  console.log('');
  console.log(
    `Start and memory, median of ${RUNS} starts each (automatic backup of the day written in ${backupsWritten} of ${RUNS} cold starts);` +
      ` GL renderer "${runs.bare[0].renderer ?? '?'}": the program draws on the ${drawing.toUpperCase()}, so does the bare window (same choice);`,
  );
  console.log('cold = fresh data, config and cache folders (no web-engine or shader cache), warm = the next start in the same folders:');
  const s = ratio(ms('cold'), ms('bare'));
  console.log(
    `  start to Today painted, 10,000 tasks, cold: ${ms('cold').toFixed(0)} ms vs bare window ${ms('bare').toFixed(0)} ms (floor, drawn the same way, cold): ` +
      `ratio ${s.toFixed(2)}x (goal <= ${GOAL}x) ${verdict(s)}`,
  );
  const sg = ratio(ms('cold'), ms('bareGpu'));
  console.log(
    `  the same start vs bare window on WebKit's GPU path ${ms('bareGpu').toFixed(0)} ms (cold; the floor as WebKit draws left alone): ratio ${sg.toFixed(2)}x`,
  );
  const sw = ratio(ms('warm'), ms('bareWarm'));
  console.log(
    `  start to Today painted, 10,000 tasks, warm: ${ms('warm').toFixed(0)} ms vs bare window ${ms('bareWarm').toFixed(0)} ms (warm): ratio ${sw.toFixed(2)}x`,
  );
  const p = ratio(pss('cold'), pss('bare'));
  console.log(
    `  idle PSS of the process tree 10 s after a cold start: ${pss('cold').toFixed(1)} MiB vs bare window tree ${pss('bare').toFixed(1)} MiB (floor, drawn the same way): ` +
      `ratio ${p.toFixed(2)}x (goal <= ${GOAL}x in every start; worst start ${(worst / pss('bare')).toFixed(2)}x) ${verdict(worst / pss('bare'))}`,
  );
  console.log(
    `  the same PSS vs bare window tree on WebKit's GPU path ${pss('bareGpu').toFixed(1)} MiB: ratio ${ratio(pss('cold'), pss('bareGpu')).toFixed(2)}x`,
  );
} finally {
  removeDir(work);
}
