// Starts the stand-in desktop services (sni_watcher.py, notification_server.py) on the test's
// session bus and talks to them over their JSON-lines channel (see dbus_stand_in.py).
//
//   const tray = await startTrayHost({ env: app.home.env });   // before or after the program
//   const item = await tray.request('item');                   // {title, menu: [...]}
//   await tray.request('click', { label: '完成这条' });
//   await tray.close();

import { spawn } from 'node:child_process';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { PATIENCE, waitFor } from './harness.mjs';
import { endWindowManagers } from './processes.mjs';

const HERE = import.meta.dirname;
// Debian's own interpreter: it has python3-gi (a python3 found earlier on PATH may not).
export const SYSTEM_PYTHON = '/usr/bin/python3';

/**
 * Starts a stand-in and answers once it owns its bus name, so that a program started afterwards
 * finds it there. A stand-in that cannot own its name (another process holds it) or ends first
 * fails the start at once with its reason; the failure also ends the window manager the test
 * started (x11.mjs), which the test's own clean-up would not reach.
 */
export async function startStandIn(script, { env = process.env, record, timeout = PATIENCE } = {}) {
  const args = [join(HERE, script)];
  if (record) args.push('--record', record);
  const child = spawn(SYSTEM_PYTHON, args, { env, stdio: ['pipe', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  const lines = createInterface({ input: child.stdout });
  const waiting = new Map();
  let seq = 0;
  let onReady;
  const ready = new Promise((res, rej) => {
    onReady = { res, rej };
    // After its output has been read: the line that says why comes first.
    child.on('close', (code) => rej(new Error(`${script} exited with ${code} before it was ready: ${stderr}`)));
  });
  const timer = setTimeout(() => {
    onReady.rej(new Error(`${script} not ready after ${timeout} ms: ${stderr}`));
    child.kill('SIGKILL');
  }, timeout);
  lines.on('line', (line) => {
    const msg = JSON.parse(line);
    if ('ready' in msg) {
      clearTimeout(timer);
      if (msg.ready) onReady.res(msg);
      else onReady.rej(new Error(`${script}: ${msg.error}`));
      return;
    }
    const pending = waiting.get(msg.seq);
    if (!pending) return;
    waiting.delete(msg.seq);
    if (msg.ok) pending.res(msg);
    else pending.rej(new Error(`${script}: ${msg.error}`));
  });
  child.on('exit', () => {
    for (const { rej } of waiting.values()) rej(new Error(`${script} exited: ${stderr}`));
    waiting.clear();
  });
  let info;
  try {
    info = await ready;
  } catch (e) {
    clearTimeout(timer);
    await endWindowManagers();
    throw e;
  }

  /** Sends one request; resolves the reply ({ok: true, ...}) or rejects with its error. */
  const request = (op, fields = {}, { timeout: limit = PATIENCE } = {}) =>
    new Promise((res, rej) => {
      const id = ++seq;
      const timer = setTimeout(() => {
        waiting.delete(id);
        rej(new Error(`${script}: no answer to ${op} after ${limit} ms: ${stderr}`));
      }, limit);
      const done = (fn) => (v) => {
        clearTimeout(timer);
        fn(v);
      };
      waiting.set(id, { res: done(res), rej: done(rej) });
      child.stdin.write(JSON.stringify({ ...fields, op, seq: id }) + '\n');
    });

  const close = () =>
    new Promise((res) => {
      if (child.exitCode !== null || child.signalCode !== null) return res();
      child.once('exit', () => res());
      child.stdin.end();
      setTimeout(() => child.kill('SIGKILL'), 3000).unref();
    });

  return { info, request, close, stderr: () => stderr };
}

export const startTrayHost = (opts) => startStandIn('sni_watcher.py', opts);
export const startNotificationServer = (opts) => startStandIn('notification_server.py', opts);

/**
 * Waits until the program has said `times` times that a tray shows its icon (with `shown`
 * false: that none does). Only while one does does closing the main window hide it into the
 * tray; without one, the close quits. `app` is what startApp answered.
 */
export function trayShown(app, { shown = true, times = 1 } = {}) {
  const line = shown ? /\[tray\] the icon is shown/g : /\[tray\] no tray host shows the icon/g;
  return waitFor(() => (app.log().match(line) ?? []).length >= times, {
    what: shown ? 'the icon shown in a tray' : 'the icon in no tray',
  });
}

/**
 * Waits until the tray host `tray` shows the task `title` as the program's next one. The
 * tooltip and the menu are separate updates, and the host reads the menu before the tooltip:
 * waits for the tooltip to name the task, then for the menu's first row to name it with 完成这条
 * enabled (a click on an entry still disabled does nothing). Answers the host's item then.
 */
export async function trayNextTask(tray, title, { timeout = PATIENCE } = {}) {
  await waitFor(async () => (await tray.request('item')).tooltip?.title.includes(title), {
    timeout,
    what: `the tray's tooltip naming ${title}`,
  });
  return waitFor(
    async () => {
      const item = await tray.request('item');
      const complete = item.menu.find((e) => e.label === '完成这条');
      return item.menu[0]?.label?.includes(title) && complete?.enabled ? item : null;
    },
    { timeout, what: `the tray's menu naming ${title}` },
  );
}
