// @ts-check
// IPC round trips through the real program (build/mirv-automation), all in one page and one run:
//   - the bare script-message round trip (the automation build's echo handler: the same JSON
//     text posted, answered at once with no dispatch): the floor of every call;
//   - `app_version` (an own command) and a one-row select through the SQL bridge, each against it
//     (the select on an idle connection: answered on the loop's thread, without the worker's hop);
//   - 10,000 single-row inserts in one transaction, each awaited and sent the way the import
//     sends them (batches of 500), against the same statement reused through the SQLite C API
//     (bench_sql_service prints that side; it runs here too).
// Each line prints its ratio to its floor and the goal.

import { spawnSync } from 'node:child_process';
import { join } from 'node:path';
import { ROOT, startPreparedApp, waitFor } from '../tests/e2e/support/harness.mjs';

const native = spawnSync(join(ROOT, 'build/bench/bench_sql_service'), { encoding: 'utf8' });
const capiMatch = /inside one transaction[\s\S]*?C API, one statement reused\s+([\d.]+)\s*ms/.exec(native.stdout ?? '');
const selectFloor = /C API, statement reused\s+([\d.]+)\s*us/.exec(native.stdout ?? '');

const app = await startPreparedApp();
try {
  const s = app.session;
  await s.window('index.html');
  // The page's own start (its panes, its first loads) shares the loop with the calls measured:
  // measure once it has painted and every call of its own has been answered.
  await waitFor(async () => s.exec('return performance.getEntriesByName("today-list-painted").length > 0'), {
    timeout: 120000,
    what: 'Today painted',
  });
  await s.waitPageIdle(0, { timeout: 60000 });
  const db = 'sqlite:' + join(app.home.appDir, 'bench.db');
  const r = await s.run(
    `const db = args.db;
     const echo = window.webkit.messageHandlers.mirvEcho;
     const t = () => performance.now();
     const out = {};
     await mirv.invoke('plugin:sql|load', { db });
     await mirv.invoke('plugin:sql|execute', { db, query: 'CREATE TABLE IF NOT EXISTS t (id INTEGER PRIMARY KEY, title TEXT, due_at INTEGER, priority INTEGER)', values: [] });
     await mirv.invoke('plugin:sql|execute', { db, query: 'INSERT INTO t (title, due_at, priority) VALUES ($1, $2, $3)', values: ['task 0', 1700000000000, 0] });
     const select = { db, query: 'SELECT id, title, due_at, priority FROM t WHERE id = $1', values: [1] };
     const bare = async () => JSON.parse(await echo.postMessage(JSON.stringify({ cmd: 'plugin:sql|select', args: select })));
     const ROUNDS = 15, PER_ROUND = 200;
     // Warm up every path, then measure them interleaved in rounds so load shifts hit all alike;
     // each figure is the median of its rounds' means.
     for (let i = 0; i < 300; i++) { await bare(); await mirv.invoke('app_version'); await mirv.invoke('plugin:sql|select', select); }
     const rounds = { bareUs: [], appVersionUs: [], selectUs: [] };
     const timed = async (key, call) => {
       const t0 = t();
       for (let i = 0; i < PER_ROUND; i++) await call();
       rounds[key].push((t() - t0) * 1000 / PER_ROUND);
     };
     for (let round = 0; round < ROUNDS; round++) {
       await timed('bareUs', bare);
       await timed('appVersionUs', () => mirv.invoke('app_version'));
       await timed('selectUs', () => mirv.invoke('plugin:sql|select', select));
     }
     for (const [k, xs] of Object.entries(rounds)) out[k] = [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
     const insert = 'INSERT INTO t (title, due_at, priority) VALUES ($1, $2, $3)';
     await mirv.invoke('plugin:sql|execute', { db, query: 'BEGIN IMMEDIATE', values: [] });
     let t0 = t();
     for (let i = 0; i < 10000; i++) await mirv.invoke('plugin:sql|execute', { db, query: insert, values: ['task ' + i, 1700000000000 + i, i % 4] });
     out.awaitedMs = t() - t0;
     await mirv.invoke('plugin:sql|execute', { db, query: 'COMMIT', values: [] });
     await mirv.invoke('plugin:sql|execute', { db, query: 'BEGIN IMMEDIATE', values: [] });
     t0 = t();
     for (let i = 0; i < 10000; i += 500) {
       const statements = [];
       for (let k = i; k < i + 500; k++) statements.push({ query: 0, values: ['task ' + k, 1700000000000 + k, k % 4] });
       // As the page's binding sends them: the text once, the statements naming it.
       const answers = await mirv.invoke('plugin:sql|batch', { db, queries: [insert], statements });
       if (answers.length !== 500 || answers.some((a) => typeof a === 'string')) throw new Error('batch failed');
     }
     out.batchedMs = t() - t0;
     await mirv.invoke('plugin:sql|execute', { db, query: 'COMMIT', values: [] });
     // The transport alone: the same 20 messages through the bare round trip.
     t0 = t();
     for (let i = 0; i < 10000; i += 500) {
       const statements = [];
       for (let k = i; k < i + 500; k++) statements.push({ query: 0, values: ['task ' + k, 1700000000000 + k, k % 4] });
       JSON.parse(await echo.postMessage(JSON.stringify({ cmd: 'plugin:sql|batch', args: { db, queries: [insert], statements } })));
     }
     out.bareBatchMs = t() - t0;
     return out;`,
    { db },
  );
  if (r.err) throw new Error(r.err);
  const { bareUs, appVersionUs, selectUs, awaitedMs, batchedMs, bareBatchMs } = r.ok;
  console.log(
    "IPC through the program, one page, one run (after the page's own start; warm: statements prepared and every path run 300 times first; each the median of 15 interleaved rounds of 200 calls):",
  );
  console.log(`  bare script-message round trip (floor):   ${bareUs.toFixed(1)} µs`);
  console.log(
    `  app_version (own command):                 ${appVersionUs.toFixed(1)} µs  ratio ${(appVersionUs / bareUs).toFixed(2)}x the bare round trip (no goal)`,
  );
  console.log(
    `  one-row select through the bridge:         ${selectUs.toFixed(1)} µs  ratio ${(selectUs / bareUs).toFixed(2)}x the bare round trip (goal <= 1.2x) ${selectUs / bareUs <= 1.2 ? 'met' : 'MISSED'}` +
      (selectFloor ? `; C API floor ${selectFloor[1]} µs` : ''),
  );
  if (capiMatch) {
    const capi = Number(capiMatch[1]);
    console.log(`10,000 single-row inserts in one transaction; floor: the SQLite C API, same statement reused, ${capi} ms:`);
    console.log(
      `  each awaited through the bridge:           ${awaitedMs.toFixed(0)} ms  ratio ${(awaitedMs / capi).toFixed(1)}x (no goal: a page awaiting each)`,
    );
    console.log(
      `  batches of 500, as the import sends them:  ${batchedMs.toFixed(0)} ms  ratio ${(batchedMs / capi).toFixed(2)}x (goal <= 3x)`,
    );
    const carried = capi + bareBatchMs;
    console.log(
      `  floor of this transport: the same 20 messages through the bare round trip ${bareBatchMs.toFixed(0)} ms + C API ${capi} ms = ${carried.toFixed(0)} ms (${(carried / capi).toFixed(1)}x the C API); batches ratio to it ${(batchedMs / carried).toFixed(2)}x`,
    );
  } else {
    console.log(`10,000 inserts: each awaited ${awaitedMs.toFixed(0)} ms, batches of 500 ${batchedMs.toFixed(0)} ms`);
    console.log(native.stdout ? native.stdout.trim() : `bench_sql_service did not run: ${native.error?.message ?? native.stderr}`);
  }
} finally {
  await app.close();
}
