// Loopback ports of the end-to-end tests. A server that can bind port 0 does (the tests' own
// Node.js servers, WebKitWebDriver, mirv-agent-serve), and the test reads the port it got: from
// the server itself or, for a program that does not say, from the sockets it listens on
// (listeningPort). A port the test must name before its server binds it is held for it until
// then (reservePort): never taken from the system, let go and passed on.

import { spawn } from 'node:child_process';
import { readdirSync, readFileSync, readlinkSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { PATIENCE } from './patience.mjs';

const HOLDER = join(import.meta.dirname, 'port_hold.py');

/**
 * A loopback port held for the test (support/port_hold.py): nothing else gets it, a connection
 * to it is refused while no server of the test listens there, and a server that binds it with
 * SO_REUSEADDR (the program's agent server, Apache, the web inspector's server) listens on it.
 * Resolves {port, release}; `release()` lets go of it (so does the end of the test process).
 */
export async function reservePort() {
  const holder = spawn('python3', [HOLDER], { stdio: ['pipe', 'pipe', 'inherit'] });
  const port = await new Promise((resolve, reject) => {
    let said = '';
    holder.stdout.on('data', (d) => {
      said += d;
      if (said.includes('\n')) resolve(Number(said.trim()));
    });
    holder.once('error', reject);
    holder.once('exit', (code) => reject(new Error(`port_hold.py ended (${code}) before it held a port`)));
  });
  // The holder keeps no test from ending: it goes when its input closes.
  holder.removeAllListeners('exit');
  holder.stdout.destroy();
  holder.stdin.unref();
  holder.unref();
  const ended = new Promise((resolve) => (holder.exitCode !== null ? resolve() : holder.once('exit', resolve)));
  return {
    port,
    /** Lets go of the port; resolves once the holder has ended. */
    release: async () => {
      // Waited for as any child is (an unreferenced one would not keep the test running).
      holder.ref();
      holder.stdin.end();
      await ended;
    },
  };
}

/** The ports the process `pid` listens on (TCP, IPv4 and IPv6), from /proc. */
export function listeningPorts(pid) {
  const sockets = new Set();
  for (const fd of readdirSync(`/proc/${pid}/fd`)) {
    try {
      const m = /^socket:\[(\d+)\]$/.exec(readlinkSync(`/proc/${pid}/fd/${fd}`));
      if (m) sockets.add(m[1]);
    } catch {
      /* closed meanwhile */
    }
  }
  const ports = new Set();
  for (const table of ['tcp', 'tcp6']) {
    let text;
    try {
      text = readFileSync(`/proc/${pid}/net/${table}`, 'utf8');
    } catch {
      continue;
    }
    for (const line of text.split('\n').slice(1)) {
      const f = line.trim().split(/\s+/);
      // local address, state (0A: listening), inode
      if (f.length > 9 && f[3] === '0A' && sockets.has(f[9])) ports.add(parseInt(f[1].split(':')[1], 16));
    }
  }
  return [...ports];
}

/**
 * Waits until the child process listens on a TCP port and answers it; fails when the child ends
 * first, listens on more than one port, or not within `timeout` ms.
 */
export async function listeningPort(child, { timeout = PATIENCE, what = 'the server' } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    if (child.exitCode !== null || child.signalCode !== null)
      throw new Error(`${what} ended (${child.exitCode ?? child.signalCode}) before it listened`);
    const ports = listeningPorts(child.pid);
    if (ports.length > 1) throw new Error(`${what} listens on more than one port: ${ports.join(', ')}`);
    if (ports.length === 1) return ports[0];
    if (Date.now() > end) throw new Error(`${what} did not listen within ${timeout} ms`);
    await sleep(20);
  }
}
