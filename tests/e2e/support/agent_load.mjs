// Load on the agent server from local clients that never read their answers, for the tests of
// its limits (agent_limits*.test.mjs): raw requests, connections that stall after the first
// piece of their answer, connections that a client leaks (paused before anything is read, its
// requests sent some time apart, never closed), half headers, and clients that read (one keeping
// its connection, one opening a new one for each request), whose answers are held to the
// server's own bounds.

import assert from 'node:assert/strict';
import { setTimeout as sleep } from 'node:timers/promises';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { body, connection, residentKiB, status } from './agent_serve.mjs';

/** A POST /mcp of `text` with the token, as raw bytes. */
export const post = (token, text) =>
  `POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer ${token}\r\n` +
  `Content-Length: ${Buffer.byteLength(text)}\r\n\r\n${text}`;

export const listCall = (id, limit) => ({ jsonrpc: '2.0', id, method: 'tools/call', params: { name: 'list_tasks', arguments: { limit } } });

/** A batch of `n` list calls of `limit` tasks each. */
export const listBatch = (n, limit) => Array.from({ length: n }, (_, i) => listCall(i + 1, limit));

/** 200 tasks with notes of 2,000 characters: a list of them all is a reply of about 2.3 MB. */
export function twoHundredLongNotes(db) {
  const insert = db.prepare('INSERT INTO tasks (title, note, created_at, updated_at) VALUES (?, ?, 1, 1)');
  const note = '笔'.repeat(2000);
  db.transaction(() => {
    for (let i = 0; i < 200; i++) insert.run(`任务 ${i}`, note);
  })();
}

/**
 * A connection that sends `text` (`pipelined` times, one request after another without
 * waiting), takes the first piece of its answer (its status line) and then stops reading:
 * {c, first} (`first` empty when the server closed it instead). `from` is the client's address;
 * the socket goes into `sockets`, for the caller to destroy.
 */
export async function stalledRequest(server, sockets, text, { from, pipelined = 1 } = {}) {
  const c = connection(server.port, { from });
  sockets.push(c.socket);
  await c.connected;
  const first = new Promise((resolve) => {
    c.socket.once('data', (d) => {
      c.socket.pause();
      resolve(d);
    });
    c.socket.once('close', () => resolve(Buffer.alloc(0)));
  });
  await c.write(post(server.token, text).repeat(pipelined));
  return { c, first: await first };
}

/**
 * A connection that its client leaks: paused before anything of it is read, `text` sent down it
 * `pipelined` times, `apart` ms apart (while `running()`), and never closed by the client (the
 * socket goes into `sockets`, for the caller to destroy). Answers {c} once all is sent.
 */
export async function leakedConnection(server, sockets, text, { from, pipelined, apart, running = () => true }) {
  const c = connection(server.port, { from });
  c.socket.pause();
  sockets.push(c.socket);
  await c.connected;
  for (let i = 0; i < pipelined && running(); i++) {
    if (i > 0) await sleep(apart);
    if (!(await c.write(post(server.token, text)))) break;
  }
  return { c };
}

/**
 * What the server has sent so far on a connection nobody reads: the bytes its socket holds,
 * taken without waiting for more (reading them hands them to the connection's own record).
 */
function sentSoFar(c) {
  c.socket.read();
  return c.received();
}

/**
 * `count` connections from `from` that send half a header and nothing more; the server closes
 * each once its header is late, and another takes its place. Answers {stop}.
 */
function halfHeaders(port, from, count) {
  let running = true;
  const open = new Set();
  const half = () => {
    if (!running) return;
    const c = connection(port, { from });
    open.add(c.socket);
    c.connected.then(
      () => c.write('POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n'),
      () => {},
    );
    c.socket.once('close', () => {
      open.delete(c.socket);
      half();
    });
  };
  for (let i = 0; i < count; i++) half();
  return {
    stop() {
      running = false;
      for (const socket of open) socket.destroy();
    },
  };
}

// The server's own bound (docs/agent-server.md): a request waits at most 4 s from the moment it
// is in, for a worker and for room for its reply together; then it is made and written, or it is
// answered 503 with Retry-After.
const REQUEST_WAIT_MS = 4000;
// What a list of 200 tasks with long notes takes to make, write and take in on top of that, with
// twice as many busy loops as cores beside the server, with room to spare (a few hundred
// milliseconds are seen): a reader answered later than the two together was kept waiting beyond
// the server's bounds.
const LIST_TIME_SLACK_MS = 6000;
const ANSWER_BOUND_MS = REQUEST_WAIT_MS + LIST_TIME_SLACK_MS;
// How long a try may go unanswered before the client gives up on it: only a hang ends there.
const READER_HANG_MS = 60000;

/**
 * Runs `ask()` (one try: {items}, {refused} with the refusal, or {error}) `tries` times, one try
 * every `every` ms, or (with `gap`) `gap` ms after the answer to the one before, as a shell loop
 * of curl and sleep does: [{ms, ...}]. A refused try is followed by the next (a 503 with
 * Retry-After is an answer); the tries stop at the first one left unanswered or answered past
 * ANSWER_BOUND_MS (a starved reader would otherwise go on through every try).
 */
async function timedTries(ask, { tries = 40, every = 1500, gap } = {}) {
  const answers = [];
  const t0 = Date.now();
  for (let i = 0; i < tries; i++) {
    if (gap !== undefined) await sleep(i === 0 ? 0 : gap);
    else await sleep(Math.max(0, t0 + i * every - Date.now()));
    const asked = Date.now();
    let got;
    try {
      got = await ask();
    } catch (e) {
      got = { error: e.message.slice(0, 200) };
    }
    const ms = Date.now() - asked;
    answers.push({ ms, ...got });
    if (got.error || ms > ANSWER_BOUND_MS) break;
  }
  return answers;
}

/**
 * A client that reads its answers and keeps its connection (the SDK's, one keep-alive
 * connection) asks for `limit` tasks on each try (see timedTries).
 */
async function keptReaderTries(server, { limit = 200, ...pace } = {}) {
  const client = new Client({ name: 'mirv-e2e-reader', version: '1.0.0' });
  try {
    await client.connect(
      new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${server.port}/mcp`), { requestInit: { headers: server.auth } }),
    );
    return await timedTries(async () => {
      try {
        const r = await client.callTool({ name: 'list_tasks', arguments: { limit } }, undefined, { timeout: READER_HANG_MS });
        return { items: r.structuredContent.items.length };
      } catch (e) {
        // The client says the status, not the header: a 503 is taken for the server's refusal.
        if (/\bHTTP 503\b/.test(e.message)) return { refused: e.message.slice(0, 120) };
        throw e;
      }
    }, pace);
  } finally {
    await client.close();
  }
}

/**
 * A client that reads its answers and opens a new connection for each request, as curl and
 * clients without a connection pool do: one POST of `list_tasks` (`limit` tasks) per
 * connection, read to the end of its answer, then the connection is closed (see timedTries).
 */
async function freshReaderTries(server, sockets, { limit = 200, ...pace } = {}) {
  let id = 0;
  return timedTries(async () => {
    const c = connection(server.port);
    sockets.push(c.socket);
    const hang = setTimeout(() => c.socket.destroy(), READER_HANG_MS);
    try {
      await c.connected;
      await c.write(post(server.token, JSON.stringify(listCall(++id, limit))));
      const answer = await c.answer();
      const code = status(answer);
      const head = answer.toString('latin1', 0, 160);
      if (code === 503 && /\r\nretry-after: \d+\r\n/i.test(head)) return { refused: head };
      if (code !== 200) return { error: `${code || 'no answer'}: ${head}` };
      return { items: JSON.parse(body(answer)).result.structuredContent.items.length };
    } finally {
      clearTimeout(hang);
      c.socket.destroy();
    }
  }, pace);
}

/** How the tries were answered and the spread of their times, for the diagnostics. */
function spread(answers) {
  const ms = answers.map((a) => a.ms).sort((a, b) => a - b);
  const whole = answers.filter((a) => a.items !== undefined).length;
  const refused = answers.filter((a) => a.refused).length;
  const p90 = ms[Math.min(ms.length - 1, Math.floor(ms.length * 0.9))];
  return `${whole} answered whole, ${refused} refused, of ${answers.length}; ${ms[0]}..${ms[ms.length - 1]} ms (median ${ms[ms.length >> 1]}, p90 ${p90})`;
}

// The server's bound on replies waiting to be sent, across all connections (reply_budget.hpp).
export const budgetKiB = 64 * 1024;
// What the server holds besides, as reply_budget.hpp states it: its runtime, the database
// caches, the short answers every connection may hold without counting, its connections'
// request buffers, and freed memory its allocator has not handed back yet.
export const marginKiB = 48 * 1024;

/**
 * Runs two readers (keptReaderTries, freshReaderTries, each at its `pace`: see timedTries)
 * while stallers from `stallers` (one address each) open `perSecond` connections a second each
 * and send `text` `pipelined` times down each without reading the answers, and 50 connections
 * from `halves` hold half a header. A staller takes the first piece of its answer and then stops
 * reading, its requests sent all at once; or, with `apart`, leaks its connections
 * (leakedConnection: paused before anything is read, the requests sent `apart` ms apart). With
 * `warm`, the readers begin once the stallers have opened that many connections. Answers the
 * readers' answers ({kept, fresh}), what the stallers met, and the server's resident size at the
 * start and at its peak.
 */
export async function underLoad(
  server,
  sockets,
  { stallers, halves, perSecond, pipelined, text, apart, warm = 0, pace = { kept: { every: 1500 }, fresh: { every: 1500 } } },
) {
  const pid = server.child.pid;
  const start = residentKiB(pid).now;
  let running = true;
  const seen = { held: 0, refused: 0, closed: 0, kept: 0 };
  const note = (first) => {
    const code = status(first);
    seen[code === 200 ? 'held' : code === 503 ? 'refused' : 'closed']++;
    // A refusal ends the connection: the requests behind it are not answered.
    if (code === 503 && !/\r\nconnection: close\r\n/i.test(first.toString('latin1'))) seen.kept++;
  };
  const renewals = [];
  const leaked = [];
  let opened = 0;
  let warmed;
  const warmedUp = new Promise((resolve) => {
    warmed = resolve;
  });
  if (opened >= warm) warmed();
  // The load's own pace, kept whatever the test's own event loop is doing: a late staller skips
  // the connections it missed instead of opening them at once.
  const staller = async (from) => {
    const every = 1000 / perSecond;
    for (let next = Date.now(); running;) {
      renewals.push(
        apart === undefined
          ? stalledRequest(server, sockets, text, { from, pipelined }).then(
              ({ first }) => note(first),
              // A connection that the system did not let through is one fewer staller.
              () => seen.closed++,
            )
          : leakedConnection(server, sockets, text, { from, pipelined, apart, running: () => running }).then(
              ({ c }) => leaked.push(c),
              () => seen.closed++,
            ),
      );
      if (++opened >= warm) warmed();
      next = Math.max(next + every, Date.now());
      await sleep(next - Date.now());
    }
  };
  const held = halfHeaders(server.port, halves, 50);
  const loads = stallers.map(staller);
  let answers;
  try {
    await warmedUp;
    const [kept, fresh] = await Promise.all([keptReaderTries(server, pace.kept), freshReaderTries(server, sockets, pace.fresh)]);
    answers = { kept, fresh };
  } finally {
    running = false;
    await Promise.all(loads);
    held.stop();
    await Promise.all(renewals);
    // What the leaked connections were sent so far (nothing yet on those whose requests were
    // still waiting or being made).
    for (const c of leaked) {
      const first = sentSoFar(c);
      if (first.length > 0) note(first);
      else seen.silent = (seen.silent ?? 0) + 1;
    }
    for (const socket of sockets) socket.destroy();
  }
  return { answers, seen, start, peak: residentKiB(pid).peak };
}

// Each of the two readers' 40 tries (the one that keeps its connection, and the one that opens a
// new connection for each) has its answer within the server's bound (ANSWER_BOUND_MS: the 4 s a
// request may wait for a worker and room, and the list's own time, with room for a busy machine),
// never later and never none; and that answer is the whole list, none refused (by the server's
// own words a reader is not refused for such load). The load was real (the stallers were given
// large replies they left unread, and a refusal closed its connection), and the server's peak
// resident size stayed within the budget and its margin above where it started.
export function assertReaderServed(t, { answers, seen, start, peak }) {
  for (const [which, tries] of Object.entries(answers)) t.diagnostic(`${which} reader: ${spread(tries)}`);
  t.diagnostic(`stallers ${JSON.stringify(seen)}; peak resident size ${peak} KiB (start ${start} KiB)`);
  for (const [which, tries] of Object.entries(answers)) {
    for (const [i, a] of tries.entries()) {
      const what = `${which} reader, try ${i + 1}: ${JSON.stringify(a)}`;
      assert.equal(a.error, undefined, `left without an answer: ${what}`);
      assert.ok(a.ms <= ANSWER_BOUND_MS, `answered after ${a.ms} ms, past the bound of ${ANSWER_BOUND_MS} ms: ${what}`);
      assert.equal(a.items, 200, `refused: ${what}`);
    }
    assert.equal(tries.length, 40, `${which} reader`);
  }
  assert.ok(seen.held >= 3, JSON.stringify(seen));
  assert.equal(seen.kept, 0, JSON.stringify(seen));
  assert.ok(peak < start + budgetKiB + marginKiB, `peak ${peak} KiB, start ${start} KiB`);
}
