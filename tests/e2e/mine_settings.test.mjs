// The 我的 page and the settings page in the real program: the agent server switched on from the
// page and answering on the port it shows, a token reset that locks the old token out, the theme
// kept across a restart, start at login switched off (its XDG entry removed), the crash log
// exported through the save dialog, and the three legal documents. Screenshots of 我的, its
// sub-views and every settings section (light and dark) go to build/screenshots/.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { freshHome, startApp, waitEqual, waitFor } from './support/harness.mjs';
import { dayStart, at } from './support/dates.mjs';
import { insertTasks, seed as seedRows } from './support/db.mjs';
import { KEY, page } from './support/page.mjs';
import { reservePort } from './support/ports.mjs';
import { projectVersion } from './support/version.mjs';

const SECTIONS = ['appearance', 'interaction', 'reminders', 'data', 'agent', 'about'];

describe('我的 and settings', () => {
  let app;
  let s;
  let home;
  let exportTo;
  // Ports held for the file: one where nothing listens, one for the agent server.
  const held = [];
  const holdPort = async () => {
    const h = await reservePort();
    held.push(h);
    return h.port;
  };

  /** Starts (or restarts) the program on the same per-user folders. */
  const launch = async () => {
    app = await startApp({ home });
    s = app.session;
    await s.window('index.html');
    await waitFor(() => existsSync(join(home.appDir, 'mirv.db')), { what: 'database' });
    await waitFor(async () => s.exec('return !!document.querySelector(".tabbar")'), { what: 'shell' });
  };

  before(async () => {
    home = freshHome();
    mkdirSync(home.appDir, { recursive: true });
    writeFileSync(join(home.appDir, 'onboarding.done'), '1');
    mkdirSync(join(home.dir, 'exports'), { recursive: true });
    exportTo = join(home.dir, 'exports', 'crash.json');
    // The automation build's save dialog answers this path.
    home.env.MIRV_AUTOMATION_DIALOG_ANSWER = exportTo;
    // The update check goes to a loopback port where nothing listens.
    home.env.MIRV_AUTOMATION_UPDATE_ENDPOINT = `https://127.0.0.1:${await holdPort()}/latest.json`;
    await launch();
  });
  after(async () => {
    await app?.close();
    for (const h of held) await h.release();
  });

  const { count, text, textIs, valueIs, toastSeen, noToast, press, screenshot, bothThemes, paneShown } = page(() => s);
  const rowValue = (css) => text(`${css} .setting-row__value`);
  const waitValue = (css, want) => waitFor(async () => (await rowValue(css)) === want, { what: `${css} reads ${want}` });
  /** Waits until the page's script answers `want` (a state the page sets after what the test did). */
  const execIs = (script, want) => waitEqual(() => s.exec(script), want, { what: script });

  /** The visible window, and the same page scrolled to its end when it is longer. */
  const shot = (name) => screenshot(name, { end: true });
  const shotBoth = (name) => bothThemes(name, shot);

  const openMine = async () => {
    await s.click('.tabbar [data-tab="mine"]');
    await waitFor(async () => paneShown('mine'), {
      what: 'mine pane',
    });
    await waitFor(async () => (await count('[data-pane="mine"] [data-settings-entry]')) === 6, { what: 'settings entries' });
  };
  const openSection = async (id) => {
    await s.click(`[data-pane="mine"] [data-settings-entry="${id}"]`);
    await waitFor(async () => (await count(`[data-page-host="settings"] [data-settings-section="${id}"]`)) === 1, {
      what: `section ${id}`,
    });
  };
  const back = async () => {
    await s.click('[data-page-host="settings"] .settings__back');
    await waitFor(async () => (await count('[data-page-host="settings"]')) === 0, { what: 'settings closed' });
  };

  const seed = () => {
    const now = Date.now();
    const today = dayStart(now);
    return seedRows(
      s,
      join(home.appDir, 'mirv.db'),
      (db) => {
        const cat = db.prepare('SELECT id FROM categories ORDER BY sort, id').all();
        insertTasks(
          db,
          [
            { title: '整理季度报告', dueAt: at(today, 17), priority: 1, categoryId: cat[0].id },
            { title: '预约牙医复诊', dueAt: at(today - 86_400_000 * 2, 10), priority: 0, categoryId: cat[1].id },
            { title: '给房东转账', dueAt: at(today - 86_400_000, 9), priority: 2, categoryId: 0 },
            { title: '读完《置身事内》第三章', dueAt: 0, priority: 3, categoryId: cat[2].id },
            { title: '晨跑 5 公里', dueAt: at(today + 86_400_000, 7), priority: 2, categoryId: cat[3].id, repeatRule: 'd:1::0' },
            { title: '提交报销单', dueAt: at(today, 9), priority: 2, done: 1, doneAt: now - 3_600_000, categoryId: cat[0].id },
            {
              title: '回复设计评审意见',
              dueAt: at(today - 86_400_000, 15),
              priority: 1,
              done: 1,
              doneAt: now - 86_400_000,
              categoryId: cat[0].id,
            },
          ],
          { now },
        );
      },
      { changes: () => text('[data-mine-stat="all"] .stat-cell__value'), what: 'seeded counts' },
    );
  };

  test('我的: counts, entries, sub-views and the sheet', async () => {
    await openMine();
    // The four categories a new database holds.
    await waitFor(async () => (await text('[data-mine-entry="categories"] .setting-row__value')) === '4 个 ›', {
      what: 'categories counted',
    });
    await waitValue('[data-settings-entry="about"]', `v${projectVersion()} ›`);
    await shotBoth('mine-empty');

    await seed();
    // Overdue: the two open tasks of earlier days, and today's 17:00 task once 17:00 has passed.
    const overdue = Date.now() > at(dayStart(Date.now()), 17) ? '3' : '2';
    await execIs(
      'return ["all", "done", "overdue"].map((k) => document.querySelector(`[data-mine-stat="${k}"] .stat-cell__value`).textContent)',
      ['7', '2', overdue],
    );
    await shotBoth('mine-home');

    await s.click('[data-mine-stat="all"]');
    await waitFor(async () => (await count('.sheet .task-card')) === 7, { what: 'sheet cards' });
    await textIs('.sheet [data-sheet-count]', '7');
    await shotBoth('mine-sheet');
    await s.click('.sheet__close');
    await waitFor(async () => (await count('.sheet')) === 0, { what: 'sheet closed' });

    await s.click('[data-mine-entry="categories"]');
    await waitFor(async () => (await count('[data-category-card]')) === 1, { what: 'content view' });
    await shotBoth('mine-content');
    await s.click('[data-pane="mine"] .settings__back');
    await s.click('[data-mine-entry="sync"]');
    await waitFor(async () => (await count('[data-mine-file]')) === 1, { what: 'data view' });
    await shotBoth('mine-data');
    await s.click('[data-pane="mine"] .settings__back');
    await s.click('[data-mine-entry="views"]');
    await waitFor(async () => (await count('[data-mine-view="focus"]')) === 1, { what: 'views view' });
    await s.click('[data-pane="mine"] .settings__back');
    await s.click('.mine__edit');
    await waitFor(async () => (await count('[data-mine-edit]')) === 8, { what: 'edit view' });
    await shotBoth('mine-edit');
    await s.click('.mine__done');
    await waitFor(async () => (await count('[data-settings-entry]')) === 6, { what: 'home again' });

    // Escape on a sub-view goes back one level, like "‹ 返回"; an inline rename takes the first one.
    const escape = () => press(KEY.ESCAPE);
    await s.click('[data-mine-entry="sync"]');
    await waitFor(async () => (await count('[data-mine-file]')) === 1, { what: 'data view' });
    await escape();
    await waitFor(async () => (await count('[data-settings-entry]')) === 6, { what: 'home again by Escape' });
    await s.click('[data-mine-entry="categories"]');
    await waitFor(async () => (await count('[data-category-card]')) === 1, { what: 'content view' });
    await s.click('[aria-label="重命名 工作"]');
    await waitFor(async () => (await count('.cat-row__input')) === 1, { what: 'rename field' });
    await escape();
    await waitFor(async () => (await count('.cat-row__input')) === 0, { what: 'rename left' });
    assert.equal(await count('[data-category-card]'), 1);
    await escape();
    await waitFor(async () => (await count('[data-settings-entry]')) === 6, { what: 'home again by Escape' });
  });

  test('every settings section, light and dark', async () => {
    await openMine();
    for (const id of SECTIONS) {
      await openSection(id);
      if (id === 'agent') await waitFor(async () => (await count('#agent-port:not(:disabled)')) === 1, { what: 'agent status' });
      if (id === 'data') await waitFor(async () => (await rowValue('[data-row="auto-backup"]')) !== '读取中…', { what: 'backup status' });
      // The first start switched start at login on; the section shows it once the system answered.
      if (id === 'reminders')
        await waitFor(async () => (await rowValue('[data-row="autostart"]')) === '已开启', { what: 'autostart state' });
      await noToast();
      await shotBoth(`settings-${id}`);
      await back();
    }
  });

  test('the narrow mini window keeps the pages readable', async () => {
    await openMine();
    await s.click('.mini-toggle');
    await waitFor(async () => (await s.exec('return window.innerWidth')) <= 420, { what: 'mini window' });
    await noToast();
    await shot('mine-home-mini-light');
    await openSection('interaction');
    await noToast();
    await shot('settings-interaction-mini-light');
    await back();
    await openSection('agent');
    await waitFor(async () => (await count('#agent-port:not(:disabled)')) === 1, { what: 'agent status' });
    await noToast();
    await shot('settings-agent-mini-light');
    await back();
    await s.click('.mini-toggle');
    await waitFor(async () => (await s.exec('return window.innerWidth')) > 420, { what: 'normal window' });
  });

  test('the agent server answers on the port the page shows; a reset locks the old token out', async () => {
    const port = await holdPort();
    await openMine();
    await openSection('agent');
    await waitFor(async () => (await count('#agent-port:not(:disabled)')) === 1, { what: 'agent status' });
    const input = await s.find('#agent-port');
    await s.cmd('POST', `/element/${input}/clear`, {});
    await s.cmd('POST', `/element/${input}/value`, { text: String(port) + KEY.ENTER });
    await toastSeen(`端口已改为 ${port}`);

    await s.click('[data-row="agent-switch"]');
    await waitFor(async () => (await s.exec('return document.querySelector("[data-row=agent-switch]").dataset.agentOn')) === 'true', {
      what: 'server on',
    });
    await toastSeen(`Agent 接入已开启（127.0.0.1:${port}）`);
    await textIs('[data-agent-endpoint]', `http://127.0.0.1:${port}/mcp`);
    await valueIs('#agent-port', String(port));
    const ping = await fetch(`http://127.0.0.1:${port}/api/v1/ping`);
    assert.equal(ping.status, 200);

    // The token is shown masked; revealing shows the one in agent.json.
    const token = JSON.parse(readFileSync(join(home.appDir, 'agent.json'), 'utf8')).token;
    await textIs('[data-agent-token]', token.slice(0, 8) + '••••••••');
    await s.click('.setting-row__reveal');
    await waitFor(async () => (await text('[data-agent-token]')) === token, { what: 'token revealed' });
    await noToast();
    await shotBoth('settings-agent-on');

    const mcp = (bearer) =>
      fetch(`http://127.0.0.1:${port}/mcp`, {
        method: 'POST',
        headers: { Authorization: `Bearer ${bearer}`, 'content-type': 'application/json', accept: 'application/json, text/event-stream' },
        body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'ping' }),
      });
    assert.equal((await mcp(token)).status, 200);

    await s.click('[data-agent-action="reset"]');
    await toastSeen('Token 已重置，旧 token 立即失效');
    const fresh = JSON.parse(readFileSync(join(home.appDir, 'agent.json'), 'utf8')).token;
    assert.notEqual(fresh, token);
    await waitFor(async () => (await text('[data-agent-token]')) === fresh, { what: 'new token shown' });
    assert.equal((await mcp(token)).status, 401);
    assert.equal((await mcp(fresh)).status, 200);

    // Switched off again, the server stops answering.
    await s.click('[data-row="agent-switch"]');
    await toastSeen('Agent 接入已关闭');
    await waitFor(
      async () =>
        fetch(`http://127.0.0.1:${port}/api/v1/ping`).then(
          () => false,
          () => true,
        ),
      { what: 'server stopped' },
    );
    await back();
    await waitValue('[data-settings-entry="agent"]', '未开启 ›');
  });

  test('the update check fails cleanly; the crash log is exported through the save dialog', async () => {
    const logged = await s.invoke('log_crash', { kind: 'js', message: 'e2e: boom', stack: 'at test', context: 'mine_settings' });
    assert.deepEqual(logged, { ok: null });
    await openMine();
    await openSection('about');
    await waitValue('[data-row="crash-log"]', '已记录 1 份');

    await s.click('[data-row="update"]');
    await waitValue('[data-row="update"]', '检查失败');
    await textIs('[data-update-note]', '无法连接更新服务器，请检查网络后重试');

    await s.click('[data-row="crash-log"]');
    const toast = await toastSeen(/^已导出 crash-\d{8}-\d{6}-\d{3}\.json$/);
    const name = toast.slice('已导出 '.length);
    await waitFor(() => existsSync(exportTo), { what: 'exported file' });
    assert.equal(readFileSync(exportTo, 'utf8'), readFileSync(join(home.appDir, 'crash', name), 'utf8'));
    assert.equal(JSON.parse(readFileSync(exportTo, 'utf8')).message, 'e2e: boom');
    await back();
  });

  test('each legal document opens; Escape closes the viewer, then the page', async () => {
    await openMine();
    await openSection('about');
    const titles = { privacy: '岚 Mirv 隐私政策', terms: '岚 Mirv 用户协议', notices: '岚 Mirv 第三方组件与开源许可' };
    for (const key of Object.keys(titles)) {
      await s.click(`[data-legal-entry="${key}"]`);
      await waitFor(async () => (await s.exec('return document.querySelector(".legal__body")?.dataset.legalBody')) === key, {
        what: `document ${key}`,
      });
      await textIs('.legal__body .legal__h--1', titles[key]);
      assert.equal(await s.exec('return document.querySelector(".legal__tab--on").dataset.legalDoc'), key);
      await noToast();
      await shotBoth(`settings-legal-${key}`);
      await s.click('.legal__close');
      await waitFor(async () => (await count('.legal')) === 0, { what: 'viewer closed' });
    }
    // The switch row moves between documents; Escape closes only the viewer.
    await s.click('[data-legal-entry="privacy"]');
    await s.click('.legal__tab[data-legal-doc="notices"]');
    await waitFor(async () => (await s.exec('return document.querySelector(".legal__body").dataset.legalBody')) === 'notices', {
      what: 'switched',
    });
    await waitFor(async () => (await text('.legal__body')).includes('libdbusmenu-glib'), { what: 'the notices shown' });
    await press(KEY.ESCAPE);
    await waitFor(async () => (await count('.legal')) === 0, { what: 'viewer closed by Escape' });
    assert.equal(await count('[data-page-host="settings"]'), 1);
    await press(KEY.ESCAPE);
    await waitFor(async () => (await count('[data-page-host="settings"]')) === 0, { what: 'settings closed by Escape' });
  });

  test('switching start at login off removes the XDG entry', async () => {
    const entry = join(home.env.XDG_CONFIG_HOME, 'autostart', 'mirv.desktop');
    // The first start switched it on.
    await waitFor(() => existsSync(entry), { what: 'autostart entry' });
    await openMine();
    await openSection('reminders');
    await waitFor(async () => s.exec('return document.querySelector("[data-row=autostart] input").checked'), { what: 'switch on' });
    await s.click('[data-row="autostart"] .switch__track');
    await toastSeen('已关闭开机自启');
    assert.equal(existsSync(entry), false);
    await execIs('return document.querySelector("[data-row=autostart] input").checked', false);
    await waitValue('[data-row="autostart"]', '未开启');
    await execIs('return localStorage.getItem("mirv.autostart.touched")', '1');
    await back();
  });

  test('the chosen theme is applied, stored, and kept after a restart', async () => {
    await openMine();
    await openSection('appearance');
    await s.click('[data-theme-choice="dark"]');
    await toastSeen('外观：深色');
    await execIs('return document.documentElement.dataset.theme', 'dark');
    await execIs('return localStorage.getItem("mirv.theme")', 'dark');
    await execIs('return document.querySelector("[data-theme-choice=dark]").getAttribute("aria-pressed")', 'true');
    await back();
    await waitFor(async () => (await rowValue('[data-settings-entry="appearance"]')) === '深色 ›', { what: 'summary follows' });

    await app.close({ keepHome: true });
    await launch();
    await execIs('return document.documentElement.dataset.theme', 'dark');
    assert.equal(await s.exec('return localStorage.getItem("mirv.theme")'), 'dark');
    await openMine();
    await waitValue('[data-settings-entry="appearance"]', '深色 ›');
    // Start at login stays off: the user has changed it.
    assert.equal(existsSync(join(home.env.XDG_CONFIG_HOME, 'autostart', 'mirv.desktop')), false);
    assert.ok(readdirSync(join(home.appDir, 'crash')).length >= 1);
  });
});
