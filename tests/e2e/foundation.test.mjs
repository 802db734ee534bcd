import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { after, before, describe, test } from 'node:test';
import { BINARY, PATIENCE, startApp, waitFor } from './support/harness.mjs';
import { startTrayHost, trayShown } from './support/stand_ins.mjs';
import { isMapped, xClose, xWindows } from './support/x11.mjs';

describe('foundation', () => {
  let app;
  // A tray to close the windows into (without one, closing the main window ends the program).
  let tray;
  before(async () => {
    tray = await startTrayHost();
    app = await startApp();
    await trayShown(app);
  });
  after(async () => {
    await app?.close();
    await tray?.close();
  });

  test('main and the card have their pages at start; the card-settings popup is made when first opened and then stays', async () => {
    const s = app.session;
    const env = app.home.env;
    await s.window('index.html');
    assert.equal(await s.exec('return document.title'), '岚 Mirv');
    assert.equal(await s.exec('return document.documentElement.lang'), 'zh-CN');
    await s.window('widget.html');
    // The popup is known by its label from the start: hiding it answers, and makes nothing.
    assert.deepEqual(await s.invoke('widget_settings', { show: false }), { ok: null });
    assert.ok(!(await s.pages()).some((u) => u.endsWith('/settings.html')));
    assert.ok(!xWindows(env).some((w) => w.title === '卡片设置'));
    // Opened: its window and page are made and shown.
    await s.window('widget.html');
    assert.deepEqual(await s.invoke('widget_settings', { show: true }), { ok: null });
    await s.window('settings.html');
    await waitFor(() => isMapped(env, '卡片设置'), { what: 'the popup shown' });
    await waitFor(async () => (await s.exec('return document.readyState')) === 'complete', { what: 'the popup page loaded' });
    // Hidden again, it keeps its window and its page as they are.
    await s.exec('window.__kept = "yes"');
    await s.window('widget.html');
    assert.deepEqual(await s.invoke('widget_settings', { show: false }), { ok: null });
    await waitFor(() => !isMapped(env, '卡片设置'), { what: 'the popup hidden' });
    assert.ok(xWindows(env).some((w) => w.title === '卡片设置'));
    assert.equal((await s.pages()).filter((u) => u.endsWith('/settings.html')).length, 1);
    await s.window('settings.html');
    assert.equal(await s.exec('return window.__kept'), 'yes');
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
    // (A second start that waited instead of handing over would be killed at the ceiling.)
    const second = spawnSync(BINARY, ['--extra', 'args'], { env, timeout: PATIENCE });
    assert.equal(second.status, 0, String(second.stderr));
    await waitFor(() => isMapped(env, '岚 Mirv'), { what: 'main shown again' });
  });
});
