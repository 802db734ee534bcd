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

/**
 * The CPU time in ms (user and system) one process has used so far, 0 when it is gone (clock
 * ticks of 10 ms, as Linux counts them on every machine we run on).
 * @param {number} pid
 */
export function cpuMs(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return (Number(fields[11]) + Number(fields[12])) * 10;
  } catch {
    return 0;
  }
}

/** The kinds of memory `pssByKind` tells apart. */
export const MEMORY_KINDS = /** @type {const} */ (['heap', 'shared', 'gpu', 'code', 'files']);

/**
 * One process's PSS in KiB by kind of mapping (from /proc/<pid>/smaps): `heap` its own memory
 * (anonymous mappings: the heap, the script engine's heap, the engine's caches, stacks), `shared`
 * shared memory (the drawn surfaces a web process hands to the program), `gpu` the graphics
 * device's mappings, `code` executables and libraries, `files` every other file mapped (fonts,
 * icon caches, locale data).
 * @param {number} pid
 * @returns {Record<typeof MEMORY_KINDS[number], number>}
 */
export function pssByKind(pid) {
  const kinds = { heap: 0, shared: 0, gpu: 0, code: 0, files: 0 };
  let text = '';
  try {
    text = readFileSync(`/proc/${pid}/smaps`, 'utf8');
  } catch {
    return kinds;
  }
  /** @type {keyof typeof kinds} */
  let kind = 'heap';
  for (const line of text.split('\n')) {
    const head = /^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \S+\s*(.*)$/.exec(line);
    if (head) {
      const path = head[1];
      if (path === '' || path.startsWith('[')) kind = 'heap';
      else if (path.startsWith('/memfd:') || path.startsWith('/dev/shm') || path.startsWith('/SYSV')) kind = 'shared';
      else if (path.startsWith('/dev/dri') || path.startsWith('/dev/nvidia')) kind = 'gpu';
      else if (/\.so(\.|$| )/.test(path) || /\/(bin|libexec)\//.test(path) || path.includes('/build/')) kind = 'code';
      else kind = 'files';
      continue;
    }
    const pss = /^Pss:\s+(\d+) kB/.exec(line);
    if (pss) kinds[kind] += Number(pss[1]);
  }
  return kinds;
}
