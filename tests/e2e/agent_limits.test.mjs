// The agent server against hostile local clients, on the standalone program
// build/mirv-agent-serve: trailers of a chunked body, replies that would not fit, and
// connections that hold places without the token. Memory is the server process's own
// resident size (VmHWM, its highest since it started).

import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { body, connection, residentKiB, startAgentServe, status } from './support/agent_serve.mjs';
import {
  assertReaderServed,
  budgetKiB,
  listCall,
  marginKiB,
  post,
  stalledRequest,
  twoHundredLongNotes,
  underLoad,
} from './support/agent_load.mjs';
import { waitFor } from './support/harness.mjs';

const MiB = 1024 * 1024;

async function ping(port) {
  const c = connection(port);
  await c.connected;
  await c.write('GET /api/v1/ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n');
  return c.answer();
}

/** POST /mcp with a JSON-RPC body and the token; the parsed reply. */
async function call(server, request) {
  const c = connection(server.port);
  await c.connected;
  const text = JSON.stringify(request);
  await c.write(
    `POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer ${server.token}\r\nConnection: close\r\n` +
      `Content-Length: ${Buffer.byteLength(text)}\r\n\r\n${text}`,
  );
  const answer = await c.answer();
  assert.equal(status(answer), 200, answer.toString('latin1').slice(0, 300));
  return JSON.parse(body(answer));
}

const chunkedHead = 'POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n';

describe('trailer fields of a chunked body', () => {
  let server;
  before(async () => {
    server = await startAgentServe();
  });
  after(async () => {
    await server?.stop();
  });

  it('a trailer field of 65,534 bytes, sent without the token, is answered 431 and the server goes on', async () => {
    for (const field of [`X: ${'a'.repeat(65_534)}`, `${'X'.repeat(65_534)}: a`]) {
      const c = connection(server.port);
      await c.connected;
      await c.write(`${chunkedHead}${field}\r\n\r\n`);
      const answer = await c.answer();
      assert.equal(status(answer), 431, answer.toString('latin1').slice(0, 200));
      assert.equal(body(answer), 'Failed to buffer the request body: trailer fields too large');
      assert.equal(server.child.exitCode, null, 'the server is still running');
      assert.equal(status(await ping(server.port)), 200);
    }
    // A trailer that fits is still taken, with the token too.
    const c = connection(server.port);
    await c.connected;
    await c.write(
      `POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer ${server.token}\r\nTransfer-Encoding: chunked\r\n\r\n` +
        `28\r\n{"jsonrpc":"2.0","id":1,"method":"ping"}\r\n0\r\nX-Checksum: ${'b'.repeat(1000)}\r\n\r\n`,
    );
    const answer = await c.answer();
    assert.equal(status(answer), 200, answer.toString('latin1').slice(0, 200));
    assert.equal(body(answer), '{"id":1,"jsonrpc":"2.0","result":{}}');
    assert.equal(server.stderr(), '');
  });

  // Each connection sends fields of 60 KiB until 256 MiB have gone or the server answered or
  // closed; the bound is checked while they send, so a server that keeps them fails early.
  it('8 connections of 256 MiB of trailer fields each leave the server under 64 MiB resident', async (t) => {
    const boundKiB = 64 * 1024;
    const field = Buffer.from(`X-Filler: ${'a'.repeat(60 * 1024)}\r\n`);
    let over = null;
    const send = async () => {
      const c = connection(server.port);
      await c.connected;
      let sent = 0;
      let answered = false;
      c.answer().then(() => {
        answered = true;
      });
      await c.write(chunkedHead);
      while (sent < 256 * MiB && !answered && !over && !c.socket.destroyed) {
        if (!(await c.write(field))) break;
        sent += field.length;
        // Read what came in meanwhile, as a client that also listens does.
        await new Promise(setImmediate);
        const { peak } = residentKiB(server.child.pid);
        if (peak > boundKiB) over = peak;
      }
      c.socket.destroy();
      return { sent, answer: c.received(), failure: c.failure()?.message };
    };
    const results = await Promise.all(Array.from({ length: 8 }, send));
    const { peak } = residentKiB(server.child.pid);
    t.diagnostic(`peak resident size ${peak} KiB`);
    assert.equal(over, null, `the server grew to ${over} KiB`);
    assert.ok(peak < boundKiB, `peak ${peak} KiB`);
    for (const r of results) {
      assert.equal(
        status(r.answer),
        431,
        `${r.sent} bytes sent, answer ${JSON.stringify(r.answer.toString('latin1').slice(0, 200))} ${r.failure}`,
      );
      assert.ok(r.sent < 16 * MiB, `${r.sent} bytes went out before the refusal`);
    }
    assert.equal(status(await ping(server.port)), 200);
  });
});

describe('the size of one reply', () => {
  let server;
  before(async () => {
    // 100 tasks with notes of 520 kB each, written past the tools (as a file from elsewhere might
    // hold them): one list of them would be a reply of about 300 MB.
    server = await startAgentServe({
      fill: (db) => {
        const insert = db.prepare('INSERT INTO tasks (title, note, created_at, updated_at) VALUES (?, ?, 1, 1)');
        const note = '长'.repeat(520_000 / 3);
        db.transaction(() => {
          for (let i = 0; i < 100; i++) insert.run(`任务 ${i}`, note);
        })();
      },
    });
  });
  after(async () => {
    await server?.stop();
  });

  it('refuses titles, notes and categories longer than the pages take', async () => {
    const cases = [
      ['create_task', { title: 'x'.repeat(2001) }, 'title too long（最多 2000 字）'],
      ['create_task', { title: 'ok', note: '备'.repeat(2001) }, 'note too long（最多 2000 字）'],
      ['create_task', { title: 'ok', category: 'c'.repeat(65) }, 'category too long（最多 64 字）'],
      // A character outside the first plane counts twice, as in the pages' fields.
      ['create_task', { title: '😀'.repeat(1001) }, 'title too long（最多 2000 字）'],
      ['update_task', { id: 1, note: 'n'.repeat(2001) }, 'note too long（最多 2000 字）'],
      ['update_task', { id: 1, title: 't'.repeat(2001) }, 'title too long（最多 2000 字）'],
    ];
    for (const [name, args, message] of cases) {
      const reply = await call(server, { jsonrpc: '2.0', id: 1, method: 'tools/call', params: { name, arguments: args } });
      assert.deepEqual(reply.error, { code: -32000, message }, `${name} ${JSON.stringify(args).slice(0, 80)}`);
    }
    const fits = await call(server, {
      jsonrpc: '2.0',
      id: 2,
      method: 'tools/call',
      params: { name: 'create_task', arguments: { title: '😀'.repeat(1000), note: 'n'.repeat(2000), category: 'c'.repeat(64) } },
    });
    assert.equal(fits.result?.structuredContent?.ok, true, JSON.stringify(fits).slice(0, 300));
  });

  it('answers a list that would pass 16 MiB with an error instead, in bounded memory, while ping still answers', async (t) => {
    const before = residentKiB(server.child.pid).peak;
    const listing = call(server, {
      jsonrpc: '2.0',
      id: 7,
      method: 'tools/call',
      params: { name: 'list_tasks', arguments: { limit: 100 } },
    });
    assert.equal(status(await ping(server.port)), 200);
    const reply = await listing;
    assert.deepEqual(reply, {
      error: { code: -32000, message: 'reply too large: more than 16777216 bytes; ask for less in one call' },
      id: 7,
      jsonrpc: '2.0',
    });
    const growth = residentKiB(server.child.pid).peak - before;
    t.diagnostic(`peak grew by ${growth} KiB`);
    assert.ok(growth < 96 * 1024, `the server grew by ${growth} KiB`);
    // A list that fits is answered whole.
    const few = await call(server, {
      jsonrpc: '2.0',
      id: 8,
      method: 'tools/call',
      params: { name: 'list_tasks', arguments: { limit: 5 } },
    });
    assert.equal(few.result.structuredContent.items.length, 5);
  });
});

describe('places for connections that show the token', () => {
  let server;
  const sockets = [];
  before(async () => {
    server = await startAgentServe();
  });
  after(async () => {
    for (const s of sockets) s.destroy();
    await server?.stop();
  });

  it('130 connections that stall without the token leave room for a token holder', async () => {
    const stalling = Array.from({ length: 130 }, () => connection(server.port));
    for (const c of stalling) sockets.push(c.socket);
    await Promise.all(stalling.map((c) => c.connected));
    // Half never finish their header; the other half send a whole header without the token and
    // then a body that never ends.
    await Promise.all(
      stalling.map((c, i) =>
        c.write(
          i % 2
            ? 'POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n'
            : 'POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000000\r\n\r\n{"jsonrpc":',
        ),
      ),
    );
    const reply = await call(server, { jsonrpc: '2.0', id: 3, method: 'ping' });
    assert.deepEqual(reply, { id: 3, jsonrpc: '2.0', result: {} });
    // Made room by closing stalled ones, not by turning the rest away: most still stall.
    const open = stalling.filter((c) => !c.socket.destroyed && c.received().length === 0).length;
    assert.ok(open >= 90, `${open} of 130 stalling connections still open`);
  });

  it('a client that writes its whole body before reading still gets the 503', async () => {
    // Every place taken by a connection that has shown the token.
    for (let i = 0; i < 128; i++) {
      const c = connection(server.port);
      sockets.push(c.socket);
      await c.connected;
      await c.write(`GET /api/v1/ping HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer ${server.token}\r\n\r\n`);
      assert.equal(status(await c.answer()), 200, `holder ${i}`);
    }
    const late = connection(server.port);
    sockets.push(late.socket);
    await late.connected;
    const payload = Buffer.alloc(MiB, 0x20);
    await late.write(
      `POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer ${server.token}\r\nContent-Length: ${payload.length}\r\n\r\n`,
    );
    assert.ok(await late.write(payload), 'the whole body went out');
    const answer = await late.answer();
    assert.equal(late.failure(), null);
    assert.equal(status(answer), 503, answer.toString('latin1').slice(0, 200));
  });
});

describe('replies that nobody reads', () => {
  let server;
  const sockets = [];
  // A batch of list calls: 200 tasks with notes of 2,000 characters, six times.
  const batch = JSON.stringify(Array.from({ length: 6 }, (_, i) => listCall(i + 1, 200)));
  const stall = (options) => stalledRequest(server, sockets, batch, options);

  before(async () => {
    server = await startAgentServe({ fill: twoHundredLongNotes });
  });
  after(async () => {
    for (const s of sockets) s.destroy();
    await server?.stop();
  });

  it('120 connections that never read a large reply keep the server within its budget; the real client is answered', async (t) => {
    const pid = server.child.pid;
    const start = residentKiB(pid).now;
    // One reader that reads: the size of the reply.
    const one = connection(server.port);
    sockets.push(one.socket);
    await one.connected;
    await one.write(post(server.token, batch));
    const whole = await one.answer();
    assert.equal(status(whole), 200);
    const replyBytes = Buffer.byteLength(body(whole));
    t.diagnostic(`one reply ${replyBytes} bytes; ${start} KiB resident at the start`);
    assert.ok(replyBytes > 12 * MiB && replyBytes < 16 * MiB, `${replyBytes}`);

    const t0 = Date.now();
    // Each slow reader takes the first piece of its answer (its status line) and then stops
    // reading: the rest stays with the server, or is refused.
    const slow = await Promise.all(Array.from({ length: 120 }, () => stall()));
    t.diagnostic(`flood answered after ${Date.now() - t0} ms`);
    const statuses = slow.map((s) => status(s.first));
    const held = statuses.filter((x) => x === 200).length;
    const refused = slow.filter((s) => status(s.first) === 503);
    t.diagnostic(`${held} answered, ${refused.length} refused; peak ${residentKiB(pid).peak} KiB`);
    assert.equal(held + refused.length, 120, statuses.join(','));
    assert.ok(held >= 1, 'the budget holds at least one such reply');
    for (const r of refused) assert.match(r.first.toString('latin1'), /\r\nretry-after: \d+\r\n/i);
    // Replies nobody takes in give way to later ones (their connections are cut off), so more
    // may have been answered than the budget holds at once; what is held at once stays within
    // it (the resident size below).
    // The real client is still answered, short answers and a short list included.
    assert.equal(status(await ping(server.port)), 200);
    const client = new Client({ name: 'mirv-e2e', version: '1.0.0' });
    await client.connect(
      new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${server.port}/mcp`), {
        requestInit: { headers: server.auth },
      }),
    );
    assert.equal((await client.listTools()).tools.length, 8);
    const few = await client.callTool({ name: 'list_tasks', arguments: { limit: 3 } });
    assert.equal(few.structuredContent.items.length, 3);
    await client.close();

    const { peak } = residentKiB(pid);
    t.diagnostic(`peak resident size ${peak} KiB (start ${start} KiB)`);
    assert.ok(peak < start + budgetKiB + marginKiB, `peak ${peak} KiB, start ${start} KiB`);

    // Once they close, the memory goes back to the system.
    for (const s of slow) s.c.socket.destroy();
    const settled = await waitFor(
      () => {
        const { now } = residentKiB(pid);
        return now < start + 12 * 1024 && now;
      },
      { what: 'the server to give back the memory of the closed connections' },
    ).catch((e) => {
      throw new Error(`${e.message}: ${residentKiB(pid).now} KiB resident, ${start} KiB at the start`);
    });
    t.diagnostic(`${settled} KiB resident after they closed (${Date.now() - t0} ms)`);
    // And a large reply is answered again.
    const again = connection(server.port);
    sockets.push(again.socket);
    await again.connected;
    await again.write(post(server.token, batch));
    assert.equal(status(await again.answer()), 200);
  });
  // A client that never reads its large replies, sending them again and again on three
  // connections, and another that reads its own: it is answered every time, not refused until the
  // others time out.
  it('three connections that never read a large reply do not starve a client that reads', async (t) => {
    const stalled = [];
    const list = listCall(9, 200);
    const from = '127.0.0.2';
    for (let round = 0; round < 3; round++) {
      // The stalled ones renew their requests, on fresh connections, before each of the reader's.
      const requests = await Promise.all([stall({ from }), stall({ from }), stall({ from })]);
      stalled.push(...requests);
      t.diagnostic(`round ${round}: stalled requests answered ${requests.map((r) => status(r.first) || 'closed').join(',')}`);
      const reply = await call(server, list);
      assert.equal(reply.result.structuredContent.items.length, 200);
    }
    for (const { c } of stalled) c.socket.destroy();
  });

  // Three clients that open a keep-alive connection about once a second and pipeline ten
  // requests for large replies down it without reading any, and 50 connections that never finish
  // their header: a client that reads asks for 200 tasks 40 times over a minute, and is answered
  // each time, none refused (see assertReaderServed). The server stays within its budget. The clients come
  // each from an address of its own, or all from 127.0.0.1 as agents on this machine do (one
  // client to the server, whose part the reader shares with the others).
  for (const layout of [
    { what: 'each from an address of its own', stallers: ['127.0.0.2', '127.0.0.3', '127.0.0.4'], halves: '127.0.0.5' },
    { what: 'all from 127.0.0.1', stallers: ['127.0.0.1', '127.0.0.1', '127.0.0.1'], halves: '127.0.0.1' },
  ]) {
    it(`clients that renew connections and pipeline unread requests do not starve a client that reads, ${layout.what}`, async (t) => {
      const run = await underLoad(server, sockets, { ...layout, perSecond: 1, pipelined: 10, text: batch });
      assertReaderServed(t, run);
    });
  }
});
