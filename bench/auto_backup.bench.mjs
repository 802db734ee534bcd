// @ts-check
// What the daily automatic backup costs the web process: the program (build/mirv-automation, or
// MIRV_BENCH_PROGRAM) started directly on a mirv.db of 10,000 and of 100,000 tasks, once with the
// day's backup due (it is written after Today has painted) and once with it already written (the
// floor: the same start without a backup). Read from /proc: the web process's PSS once the start
// has settled (10 s after the spawn, and at least 2 s after the backup appeared) and its peak
// resident size (VmHWM) over the whole start, and the time from the spawn to the backup file.
// Caches: every start in fresh per-user, config and cache folders (cold); the system's file
// cache is warm. Rounds alternate the two kinds; prints each run, the medians and the ratios.

import { mkdirSync, mkdtempSync, readdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { appProcesses, killApp, ROOT, waitFor } from '../tests/e2e/support/harness.mjs';
import { benchHome, emptyDatabase, fullDatabase, removeDir } from './support/databases.mjs';
import { exeName, markTime, procKiB, startLogged } from './support/processes.mjs';

const RUNS = 2;
const SETTLE_MS = 10_000;
const PROGRAM = resolve(process.env.MIRV_BENCH_PROGRAM || join(ROOT, 'build', 'mirv-automation'));
const BACKUP = /^mirv-backup-\d{8}-\d{6}\.json$/;
const PAINTED = /mirv-mark today-list-painted ([\d.]+)/;

/** The web process of a start (the program draws its three windows in one). */
function webProcess(home) {
  return appProcesses(home, { helpers: true }).find((pid) => exeName(pid) === 'WebKitWebProcess');
}

/** One start; resolves {backupMs, pss, peak} (MiB) of its web process. */
async function measure(home, due) {
  home.exeDir = dirname(PROGRAM);
  const started = Date.now();
  const { child, output } = startLogged(PROGRAM, [], home.env);
  const folder = join(home.appDir, 'auto-backups');
  const backups = () => {
    try {
      return readdirSync(folder).filter((n) => BACKUP.test(n)).length;
    } catch {
      return 0;
    }
  };
  const before = backups();
  try {
    await markTime(output, PAINTED, 'Today painted');
    let backupMs = null;
    if (due) {
      await waitFor(() => backups() > before, { timeout: 300000, interval: 20, what: 'the backup' });
      backupMs = Date.now() - started;
    }
    await sleep(Math.max(0, started + SETTLE_MS - Date.now(), backupMs === null ? 0 : 2000 - (Date.now() - started - backupMs)));
    const pid = webProcess(home);
    return { backupMs, pss: procKiB(pid, 'smaps_rollup', 'Pss') / 1024, peak: procKiB(pid, 'status', 'VmHWM') / 1024 };
  } finally {
    child.kill('SIGTERM');
    await killApp(home);
  }
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const work = mkdtempSync(join(tmpdir(), 'mirv-bench-backup-'));
try {
  const empty = await emptyDatabase(work);
  console.log(`The automatic backup in the web process of ${PROGRAM} (${RUNS} rounds, medians; cold starts):`);
  for (const count of [10_000, 100_000]) {
    const dir = join(work, String(count));
    mkdirSync(dir);
    const full = fullDatabase(empty, dir, { count });
    /** @type {{due: {backupMs: number | null, pss: number, peak: number}[], floor: {backupMs: number | null, pss: number, peak: number}[]}} */
    const runs = { due: [], floor: [] };
    for (let i = 0; i < RUNS; i++) {
      for (const due of [true, false]) {
        const home = benchHome(full, { backedUp: !due });
        const r = await measure(home, due);
        removeDir(home.dir);
        runs[due ? 'due' : 'floor'].push(r);
        console.log(
          `  ${count.toLocaleString('en')} tasks, ${due ? 'backup due    ' : 'backup written'}: web process PSS ${r.pss.toFixed(1)} MiB, ` +
            `peak resident ${r.peak.toFixed(1)} MiB${r.backupMs === null ? '' : `, backup file ${r.backupMs} ms after the spawn`}`,
        );
      }
    }
    const m = (kind, key) => median(runs[kind].map((r) => r[key]));
    console.log(
      `  ${count.toLocaleString('en')} tasks: PSS ${m('due', 'pss').toFixed(1)} MiB with the backup vs ${m('floor', 'pss').toFixed(1)} MiB without ` +
        `(floor): ratio ${(m('due', 'pss') / m('floor', 'pss')).toFixed(2)}x; peak resident ${m('due', 'peak').toFixed(1)} vs ${m('floor', 'peak').toFixed(1)} MiB: ` +
        `ratio ${(m('due', 'peak') / m('floor', 'peak')).toFixed(2)}x; backup written ${m('due', 'backupMs')} ms after the spawn`,
    );
  }
} finally {
  removeDir(work);
}
