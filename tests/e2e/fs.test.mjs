import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, symlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { databaseReady, startApp, waitFor } from './support/harness.mjs';

describe('file-system service through the scopes', () => {
  let app;
  let outside;
  before(async () => {
    app = await startApp();
    outside = join(app.home.dir, 'exports');
    mkdirSync(outside, { recursive: true });
  });
  after(async () => {
    await app?.close();
  });

  test('a path outside the scope is refused until main allows it', async () => {
    const s = app.session;
    await s.window('index.html');
    const file = join(outside, 'out.json');
    const refused = await s.invoke('plugin:fs|write_text_file', { path: file, data: '{}' });
    assert.ok(refused.err?.startsWith('forbidden path: '), JSON.stringify(refused));
    const probe = await s.invoke('plugin:fs|exists', { path: file });
    assert.ok(probe.err?.startsWith('forbidden path: '), JSON.stringify(probe));

    assert.deepEqual(await s.invoke('allow_fs_path', { path: file }), { ok: null });
    assert.deepEqual(await s.invoke('plugin:fs|exists', { path: file }), { ok: false });
    assert.deepEqual(await s.invoke('plugin:fs|write_text_file', { path: file, data: '{"a":1}' }), { ok: null });
    assert.equal(readFileSync(file, 'utf8'), '{"a":1}');
    assert.deepEqual(await s.invoke('plugin:fs|read_text_file', { path: file }), { ok: '{"a":1}' });
    // The allowance is for that file, not its folder.
    const sibling = await s.invoke('plugin:fs|exists', { path: join(outside, 'other.json') });
    assert.ok(sibling.err, JSON.stringify(sibling));
  });

  test('only main may widen the scope', async () => {
    const s = app.session;
    await s.window('widget.html');
    const r = await s.invoke('allow_fs_path', { path: join(outside, 'w.json') });
    assert.ok(r.err && /widget/.test(r.err), JSON.stringify(r));
  });

  test('a link out of the application folder does not lead out', async () => {
    const s = app.session;
    await s.window('index.html');
    const secret = join(app.home.dir, 'secret.txt');
    writeFileSync(secret, 'secret');
    mkdirSync(app.home.appDir, { recursive: true });
    symlinkSync(secret, join(app.home.appDir, 'link.txt'));
    const r = await s.invoke('plugin:fs|read_text_file', { path: join(app.home.appDir, 'link.txt') });
    assert.ok(r.err, JSON.stringify(r));
    const dots = await s.invoke('plugin:fs|read_text_file', { path: join(app.home.appDir, '..', '..', 'secret.txt') });
    assert.ok(dots.err, JSON.stringify(dots));
  });
});

describe("the store's files are not the page's", () => {
  test("making mirv.db-journal a folder, or reaching the store, its logs or a restore's files in any way, is refused", async () => {
    const app = await startApp();
    try {
      const s = app.session;
      await s.window('index.html');
      const dir = app.home.appDir;
      await waitFor(() => databaseReady(join(dir, 'mirv.db')), { what: 'database' });
      const calls = [
        ['plugin:fs|mkdir', { path: join(dir, 'mirv.db-journal') }],
        ['plugin:fs|mkdir', { path: join(dir, 'mirv.db-journal', 'x'), options: { recursive: true } }],
        ['plugin:fs|mkdir', { path: 'mirv-restoring.db-wal', options: { baseDir: 'appdata' } }],
        ['plugin:fs|exists', { path: join(dir, 'mirv.db-wal') }],
        ['plugin:fs|read_dir', { path: join(dir, 'mirv.db-journal') }],
        ['plugin:fs|mkdir', { path: join(dir, 'mirv-restoring.json') }],
        ['plugin:fs|read_file', { path: join(dir, 'mirv.db') }],
        ['plugin:stream|open_write', { path: join(dir, 'mirv.db-journal') }],
      ];
      for (const [cmd, args] of calls) {
        const r = await s.invoke(cmd, args);
        assert.ok(
          r.err?.includes("`: it is one of the files of the program's store"),
          `${cmd} ${JSON.stringify(args)}: ${JSON.stringify(r)}`,
        );
      }
      for (const name of ['mirv.db-journal', 'mirv-restoring.db-wal', 'mirv-restoring.json']) assert.ok(!existsSync(join(dir, name)), name);
      // The folder and its other files are the page's as ever.
      assert.deepEqual(await s.invoke('plugin:fs|mkdir', { path: join(dir, 'sync') }), { ok: null });
    } finally {
      await app.close();
    }
  });
});

describe('save dialog', () => {
  test('a picked path is writable; another path stays refused', async () => {
    const { freshHome } = await import('./support/harness.mjs');
    const home = freshHome();
    const picked = join(home.dir, 'picked', 'export.json');
    mkdirSync(join(home.dir, 'picked'), { recursive: true });
    home.env.MIRV_AUTOMATION_DIALOG_ANSWER = picked;
    const app = await startApp({ home });
    try {
      const s = app.session;
      await s.window('index.html');
      const before = await s.invoke('plugin:fs|write_text_file', { path: picked, data: 'x' });
      assert.ok(before.err?.startsWith('forbidden path: '), JSON.stringify(before));
      const chosen = await s.invoke('plugin:dialog|save', { options: { defaultPath: 'export.json' } });
      assert.deepEqual(chosen, { ok: picked });
      assert.deepEqual(await s.invoke('plugin:fs|write_text_file', { path: picked, data: '{"ok":true}' }), { ok: null });
      assert.equal(readFileSync(picked, 'utf8'), '{"ok":true}');
      const other = join(home.dir, 'picked', 'other.json');
      assert.deepEqual(await s.invoke('plugin:fs|write_text_file', { path: other, data: 'x' }), { err: `forbidden path: ${other}` });
    } finally {
      await app.close();
    }
  });
});
