// mirv.db as the store tests lay it out before a start: a migrated store of tasks, damage as a
// failing disk leaves it (pages overwritten with noise), and agent.json that starts the agent
// server at setup, with a real MCP client of it.

import { randomUUID } from 'node:crypto';
import { closeSync, openSync, readFileSync, writeFileSync, writeSync } from 'node:fs';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import Database from 'better-sqlite3';
import { ROOT, waitFor } from './harness.mjs';
import { reservePort } from './ports.mjs';

const SCHEMA = readFileSync(join(ROOT, 'tests', 'native', 'agent_server', 'schema.sql'), 'utf8');

/** The damaged store's notice, and the refusal of a write into it. */
export const DAMAGED = '数据库文件已损坏，无法打开';
export const DAMAGED_REFUSAL = '数据库文件已损坏，改动无法保存';

/** A migrated mirv.db of `rows` tasks (200-byte notes), in WAL mode and fully checkpointed. */
export function makeStore(file, rows = 0) {
  const db = new Database(file);
  db.pragma('journal_mode = WAL');
  db.exec(SCHEMA);
  const now = Date.now();
  const insert = db.prepare('INSERT INTO tasks (title, note, due_at, created_at, updated_at) VALUES (?, ?, ?, ?, ?)');
  db.transaction(() => {
    for (let i = 1; i <= rows; i++) insert.run(`任务 ${i}`, 'x'.repeat(200), now + i * 60_000, now, now);
  })();
  db.pragma('wal_checkpoint(TRUNCATE)');
  db.close();
}

/** The first value of the first row a query answers on the file. */
export function number(file, sql) {
  const db = new Database(file, { readonly: true });
  try {
    return Object.values(db.prepare(sql).get())[0];
  } finally {
    db.close();
  }
}

/** Overwrites `count` pages from page `first` (1-based) with noise, as a failing disk might. */
function damagePages(file, first, count) {
  const size = number(file, 'PRAGMA page_size');
  const fd = openSync(file, 'r+');
  try {
    writeSync(fd, Buffer.alloc(size * count, 0x5a), 0, size * count, (first - 1) * size);
  } finally {
    closeSync(fd);
  }
}

/** Ways a store is damaged inside, by name. */
export const damages = {
  'twenty pages in the middle': (file) => damagePages(file, Math.floor(number(file, 'PRAGMA page_count') / 2), 20),
  'the first pages of tasks': (file) => damagePages(file, number(file, "SELECT rootpage FROM sqlite_master WHERE name = 'tasks'"), 3),
};

/**
 * agent.json that has the program start its agent server at setup, on a port held for it until
 * `release()` (the server binds it with SO_REUSEADDR): {port, token, release}.
 */
export async function enableAgent(appDir) {
  const { port, release } = await reservePort();
  const token = 'mirv_' + randomUUID().replaceAll('-', '');
  writeFileSync(join(appDir, 'agent.json'), JSON.stringify({ enabled: true, port, token, allowLan: false }), { mode: 0o600 });
  return { port, token, release };
}

/** Waits until the agent server answers its ping. */
export const agentUp = ({ port }) =>
  waitFor(
    async () => {
      try {
        return (await fetch(`http://127.0.0.1:${port}/api/v1/ping`)).ok;
      } catch {
        return false;
      }
    },
    { what: 'the agent server' },
  );

/** A real MCP client of the agent server, connected under `name`. */
export async function connectAgent({ port, token }, name = 'mirv-e2e') {
  const client = new Client({ name, version: '1.0.0' });
  await client.connect(
    new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${port}/mcp`), {
      requestInit: { headers: { Authorization: `Bearer ${token}` } },
    }),
  );
  return client;
}
