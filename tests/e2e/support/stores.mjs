// mirv.db as the store tests lay it out before a start: a migrated store of tasks, damage as a
// failing disk leaves it (pages overwritten with noise), a writer killed inside a transaction,
// and agent.json that starts the agent server at setup, with a real MCP client of it; and what
// the tests do to the store through the page and the agent.

import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { closeSync, openSync, readdirSync, readFileSync, readlinkSync, realpathSync, writeFileSync, writeSync } from 'node:fs';
import { dirname, basename, join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import Database from 'better-sqlite3';
import { appProcesses, ROOT, waitFor } from './harness.mjs';
import { page } from './page.mjs';
import { exited } from './processes.mjs';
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

/** `file` back in rollback-journal mode, as a store copied from elsewhere (or an older program's) comes. */
export function toRollbackJournal(file) {
  const db = new Database(file);
  db.pragma('journal_mode = DELETE');
  db.close();
}

/**
 * Another program (support/store_holder.py, Python's own sqlite3) holding `file` in a transaction
 * of the kind `how` ('read', 'write' or 'exclusive'): resolves {letGo, kill} once it holds the file;
 * `letGo()` ends its input, and resolves with its exit once it has committed and closed the file;
 * `kill()` kills it instead, and resolves once it has ended (it never closes the file: no
 * checkpoint of its close copies the log into the file, nor removes it).
 */
export async function holdStore(file, how) {
  const holder = spawn('python3', [join(import.meta.dirname, 'store_holder.py'), file, how], { stdio: ['pipe', 'pipe', 'inherit'] });
  await new Promise((resolve, reject) => {
    let said = '';
    holder.stdout.on('data', (d) => {
      said += d;
      if (said.includes('held\n')) resolve();
    });
    holder.once('error', reject);
    holder.once('exit', (code) => reject(new Error(`store_holder.py ${how} ended (${code}) before it held the file`)));
  });
  holder.removeAllListeners('exit');
  let gone = null;
  return {
    letGo() {
      if (!gone) {
        holder.stdin.end();
        gone = exited(holder);
      }
      return gone;
    },
    kill() {
      if (!gone) {
        holder.kill('SIGKILL');
        gone = exited(holder);
      }
      return gone;
    },
  };
}

/**
 * How many transactions a write-ahead log holds, read as SQLite reads one: its frames from the
 * start while their salts are the header's and their checksums run on unbroken, counting each
 * commit frame (one whose size after commit is not 0). 0 for bytes that are no log.
 */
export function walCommits(bytes) {
  if (bytes.length < 32) return 0;
  const magic = bytes.readUInt32BE(0);
  if (magic !== 0x377f0682 && magic !== 0x377f0683) return 0;
  const big = magic === 0x377f0683;
  const word = (at) => (big ? bytes.readUInt32BE(at) : bytes.readUInt32LE(at));
  // SQLite's checksum: over pairs of 32-bit words, carried from one frame to the next.
  const sum = (from, to, [s0, s1]) => {
    for (let at = from; at < to; at += 8) {
      s0 = (s0 + word(at) + s1) >>> 0;
      s1 = (s1 + word(at + 4) + s0) >>> 0;
    }
    return [s0, s1];
  };
  let check = sum(0, 24, [0, 0]);
  if (check[0] !== bytes.readUInt32BE(24) || check[1] !== bytes.readUInt32BE(28)) return 0;
  const pageSize = bytes.readUInt32BE(8);
  const salts = [bytes.readUInt32BE(16), bytes.readUInt32BE(20)];
  let commits = 0;
  for (let at = 32; at + 24 + pageSize <= bytes.length; at += 24 + pageSize) {
    if (bytes.readUInt32BE(at + 8) !== salts[0] || bytes.readUInt32BE(at + 12) !== salts[1]) break;
    check = sum(at + 24, at + 24 + pageSize, sum(at, at + 8, check));
    if (check[0] !== bytes.readUInt32BE(at + 16) || check[1] !== bytes.readUInt32BE(at + 20)) break;
    if (bytes.readUInt32BE(at + 4) !== 0) commits++;
  }
  return commits;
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
function damagePages(file, first, count, size = number(file, 'PRAGMA page_size')) {
  const fd = openSync(file, 'r+');
  try {
    writeSync(fd, Buffer.alloc(size * count, 0x5a), 0, size * count, (first - 1) * size);
  } finally {
    closeSync(fd);
  }
}

/** The identity a store's header names (its application id, bytes 68-71; 0: none), from its bytes or its file. */
export const storeIdentity = (bytes) => (Buffer.isBuffer(bytes) ? bytes : readFileSync(bytes)).readUInt32BE(68);

/**
 * The store's files (mirv.db and its log, index and journal) that the program's own process has
 * a descriptor of, as the kernel lists them (/proc/<pid>/fd).
 */
export function programOpens(home, file) {
  const real = join(realpathSync(dirname(file)), basename(file));
  const names = new Set(['', '-wal', '-shm', '-journal'].map((part) => real + part));
  const open = [];
  for (const pid of appProcesses(home)) {
    let fds = [];
    try {
      fds = readdirSync(`/proc/${pid}/fd`);
    } catch {
      continue;
    }
    for (const fd of fds) {
      try {
        const target = readlinkSync(`/proc/${pid}/fd/${fd}`).replace(/ \(deleted\)$/, '');
        if (names.has(target)) open.push(target);
      } catch {
        /* closed meanwhile */
      }
    }
  }
  return open;
}

/**
 * Waits until the program rests on the store: nothing runs on it, so it has copied its log into
 * the file and closed every connection (no descriptor of its own left on the store's files).
 */
export const programRests = (home, file) =>
  waitFor(() => appProcesses(home).length > 0 && programOpens(home, file).length === 0, {
    what: `the program to let go of ${file}`,
  });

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

/**
 * mirv.db in rollback-journal mode at schema `version`, whose writer died inside a transaction
 * (killed while changing the notes of its last 600 tasks, its changed pages partly in the file
 * already): a hot journal beside it. With `damaged`, twenty pages in the middle, which that
 * transaction never touched, are noise besides. Answers the file's and the journal's bytes.
 */
export function hotJournalStore(file, { version = 5, damaged = false } = {}) {
  makeStore(file, 3000);
  const db = new Database(file);
  db.pragma('journal_mode = DELETE');
  db.pragma(`user_version = ${version}`);
  db.close();
  const size = number(file, 'PRAGMA page_size');
  const pages = number(file, 'PRAGMA page_count');
  const died = spawnSync(
    process.execPath,
    [
      '--input-type=module',
      '-e',
      `import Database from 'better-sqlite3';
       const db = new Database(process.argv[1]);
       db.pragma('cache_size = 2');
       db.exec('BEGIN');
       db.prepare("UPDATE tasks SET note = printf('%.*c', 200, 'y') WHERE id > 2400").run();
       process.kill(process.pid, 'SIGKILL');`,
      file,
    ],
    { cwd: ROOT, encoding: 'utf8' },
  );
  assert.equal(died.signal, 'SIGKILL', died.stderr);
  assert.ok(readFileSync(file + '-journal').length > 0, 'no hot journal left');
  if (damaged) damagePages(file, Math.floor(pages / 2) - 10, 20, size);
  return { bytes: readFileSync(file), journal: readFileSync(file + '-journal') };
}

/** A backup document of one task, as the daily automatic backup writes it. */
export function backupText(title, at) {
  const task = { id: 1, title, note: '', dueAt: at, isAllDay: true, done: false, priority: 2, createdAt: at, updatedAt: at };
  return JSON.stringify({
    format: 'mirv-backup',
    version: 1,
    exportedAt: at,
    appVersion: '0',
    tasks: [task],
    tags: [],
    taskTags: [],
    categories: [],
  });
}

// ---- the agent ----------------------------------------------------------------------------

/** One tool call through a real MCP client: {error, text} (a failure answered as a JSON-RPC error too). */
export async function callTool(agent, name, args = {}) {
  const client = await connectAgent(agent);
  try {
    const r = await client.callTool({ name, arguments: args });
    return { error: r.isError === true, text: r.content.map((c) => c.text ?? '').join('\n') };
  } catch (e) {
    return { error: true, text: String(e?.message ?? e) };
  } finally {
    await client.close();
  }
}

// ---- the page -----------------------------------------------------------------------------

/** Clicks the button of the damaged store's recovery offer with that label. */
export async function choose(s, label) {
  await waitFor(
    async () =>
      s
        .run(
          `const b = [...document.querySelectorAll('.store-recovery button')].find((x) => x.textContent === args.label);
         if (!b || b.disabled) return false;
         b.click();
         return true;`,
          { label },
        )
        .then((r) => r.ok === true),
    { what: `the button ${label}` },
  );
}

/** Types a quick-add line and waits for the toast it answers with. */
export async function quickAdd(s, line) {
  const p = page(s);
  await p.type('[data-quickadd="1"]', line, { enter: true });
  return p.toastSeen(/^(已添加|添加失败)/);
}

/** A task written straight through the page's SQL commands into the damaged `file` is refused. */
export async function writeRefused(s, file) {
  const insert = await s.run(
    `try { await mirv.invoke('plugin:sql|load', { db: args.db }); } catch (e) { return String(e); }
     try { await mirv.invoke('plugin:sql|execute', { db: args.db, query: args.query, values: [] }); return 'written'; }
     catch (e) { return String(e); }`,
    { db: 'sqlite:' + file, query: "INSERT INTO tasks (title, created_at, updated_at) VALUES ('快速添加', 1, 1)" },
  );
  assert.ok(insert.ok === DAMAGED_REFUSAL || /malformed/.test(insert.ok ?? ''), JSON.stringify(insert));
}
