// The calendar export read by a second, independent reader: Debian's python3-icalendar. The
// writer and the rich fixture are loaded from their TypeScript sources through Vite's module
// runner, so this test needs no earlier build step and depends on no other test.

import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { join } from 'node:path';
import { test } from 'node:test';
import { runnerImport } from 'vite';
import { SYSTEM_PYTHON } from './support/stand_ins.mjs';

const ROOT = join(import.meta.dirname, '..', '..');

// Debian's python3-icalendar reads the calendar (support/ics_read.py).
const READER = join(import.meta.dirname, 'support', 'ics_read.py');

async function load(path) {
  const { module } = await runnerImport(join(ROOT, path), { configFile: false, logLevel: 'silent', root: ROOT });
  return module;
}

test('python3-icalendar reads every event, summary, date and rule of the rich fixture back as written', async () => {
  const fixture = await load('web/exchange/testing/icsFixture.ts');
  const { buildIcs } = await load('web/exchange/icsWriter.ts');

  const savedTz = process.env.TZ;
  process.env.TZ = fixture.ICS_FIXTURE_TZ;
  const warn = console.warn;
  console.warn = () => {}; // the fixture's rule beyond the date limit is reported on the console
  let result;
  try {
    result = buildIcs(fixture.icsFixtureTasks(), fixture.ICS_FIXTURE_NOW);
  } finally {
    console.warn = warn;
    if (savedTz === undefined) delete process.env.TZ;
    else process.env.TZ = savedTz;
  }

  const run = spawnSync(SYSTEM_PYTHON, [READER], { input: result.text, encoding: 'utf8' });
  assert.equal(run.status, 0, run.stderr);
  const read = JSON.parse(run.stdout);

  assert.equal(read.version, '2.0');
  assert.equal(read.prodid, '-//Volen//Mirv//ZH-CN');
  assert.equal(read.name, fixture.ICS_FIXTURE_CALNAME);
  assert.equal(read.events.length, fixture.ICS_FIXTURE_EVENTS.length);
  read.events.forEach((event, i) => {
    const { stamp, modified, props, ...fields } = event;
    assert.deepEqual(fields, fixture.ICS_FIXTURE_EVENTS[i], `event ${i} (${event.uid})`);
    assert.equal(stamp, fixture.ICS_FIXTURE_STAMP);
    assert.equal(modified, fixture.ICS_FIXTURE_MODIFIED);
    // A done task is an ordinary event: no to-do completion properties.
    assert.ok(!props.includes('STATUS') && !props.includes('COMPLETED'), props.join(','));
  });
});
