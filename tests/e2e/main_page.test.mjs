import assert from 'node:assert/strict';
import { mkdirSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, describe, test } from 'node:test';
import { freshHome, startApp, waitEqual, waitFor } from './support/harness.mjs';
import { page, SHOTS } from './support/page.mjs';

async function shot(app, name) {
  // Kept for a person to look at, taken once the page has settled; the assertions do not depend on it.
  // They go with the others into the build folder (a fixed name in /tmp may be another user's).
  const png = await page(app.session)
    .settle()
    .then(() => app.session.cmd('GET', '/screenshot'))
    .catch(() => null);
  if (!png) return;
  mkdirSync(SHOTS, { recursive: true });
  writeFileSync(join(SHOTS, `main-${name}.png`), Buffer.from(png, 'base64'));
}

describe('main page', () => {
  const apps = [];
  after(async () => {
    for (const a of apps) await a.close();
  });

  test('first start shows onboarding, then the tab shell; script errors reach the crash log', async () => {
    const app = await startApp();
    apps.push(app);
    const s = app.session;
    await s.window('index.html');
    await s.waitText('欢迎使用 岚 Mirv');
    for (let i = 0; i < 3; i++) {
      if (!(await s.exec('return !!document.querySelector(".onboarding")'))) break;
      await s.click('.onboarding__foot button.onboarding__next, .onboarding__foot button:last-of-type');
    }
    await waitFor(async () => s.exec('return !!document.querySelector(".tabbar")'), { what: 'tab shell' });
    assert.equal(await s.exec('return document.querySelectorAll(".tabpane").length'), 8);
    // The finished onboarding is marked as the shell comes: the mark is there once the page has sent it.
    await waitEqual(() => s.invoke('onboarding_status'), { ok: true }, { what: 'the onboarding marked' });
    await shot(app, 'shell-light');

    // A thrown error leaves a crash record.
    await s.exec('setTimeout(() => { throw new Error("boom from the page") }, 0)');
    const crashDir = join(app.home.appDir, 'crash');
    await waitFor(
      () => {
        try {
          return readdirSync(crashDir).length > 0;
        } catch {
          return false;
        }
      },
      { what: 'crash record' },
    );

    // The stored theme is applied to the document element.
    await s.exec('localStorage.setItem("mirv.theme", "dark"); location.reload()');
    await waitFor(async () => (await s.exec('return document.documentElement.getAttribute("data-theme")')) === 'dark', {
      what: 'dark theme',
    });
    await waitFor(async () => s.exec('return !!document.querySelector(".tabbar")'), { what: 'tab shell after reload' });
    await shot(app, 'shell-dark');

    // Mini mode narrows the window to 420 logical pixels and keeps it on top.
    await s.click('.mini-toggle');
    await waitFor(async () => (await s.exec('return window.innerWidth')) === 420, { what: 'mini width' });
    await s.click('.mini-toggle');
    await waitFor(async () => (await s.exec('return window.innerWidth')) === 1080, { what: 'normal width' });
  });

  test('a later start goes straight to the shell', async () => {
    const home = freshHome();
    mkdirSync(home.appDir, { recursive: true });
    writeFileSync(join(home.appDir, 'onboarding.done'), '1');
    const app = await startApp({ home });
    apps.push(app);
    const s = app.session;
    await s.window('index.html');
    await waitFor(async () => s.exec('return !!document.querySelector(".tabbar")'), { what: 'tab shell' });
    assert.equal(await s.exec('return !!document.querySelector(".onboarding")'), false);
  });

  test('a database that cannot be opened says so, and why', async () => {
    const home = freshHome();
    mkdirSync(join(home.appDir, 'mirv.db'), { recursive: true });
    writeFileSync(join(home.appDir, 'onboarding.done'), '1');
    const app = await startApp({ home });
    apps.push(app);
    const s = app.session;
    await s.window('index.html');
    await s.waitText('数据库文件是一个文件夹，无法打开');
  });
});
