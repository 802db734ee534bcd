// What a failed test leaves behind, seen from a run of tests that fail on purpose
// (support/failing_tests.mjs): each failure's note names the folders that hold the home and the
// standard error of the programs beside it, and each named folder holds them. A program the
// file's tests share is kept once, in the folder of the first failure beside it; a later failure
// names that folder and makes no empty one of its own.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { FAILURES, ROOT } from './support/harness.mjs';
import { exited } from './support/processes.mjs';

const onDisplay = !!process.env.DISPLAY && !!process.env.DBUS_SESSION_BUS_ADDRESS;
const FIXTURE = join(ROOT, 'tests', 'e2e', 'support', 'failing_tests.mjs');
const KEPT = join(FAILURES, 'failing_tests.mjs');
const folder = (test) => join(KEPT, `failures_${test.replaceAll(' ', '_')}`);
const near = (path) => path.slice(ROOT.length + 1);

/** Runs the failing tests; answers the notes of each failed test by its name, and the exit code. */
async function runFailing() {
  // The run is a test run of its own, not a part of this one.
  const env = { ...process.env };
  delete env.NODE_TEST_CONTEXT;
  const run = spawn(process.execPath, ['--test', '--test-reporter=tap', FIXTURE], { cwd: ROOT, env, stdio: ['ignore', 'pipe', 'inherit'] });
  let out = '';
  run.stdout.on('data', (d) => (out += d));
  const { code } = await exited(run);
  const notes = {};
  let current = null;
  for (const line of out.split('\n')) {
    const failed = /^\s*not ok \d+ - (.*)$/.exec(line);
    if (failed) current = notes[failed[1]] = [];
    else if (/^\s*# Subtest: /.test(line)) current = null;
    const kept = /^\s*# the program's home and standard error are kept in (.*)$/.exec(line);
    if (kept && current) current.push(kept[1]);
  }
  return { code, notes, out };
}

test(
  "each failed test's note names the folders that hold its programs' homes and standard errors",
  { skip: !onDisplay && 'needs xvfb-run and dbus-run-session' },
  async () => {
    rmSync(KEPT, { recursive: true, force: true });
    // An older run's evidence of the last test, which this run keeps nothing in.
    const stale = folder('second beside the shared program');
    mkdirSync(stale, { recursive: true });
    writeFileSync(join(stale, 'stderr.txt'), 'an older run\n');
    try {
      const { code, notes, out } = await runFailing();
      assert.equal(code, 1, out);
      const shared = near(folder('first beside the shared program'));
      const own = near(folder('with a program of its own'));
      assert.deepEqual(notes, {
        'first beside the shared program': [shared],
        'with a program of its own': [own, shared],
        'second beside the shared program': [shared],
        failures: [],
      });
      // Each folder named holds one program's home and its standard error, as it ran.
      for (const dir of [shared, own]) {
        assert.deepEqual(readdirSync(join(ROOT, dir)).sort(), ['home', 'stderr.txt'], dir);
        assert.match(readFileSync(join(ROOT, dir, 'stderr.txt'), 'utf8'), /mirv-mark main-page-loaded/, dir);
      }
      assert.equal(existsSync(stale), false, 'no folder of the last failure, and none of an older run');
    } finally {
      rmSync(KEPT, { recursive: true, force: true });
    }
  },
);
