// Child processes of the tests: waiting for their end, and ending them.

/**
 * Waits until a child process has ended: answers {code, signal}, or null when it still runs
 * after `timeout` ms (no limit without one).
 */
export function exited(child, { timeout } = {}) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve({ code: child.exitCode, signal: child.signalCode });
  return new Promise((resolve) => {
    let timer;
    const done = (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal });
    };
    child.once('exit', done);
    if (timeout !== undefined) {
      timer = setTimeout(() => {
        child.off('exit', done);
        resolve(null);
      }, timeout);
    }
  });
}

/**
 * Ends a child process: sends `signal`, and SIGKILL when it has not ended within `grace` ms;
 * answers how it ended ({code, signal}).
 */
export async function stopProcess(child, { signal = 'SIGTERM', grace = 2000 } = {}) {
  if (child.exitCode !== null || child.signalCode !== null) return exited(child);
  child.kill(signal);
  const ended = await exited(child, { timeout: grace });
  if (ended) return ended;
  child.kill('SIGKILL');
  return exited(child);
}

// The window managers a test file has started (x11.mjs) and not stopped yet. One left running
// by a test that failed before its own `finally` would keep the file's process alive until the
// runner's timeout ended it, and hold the display against the next file's window manager: a
// window manager does not keep the file's process alive, and ends with it.
const windowManagers = new Set();
process.on('exit', () => {
  for (const { child } of windowManagers) child.kill('SIGTERM');
});

/** Records a running window manager (`stop` ends it; it leaves the set when it exits). */
export function trackWindowManager(child, stop) {
  const entry = { child, stop };
  windowManagers.add(entry);
  child.once('exit', () => windowManagers.delete(entry));
  child.unref();
}

/** Ends every window manager of this file that still runs. */
export async function endWindowManagers() {
  await Promise.all([...windowManagers].map((w) => w.stop()));
}
