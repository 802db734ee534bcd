// Files dropped onto a window, as a file manager drops them (a real XDND drag through the X
// server, xdnd_drop.py): a dropped file and everything below a dropped folder become readable
// through the fs service; what was never dropped stays refused, and the page stays where it is.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { ROOT, startApp } from './support/harness.mjs';
import { SYSTEM_PYTHON } from './support/stand_ins.mjs';

const onDisplay = !!process.env.DISPLAY;

function drop(env, title, paths) {
  const r = spawnSync(SYSTEM_PYTHON, [join(ROOT, 'tests/e2e/support/xdnd_drop.py'), title, ...paths], { env, encoding: 'utf8' });
  assert.equal(r.status, 0, `xdnd_drop.py: ${r.stdout} ${r.stderr}`);
  return JSON.parse(r.stdout);
}

describe('dropped files widen the file-system scope', { skip: !onDisplay && 'needs xvfb-run' }, () => {
  let app;
  before(async () => {
    app = await startApp();
  });
  after(async () => {
    await app?.close();
  });

  test('a file and a folder dropped onto the main window become readable; nothing else does', async () => {
    const s = app.session;
    await s.window('index.html');
    const outside = join(app.home.dir, 'outside');
    const file = join(outside, 'dropped file [1].json');
    const neighbour = join(outside, 'neighbour.json');
    const folder = join(outside, 'folder');
    mkdirSync(join(folder, 'inner'), { recursive: true });
    writeFileSync(file, '{"dropped":true}');
    writeFileSync(neighbour, '{}');
    writeFileSync(join(folder, 'inner', 'deep.txt'), 'deep');
    const read = (path) => s.invoke('plugin:fs|read_text_file', { path });
    for (const p of [file, join(folder, 'inner', 'deep.txt')]) assert.deepEqual(await read(p), { err: `forbidden path: ${p}` });

    const done = drop(app.home.env, '岚 Mirv', [file, folder]);
    assert.ok(done.requests.includes('text/uri-list'), JSON.stringify(done));

    assert.deepEqual(await read(file), { ok: '{"dropped":true}' });
    assert.deepEqual(await read(join(folder, 'inner', 'deep.txt')), { ok: 'deep' });
    assert.deepEqual(await read(neighbour), { err: `forbidden path: ${neighbour}` });
    // The page did not navigate to the dropped file.
    assert.match(await s.url(), /^mirv:\/\/localhost\/index\.html$/);
  });
});
