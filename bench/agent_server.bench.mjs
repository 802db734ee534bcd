// @ts-check
// The agent server over one keep-alive connection on 127.0.0.1: `tools/call list_tasks` (default
// arguments: open tasks, limit 50) on a mirv.db of 10,000 tasks, and `GET /api/v1/ping` on the
// same server as the floor. Requests go one after another; prints median and p99 latency and
// requests per second for both, and list_tasks against ping with the goals (median ≤ 3× ping,
// p99 < 2 ms).
//
// Then writes: `tools/call create_task` one after another on one keep-alive connection (the
// floor), and the same number spread over four keep-alive connections that write at the same
// time, each one after another (each connection made just before its phase); prints both and the four connections' p99 against the one's
// (goal ≤ 3×: a write waits for the writes before it, not for a sleep in a busy handler).
//
// Then a reader beside clients that each open a connection, send one list_tasks and never read
// its answer (a short one: the system takes it in whole for them), at 15 and at 60 new connections
// a second: the reader opens a connection for each of its tries (as curl does), sends list_tasks
// and reads the answer, 40 tries 250 ms apart, once the never-reading clients have had time to
// take every place of the server. Prints how many of its tries were refused (503) or failed, and
// its median answer time against the floor: the same reader alone, measured first.
//
// The client is a bare socket with TCP_NODELAY that writes each request in one piece and reads
// the answer by its Content-Length, so its own cost stays well below the ping's.
//
// Caches: warm. Each series starts after its warm-up requests, so SQLite's page cache, the
// server's kept statements and the kernel's file cache already hold what the requests read.
//
// Runs $BUILD/mirv-agent-serve (BUILD defaults to build; MIRV_AGENT_SERVE may name another
// build, to compare) on a fresh per-user folder.

import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import Database from 'better-sqlite3';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
process.env.MIRV_AGENT_SERVE ??= path.resolve(root, process.env.BUILD ?? 'build', 'mirv-agent-serve');
const { AGENT_SERVE, startAgentServe } = await import('../tests/e2e/support/agent_serve.mjs');

const TASKS = 10_000;
const WARMUP = 200;
const MEASURED = 2_000;

// A store that looks lived in: due dates spread over a year around now (an eighth without a
// date), most of the past done, the four built-in categories, a few subtasks.
function buildStore(db) {
  const categories = [
    ['work', 1],
    ['life', 2],
    ['study', 3],
    ['health', 4],
  ];
  const now = Date.now();
  const day = 86_400_000;
  let seed = 12345;
  const rand = (n) => {
    seed = (seed + 0x6d2b79f5) | 0;
    let x = Math.imul(seed ^ (seed >>> 15), 1 | seed);
    x = (x + Math.imul(x ^ (x >>> 7), 61 | x)) ^ x;
    return ((x ^ (x >>> 14)) >>> 0) % n;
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
      // Most of the past is done, a fifth of what lies ahead.
      const done = (due > 0 && due < now ? rand(10) < 9 : rand(5) === 0) ? 1 : 0;
      const created = now - rand(400) * day;
      const parent = i > 100 && rand(20) === 0 ? 1 + rand(i - 1) : 0;
      const start = due && !allDay && rand(5) === 0 ? due - 3_600_000 : 0;
      insert.run(
        `任务 ${i}`,
        rand(2) ? `备注 ${i}` : '',
        due,
        allDay,
        rand(4),
        category,
        categoryId,
        done,
        done ? created + day : 0,
        created,
        created,
        parent,
        start,
      );
    }
  })();
}

// What the query costs without the server: the open tasks dated before 1970, then those dated
// after, then (when fewer than the limit) the undated ones, as list_tasks reads them; the dated
// ones read in one walk of the index past the undated entries, as it read them before; and the
// one sorted statement it sent before that. Statements prepared once, rows as arrays.
function timeStatements(dbPath) {
  const columns =
    'id, title, note, due_at, start_at, is_all_day, priority, category, category_id, done, done_at, parent_id, created_at, updated_at';
  const db = new Database(dbPath, { readonly: true });
  const part = (term) =>
    db.prepare(`SELECT ${columns} FROM tasks WHERE done = 0 AND ${term} AND +parent_id = 0 ORDER BY due_at ASC, id ASC LIMIT ?`).raw(true);
  const parts = (terms) => {
    const statements = terms.map(part);
    return () => {
      let rows = [];
      for (const st of statements) {
        if (rows.length >= 50) break;
        rows = rows.concat(st.all(50 - rows.length));
      }
      return rows;
    };
  };
  const single = db
    .prepare(
      `SELECT ${columns} FROM tasks WHERE parent_id = 0 AND done = 0 ORDER BY (done = 1), (due_at = 0) ASC, due_at ASC, id ASC LIMIT ?`,
    )
    .raw(true);
  const now = parts(['due_at < 0', 'due_at > 0', 'due_at = 0']);
  const walked = parts(['due_at <> 0', 'due_at = 0']);
  const median = (fn) => {
    for (let i = 0; i < 50; i++) fn();
    const times = [];
    for (let i = 0; i < 500; i++) {
      const t0 = process.hrtime.bigint();
      fn();
      times.push(Number(process.hrtime.bigint() - t0) / 1000);
    }
    times.sort((a, b) => a - b);
    return times[250];
  };
  const result = { now: median(now), walked: median(walked), before: median(() => single.all(50)) };
  db.close();
  return result;
}

// One keep-alive connection: a request goes out in one write, the answer is read by its
// Content-Length. Requests never overlap. A connection the server has closed (one left without a
// request past the server's time-out, say) fails the request sent on it, never waits for ever.
class Client {
  constructor(port) {
    this.port = port;
    this.buffer = Buffer.alloc(0);
    this.waiting = null;
    this.closed = false;
    this.connects = 0;
    /** @type {net.Socket} */
    this.socket = /** @type {any} */ (null);
  }

  async connect() {
    this.connects++;
    this.socket = net.connect({ host: '127.0.0.1', port: this.port, noDelay: true });
    this.socket.setNoDelay(true);
    await new Promise((resolve, reject) => {
      this.socket.once('connect', resolve);
      this.socket.once('error', reject);
    });
    this.socket.on('data', (chunk) => {
      this.buffer = this.buffer.length ? Buffer.concat([this.buffer, chunk]) : chunk;
      this.parse();
    });
    this.socket.on('error', (e) => this.waiting?.reject(e));
    this.socket.on('close', () => {
      this.closed = true;
      this.waiting?.reject(new Error('the server closed the connection'));
    });
  }

  parse() {
    if (!this.waiting) return;
    const end = this.buffer.indexOf('\r\n\r\n');
    if (end < 0) return;
    const head = this.buffer.subarray(0, end).toString('latin1');
    const length = /\r\ncontent-length:\s*(\d+)/i.exec(head);
    if (!length) return this.waiting.reject(new Error(`an answer without Content-Length: ${head}`));
    const total = end + 4 + Number(length[1]);
    if (this.buffer.length < total) return;
    const body = this.buffer.subarray(end + 4, total).toString('utf8');
    this.buffer = this.buffer.subarray(total);
    const status = Number(head.slice(9, 12));
    const { resolve } = this.waiting;
    this.waiting = null;
    resolve({ status, body });
  }

  send(bytes) {
    return new Promise((resolve, reject) => {
      if (this.closed) return reject(new Error('the server had closed the connection before the request'));
      this.waiting = { resolve, reject };
      this.socket.write(bytes);
    });
  }

  close() {
    this.socket?.destroy();
  }
}

// The latencies' median and p99 (in µs, sorted in place) and the rate over `totalUs`.
function summary(times, totalUs) {
  times.sort();
  const at = (q) => times[Math.min(times.length - 1, Math.ceil(q * times.length) - 1)];
  return { median: at(0.5), p99: at(0.99), rps: times.length / (totalUs / 1e6) };
}

// `clients.length` connections at once, each sending `each` requests one after another (after
// its share of WARMUP): every request timed; `check` vets every answer.
async function measureTogether(clients, request, check, each) {
  const warm = Math.ceil(WARMUP / clients.length);
  await Promise.all(
    clients.map(async (c, k) => {
      for (let i = 0; i < warm; i++) check(await c.send(request(k, -1 - i)));
    }),
  );
  const times = new Float64Array(clients.length * each);
  const t0 = process.hrtime.bigint();
  await Promise.all(
    clients.map(async (c, k) => {
      for (let i = 0; i < each; i++) {
        const s = process.hrtime.bigint();
        const answer = await c.send(request(k, i));
        times[k * each + i] = Number(process.hrtime.bigint() - s) / 1000;
        check(answer);
      }
    }),
  );
  return summary(times, Number(process.hrtime.bigint() - t0) / 1000);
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

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const READER_TRIES = 40;
const READER_PAUSE_MS = 250;
const SERVER_PLACES = 128;

// One try of a reader that opens a connection for each request: its status (0 when the connection
// ended before a whole answer) and the time from the connect to the answer's last byte, in µs.
async function readOnce(port, request) {
  const c = new Client(port);
  const s = process.hrtime.bigint();
  try {
    await c.connect();
    const { status } = await c.send(request);
    return { status, us: Number(process.hrtime.bigint() - s) / 1000 };
  } catch {
    return { status: 0, us: Number(process.hrtime.bigint() - s) / 1000 };
  } finally {
    c.close();
  }
}

// READER_TRIES tries READER_PAUSE_MS apart: how many were answered 200, refused 503, or ended
// without an answer, and the median time of those answered 200.
async function readerTries(port, request) {
  const tally = { ok: 0, refused: 0, failed: 0, times: /** @type {number[]} */ ([]) };
  for (let i = 0; i < READER_TRIES; i++) {
    const { status, us } = await readOnce(port, request);
    if (status === 200) {
      tally.ok++;
      tally.times.push(us);
    } else if (status === 503) tally.refused++;
    else tally.failed++;
    await sleep(READER_PAUSE_MS);
  }
  tally.times.sort((a, b) => a - b);
  return { ...tally, median: tally.times.length ? tally.times[Math.floor((tally.times.length - 1) / 2)] : NaN };
}

// Never-reading clients at `perSecond` new connections a second, each sending `request` once and
// never reading (its socket paused before it connects, closed only at the end), while the reader
// makes its tries, after the time they need to take every place of the server.
async function besideNeverReaders(port, request, perSecond) {
  /** @type {net.Socket[]} */
  const held = [];
  let flooding = true;
  const flood = (async () => {
    const t0 = Date.now();
    for (let n = 0; flooding; n++) {
      const socket = net.connect({ host: '127.0.0.1', port, noDelay: true });
      socket.pause();
      socket.on('error', () => {});
      socket.once('connect', () => socket.write(request));
      held.push(socket);
      const due = t0 + ((n + 1) * 1000) / perSecond;
      await sleep(Math.max(0, due - Date.now()));
    }
  })();
  await sleep((SERVER_PLACES / perSecond) * 1000 + 2000);
  const tally = await readerTries(port, request);
  flooding = false;
  await flood;
  for (const socket of held) socket.destroy();
  await sleep(500);
  return { ...tally, opened: held.length };
}

let server;
let client;
/** @type {Client[]} */
let writers = [];
try {
  server = await startAgentServe({ fill: buildStore });
  const { port, token } = server;
  const sqlAlone = timeStatements(server.dbPath);
  client = new Client(port);
  await client.connect();

  const call = JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'tools/call', params: { name: 'list_tasks', arguments: {} } });
  const listRequest = Buffer.from(
    'POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n' +
      `Authorization: Bearer ${token}\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream\r\n` +
      `Content-Length: ${Buffer.byteLength(call)}\r\n\r\n${call}`,
  );
  const pingRequest = Buffer.from('GET /api/v1/ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n');
  let firstDue = null;
  const checkList = ({ status, body }) => {
    const reply = JSON.parse(body);
    const items = reply.result?.structuredContent?.items;
    if (status !== 200 || reply.error || items?.length !== 50) throw new Error(`list_tasks answered ${status}: ${body.slice(0, 300)}`);
    firstDue = items[0].dueAt;
  };
  const checkPing = ({ status, body }) => {
    if (status !== 200 || JSON.parse(body).ok !== true) throw new Error(`ping answered ${status}: ${body}`);
  };
  // Ping first and last, list_tasks between: the floor is measured around what it bounds.
  const pingBefore = await measure(() => client.send(pingRequest), checkPing);
  const listTasks = await measure(() => client.send(listRequest), checkList);
  const pingAfter = await measure(() => client.send(pingRequest), checkPing);
  const ping = pingBefore.median <= pingAfter.median ? pingBefore : pingAfter;

  if (client.connects !== 1) console.log(`note: the requests used ${client.connects} connections, not one`);

  const us = (v) => `${v.toFixed(0).padStart(6)} µs`;
  const line = (name, r) => `${name.padEnd(34)} median ${us(r.median)}   p99 ${us(r.p99)}   ${r.rps.toFixed(0).padStart(6)} req/s`;
  console.log(
    `agent server, one keep-alive connection (TCP_NODELAY) on 127.0.0.1, ${MEASURED} sequential requests after ${WARMUP} warm-up (caches warm):`,
  );
  console.log(line(`tools/call list_tasks (${TASKS} tasks)`, listTasks));
  console.log(line('GET /api/v1/ping (before)', pingBefore));
  console.log(line('GET /api/v1/ping (after)', pingAfter));
  const ratio = listTasks.median / ping.median;
  console.log(
    `list_tasks / ping: median ${ratio.toFixed(2)}x (goal <= 3x) ${ratio <= 3 ? 'ok' : 'MISSED'}, ` +
      `p99 ${(listTasks.p99 / 1000).toFixed(2)} ms (goal < 2 ms) ${listTasks.p99 < 2000 ? 'ok' : 'MISSED'}, ` +
      `throughput ${(ping.rps / listTasks.rps).toFixed(1)}x lower (first due ${firstDue})`,
  );
  console.log(
    `the statements alone (in-process, better-sqlite3, rows as arrays): as the server reads them ${sqlAlone.now.toFixed(0)} µs, ` +
      `walking the undated entries ${sqlAlone.walked.toFixed(0)} µs, the single sorted statement ${sqlAlone.before.toFixed(0)} µs`,
  );

  // Writes: one connection, then four at once, the same number of create_task calls in all.
  const create = (k, i) => {
    const call = JSON.stringify({
      jsonrpc: '2.0',
      id: 1,
      method: 'tools/call',
      params: { name: 'create_task', arguments: { title: `写入 ${k}-${i}`, due_date: '2030-01-15', due_time: '10:30' } },
    });
    return Buffer.from(
      'POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n' +
        `Authorization: Bearer ${token}\r\nContent-Type: application/json\r\n` +
        `Content-Length: ${Buffer.byteLength(call)}\r\n\r\n${call}`,
    );
  };
  const checkCreate = ({ status, body }) => {
    const reply = JSON.parse(body);
    if (status !== 200 || reply.error || reply.result?.structuredContent?.ok !== true)
      throw new Error(`create_task answered ${status}: ${body.slice(0, 300)}`);
  };
  // Each connection is made just before its phase: one left idle through the one-writer phase
  // would meet the server's time-out for a first request on a busy machine.
  writers = [new Client(port)];
  await writers[0].connect();
  const oneWriter = await measureTogether(writers, create, checkCreate, MEASURED);
  for (let k = 1; k < 4; k++) {
    writers.push(new Client(port));
    await writers[k].connect();
  }
  const fourWriters = await measureTogether(writers, create, checkCreate, MEASURED / 4);
  console.log(`agent server writes, ${MEASURED} create_task after ${WARMUP} warm-up, on keep-alive connections:`);
  console.log(line('create_task, one connection', oneWriter));
  console.log(line('create_task, four at once', fourWriters));
  const writeRatio = fourWriters.p99 / oneWriter.p99;
  console.log(
    `create_task p99, four connections / one: ${writeRatio.toFixed(2)}x (goal <= 3x) ${writeRatio <= 3 ? 'ok' : 'MISSED'} ` +
      `(${(fourWriters.p99 / 1000).toFixed(2)} ms / ${(oneWriter.p99 / 1000).toFixed(2)} ms; ` +
      `throughput ${(fourWriters.rps / oneWriter.rps).toFixed(2)}x)`,
  );
  for (const w of writers) w.close();
  writers = [];

  // A reader (a new connection for each try) alone, then beside clients that never read.
  client.close();
  const alone = await readerTries(port, listRequest);
  const ms = (us) => `${(us / 1000).toFixed(1)} ms`;
  const tries = (t) => `refused ${t.refused} of ${READER_TRIES}, failed ${t.failed}, answered ${t.ok}`;
  console.log(
    `a reader opening a connection per list_tasks, ${READER_TRIES} tries ${READER_PAUSE_MS} ms apart, beside clients that each send one list_tasks and never read:`,
  );
  console.log(`  alone (the floor): ${tries(alone)}, median ${ms(alone.median)}`);
  for (const perSecond of [15, 60]) {
    const beside = await besideNeverReaders(port, listRequest, perSecond);
    const share = beside.refused / READER_TRIES;
    const floorShare = alone.refused / READER_TRIES;
    console.log(
      `  beside ${perSecond} never-reading connections a second (${beside.opened} opened): ${tries(beside)}, ` +
        `median ${ms(beside.median)} (${(beside.median / alone.median).toFixed(2)}x the floor); ` +
        `refused share ${share.toFixed(2)} against the floor's ${floorShare.toFixed(2)} ` +
        `(goal: none refused) ${beside.refused === 0 && beside.failed === 0 ? 'ok' : 'MISSED'}`,
    );
  }
} catch (e) {
  console.error(`agent server bench: ${/** @type {Error} */ (e).message} (the server is ${AGENT_SERVE})`);
  process.exitCode = 1;
} finally {
  client?.close();
  for (const w of writers) w.close();
  if (server) {
    const code = await server.stop();
    if (code !== 0) console.error(`agent server exited with ${code}`);
  }
}
