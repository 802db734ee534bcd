import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { after, before, describe, test } from 'node:test';
import { BINARY, isMapped, startApp, waitFor, xClose } from './support/harness.mjs';

describe('foundation', () => {
  let app;
  before(async () => {
    app = await startApp();
  });
  after(async () => {
    await app?.close();
  });

  test('all three windows exist with their pages', async () => {
    const s = app.session;
    for (const page of ['index.html', 'widget.html', 'settings.html']) {
      await s.window(page);
    }
    await s.window('index.html');
    assert.equal(await s.exec('return document.title'), '岚 Mirv');
    assert.equal(await s.exec('return document.documentElement.lang'), 'zh-CN');
  });

  test('own commands answer and unknown ones reject with their text', async () => {
    const s = app.session;
    await s.window('index.html');
    assert.deepEqual(await s.invoke('app_version'), { ok: '0.31.1' });
    assert.deepEqual(await s.invoke('app_version', { extra: 1 }), { ok: '0.31.1' });
    assert.deepEqual(await s.invoke('App_version'), { err: 'Command App_version not found' });
    assert.deepEqual(await s.invoke('widget_repaint'), { ok: null });
  });

  test('an event emitted in one page reaches the others', async () => {
    const s = app.session;
    for (const page of ['index.html', 'settings.html']) {
      await s.window(page);
      await s.run(`window.__seen = []; await mirv.listen('mirv://test-ping', (e) => window.__seen.push(e.payload));`);
    }
    await s.window('widget.html');
    assert.deepEqual(await s.run(`await mirv.emit('mirv://test-ping', {n: 1}); return true;`), { ok: true });
    for (const page of ['index.html', 'settings.html']) {
      await s.window(page);
      await waitFor(async () => (await s.exec('return window.__seen.length')) === 1, { what: `event in ${page}` });
      assert.deepEqual(await s.exec('return window.__seen[0]'), { n: 1 });
    }
  });

  test('a close request hides any window, keeps the process and tells every page', async () => {
    const s = app.session;
    const env = app.home.env;
    const pages = ['index.html', 'widget.html', 'settings.html'];
    for (const page of pages) {
      await s.window(page);
      await s.run(`window.__hidden = 0; await mirv.listen('mirv://window-hidden', (e) => { if (e.payload === null) window.__hidden++; });`);
    }
    assert.ok(isMapped(env, '岚 Mirv'));
    // The widget's windows are hidden at start; show one to close it like the main window.
    await s.window('index.html');
    xClose(env, '岚 Mirv');
    await waitFor(() => !isMapped(env, '岚 Mirv'), { what: 'main hidden' });
    for (const page of pages) {
      await s.window(page);
      await waitFor(async () => (await s.exec('return window.__hidden')) === 1, { what: `window-hidden in ${page}` });
    }
    xClose(env, '卡片设置');
    for (const page of pages) {
      await s.window(page);
      await waitFor(async () => (await s.exec('return window.__hidden')) === 2, { what: `second window-hidden in ${page}` });
    }
    // The process still answers.
    assert.deepEqual(await s.invoke('app_version'), { ok: '0.31.1' });
  });

  test('a second start hands over, exits 0 and shows main again', async () => {
    const env = app.home.env;
    assert.ok(!isMapped(env, '岚 Mirv'));
    const started = Date.now();
    const second = spawnSync(BINARY, ['--extra', 'args'], { env, timeout: 10000 });
    assert.equal(second.status, 0, String(second.stderr));
    assert.ok(Date.now() - started < 8000);
    await waitFor(() => isMapped(env, '岚 Mirv'), { what: 'main shown again' });
  });
});
