// The crash record of the program itself: Mirv ended by a fatal signal writes it, and the next
// start names its frames, demangled, and the function the signal found it in. A stack overflow
// of one of its threads is recorded too once the pages' script engine runs in the process: every
// thread the program starts has an alternate stack, and the fault handlers that use it are on
// top of the engine's.
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { appProcesses, preparedHome, startApp, startPreparedApp, waitFor } from './support/harness.mjs';
import { reservePort } from './support/ports.mjs';

const onDisplay = !!process.env.DISPLAY && !!process.env.DBUS_SESSION_BUS_ADDRESS;
const skip = !onDisplay && 'needs xvfb-run and dbus-run-session';

/** The records in a program's crash folder. */
function records(home) {
  try {
    return readdirSync(join(home.appDir, 'crash')).filter((f) => /^crash-\d{8}-\d{6}-\d{3}\.json$/.test(f));
  } catch {
    return [];
  }
}

const readRecord = (home, name) => JSON.parse(readFileSync(join(home.appDir, 'crash', name), 'utf8'));

/**
 * The threads of the program, each asked for itself (the automation build's mirvThreads), and
 * who handles the fault signals: {threads: [{id, name, answered, alternateStack, programs,
 * startedIn}], handlers: {SIGSEGV|SIGBUS|SIGUSR1: {module, onStack}}}.
 */
async function census(session) {
  const answer = await session.run('return await window.webkit.messageHandlers.mirvThreads.postMessage("");');
  assert.ok('ok' in answer, JSON.stringify(answer));
  return JSON.parse(answer.ok);
}

/**
 * Starts the program on a fresh home, lets `crash(session, pid)` end it, waits until it has ended
 * and answers the home with the one record it left ({home, name, raw}).
 */
async function crashOnce(crash) {
  const home = preparedHome();
  const app = await startApp({ home });
  try {
    await app.session.window('index.html');
    const [pid] = appProcesses(home);
    assert.ok(pid, 'the program runs');
    await crash(app.session, pid);
    await waitFor(() => appProcesses(home).length === 0, { what: 'the program ended' });
  } finally {
    await app.close({ keepHome: true });
  }
  const [name] = records(home);
  assert.ok(name, 'a record was written');
  return { home, name, raw: readRecord(home, name) };
}

/** Starts the program on `home` again and waits until it has named the record's frames. */
async function namedAtNextStart(home, name) {
  const app = await startApp({ home });
  try {
    await app.session.window('index.html');
    const named = await waitFor(
      () => {
        const r = readRecord(home, name);
        return r.context.startsWith('modules:\n') ? r : null;
      },
      { what: 'the record named' },
    );
    const status = await app.session.invoke('crash_status');
    assert.deepEqual(status, { ok: { count: 1, latest: name } });
    return named;
  } finally {
    await app.close();
  }
}

test('a fatal signal leaves a record whose frames the next start names', { skip }, async () => {
  const { home, name, raw } = await crashOnce((session, pid) => process.kill(pid, 'SIGSEGV'));
  assert.match(raw.message, /^panicked at \S+\+0x[0-9a-f]+:\nfatal signal SIGSEGV \(11\)$/);
  assert.match(raw.context, /^modules, frames not yet named:\n/);
  assert.match(raw.context, /\n0x[0-9a-f]+ [0-9a-f]+ \/\S*\/mirv-automation(\n|$)/, 'the program among the modules, with its build id');

  const named = await namedAtNextStart(home, name);
  assert.deepEqual(Object.keys(named), Object.keys(raw));
  assert.equal(named.at, raw.at);
  // The function the signal found the thread in, where its module's symbols name it: the
  // program's own always do; a library without a symbol for that place (a busy WebKit
  // thread, an internal of the C library) keeps its module and offset as they were.
  if (named.message === raw.message) {
    assert.doesNotMatch(raw.message, /^panicked at mirv-automation\+/, 'the program names its own functions');
  } else {
    assert.match(named.message, /^panicked at [^\n]+ \(\S+\+0x[0-9a-f]+\):\nfatal signal SIGSEGV \(11\)$/);
  }
  assert.match(named.stack, /\nmirv-automation\(mirv::[^\n]*\+0x[0-9a-f]+\) \[0x[0-9a-f]+\]/);
  assert.doesNotMatch(named.stack, /\(_Z/, 'no name in the compiler’s form');
});

// Asked of the threads themselves, with the pages open and the agent server on: each thread
// whose start lies in the program's own code runs with an alternate signal stack. (Threads that
// block every signal, the GL driver's and the toolkit's own, cannot be asked; they are libraries'.)
test('every thread the program starts runs with an alternate stack, and the fault handlers use it', { skip }, async () => {
  const app = await startPreparedApp();
  const held = await reservePort();
  try {
    const s = app.session;
    const on = await s.invoke('agent_set_config', { enabled: true, port: held.port, allowLan: false });
    assert.ok(on.ok?.running, JSON.stringify(on));
    const { threads, handlers } = await census(s);
    const [pid] = appProcesses(app.home);
    const programs = threads.filter((t) => t.programs);
    assert.deepEqual(
      programs.filter((t) => !t.alternateStack),
      [],
      'threads the program started without an alternate stack',
    );
    assert.ok(
      programs.some((t) => t.id === pid),
      `the main thread among the program's: ${JSON.stringify(threads)}`,
    );
    assert.ok(programs.length >= 4, `the program's workers among its threads: ${JSON.stringify(threads)}`);
    assert.ok(
      threads.some((t) => t.answered && !t.programs),
      `the libraries' threads answer as theirs: ${JSON.stringify(threads)}`,
    );
    // The script engine runs in the process (its thread-suspension handler is in place), and
    // the program's fault handlers are on top of its own, on the alternate stacks.
    assert.equal(handlers.SIGUSR1.module, 'libjavascriptcoregtk-4.1.so.0');
    assert.deepEqual(handlers.SIGSEGV, { module: 'mirv-automation', onStack: true });
    assert.deepEqual(handlers.SIGBUS, { module: 'mirv-automation', onStack: true });
  } finally {
    await app.close();
    await held.release();
  }
});

test('a stack overflow on a thread of the program, with its script engine running, leaves a record', { skip }, async () => {
  const { home, name, raw } = await crashOnce(async (session) => {
    const { handlers } = await census(session);
    assert.equal(handlers.SIGUSR1.module, 'libjavascriptcoregtk-4.1.so.0', 'the script engine runs');
    // The answer may never come: the process ends.
    await session.run('window.webkit.messageHandlers.mirvOverflow.postMessage(""); return true;').catch(() => {});
  });
  assert.match(raw.message, /:\nfatal signal SIGSEGV \(11\)$/);
  assert.match(raw.stack, /^mirv-automation\(\+0x[0-9a-f]+\) /, 'the frames of the thread that overflowed');

  const named = await namedAtNextStart(home, name);
  assert.match(named.stack, /^mirv-automation\(mirv::\(anonymous namespace\)::overflow_this_thread\(int\)/);
  assert.match(named.message, /^panicked at mirv::\(anonymous namespace\)::overflow_this_thread\(int\)/);
});
