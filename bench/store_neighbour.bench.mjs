// @ts-check
// Another program beside the real program's store: Mirv (build/mirv-automation, driven by
// WebKitWebDriver under Xvfb, a fresh per-user folder, its main page open on a mirv.db of 10,000
// tasks) and a second process with Python's own sqlite3 (bench/support/store_neighbour.py: the
// system's SQLite with its defaults: WAL, automatic checkpoint at 1000 pages, synchronous as WAL
// leaves it). The floor of each line is measured in the same run: the same neighbour on a copy of
// the same store that no program of ours has open (the control store), or the program's own
// statements. Two benchmarks, chosen by the first argument:
//
//   wal         WAL growth: the neighbour inserts a row every 20 ms into mirv.db and, at the same
//               time, into the control store, for MIRV_BENCH_WAL_SECONDS per phase (default 300).
//               Prints the largest mirv.db-wal and control-wal of each phase and their ratio
//               (goal <= 1.5x). Phase 1: the program at rest (nobody acts in it); phase 2: the
//               program writing, a task added about every second.
//   checkpoint  The neighbour's PRAGMA wal_checkpoint(TRUNCATE) with a 5 s busy timeout, 20 times,
//               paced (a connection of its own for each, as a tool run by hand opens one). At
//               rest: on mirv.db and on the control store in turn; busy answers (goal 0 of 20)
//               and the longest wait against the control store's. While the program writes (a
//               task about every second): the longest wait against the program's longest
//               statement in that time (as its writer timed it).
//
// Who writes for the program (MIRV_BENCH_STORE_WRITER): `page` (default) inserts a task through
// the main page's own SQL bridge (mirv.invoke('plugin:sql|execute') on the page's connection to
// mirv.db, timed in the page: the bridge's round trip around the statement), with the agent
// server off; `agent` switches the agent server on (agent.json at start) and adds the task with
// its MCP tool create_task (timed by the client: HTTP round trip). The agent server's pool keeps
// a connection open while it runs, so `agent` measures a program that never rests; `page` is the
// store as the pages alone leave it.
//
// Beside each phase: how often the program held mirv.db or its -wal open (its descriptors, read
// from /proc every 100 ms: links only, nothing opened), which says whether it rested.
//
// Caches: the system's file cache is warm (both stores were just written and copied); the
// program's page caches are whatever its rests leave (a connection that rests closes and drops
// them); the control store is opened by nothing but the neighbour.

import { spawn } from 'node:child_process';
import { copyFileSync, mkdtempSync, readdirSync, readlinkSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { appProcesses, ROOT, startApp, waitFor } from '../tests/e2e/support/harness.mjs';
import { agentUp, connectAgent, enableAgent } from '../tests/e2e/support/stores.mjs';
import { benchHome, emptyDatabase, fullDatabase, removeDir } from './support/databases.mjs';

const MODE = process.argv[2];
const SECONDS = Number(process.env.MIRV_BENCH_WAL_SECONDS ?? 300);
const WRITER = process.env.MIRV_BENCH_STORE_WRITER ?? 'page';
const CHECKPOINTS = 20;
const CHECKPOINT_PACE_MS = 730;
const WRITE_EVERY_MS = 1000;
const NEIGHBOUR = join(ROOT, 'bench', 'support', 'store_neighbour.py');

if (MODE !== 'wal' && MODE !== 'checkpoint') throw new Error('usage: store_neighbour.bench.mjs wal|checkpoint');
if (WRITER !== 'page' && WRITER !== 'agent') throw new Error('MIRV_BENCH_STORE_WRITER: page or agent');
if (!(SECONDS > 0)) throw new Error('MIRV_BENCH_WAL_SECONDS: a number of seconds');

const kib = (/** @type {number} */ b) => (b / 1024).toFixed(0);
const walSize = (/** @type {string} */ file) => {
  try {
    return statSync(file + '-wal').size;
  } catch {
    return 0;
  }
};

/**
 * The neighbour: runs store_neighbour.py with `args`, hands each JSON line it prints to `line`,
 * resolves with every line once it has ended (rejects when it failed).
 * @param {string[]} args
 * @param {(v: any) => void} [line]
 * @returns {Promise<any[]>}
 */
function neighbour(args, line = () => {}) {
  const child = spawn('python3', [NEIGHBOUR, ...args], { stdio: ['pipe', 'pipe', 'inherit'] });
  /** @type {any[]} */
  const lines = [];
  let rest = '';
  child.stdout.on('data', (d) => {
    rest += d;
    let at;
    while ((at = rest.indexOf('\n')) >= 0) {
      const v = JSON.parse(rest.slice(0, at));
      rest = rest.slice(at + 1);
      lines.push(v);
      line(v);
    }
  });
  return new Promise((resolve, reject) => {
    child.once('error', reject);
    child.once('exit', (code) => (code === 0 ? resolve(lines) : reject(new Error(`store_neighbour.py ${args[0]} ended (${code})`))));
  });
}

/**
 * Samples, every 100 ms until `stop()`, whether the program's process has mirv.db or its -wal
 * open (its /proc descriptors' links). `stop()` answers {samples, held}.
 * @param {number} pid
 * @param {string} store
 */
function heldSampler(pid, store) {
  let samples = 0;
  let held = 0;
  let running = true;
  const names = new Set([store, store + '-wal']);
  const done = (async () => {
    while (running) {
      let open = false;
      try {
        for (const fd of readdirSync(`/proc/${pid}/fd`)) {
          try {
            if (names.has(readlinkSync(`/proc/${pid}/fd/${fd}`))) open = true;
          } catch {
            /* closed meanwhile */
          }
        }
      } catch {
        /* the process is gone */
      }
      samples++;
      if (open) held++;
      await sleep(100);
    }
  })();
  return async () => {
    running = false;
    await done;
    return { samples, held };
  };
}

/**
 * The program's writer: adds a task about every WRITE_EVERY_MS until `stop()`, each timed; `stop()`
 * answers the times in ms (and the failures' texts).
 * @param {{ session: any }} app
 * @param {string} store
 * @param {{ port: number, token: string } | null} agent
 */
async function programWriter(app, store, agent) {
  const client = agent ? await connectAgent(agent, 'mirv-bench') : null;
  /** @type {number[]} */
  const times = [];
  /** @type {string[]} */
  const failures = [];
  let running = true;
  let n = 0;
  const done = (async () => {
    while (running) {
      const next = Date.now() + WRITE_EVERY_MS;
      const title = `旁边写入时添加 ${++n}`;
      if (client) {
        const t = process.hrtime.bigint();
        try {
          const r = await client.callTool({ name: 'create_task', arguments: { title } });
          if (r.isError) failures.push(JSON.stringify(r.content));
          else times.push(Number(process.hrtime.bigint() - t) / 1e6);
        } catch (e) {
          failures.push(String(e));
        }
      } else {
        const r = await app.session.run(
          `const t = performance.now();
           await mirv.invoke('plugin:sql|execute', { db: args.db, query: args.query, values: [args.title, Date.now(), Date.now()] });
           return performance.now() - t;`,
          {
            db: 'sqlite:' + store,
            query: 'INSERT INTO tasks (title, created_at, updated_at) VALUES ($1, $2, $3)',
            title,
          },
        );
        if (r.err !== undefined) failures.push(r.err);
        else times.push(r.ok);
      }
      const pause = next - Date.now();
      if (pause > 0 && running) await sleep(pause);
    }
  })();
  return async () => {
    running = false;
    await done;
    await client?.close();
    return { times, failures };
  };
}

/** @param {number[]} xs */
const maxOf = (xs) => xs.reduce((a, b) => Math.max(a, b), 0);

/** @param {{ samples: number, held: number }} h */
const heldText = (h) =>
  `the program held mirv.db or its -wal open in ${h.held} of ${h.samples} samples (${((100 * h.held) / Math.max(1, h.samples)).toFixed(0)}%)`;

/** @param {{ times: number[], failures: string[] }} w */
function writerText(w) {
  const sorted = [...w.times].sort((a, b) => a - b);
  const median = sorted.length ? sorted[Math.floor(sorted.length / 2)] : NaN;
  const failed = w.failures.length ? `, ${w.failures.length} failed (first: ${w.failures[0]})` : '';
  const slow = w.times.filter((t) => t > 100).length;
  return `${w.times.length} tasks added, statement median ${median.toFixed(2)} ms, longest ${maxOf(w.times).toFixed(2)} ms, ${slow} over 100 ms${failed}`;
}

// ---- the stores and the program ---------------------------------------------------------------

const dir = mkdtempSync(join(tmpdir(), 'mirv-bench-neighbour-'));
const empty = await emptyDatabase(dir);
const full = fullDatabase(empty, dir);
const control = join(dir, 'control.db');
copyFileSync(full, control);
const home = benchHome(full);
const store = join(home.appDir, 'mirv.db');
const agent = WRITER === 'agent' ? await enableAgent(home.appDir) : null;
await agent?.release();
const app = await startApp({ home });
let failed = false;
try {
  const s = app.session;
  await waitFor(async () => s.exec('return performance.getEntriesByName("today-list-painted").length === 1'), {
    timeout: 60000,
    what: 'Today painted',
  });
  if (agent) await agentUp(agent);
  const [pid] = appProcesses(home);
  if (!pid) throw new Error('the program is not running');
  console.log(
    `mirv.db of 10,000 tasks beside another program (Python's sqlite3, SQLite's defaults); the program: build/mirv-automation under Xvfb, main page open; ` +
      `its writer: ${WRITER === 'agent' ? 'an MCP client calling create_task (agent server on: its pool keeps a connection open)' : "the main page's SQL bridge (agent server off)"}; ` +
      `control store: a copy of the same file no program of ours opens; file cache warm, the program's page caches as its rests leave them`,
  );

  if (MODE === 'wal') {
    for (const phase of ['rest', 'writing']) {
      // Each phase starts from logs with nothing in them: the neighbour's checkpoint cuts both.
      await neighbour(['checkpoint', '1', '0', store, control]);
      const before = [walSize(store), walSize(control)];
      const held = heldSampler(pid, store);
      const writer = phase === 'writing' ? await programWriter(app, store, agent) : null;
      const errors = [];
      const [end] = (
        await neighbour(['write', String(SECONDS), store, control], (v) => {
          if (v.error) errors.push(v);
        })
      ).slice(-1);
      const wrote = await writer?.();
      const h = await held();
      const [most, floor] = end.max;
      console.log(
        `phase ${phase === 'rest' ? '1, the program at rest (nobody acts in it)' : `2, the program writing (a task about every ${WRITE_EVERY_MS} ms)`}: ` +
          `${end.ticks} inserts into each store over ${end.seconds} s (${end.late} ticks late), -wal before ${kib(before[0])} / ${kib(before[1])} KiB; ${heldText(h)}` +
          (wrote ? `; the program's writer: ${writerText(wrote)}` : '') +
          (errors.length ? `; the neighbour's inserts failed ${errors.length} times (first: ${errors[0].error} on ${errors[0].file})` : ''),
      );
      console.log(
        `  largest mirv.db-wal ${kib(most)} KiB; floor (control store's -wal, same writer, same time) ${kib(floor)} KiB: ${(most / floor).toFixed(2)}x (goal <= 1.5x)`,
      );
    }
  } else {
    for (const phase of ['rest', 'writing']) {
      const held = heldSampler(pid, store);
      const writer = phase === 'writing' ? await programWriter(app, store, agent) : null;
      const files = phase === 'rest' ? [store, control] : [store];
      const lines = await neighbour(['checkpoint', String(CHECKPOINTS), String(CHECKPOINT_PACE_MS), ...files]);
      const wrote = await writer?.();
      const h = await held();
      const of = (/** @type {string} */ file) => lines.filter((l) => l.file === file);
      const busy = (/** @type {any[]} */ ls) => ls.filter((l) => l.error || l.busy !== 0).length;
      const longest = (/** @type {any[]} */ ls) => maxOf(ls.map((l) => l.ms));
      const mine = of(store);
      const firstBusy = mine.find((l) => l.error || l.busy !== 0);
      const busyText = firstBusy
        ? ` (first: ${firstBusy.error ?? `busy=${firstBusy.busy} log=${firstBusy.log} checkpointed=${firstBusy.done}`})`
        : '';
      if (phase === 'rest') {
        const floor = of(control);
        console.log(
          `at rest: ${CHECKPOINTS} checkpoints ${CHECKPOINT_PACE_MS} ms apart on mirv.db and on the control store in turn; ${heldText(h)}`,
        );
        console.log(
          `  busy answers on mirv.db: ${busy(mine)} of ${mine.length} (goal 0)${busyText}; on the control store ${busy(floor)} of ${floor.length}`,
        );
        console.log(
          `  longest wait on mirv.db ${longest(mine).toFixed(2)} ms; floor (control store) ${longest(floor).toFixed(2)} ms: ${(longest(mine) / longest(floor)).toFixed(2)}x`,
        );
      } else {
        console.log(
          `while the program writes (a task about every ${WRITE_EVERY_MS} ms): ${CHECKPOINTS} checkpoints ${CHECKPOINT_PACE_MS} ms apart on mirv.db; ${heldText(h)}; the program's writer: ${writerText(/** @type {any} */ (wrote))}`,
        );
        console.log(`  busy answers: ${busy(mine)} of ${mine.length}${busyText}`);
        const statement = maxOf(/** @type {any} */ (wrote).times);
        console.log(
          `  longest checkpoint wait ${longest(mine).toFixed(2)} ms; floor (the program's longest statement meanwhile) ${statement.toFixed(2)} ms: ${(longest(mine) / statement).toFixed(2)}x`,
        );
      }
    }
  }
} catch (e) {
  failed = true;
  console.error(e);
} finally {
  await app.close();
  removeDir(dir);
}
process.exit(failed ? 1 : 0);
