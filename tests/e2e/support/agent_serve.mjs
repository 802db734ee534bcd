// The agent server alone, as the program's setup starts it: build/mirv-agent-serve on a fresh
// per-user folder holding a migrated mirv.db and an agent.json that enables it, listening on a
// port of 127.0.0.1 that the system chooses (MIRV_AGENT_SERVE may name another build of that
// program); and raw connections to an agent server, for requests no HTTP client would send.

import { spawn } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import Database from 'better-sqlite3';
import { ROOT } from './harness.mjs';
import { stopProcess } from './processes.mjs';

export const AGENT_SERVE = process.env.MIRV_AGENT_SERVE ?? path.join(ROOT, 'build', 'mirv-agent-serve');
const schema = () => fs.readFileSync(path.join(ROOT, 'tests', 'native', 'agent_server', 'schema.sql'), 'utf8');

/** The resident size of a process, now and at its highest, in KiB. */
export function residentKiB(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const field = (name) => Number(new RegExp(`^${name}:\\s*(\\d+) kB`, 'm').exec(status)?.[1] ?? NaN);
  return { now: field('VmRSS'), peak: field('VmHWM') };
}

/**
 * Starts the server and resolves once it listens. `fill(db)` may add rows to the new database
 * (a better-sqlite3 handle) before the server opens it.
 * @param {{env?: Record<string, string>, fill?: (db: any) => void}} [options]
 */
export async function startAgentServe({ env = {}, fill } = {}) {
  if (!fs.existsSync(AGENT_SERVE)) throw new Error(`build the standalone server first: ${AGENT_SERVE}`);
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'mirv-agent-'));
  const folder = path.join(home, 'com.volenix.mirv');
  fs.mkdirSync(folder, { recursive: true });
  const dbPath = path.join(folder, 'mirv.db');
  const db = new Database(dbPath);
  db.exec(schema());
  if (fill) fill(db);
  db.close();
  const token = 'mirv_' + randomUUID().replaceAll('-', '');
  // The file's port is the default one; the server is told to take port 0 instead, and says
  // which port it got.
  fs.writeFileSync(path.join(folder, 'agent.json'), JSON.stringify({ enabled: true, port: 7717, token, allowLan: false }, null, 2), {
    mode: 0o600,
  });

  const child = spawn(AGENT_SERVE, [home, '0'], { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  // What the server wrote to stderr after its listening line (which only says where it listens).
  const out = { stdout: '', stderr: '', started: 0 };
  child.stderr.on('data', (d) => {
    out.stderr += d.toString();
  });
  child.stdout.on('data', (d) => {
    out.stdout += d.toString();
  });
  const port = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => fail(new Error('the agent server did not start within 10 s')), 10_000);
    const exited = (code) => fail(new Error(`the agent server exited with ${code}`));
    const fail = (e) => {
      clearTimeout(timer);
      child.kill('SIGKILL');
      reject(new Error(`${e.message}: ${out.stdout} ${out.stderr}`));
    };
    const started = () => {
      const listening = /\[agent\] listening on 127\.0\.0\.1:(\d+)\n/.exec(out.stderr);
      if (!listening) return;
      clearTimeout(timer);
      out.started = listening.index + listening[0].length;
      child.off('exit', exited);
      child.stderr.off('data', started);
      resolve(Number(listening[1]));
    };
    child.once('exit', exited);
    child.stderr.on('data', started);
  });

  return {
    child,
    home,
    dbPath,
    port,
    token,
    auth: { Authorization: `Bearer ${token}` },
    stdout: () => out.stdout,
    stderr: () => out.stderr.slice(out.started),
    /** Stops the server with SIGTERM (SIGKILL after 10 s) and removes its folder; the exit code. */
    async stop() {
      const { code } = await stopProcess(child, { grace: 10_000 });
      fs.rmSync(home, { recursive: true, force: true });
      return code;
    },
  };
}

/**
 * A raw connection to the server; `answer()` resolves with its first answer. `from` is the
 * loopback address it comes from (another 127.x.y.z is another client to the server).
 */
export function connection(port, { from } = {}) {
  const socket = net.connect({ port, host: '127.0.0.1', noDelay: true, ...(from ? { localAddress: from } : {}) });
  const chunks = [];
  let failure = null;
  socket.on('data', (d) => chunks.push(d));
  socket.on('error', (e) => {
    failure = e;
  });
  const closed = new Promise((resolve) => socket.once('close', resolve));
  const connected = new Promise((resolve, reject) => {
    socket.once('connect', resolve);
    socket.once('error', reject);
  });
  return {
    socket,
    connected,
    closed,
    received: () => Buffer.concat(chunks),
    failure: () => failure,
    /** Resolves once the bytes are handed to the system, false when the connection broke first. */
    write(bytes) {
      return new Promise((resolve) => {
        if (socket.destroyed) return resolve(false);
        socket.write(bytes, (e) => resolve(!e));
      });
    },
    /** Resolves with the first complete answer (header and Content-Length body), or what came before the close. */
    answer() {
      return new Promise((resolve) => {
        // The header is looked for until it is in; then only the bytes are counted (joining all
        // that came at every piece would take minutes for an answer of 15 MB).
        let whole = null;
        const check = () => {
          const size = chunks.reduce((n, c) => n + c.length, 0);
          if (whole === null) {
            const bytes = Buffer.concat(chunks);
            const end = bytes.indexOf('\r\n\r\n');
            const length = /\r\ncontent-length:\s*(\d+)/i.exec(bytes.subarray(0, end).toString('latin1'));
            if (end < 0 || !length) return;
            whole = end + 4 + Number(length[1]);
          }
          if (size >= whole) {
            socket.off('data', check);
            resolve(this.received().subarray(0, whole));
          }
        };
        socket.on('data', check);
        socket.once('close', () => resolve(this.received()));
        check();
      });
    },
  };
}

// The status and the body of an answer as received (bytes).
export const status = (answer) => Number(/^HTTP\/1\.1 (\d{3})/.exec(answer.toString('latin1'))?.[1] ?? 0);
export const body = (answer) => answer.subarray(answer.indexOf('\r\n\r\n') + 4).toString('utf8');
