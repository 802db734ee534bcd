// IPC round trips through the real program: `app_version`, a one-row `select`, and 10,000
// single-row inserts through the SQL bridge, against the same inserts with the SQLite C API
// in-process (bench_sql_service prints that side). Prints per-call times and ratios.

import { join } from 'node:path';
import { spawnSync } from 'node:child_process';
import { ROOT, startApp } from '../tests/e2e/support/harness.mjs';

const app = await startApp();
try {
  const s = app.session;
  await s.window('index.html');
  const db = 'sqlite:' + join(app.home.appDir, 'bench.db');
  const r = await s.run(
    `const db = args.db;
     const t = () => performance.now();
     const out = {};
     let t0 = t();
     for (let i = 0; i < 2000; i++) await mirv.invoke('app_version');
     out.appVersionUs = (t() - t0) * 1000 / 2000;
     await mirv.invoke('plugin:sql|load', { db });
     await mirv.invoke('plugin:sql|execute', { db, query: 'CREATE TABLE IF NOT EXISTS b (id INTEGER PRIMARY KEY, v TEXT)', values: [] });
     await mirv.invoke('plugin:sql|execute', { db, query: 'INSERT INTO b (v) VALUES ($1)', values: ['x'] });
     t0 = t();
     for (let i = 0; i < 2000; i++) await mirv.invoke('plugin:sql|select', { db, query: 'SELECT id, v FROM b WHERE id = $1', values: [1] });
     out.selectUs = (t() - t0) * 1000 / 2000;
     await mirv.invoke('plugin:sql|execute', { db, query: 'BEGIN', values: [] });
     t0 = t();
     for (let i = 0; i < 10000; i++) await mirv.invoke('plugin:sql|execute', { db, query: 'INSERT INTO b (v) VALUES ($1)', values: ['row ' + i] });
     out.insert10kMs = t() - t0;
     await mirv.invoke('plugin:sql|execute', { db, query: 'COMMIT', values: [] });
     return out;`,
    { db },
  );
  if (r.err) throw new Error(r.err);
  const { appVersionUs, selectUs, insert10kMs } = r.ok;
  console.log(`IPC app_version round trip: ${appVersionUs.toFixed(1)} µs`);
  console.log(`IPC one-row select round trip: ${selectUs.toFixed(1)} µs`);
  console.log(`10,000 single-row inserts through the bridge (one transaction): ${insert10kMs.toFixed(0)} ms`);
  const native = spawnSync(join(ROOT, 'build/bench/bench_sql_service'), { encoding: 'utf8' });
  const m = /inside one transaction[\s\S]*?C API\s+([\d.]+)\s*ms/i.exec(native.stdout ?? '');
  if (m) {
    const capi = Number(m[1]);
    console.log(`same inserts with the SQLite C API in-process: ${capi} ms (bridge / C API = ${(insert10kMs / capi).toFixed(1)}x)`);
  } else {
    console.log(native.stdout ? native.stdout.trim() : `bench_sql_service did not run: ${native.error?.message ?? native.stderr}`);
  }
} finally {
  await app.close();
}
