// The crash record of the program itself: Mirv ended by a fatal signal writes it, and the next
// start names its frames, demangled, and the function the signal found it in.
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { appProcesses, preparedHome, startApp, waitFor } from './support/harness.mjs';

const onDisplay = !!process.env.DISPLAY && !!process.env.DBUS_SESSION_BUS_ADDRESS;

test(
  'a fatal signal leaves a record whose frames the next start names',
  { skip: !onDisplay && 'needs xvfb-run and dbus-run-session' },
  async () => {
    const home = preparedHome();
    const crashDir = join(home.appDir, 'crash');
    const records = () => {
      try {
        return readdirSync(crashDir).filter((f) => /^crash-\d{8}-\d{6}-\d{3}\.json$/.test(f));
      } catch {
        return [];
      }
    };
    let app = await startApp({ home });
    try {
      await app.session.window('index.html');
      const [pid] = appProcesses(home);
      assert.ok(pid, 'the program runs');
      process.kill(pid, 'SIGSEGV');
      await waitFor(() => appProcesses(home).length === 0, { what: 'the program ended' });
    } finally {
      await app.close({ keepHome: true });
    }
    const [name] = records();
    assert.ok(name, 'a record was written');
    const raw = JSON.parse(readFileSync(join(crashDir, name), 'utf8'));
    assert.match(raw.message, /^panicked at \S+\+0x[0-9a-f]+:\nfatal signal SIGSEGV \(11\)$/);
    assert.match(raw.context, /^modules, frames not yet named:\n/);
    assert.match(raw.context, /\n0x[0-9a-f]+ [0-9a-f]+ \/\S*\/mirv-automation(\n|$)/, 'the program among the modules, with its build id');

    app = await startApp({ home });
    try {
      await app.session.window('index.html');
      const named = await waitFor(
        () => {
          const r = JSON.parse(readFileSync(join(crashDir, name), 'utf8'));
          return r.context.startsWith('modules:\n') ? r : null;
        },
        { what: 'the record named' },
      );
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
      const status = await app.session.invoke('crash_status');
      assert.deepEqual(status, { ok: { count: 1, latest: name } });
    } finally {
      await app.close();
    }
  },
);
