// The agent server end to end: a real MCP client (the official SDK over Streamable HTTP with a
// bearer token) and raw HTTP requests against the server on 127.0.0.1, run by the standalone
// program build/mirv-agent-serve on a fresh per-user folder holding a migrated mirv.db.

import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import Database from 'better-sqlite3';
import { startAgentServe } from './support/agent_serve.mjs';
import { waitFor } from './support/harness.mjs';
import { exited } from './support/processes.mjs';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const TOOL_NAMES = ['list_tasks', 'get_task', 'create_task', 'update_task', 'complete_task', 'defer_task', 'get_stats', 'list_categories'];
const LIVENESS = '{"app":"mirv","ok":true,"version":"0.31.1"}';

// One raw HTTP request; `body` may be a Buffer, or an array of Buffers sent chunked.
function rawRequest(port, { method = 'POST', target = '/mcp', headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const chunked = Array.isArray(body);
    const h = { ...headers };
    if (body !== undefined && !chunked) h['Content-Length'] = String(body.length);
    const req = http.request({ host: '127.0.0.1', port, method, path: target, headers: h, agent: false, timeout: 60_000 }, (res) => {
      const parts = [];
      res.on('data', (c) => parts.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(parts).toString('utf8') }));
      res.on('error', reject);
    });
    req.on('timeout', () => req.destroy(new Error('request timed out')));
    req.on('error', reject);
    if (chunked) {
      for (const piece of body) req.write(piece);
      req.end();
    } else {
      req.end(body);
    }
  });
}

describe('agent server with a real MCP client', () => {
  let server;
  let dbPath;
  let port;
  let token;
  let auth;
  let client;

  const events = () =>
    server
      .stdout()
      .split('\n')
      .filter((l) => l.startsWith('[event] mirv://agent-data-changed')).length;

  before(async () => {
    server = await startAgentServe({ env: { TZ: 'Asia/Shanghai' } });
    ({ dbPath, port, token, auth } = server);
    client = new Client({ name: 'mirv-e2e', version: '1.0.0' });
    const transport = new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${port}/mcp`), {
      requestInit: { headers: auth },
    });
    await client.connect(transport);
  });

  after(async () => {
    await client?.close().catch(() => {});
    if (server) assert.equal(await server.stop(), 0, 'the server stops cleanly on SIGTERM');
  });

  it('initializes with the server identity and instructions', () => {
    assert.deepEqual(client.getServerVersion(), { name: 'mirv', title: '岚 Mirv', version: '0.31.1' });
    assert.deepEqual(client.getServerCapabilities(), { tools: { listChanged: false } });
    assert.match(client.getInstructions(), /^本地日程应用「岚 Mirv」的数据接口。/);
  });

  it('lists the eight tools in catalogue order', async () => {
    const { tools } = await client.listTools();
    assert.deepEqual(
      tools.map((t) => t.name),
      TOOL_NAMES,
    );
    assert.deepEqual(tools[5].inputSchema.required, ['id', 'to']);
    assert.equal(tools[0].inputSchema.properties.limit.maximum, 200);
  });

  it('creates a task that lands in mirv.db and tells the pages', async () => {
    const before = events();
    const created = await client.callTool({
      name: 'create_task',
      arguments: { title: '  写周报  ', due_date: '2025-03-07', due_time: '10:30', priority: 1, category: 'work', category_id: 1 },
    });
    assert.equal(created.isError, false);
    assert.deepEqual(created.structuredContent, { id: 1, ok: true });
    assert.equal(created.content[0].type, 'text');
    assert.equal(created.content[0].text, '{\n  "id": 1,\n  "ok": true\n}');

    const db = new Database(dbPath, { readonly: true });
    const row = db.prepare('SELECT title, due_at, start_at, is_all_day, priority FROM tasks WHERE id = 1').get();
    db.close();
    assert.deepEqual(row, { title: '写周报', due_at: 1741314600000, start_at: 1741311000000, is_all_day: 0, priority: 1 });

    await waitFor(() => events() >= before + 1, { interval: 10, what: 'the change announced' });
    assert.equal(events(), before + 1);

    const listed = await client.callTool({ name: 'list_tasks', arguments: { status: 'all' } });
    assert.equal(listed.structuredContent.items.length, 1);
    assert.equal(listed.structuredContent.items[0].title, '写周报');
    assert.equal(listed.structuredContent.items[0].dueAt, 1741314600000);
    assert.match(listed.content[0].text, /^\[\n {2}\{\n {4}"category": "work",/);
  });

  it('calls every tool', async () => {
    const call = async (name, args) => (await client.callTool({ name, arguments: args })).structuredContent;
    const { id } = await call('create_task', { title: 'sub-free', note: 'n' });
    assert.equal((await call('get_task', { id })).note, 'n');
    assert.deepEqual((await call('get_task', { id })).subtasks, []);
    assert.deepEqual(await call('update_task', { id, title: "O'Brien", due_date: '2025-03-08' }), { id, ok: true });
    assert.deepEqual(await call('complete_task', { id }), { done: true, id, ok: true });
    assert.deepEqual(await call('complete_task', { id, done: false }), { done: false, id, ok: true });
    const deferred = await call('defer_task', { id, to: '2025-03-09' });
    assert.deepEqual(deferred, { id, newDueAt: 1741535940000, ok: true }); // 23:59 of an all-day task
    const stats = await call('get_stats', {});
    assert.deepEqual(Object.keys(stats), ['doneThisWeek', 'doneToday', 'dueToday', 'now', 'open', 'openByCategory', 'overdue']);
    assert.equal(stats.open, 2);
    const cats = (await call('list_categories', {})).items;
    assert.deepEqual(
      cats.map((c) => c.name),
      ['工作', '生活', '学习', '健康'],
    );
    assert.equal(cats[0].openCount, 1);
    const t = await call('get_task', { id });
    assert.equal(t.title, "O'Brien");
  });

  it('reports tool failures and unknown tools as JSON-RPC errors', async () => {
    await assert.rejects(client.callTool({ name: 'get_task', arguments: { id: 999 } }), (e) => {
      assert.equal(e.code, -32000);
      assert.match(e.message, /task 999 not found/);
      return true;
    });
    await assert.rejects(
      client.callTool({ name: 'get_task', arguments: { id: '1' } }),
      (e) => e.code === -32000 && /missing id/.test(e.message),
    );
    await assert.rejects(
      client.callTool({ name: 'Get_Task', arguments: {} }),
      (e) => e.code === -32000 && /unknown tool: Get_Task/.test(e.message),
    );
    await assert.rejects(
      client.callTool({ name: 'defer_task', arguments: { id: 1, to: 'Tomorrow' } }),
      (e) => e.code === -32000 && e.message.includes('invalid to: Tomorrow（tomorrow/day_after_tomorrow/next_week/YYYY-MM-DD）'),
    );
    const updated = await client.callTool({ name: 'update_task', arguments: { id: 1, priority: 2.5 } }).catch((e) => e);
    assert.equal(updated.code, -32000);
    assert.match(updated.message, /nothing to update（请至少给出一个字段）/);
  });

  it('refuses an argument a tool does not take, by name, and writes nothing', async () => {
    const count = () => {
      const db = new Database(dbPath, { readonly: true });
      const n = db.prepare('SELECT COUNT(*) AS n FROM tasks').get().n;
      db.close();
      return n;
    };
    const before = { tasks: count(), events: events() };
    // The camelCase of the answers in place of the arguments' snake case.
    const refused = await client.callTool({ name: 'create_task', arguments: { title: '交报告', dueAt: 1741314600000 } }).catch((e) => e);
    assert.equal(refused.code, -32602);
    assert.match(
      refused.message,
      /unknown argument: dueAt（create_task 可用参数：category, category_id, due_date, due_time, note, priority, start_date, start_time, title）/,
    );
    const moved = await client.callTool({ name: 'defer_task', arguments: { id: 1, to: 'tomorrow', keepTime: true } }).catch((e) => e);
    assert.equal(moved.code, -32602);
    assert.match(moved.message, /unknown argument: keepTime（defer_task 可用参数：id, to）/);
    assert.deepEqual({ tasks: count(), events: events() }, before);
  });

  describe('raw HTTP', () => {
    const ping = Buffer.from('{"jsonrpc":"2.0","id":1,"method":"ping"}');
    const pingReply = '{"id":1,"jsonrpc":"2.0","result":{}}';
    const padded = (size) => Buffer.concat([ping, Buffer.alloc(size - ping.length, 0x20)]);
    const pieces = (buf) => {
      const out = [];
      for (let at = 0; at < buf.length; at += 65536) out.push(buf.subarray(at, at + 65536));
      return out;
    };

    it('refuses requests without the exact bearer token', async () => {
      for (const headers of [
        {},
        { Authorization: `bearer ${token}` },
        { Authorization: `Bearer\t${token}` },
        { Authorization: `Bearer ${token.slice(0, -1)}x` },
      ]) {
        const r = await rawRequest(port, { headers, body: ping });
        assert.equal(r.status, 401, JSON.stringify(headers));
        assert.equal(r.body, '{"error":"unauthorized","hint":"Authorization: Bearer <token>"}');
      }
      const ok = await rawRequest(port, { headers: { authorization: `Bearer  ${token}\t`, 'Content-Type': 'text/plain' }, body: ping });
      assert.equal(ok.body, pingReply);
    });

    it('limits body sizes, plain and chunked', async () => {
      const cases = [
        [1048576, true, 200, pingReply],
        [1048577, true, 413, '{"error":"body too large"}'],
        [1048577, false, 401, '{"error":"unauthorized","hint":"Authorization: Bearer <token>"}'],
        [2097153, true, 413, 'Failed to buffer the request body: length limit exceeded'],
        [2097153, false, 413, 'Failed to buffer the request body: length limit exceeded'],
      ];
      for (const [size, withToken, status, body] of cases) {
        for (const chunked of [false, true]) {
          const data = padded(size);
          const r = await rawRequest(port, { headers: withToken ? auth : {}, body: chunked ? pieces(data) : data });
          assert.equal(r.status, status, `${size} ${withToken} ${chunked}`);
          assert.equal(r.body, body, `${size} ${withToken} ${chunked}`);
        }
      }
    });

    it('answers bodies that are not UTF-8 or not JSON', async () => {
      const bad = await rawRequest(port, { body: Buffer.from([0x7b, 0xff, 0x7d]) });
      assert.equal(bad.status, 400);
      assert.equal(bad.body, "Request body didn't contain valid UTF-8: invalid utf-8 sequence of 1 bytes from index 1");
      const empty = await rawRequest(port, { headers: auth, body: Buffer.alloc(0) });
      assert.equal(empty.status, 200);
      const reply = JSON.parse(empty.body);
      assert.equal(reply.error.code, -32700);
      assert.equal(reply.id, null);
    });

    it('handles batches and notifications', async () => {
      const post = (text) => rawRequest(port, { headers: auth, body: Buffer.from(text) });
      assert.equal((await post('[]')).body, '[]');
      assert.equal((await post('[{"method":"notifications/initialized"},{"method":"ping"}]')).body, '[]');
      assert.equal(
        (await post('[{"method":"notifications/initialized"},{"id":2,"method":"ping"}]')).body,
        '[{"id":2,"jsonrpc":"2.0","result":{}}]',
      );
      const single = await post('{"jsonrpc":"2.0","method":"notifications/initialized"}');
      assert.equal(single.status, 202);
      assert.equal(single.body, '{}');
      const wrongTypes = JSON.parse(
        (await post('{"id":3,"method":"tools/call","params":{"name":"list_tasks","arguments":{"limit":"2","view":5}}}')).body,
      );
      assert.equal(wrongTypes.result.isError, false); // both count as absent
    });

    it('routes only GET/HEAD ping and POST /mcp', async () => {
      const get = await rawRequest(port, { method: 'GET', target: '/mcp' });
      assert.equal(get.status, 405);
      assert.equal(get.headers.allow, 'POST');
      const head = await rawRequest(port, { method: 'HEAD', target: '/api/v1/ping' });
      assert.equal(head.status, 200);
      assert.equal(head.body, '');
      assert.equal(head.headers['content-length'], String(LIVENESS.length));
      const live = await rawRequest(port, { method: 'GET', target: '/api/v1/ping' });
      assert.equal(live.body, LIVENESS);
      assert.equal((await rawRequest(port, { method: 'GET', target: '/mcp/' })).status, 404);
    });
  });
});

// The standalone server ends only once its database connections have closed: what it committed is
// in mirv.db, not left in the write-ahead log, and the note of the logs beside the store does not
// say that a program still writes them (the next start would take the log for one of a run that
// was killed).
describe('the agent server ends after its database connections', () => {
  it('exits on SIGTERM with the log copied into mirv.db and the logs note saying nothing writes', async () => {
    const server = await startAgentServe();
    const folder = fs.realpathSync(path.dirname(server.dbPath));
    const wal = path.join(folder, 'mirv.db-wal');
    const note = path.join(folder, '.mirv.db.logs');
    try {
      const create = (title) =>
        rawRequest(server.port, {
          headers: server.auth,
          body: Buffer.from(
            JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'tools/call', params: { name: 'create_task', arguments: { title } } }),
          ),
        });
      // Two writes at once: two connections of the pool.
      const answers = await Promise.all([create('甲'), create('乙')]);
      for (const a of answers) assert.equal(JSON.parse(a.body).result?.isError, false, a.body);
      assert.ok(fs.statSync(wal).size > 0, 'the writes are in the log while the server runs');
      assert.match(fs.readFileSync(note, 'utf8'), /\nwriting 1\n/);

      server.child.kill('SIGTERM');
      assert.deepEqual(await exited(server.child), { code: 0, signal: null }, server.stderr());
      const walSize = fs.existsSync(wal) ? fs.statSync(wal).size : 0;
      const noteText = fs.existsSync(note) ? fs.readFileSync(note, 'utf8') : '';
      assert.equal(walSize, 0, 'the log was copied into mirv.db before the end');
      assert.doesNotMatch(noteText, /\nwriting 1\n/);
      const db = new Database(server.dbPath);
      try {
        assert.equal(db.prepare("SELECT COUNT(*) AS n FROM tasks WHERE title IN ('甲', '乙')").get().n, 2);
      } finally {
        db.close();
      }
    } finally {
      await server.stop();
    }
  });
});
