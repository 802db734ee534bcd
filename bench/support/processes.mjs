// @ts-check
// The processes of a benchmark's start, read from /proc: a program started directly with its
// output collected (line-buffered, so a mark is read when it is printed), the figures of a
// process's status files, its executable's name and how its web engine draws.

import { spawn } from 'node:child_process';
import { readFileSync, readlinkSync } from 'node:fs';
import { waitFor } from '../../tests/e2e/support/harness.mjs';

const DRAWING = 'WEBKIT_DISABLE_COMPOSITING_MODE';

/**
 * Starts `binary` with `args` in `env`, its standard output line-buffered (the page's console
 * messages arrive on stderr). Answers {child, output}: `output()` is all it printed so far.
 * @param {string} binary
 * @param {string[]} args
 * @param {NodeJS.ProcessEnv} env
 */
export function startLogged(binary, args, env) {
  const child = spawn('stdbuf', ['-oL', binary, ...args], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  child.stdout.on('data', (d) => (out += d));
  child.stderr.on('data', (d) => (out += d));
  return { child, output: () => out };
}

/**
 * Waits until the output matches `mark`; answers the number its first group holds (the mark's time).
 * @param {() => string} output
 * @param {RegExp} mark
 * @param {string} what
 */
export function markTime(output, mark, what) {
  return waitFor(
    () => {
      const m = mark.exec(output());
      return m ? Number(m[1]) : null;
    },
    { timeout: 120000, interval: 10, what },
  );
}

/**
 * A figure in kB of one process's /proc file (`smaps_rollup` or `status`), 0 when it is gone (or none).
 * @param {number | undefined} pid
 * @param {string} file
 * @param {string} field
 */
export function procKiB(pid, file, field) {
  try {
    const m = new RegExp(`^${field}:\\s+(\\d+) kB`, 'm').exec(readFileSync(`/proc/${pid}/${file}`, 'utf8'));
    return m ? Number(m[1]) : 0;
  } catch {
    return 0;
  }
}

/** The PSS in KiB of one process, 0 when it is gone. @param {number} pid */
export const pssKiB = (pid) => procKiB(pid, 'smaps_rollup', 'Pss');

/** The name of a process's executable, '' when it is gone. @param {number} pid */
export function exeName(pid) {
  try {
    return readlinkSync(`/proc/${pid}/exe`).split('/').pop() ?? '';
  } catch {
    return '';
  }
}

/** How a web process draws: "cpu" when it runs with WebKit's switch for drawing without compositing. @param {number} pid */
export function drawingOf(pid) {
  try {
    const env = readFileSync(`/proc/${pid}/environ`, 'latin1').split('\0');
    const v = env.find((e) => e.startsWith(DRAWING + '='))?.slice(DRAWING.length + 1);
    return v !== undefined && v !== '0' ? 'cpu' : 'gpu';
  } catch {
    return '?';
  }
}
