// Start and memory against a bare WebKitGTK window (build/bench/bench_bare_window, one small
// page): the program (build/mirv-automation, started directly, no driver) on a mirv.db of
// 10,000 tasks with no backup of the day yet (so the automatic backup runs), each start in a
// fresh per-user folder.
//   - start: from the spawn until the Today list is painted (the page's mark
//     "today-list-painted", which the automation build prints to stderr), against the spawn until the bare
//     page has painted;
//   - idle PSS of the process tree (the program and its web engine's processes) 10 s after the
//     spawn, against the bare window's tree.
// Runs alternate between the two; prints each run, the medians, the ratios and the goals.

import { spawn } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, readlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { appProcesses, freshHome, killApp, ROOT, waitFor } from '../tests/e2e/support/harness.mjs';
import { emptyDatabase, fullDatabase, removeDir } from './support/databases.mjs';

const RUNS = 3;
const IDLE_AFTER_MS = 10_000;
const BARE = join(ROOT, 'build', 'bench', 'bench_bare_window');
const PROGRAM = join(ROOT, 'build', 'mirv-automation');

/** PSS in KiB of one process (smaps_rollup), 0 when it is gone. */
function pssKiB(pid) {
  try {
    const m = /^Pss:\s+(\d+) kB/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'));
    return m ? Number(m[1]) : 0;
  } catch {
    return 0;
  }
}

/** Starts `binary` in `home`; resolves {ms, pss} once `painted` matched a line and 10 s passed. */
async function measure(binary, home, painted) {
  const started = Date.now();
  // Line-buffered output (the page's console messages arrive on stderr): a mark is read when it
  // is printed, not when a pipe buffer fills.
  const child = spawn('stdbuf', ['-oL', binary], { env: home.env, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  child.stdout.on('data', (d) => (out += d));
  child.stderr.on('data', (d) => (out += d));
  try {
    const at = await waitFor(
      () => {
        const m = painted.exec(out);
        return m ? Number(m[1]) : null;
      },
      { timeout: 120000, interval: 10, what: `${binary} painted` },
    );
    await sleep(Math.max(0, started + IDLE_AFTER_MS - Date.now()));
    const pids = appProcesses(home, { helpers: true });
    const each = pids.map((pid) => {
      let name = String(pid);
      try {
        name = readlinkSync(`/proc/${pid}/exe`).split('/').pop();
      } catch {
        /* gone */
      }
      return { name, mib: pssKiB(pid) / 1024 };
    });
    const pss = each.reduce((sum, p) => sum + p.mib, 0);
    const split = each.map((p) => `${p.name} ${p.mib.toFixed(0)}`).join(', ');
    return { ms: at - started, pss, processes: pids.length, split };
  } finally {
    child.kill('SIGTERM');
    await killApp(home);
  }
}

/** A fresh per-user folder past onboarding, holding a copy of the database (or none). */
function home(database) {
  const h = freshHome();
  mkdirSync(h.appDir, { recursive: true });
  if (database) {
    writeFileSync(join(h.appDir, 'onboarding.done'), '1');
    copyFileSync(database, join(h.appDir, 'mirv.db'));
  }
  return h;
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const work = mkdtempSync(join(tmpdir(), 'mirv-bench-start-'));
try {
  const full = fullDatabase(await emptyDatabase(work), work);
  const bare = [];
  const ours = [];
  let backupsWritten = 0;
  for (let i = 0; i < RUNS; i++) {
    const hb = home(null);
    bare.push(await measure(BARE, hb, /^painted ([\d.]+)$/m));
    removeDir(hb.dir);
    const hm = home(full);
    ours.push(await measure(PROGRAM, hm, /mirv-mark today-list-painted ([\d.]+)/));
    const backups = join(hm.appDir, 'auto-backups');
    if (existsSync(backups) && readdirSync(backups).some((n) => n.endsWith('.json'))) backupsWritten++;
    removeDir(hm.dir);
    const b = bare[i];
    const m = ours[i];
    console.log(
      `run ${i + 1}: bare window painted ${b.ms.toFixed(0)} ms, PSS ${b.pss.toFixed(1)} MiB (${b.split}); ` +
        `program with 10,000 tasks painted ${m.ms.toFixed(0)} ms, PSS ${m.pss.toFixed(1)} MiB (${m.split})`,
    );
  }
  const bs = median(bare.map((r) => r.ms));
  const ms = median(ours.map((r) => r.ms));
  const bp = median(bare.map((r) => r.pss));
  const mp = median(ours.map((r) => r.pss));
  const worst = Math.max(...ours.map((r) => r.pss));
  console.log(`Start and memory, median of ${RUNS} starts (automatic backup of the day written in ${backupsWritten} of ${RUNS}):`);
  console.log(`  start to shell painted, 10,000 tasks: ${ms.toFixed(0)} ms vs bare WebKitGTK window ${bs.toFixed(0)} ms: ratio ${(ms / bs).toFixed(2)}x (goal <= 1.3x)`);
  console.log(`  idle PSS 10 s after start:            ${mp.toFixed(1)} MiB vs bare window ${bp.toFixed(1)} MiB: ratio ${(mp / bp).toFixed(2)}x (goal <= 1.3x in every start; worst start ${(worst / bp).toFixed(2)}x)`);
} finally {
  removeDir(work);
}
