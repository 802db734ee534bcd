import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { body, connection, status } from './support/agent_serve.mjs';
import { databaseReady, freshHome, startApp, startPreparedApp, waitFor } from './support/harness.mjs';
import { reservePort } from './support/ports.mjs';

// The agent server inside the real program: switched on from the page, used by a real MCP
// client, and the pages refreshed after its writes.
describe('agent server in the program', () => {
  let app;
  let home;
  let held;
  let port;
  before(async () => {
    app = await startPreparedApp();
    home = app.home;
    // The server's port, held for it for the whole file (it binds with SO_REUSEADDR).
    held = await reservePort();
    port = held.port;
  });
  after(async () => {
    await app?.close();
    await held?.release();
  });

  test('the page switches the server on; an agent creates a task; the widget hears of it', async () => {
    const s = app.session;
    const status = await s.invoke('agent_set_config', { enabled: true, port, allowLan: false });
    assert.ok(status.ok, JSON.stringify(status));
    assert.equal(status.ok.running, true);
    assert.equal(status.ok.addr, `127.0.0.1:${port}`);
    // Key order as the page sees it (WebDriver's own answers do not keep it).
    const keys = await s.run(
      `const r = await mirv.invoke('agent_status'); return Object.keys(r).join(',') + '|' + Object.keys(r.config).join(',');`,
    );
    assert.equal(keys.ok, 'running,addr,config|enabled,port,token,allowLan');
    const token = status.ok.config.token;
    assert.match(token, /^mirv_[0-9a-f]{32}$/);
    const saved = JSON.parse(readFileSync(join(home.appDir, 'agent.json'), 'utf8'));
    assert.deepEqual(Object.keys(saved), ['enabled', 'port', 'token', 'allowLan']);

    await s.window('widget.html');
    await s.run(`window.__changed = 0; await mirv.listen('mirv://data-changed', () => window.__changed++);`);

    const client = new Client({ name: 'mirv-e2e', version: '1.0.0' });
    await client.connect(
      new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${port}/mcp`), {
        requestInit: { headers: { Authorization: `Bearer ${token}` } },
      }),
    );
    const tools = await client.listTools();
    assert.equal(tools.tools.length, 8);
    const created = await client.callTool({ name: 'create_task', arguments: { title: '给妈妈打电话', priority: 1 } });
    assert.ok(!created.isError, JSON.stringify(created));
    await client.close();
    // The main page reloads 150 ms after the agent's event and tells the widget.
    await waitFor(async () => (await s.exec('return window.__changed')) >= 1, { what: 'data-changed in the widget' });

    // A wrong token is refused.
    const bad = await fetch(`http://127.0.0.1:${port}/mcp`, {
      method: 'POST',
      headers: { Authorization: 'Bearer nope', 'content-type': 'application/json' },
      body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'ping' }),
    });
    assert.equal(bad.status, 401);
  });

  test('a taken port is answered, and a reset token replaces the old one', async () => {
    const s = app.session;
    await s.window('index.html');
    const blocker = createServer();
    await new Promise((r) => blocker.listen(0, '127.0.0.1', r));
    const taken = blocker.address().port;
    try {
      const r = await s.invoke('agent_set_config', { enabled: true, port: taken, allowLan: false });
      assert.ok(r.err, JSON.stringify(r));
    } finally {
      blocker.close();
    }
    const low = await s.invoke('agent_set_config', { enabled: true, port: 80, allowLan: false });
    assert.deepEqual(low, { err: '端口需在 1024–65535 之间（低位端口需要管理员权限）' });
    const before = (await s.invoke('agent_status')).ok.config.token;
    const reset = await s.invoke('agent_reset_token');
    assert.ok(reset.ok && reset.ok.config.token !== before, JSON.stringify(reset));
    const off = await s.invoke('agent_set_config', { enabled: false, port, allowLan: false });
    assert.equal(off.ok.running, false);
  });

  test('a request whose trailer is too long for the parser is refused, and the program goes on', async () => {
    const s = app.session;
    await s.window('index.html');
    const on = await s.invoke('agent_set_config', { enabled: true, port, allowLan: false });
    assert.ok(on.ok && on.ok.running, JSON.stringify(on));
    const c = connection(port);
    await c.connected;
    await c.write(
      'POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n' + `X: ${'a'.repeat(65_534)}\r\n\r\n`,
    );
    const answer = await c.answer();
    assert.equal(status(answer), 431, answer.toString('latin1').slice(0, 200));
    assert.equal(body(answer), 'Failed to buffer the request body: trailer fields too large');
    const ping = await fetch(`http://127.0.0.1:${port}/api/v1/ping`);
    assert.equal(ping.status, 200);
    assert.ok((await s.invoke('app_version')).ok, 'the program still answers its page');
    const off = await s.invoke('agent_set_config', { enabled: false, port, allowLan: false });
    assert.equal(off.ok.running, false);
  });
});

// A first start with agent.json already in place (copied from another machine, say): the server
// has no database until the main page has made and migrated it, and starts then.
describe('agent server enabled before the database exists', () => {
  let app;
  let held;
  after(async () => {
    await app?.close();
    await held?.release();
  });

  test('starts once the page has made mirv.db and answers a real client', async () => {
    const home = freshHome();
    mkdirSync(home.appDir, { recursive: true, mode: 0o700 });
    held = await reservePort();
    const port = held.port;
    const token = 'mirv_' + randomUUID().replaceAll('-', '');
    writeFileSync(join(home.appDir, 'agent.json'), JSON.stringify({ enabled: true, port, token, allowLan: false }, null, 2), {
      mode: 0o600,
    });
    assert.equal(existsSync(join(home.appDir, 'mirv.db')), false);
    app = await startApp({ home });

    const answers = async () => (await fetch(`http://127.0.0.1:${port}/api/v1/ping`)).status === 200;
    await waitFor(answers, { what: 'the agent server to answer ping' });
    assert.ok(databaseReady(join(home.appDir, 'mirv.db')), 'it answers on a migrated database');
    const status = await app.session.invoke('agent_status');
    assert.equal(status.ok?.running, true, JSON.stringify(status));

    const client = new Client({ name: 'mirv-e2e', version: '1.0.0' });
    await client.connect(
      new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${port}/mcp`), {
        requestInit: { headers: { Authorization: `Bearer ${token}` } },
      }),
    );
    assert.equal((await client.listTools()).tools.length, 8);
    const created = await client.callTool({ name: 'create_task', arguments: { title: '首次启动' } });
    assert.equal(created.structuredContent?.ok, true, JSON.stringify(created));
    const listed = await client.callTool({ name: 'list_tasks', arguments: {} });
    assert.deepEqual(
      listed.structuredContent.items.map((t) => t.title),
      ['首次启动'],
    );
    await client.close();
  });
});
