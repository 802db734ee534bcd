// The agent server over one keep-alive connection on 127.0.0.1: `tools/call list_tasks` (default
// arguments: open tasks, limit 50) on a mirv.db of 10,000 tasks, and `GET /api/v1/ping` on the
// same server. Requests go one after another; prints median and p99 latency and requests per
// second for both, and list_tasks against ping.
//
// Runs $BUILD/mirv-agent-serve (BUILD defaults to build) on a fresh per-user folder.

import { spawn } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import Database from 'better-sqlite3';
import { freePort } from '../tests/e2e/support/harness.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const program = path.resolve(root, process.env.BUILD ?? 'build', 'mirv-agent-serve');
const schema = fs.readFileSync(path.join(root, 'tests', 'native', 'agent_server', 'schema.sql'), 'utf8');

const TASKS = 10_000;
const WARMUP = 200;
const MEASURED = 2_000;

// A store that looks lived in: a third done, due dates spread over a year around now (some
// without a date), the four built-in categories, a few subtasks.
function buildStore(dbPath) {
  const db = new Database(dbPath);
  db.exec(schema);
  const categories = [['work', 1], ['life', 2], ['study', 3], ['health', 4]];
  const now = Date.now();
  const day = 86_400_000;
  let seed = 12345;
  const rand = (n) => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return seed % n;
  };
  const insert = db.prepare(
    `INSERT INTO tasks (title, note, due_at, is_all_day, priority, category, category_id, done, done_at,
                        created_at, updated_at, parent_id, start_at)
     VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)`,
  );
  db.transaction(() => {
    for (let i = 1; i <= TASKS; i++) {
      const [category, categoryId] = categories[rand(4)];
      const allDay = rand(3) === 0 ? 1 : 0;
      const due = rand(8) === 0 ? 0 : now + (rand(365) - 180) * day + (allDay ? 0 : rand(24 * 60) * 60_000);
      const done = rand(3) === 0 ? 1 : 0;
      const created = now - rand(400) * day;
      const parent = i > 100 && rand(20) === 0 ? 1 + rand(i - 1) : 0;
      const start = due && !allDay && rand(5) === 0 ? due - 3_600_000 : 0;
      insert.run(`任务 ${i}`, rand(2) ? `备注 ${i}` : '', due, allDay, rand(4), category, categoryId, done,
        done ? created + day : 0, created, created, parent, start);
    }
  })();
  db.close();
}

async function startServer(home, port) {
  const child = spawn(program, [home], { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  child.stdout.on('data', (d) => { out += d.toString(); });
  child.stderr.on('data', (d) => { err += d.toString(); });
  const deadline = Date.now() + 10_000;
  while (!out.includes(`[agent] listening on 127.0.0.1:${port}\n`)) {
    if (child.exitCode !== null || Date.now() > deadline) {
      child.kill('SIGKILL');
      throw new Error(`the agent server did not start: ${out} ${err}`);
    }
    await new Promise((r) => setTimeout(r, 20));
  }
  return child;
}

async function stopServer(child) {
  if (child.exitCode !== null) return child.exitCode;
  const exited = new Promise((r) => child.once('exit', r));
  child.kill('SIGTERM');
  let timer;
  await Promise.race([exited, new Promise((r) => { timer = setTimeout(r, 10_000); })]);
  clearTimeout(timer);
  if (child.exitCode === null) {
    child.kill('SIGKILL');
    await exited;
  }
  return child.exitCode;
}

// Every socket a request went out on: keep-alive should leave exactly one.
const sockets = new Set();

function request(agent, port, { method, target, headers = {}, body }) {
  return new Promise((resolve, reject) => {
    const h = { ...headers };
    if (body !== undefined) h['Content-Length'] = String(body.length);
    const req = http.request({ host: '127.0.0.1', port, method, path: target, headers: h, agent, timeout: 10_000 }, (res) => {
      const parts = [];
      res.on('data', (c) => parts.push(c));
      res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(parts).toString('utf8') }));
      res.on('error', reject);
    });
    req.on('socket', (s) => sockets.add(s));
    req.on('timeout', () => req.destroy(new Error('request timed out')));
    req.on('error', reject);
    req.end(body);
  });
}

// WARMUP requests, then MEASURED ones timed one by one; `check` vets every answer.
async function measure(send, check) {
  for (let i = 0; i < WARMUP; i++) check(await send());
  const times = new Float64Array(MEASURED);
  const t0 = process.hrtime.bigint();
  for (let i = 0; i < MEASURED; i++) {
    const s = process.hrtime.bigint();
    const answer = await send();
    times[i] = Number(process.hrtime.bigint() - s) / 1000;
    check(answer);
  }
  const totalUs = Number(process.hrtime.bigint() - t0) / 1000;
  times.sort();
  const at = (q) => times[Math.min(MEASURED - 1, Math.ceil(q * MEASURED) - 1)];
  return { median: at(0.5), p99: at(0.99), rps: MEASURED / (totalUs / 1e6) };
}

if (!fs.existsSync(program)) {
  console.error(`agent server bench: build ${program} first (cmake --build <build> --target mirv-agent-serve)`);
  process.exit(1);
}

const home = fs.mkdtempSync(path.join(os.tmpdir(), 'mirv-agent-bench-'));
let child;
const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
try {
  const folder = path.join(home, 'com.volenix.mirv');
  fs.mkdirSync(folder, { recursive: true });
  buildStore(path.join(folder, 'mirv.db'));
  const port = await freePort();
  const token = 'mirv_' + randomUUID().replaceAll('-', '');
  fs.writeFileSync(path.join(folder, 'agent.json'), JSON.stringify({ enabled: true, port, token, allowLan: false }, null, 2), { mode: 0o600 });
  child = await startServer(home, port);

  const call = Buffer.from(JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'tools/call', params: { name: 'list_tasks', arguments: {} } }));
  const mcpHeaders = { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json', Accept: 'application/json, text/event-stream' };
  const listTasks = await measure(
    () => request(agent, port, { method: 'POST', target: '/mcp', headers: mcpHeaders, body: call }),
    ({ status, body }) => {
      const reply = JSON.parse(body);
      if (status !== 200 || reply.error || reply.result?.structuredContent?.items?.length !== 50)
        throw new Error(`list_tasks answered ${status}: ${body.slice(0, 300)}`);
    },
  );
  const ping = await measure(
    () => request(agent, port, { method: 'GET', target: '/api/v1/ping' }),
    ({ status, body }) => {
      if (status !== 200 || JSON.parse(body).ok !== true) throw new Error(`ping answered ${status}: ${body}`);
    },
  );

  if (sockets.size !== 1) console.log(`note: the requests used ${sockets.size} connections, not one`);

  const us = (v) => `${v.toFixed(0).padStart(6)} µs`;
  const line = (name, r) => `${name.padEnd(34)} median ${us(r.median)}   p99 ${us(r.p99)}   ${r.rps.toFixed(0).padStart(6)} req/s`;
  console.log(`agent server, one keep-alive connection on 127.0.0.1, ${MEASURED} sequential requests after ${WARMUP} warm-up:`);
  console.log(line(`tools/call list_tasks (${TASKS} tasks)`, listTasks));
  console.log(line('GET /api/v1/ping', ping));
  console.log(`list_tasks / ping: median ${(listTasks.median / ping.median).toFixed(1)}x, p99 ${(listTasks.p99 / ping.p99).toFixed(1)}x, ` +
    `throughput ${(ping.rps / listTasks.rps).toFixed(1)}x lower`);
} finally {
  agent.destroy();
  if (child) {
    const code = await stopServer(child);
    if (code !== 0) console.error(`agent server exited with ${code}`);
  }
  fs.rmSync(home, { recursive: true, force: true });
}
