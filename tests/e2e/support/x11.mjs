// The X server's view of the program's windows, and real input through XTEST (support/x11.py).
//
//   xClose(env, '岚 Mirv');                       // the window manager's close request
//   await waitFor(() => !isMapped(env, '岚 Mirv'));

import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { waitFor } from './harness.mjs';
import { stopProcess, trackWindowManager } from './processes.mjs';
import { SYSTEM_PYTHON } from './stand_ins.mjs';

export const X11 = join(import.meta.dirname, 'x11.py');

/** Runs x11.py with these arguments on the display of `env`; its JSON output (null when it prints nothing). */
export function x11(env, ...args) {
  const r = spawnSync(SYSTEM_PYTHON, [X11, ...args.map(String)], { env, encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`x11.py ${args.join(' ')}: ${r.stderr}`);
  return r.stdout.trim() ? JSON.parse(r.stdout) : null;
}

/** The application windows: [{title, mapped}]. */
export const xWindows = (env) => x11(env, 'windows');

/** Whether an application window with this title is mapped. */
export const isMapped = (env, title) => x11(env, 'shown', title);

/** Sends the window manager's close request to the application windows with this title. */
export const xClose = (env, title) => x11(env, 'close', title);

/**
 * Starts openbox on the test's display and waits until it has taken the screen; answers {stop}.
 * A stand-in service that fails to start ends it too (stand_ins.mjs), and it never outlives the
 * test file (processes.mjs).
 */
export async function startWindowManager(env = process.env) {
  const home = mkdtempSync(join(tmpdir(), 'mirv-openbox-'));
  const wm = spawn('openbox', ['--sm-disable'], {
    env: { ...env, HOME: home, XDG_CONFIG_HOME: join(home, 'config') },
    stdio: 'ignore',
  });
  let stopping;
  const stop = () =>
    (stopping ??= stopProcess(wm).then(() => {
      rmSync(home, { recursive: true, force: true });
    }));
  trackWindowManager(wm, stop);
  try {
    await waitFor(() => wm.exitCode === null && wm.signalCode === null && x11(env, 'state').wm, { what: 'openbox' });
  } catch (e) {
    await stop();
    throw e;
  }
  return { stop };
}

/**
 * Watches the root window for startup notification messages and activation requests (x11.py
 * launches). Answers {seen: the messages so far, stop}; each message is {startup: text} or
 * {activate: window id, source, time}.
 */
export async function watchLaunches(env = process.env) {
  const child = spawn(SYSTEM_PYTHON, [X11, 'launches'], { env, stdio: ['ignore', 'pipe', 'inherit'] });
  const seen = [];
  await new Promise((res, rej) => {
    createInterface({ input: child.stdout }).on('line', (line) => {
      const m = JSON.parse(line);
      if (m.ready) res();
      else seen.push(m);
    });
    child.once('exit', (code) => rej(new Error(`x11.py launches exited with ${code}`)));
  });
  return {
    seen,
    async stop() {
      if (child.exitCode !== null) return;
      const ended = new Promise((res) => child.once('exit', res));
      child.kill('SIGTERM');
      await ended;
    },
  };
}
