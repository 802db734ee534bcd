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
