// The X server's view of the program's windows, and real input through XTEST (support/x11.py).
//
//   xClose(env, '岚 Mirv');                       // the window manager's close request
//   await waitFor(() => !isMapped(env, '岚 Mirv'));

import { spawnSync } from 'node:child_process';
import { join } from 'node:path';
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
