// The tray icon as a desktop meets it. With a StatusNotifierWatcher on the session bus (the
// stand-in host, sni_watcher.py) the program's own StatusNotifierItem registers there: its
// properties, icon, tooltip and dbusmenu layout, Activate / ContextMenu, a menu click that
// completes a task in mirv.db, and a watcher that restarts. With none, the XEmbed icon sits in
// a real X11 system tray (trayer) and takes real clicks (XTEST).
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { isDeepStrictEqual } from 'node:util';
import { after, before, describe, test } from 'node:test';
import Database from 'better-sqlite3';
import { ROOT, appProcesses, freshHome, pageReady, startApp, startPreparedApp, waitEqual, waitFor } from './support/harness.mjs';
import { insertTasks, rows, seed, write } from './support/db.mjs';
import { startNotificationServer, startTrayHost, trayNextTask, trayShown } from './support/stand_ins.mjs';
import { projectVersion } from './support/version.mjs';
import { startWindowManager, x11 } from './support/x11.mjs';

const TITLE = '岚 Mirv';
const NOTHING = '今天没安排了';
const SIZES = [16, 24, 32, 48, 64, 128, 256];
const MENU = [
  [NOTHING, false],
  ['完成这条', false],
  ['推迟到明天', false],
  null,
  ['打开 Mirv', true],
  ['新建任务', true],
  null,
  ['暂停提醒（今天）', true],
  ['开机自启', true],
  null,
  ['退出', true],
];

const onDisplay = !!process.env.DISPLAY && !!process.env.DBUS_SESSION_BUS_ADDRESS;

/** The menu as [caption, enabled] rows (null for a separator). */
const menuRows = (item) => item.menu.map((e) => (e.type === 'separator' ? null : [e.label, e.enabled]));
/** The menu's switches: {caption: [toggle-type, toggle-state]}. */
const switches = (item) =>
  Object.fromEntries(item.menu.filter((e) => e.toggleType !== '').map((e) => [e.label, [e.toggleType, e.toggleState]]));

/** Starts trayer, a real X11 system tray, on the test's display (no window manager needed). */
async function startTrayer() {
  const trayer = spawn(
    'trayer',
    ['--edge', 'top', '--align', 'right', '--widthtype', 'request', '--height', '32', '--SetDockType', 'false'],
    {
      stdio: 'ignore',
    },
  );
  await waitFor(() => x11(process.env, 'tray') !== null, { what: 'the system tray' });
  return {
    async stop() {
      const ended = new Promise((res) => (trayer.exitCode !== null ? res() : trayer.once('exit', res)));
      trayer.kill('SIGTERM');
      await ended;
      await waitFor(() => x11(process.env, 'tray') === null, { what: 'the system tray gone' });
    },
  };
}

/** Counts "mirv://window-hidden" in the main page; `seen()` answers the count once every event sent before the call has arrived. */
async function hiddenCounter(s) {
  await s.window('index.html');
  await s.run(`window.__hidden = 0; window.__pings = 0;
    await mirv.listen('mirv://window-hidden', () => window.__hidden++);
    await mirv.listen('mirv://test-ping', () => window.__pings++);`);
  return async () => {
    await s.window('index.html');
    const pings = await s.exec('return window.__pings');
    // Events reach the page in the order they were sent: once the ping is in, so is any earlier one.
    await s.run(`await mirv.emit('mirv://test-ping', null);`);
    await waitFor(async () => (await s.exec('return window.__pings')) > pings, { what: 'the ping' });
    return s.exec('return window.__hidden');
  };
}

describe('tray: the StatusNotifierItem on a StatusNotifier watcher', { skip: !onDisplay && 'needs xvfb-run and dbus-run-session' }, () => {
  let tray;
  let notes;
  let app;
  let dbPath;
  before(async () => {
    tray = await startTrayHost();
    notes = await startNotificationServer();
    app = await startPreparedApp();
    dbPath = join(app.home.appDir, 'mirv.db');
    await trayShown(app);
    // The first word on the tray is the host's: never a passing "no tray host" before the watcher answered.
    assert.doesNotMatch(app.log(), /\[tray\] no tray host/);
  });
  after(async () => {
    await app?.close();
    await tray?.close();
    await notes?.close();
  });

  const waitItem = (pred, what) =>
    waitFor(
      async () => {
        const item = await tray.request('item');
        return pred(item) ? item : null;
      },
      { what },
    );

  test('the item registers with its identity, icon, tooltip and the eleven menu rows', async () => {
    const item = await waitItem((i) => i.menu.length === 11, 'the item and its menu');
    assert.equal(item.service, `org.kde.StatusNotifierItem-${appProcesses(app.home)[0]}-1`);
    assert.equal(item.path, '/StatusNotifierItem');
    assert.equal(item.title, TITLE);
    assert.equal(item.id, 'com.volenix.mirv');
    assert.equal(item.category, 'ApplicationStatus');
    assert.equal(item.status, 'Active');
    assert.equal(item.itemIsMenu, false);
    assert.equal(item.menuPath, '/MenuBar');
    assert.deepEqual(item.tooltip, { iconName: item.iconName, title: NOTHING, text: '' });
    // The compiled sizes, so that a host shows the icon without an installed theme.
    assert.deepEqual(
      item.iconPixmaps,
      SIZES.map((n) => [n, n, n * n * 4]),
    );
    assert.deepEqual(menuRows(item), MENU);

    // ARGB32 in network byte order: the 16 px image as an independent decoder reads the PNG.
    const { argb } = await tray.request('pixmap', { size: 16 });
    const png = join(ROOT, 'build/icons/hicolor/16x16/apps/com.volenix.mirv.png');
    const rgba = spawnSync('convert', [png, '-depth', '8', 'rgba:-'], { maxBuffer: 1 << 20 }).stdout;
    assert.equal(rgba.length, 16 * 16 * 4);
    const fromPng = [];
    for (let i = 0; i < rgba.length; i += 4) fromPng.push(rgba[i + 3], rgba[i], rgba[i + 1], rgba[i + 2]);
    assert.deepEqual(argb, fromPng);
    assert.equal(argb[0], 0, 'a transparent corner');
  });

  test('Activate shows the hidden main window; ContextMenu opens the menu and SecondaryActivate does nothing', async () => {
    const env = app.home.env;
    await waitItem((i) => i.menu.length === 11, 'the item');
    x11(env, 'close', TITLE);
    await waitFor(() => !x11(env, 'shown', TITLE), { what: 'main hidden' });

    await tray.request('secondary', { x: 30, y: 30 });
    await tray.request('context', { x: 40, y: 50 });
    const [menu] = await waitFor(() => x11(env, 'popups').length && x11(env, 'popups'), { what: 'the popup menu' });
    assert.ok(Math.abs(menu.x - 40) <= 8 && Math.abs(menu.y - 50) <= 8, `the menu opens at the point asked: ${JSON.stringify(menu)}`);
    assert.equal(x11(env, 'shown', TITLE), false, 'a right click does not show the main window');
    // A new next task while the menu is open leaves the open menu alone.
    await app.session.window('index.html');
    assert.deepEqual(
      await app.session.invoke('tray_next', { taskId: 0, label: '下一条：一个很长很长很长很长很长很长的任务标题', tooltip: '菜单开着' }),
      { ok: null },
    );
    await waitItem((i) => i.tooltip?.title === '菜单开着', 'the new tooltip');
    assert.deepEqual(x11(env, 'popups'), [menu]);
    x11(env, 'key', 'Escape');
    await waitFor(() => x11(env, 'popups').length === 0, { what: 'the menu to close' });
    assert.equal(x11(env, 'shown', TITLE), false);
    // Opened again, it is the new menu: its long first row makes it wider.
    await tray.request('context', { x: 40, y: 50 });
    const [again] = await waitFor(() => x11(env, 'popups').length && x11(env, 'popups'), { what: 'the menu again' });
    assert.ok(again.width > menu.width, `${JSON.stringify(again)} wider than ${JSON.stringify(menu)}`);
    x11(env, 'key', 'Escape');
    await waitFor(() => x11(env, 'popups').length === 0, { what: 'the menu to close' });

    await tray.request('activate', { x: 10, y: 10 });
    await waitFor(() => x11(env, 'shown', TITLE), { what: 'main shown by Activate' });
  });

  test("the tooltip and first row follow the page's next task; 完成这条 completes it in mirv.db", async () => {
    const s = app.session;
    await s.window('index.html');
    const before = await tray.request('item');
    // A task due a minute ago: the page's next task (today's latest past one, or the latest overdue one).
    const now = Date.now();
    const { 写周报: id } = await seed(s, dbPath, (db) => insertTasks(db, [{ title: '写周报', dueAt: now - 60000 }], { now }));

    // The tooltip, its NewToolTip signal and the menu are separate updates: each is waited for.
    await waitItem((i) => i.tooltip?.title.startsWith('下一条：写周报 · '), "the page's tray_next");
    await waitItem((i) => i.newToolTips > before.newToolTips, 'NewToolTip');
    const first = [
      ['下一条：写周报', false],
      ['完成这条', true],
      ['推迟到明天', true],
    ];
    const item = await waitItem((i) => isDeepStrictEqual(menuRows(i).slice(0, 3), first), 'the menu naming the task');
    assert.deepEqual(menuRows(item).slice(0, 3), first);

    await tray.request('click', { label: '完成这条' });
    const done = () => rows(dbPath, 'SELECT done FROM tasks WHERE id = ?', id)[0].done === 1;
    await waitFor(done, { what: 'the task completed in mirv.db' });
    await waitItem((i) => i.tooltip?.title === NOTHING && !i.menu[1].enabled, 'no next task again');
  });

  test('完成这条 that cannot be done is said: in the window, and by a notification while it is hidden', async () => {
    const s = app.session;
    const env = app.home.env;
    await s.window('index.html');
    const now = Date.now();
    const { 交房租: id } = await seed(s, dbPath, (db) => insertTasks(db, [{ title: '交房租', dueAt: now - 30000 }], { now }));
    await trayNextTask(tray, '下一条：交房租');
    x11(env, 'close', TITLE);
    await waitFor(() => !x11(env, 'shown', TITLE), { what: 'main hidden' });
    // Deleted by another program; the tray still names it.
    write(dbPath, (db) => db.prepare('DELETE FROM tasks WHERE id = ?').run(id));
    await tray.request('click', { label: '完成这条' });
    const said = '没能完成这条：这条任务已不存在';
    const note = await waitFor(async () => (await notes.request('list')).notifications.find((n) => n.body === said), {
      what: 'the notification',
    });
    assert.equal(note.summary, '岚 Mirv');
    await waitEqual(() => s.exec('return document.querySelector(".toast__msg")?.textContent'), said, { what: 'the toast' });
    await tray.request('activate');
    await waitFor(() => x11(env, 'shown', TITLE), { what: 'main shown again' });
  });

  test('underscores in a caption reach the host as themselves, not as an access key', async () => {
    const s = app.session;
    await s.window('index.html');
    assert.deepEqual(await s.invoke('tray_next', { taskId: 9, label: '下一条：fix_bug', tooltip: 'fix_bug · 10:00' }), { ok: null });
    const item = await waitItem((i) => i.tooltip?.title === 'fix_bug · 10:00', 'the new tooltip');
    // dbusmenu reads one underscore as the access-key mark and two as an underscore.
    assert.equal(item.menu[0].label, '下一条：fix__bug');
  });

  test('a main window destroyed by another program, shown or hidden, is made again: Activate shows it, its page runs, nothing is logged', async () => {
    const env = app.home.env;
    const s = app.session;
    const logFrom = app.log().length;
    // The program's main window as the X server knows it (GDK's leader window has the same name).
    const mainWindow = () => x11(env, 'state').windows.find((w) => w.name === TITLE && w.types.length);
    for (const hidden of [false, true]) {
      await tray.request('activate', { x: 10, y: 10 });
      await waitFor(() => x11(env, 'shown', TITLE), { what: 'main shown' });
      if (hidden) {
        x11(env, 'close', TITLE);
        await waitFor(() => !x11(env, 'shown', TITLE), { what: 'main hidden' });
      }
      const gone = mainWindow().id;
      // What `xdotool windowclose` does: XDestroyWindow from another client.
      x11(env, 'destroy', TITLE);
      const again = await waitFor(
        () => {
          const w = mainWindow();
          return w && w.id !== gone ? w : null;
        },
        { what: 'main made again' },
      );
      assert.equal(again.mapped, false, 'made again hidden, as a closed window is');
      await tray.request('activate', { x: 10, y: 10 });
      await waitFor(() => x11(env, 'shown', TITLE), { what: 'main shown by Activate' });
      await tray.request('activate', { x: 10, y: 10 });
      // Its page is loaded again and answers.
      await pageReady(s);
      assert.deepEqual(await s.invoke('app_version'), { ok: projectVersion() });
    }
    const log = app.log().slice(logFrom);
    assert.doesNotMatch(log, /CRITICAL|WARNING|invalid unclassed pointer|X Window System error/, log);
  });

  test('暂停提醒（今天） and 开机自启 are check items that follow a click and the settings switch', async () => {
    const s = app.session;
    const entry = join(app.home.env.XDG_CONFIG_HOME, 'autostart', 'mirv.desktop');
    const shown = (label, state) => waitItem((i) => switches(i)[label]?.[1] === state, `${label} shown ${state ? 'on' : 'off'}`);
    // The first start switched start at login on; reminders run.
    const item = await shown('开机自启', 1);
    assert.deepEqual(switches(item), { '暂停提醒（今天）': ['checkmark', 0], 开机自启: ['checkmark', 1] });
    assert.ok(existsSync(entry));

    // A click flips each switch, and the mark says what it is now.
    await tray.request('click', { label: '暂停提醒（今天）' });
    await shown('暂停提醒（今天）', 1);
    await tray.request('click', { label: '开机自启' });
    await shown('开机自启', 0);
    await waitFor(() => !existsSync(entry), { what: 'the start-at-login entry removed' });
    await tray.request('click', { label: '暂停提醒（今天）' });
    await shown('暂停提醒（今天）', 0);

    // The settings switch: the tray's mark follows it.
    await s.window('index.html');
    await s.click('.tabbar [data-tab="mine"]');
    await s.click('[data-pane="mine"] [data-settings-entry="reminders"]');
    await waitFor(async () => s.exec('return document.querySelector("[data-row=autostart] input")?.checked === false'), {
      what: 'the switch off',
    });
    await s.click('[data-row="autostart"] .switch__track');
    await shown('开机自启', 1);
    assert.ok(existsSync(entry));

    // And the settings switch follows the tray's item while the page is open.
    const settingsShows = (on) =>
      waitFor(
        async () =>
          s.exec(
            'const row = document.querySelector("[data-row=autostart]");' +
              'return !!row && row.querySelector("input").checked === arguments[0] && row.querySelector(".setting-row__value").textContent === arguments[1]',
            [on, on ? '已开启' : '未开启'],
          ),
        { what: `the settings switch ${on ? 'on' : 'off'} after the tray's item` },
      );
    await tray.request('click', { label: '开机自启' });
    await shown('开机自启', 0);
    await settingsShows(false);
    assert.ok(!existsSync(entry));
    await tray.request('click', { label: '开机自启' });
    await shown('开机自启', 1);
    await settingsShows(true);
    await s.click('[data-page-host="settings"] .settings__back');
    // The rest of the menu is as it was.
    assert.deepEqual(menuRows(await tray.request('item')).slice(3), MENU.slice(3));
  });

  test('a restarted watcher gets the item again', async () => {
    const first = await tray.request('item');
    await tray.close();
    tray = await startTrayHost();
    const again = await waitItem((i) => i.menu.length === 11, 'the item registered with the new watcher');
    assert.equal(again.service, first.service);
    assert.equal(again.title, TITLE);
  });
});

describe('tray without a StatusNotifier watcher: the XEmbed icon', { skip: !onDisplay && 'needs xvfb-run and dbus-run-session' }, () => {
  let trayer;
  let app;
  after(async () => {
    await app?.close();
    trayer?.kill('SIGKILL');
  });

  test('sits in an X11 system tray: a left click shows the main window, a right click opens the menu, a tooltip shows', async () => {
    // A real system tray on the test's X display (its own window, no window manager needed).
    trayer = spawn('trayer', ['--edge', 'top', '--align', 'right', '--widthtype', 'request', '--height', '32', '--SetDockType', 'false'], {
      stdio: 'ignore',
    });
    await waitFor(() => x11(process.env, 'tray') !== null, { what: 'the system tray' });

    const home = freshHome();
    mkdirSync(home.appDir, { recursive: true });
    writeFileSync(join(home.appDir, 'onboarding.done'), '1');
    // The build tree's icon theme folder, as if the icon were installed.
    home.env.XDG_DATA_DIRS = `${join(ROOT, 'build')}:/usr/share`;
    app = await startApp({ home });
    const env = home.env;
    const pid = appProcesses(home)[0];

    // The tray grows and moves its icons as they arrive: wait until the place holds still.
    let last = null;
    const icon = await waitFor(
      () => {
        const now = x11(env, 'icon', pid);
        const settled = now && JSON.stringify(now) === JSON.stringify(last);
        last = now;
        return settled ? now : null;
      },
      { what: 'the icon placed in the tray' },
    );
    assert.deepEqual(icon.tray, ['panel', 'trayer']);
    assert.ok(icon.width > 0 && icon.height > 0);
    // Docked without a word from GTK (a critical there came with most starts).
    assert.ok(!/Gdk-CRITICAL|Gtk-CRITICAL/.test(app.log()), app.log());
    await trayShown(app);
    const cx = icon.x + Math.floor(icon.width / 2);
    const cy = icon.y + Math.floor(icon.height / 2);

    x11(env, 'close', TITLE);
    await waitFor(() => !x11(env, 'shown', TITLE), { what: 'main hidden' });
    x11(env, 'click', cx, cy, 3);
    await waitFor(() => x11(env, 'popups').length > 0, { what: 'the menu' });
    assert.equal(x11(env, 'shown', TITLE), false, 'a right click does not show the main window');
    x11(env, 'key', 'Escape');
    await waitFor(() => x11(env, 'popups').length === 0, { what: 'the menu to close' });

    x11(env, 'click', cx, cy, 1);
    await waitFor(() => x11(env, 'shown', TITLE), { what: 'main shown by a left click' });

    // The pointer resting on the icon brings up its tooltip.
    x11(env, 'hover', cx - 1, cy - 1);
    await waitFor(() => x11(env, 'popups', 'TOOLTIP').length > 0, { what: 'the tooltip' });

    // A watcher that starts later takes the item; the XEmbed icon leaves the tray.
    const host = await startTrayHost();
    try {
      const item = await waitFor(
        async () => {
          const it = await host.request('item');
          return it.menu.length === 11 ? it : null;
        },
        { what: 'the item on the late watcher' },
      );
      assert.equal(item.iconName, 'com.volenix.mirv', 'the theme has the icon');
      await waitFor(() => x11(env, 'icon', pid) === null, { what: 'the XEmbed icon to leave' });
    } finally {
      await host.close();
    }
    // And comes back when the watcher goes.
    await waitFor(() => x11(env, 'icon', pid), { what: 'the XEmbed icon back' });
  });
});

describe('tray: a desktop without a tray host', { skip: !onDisplay && 'needs xvfb-run and dbus-run-session' }, () => {
  test('closing the main window ends the program with its store intact; the card only hides; nothing names a tray', async () => {
    const wm = await startWindowManager();
    const notes = await startNotificationServer();
    let app;
    try {
      app = await startPreparedApp();
      const s = app.session;
      const env = app.home.env;
      const dbPath = join(app.home.appDir, 'mirv.db');
      // Said at the start, as on every change: nothing shows the icon, so closing the main window quits.
      await trayShown(app, { shown: false });
      assert.doesNotMatch(app.log(), /\[tray\] the icon is shown/);
      const hidden = await hiddenCounter(s);
      await waitFor(() => x11(env, 'shown', '岚 Mirv 小组件'), { what: 'the card shown' });

      // The card closes as before (hidden), but tells of no tray to find it in.
      x11(env, 'close', '岚 Mirv 小组件');
      await waitFor(() => !x11(env, 'shown', '岚 Mirv 小组件'), { what: 'the card hidden' });
      assert.equal(await hidden(), 0);

      // A write of the page's own, sent just before the close.
      await s.window('index.html');
      const db = 'sqlite:' + dbPath;
      const wrote = await s.run(
        `await mirv.invoke('plugin:sql|load', { db: args.db });
         return mirv.invoke('plugin:sql|execute', { db: args.db, query: "INSERT INTO tasks (title, created_at, updated_at) VALUES ('关窗前写下', 1, 1)", values: [] });`,
        { db },
      );
      assert.ok(wrote.ok, JSON.stringify(wrote));
      x11(env, 'close', '岚 Mirv');
      await waitFor(() => appProcesses(app.home).length === 0, { what: 'the program ended' });

      const check = new Database(dbPath, { readonly: true, fileMustExist: true });
      try {
        assert.equal(check.pragma('integrity_check', { simple: true }), 'ok');
        assert.deepEqual(check.prepare("SELECT title FROM tasks WHERE title = '关窗前写下'").all(), [{ title: '关窗前写下' }]);
      } finally {
        check.close();
      }
      const { notifications } = await notes.request('list');
      assert.ok(!notifications.some((n) => /托盘/.test(n.summary + n.body)), JSON.stringify(notifications));
    } finally {
      await app?.close();
      await notes.close();
      await wm.stop();
    }
  });

  test('the program follows a tray host as it comes and goes: a watcher without a host is no tray', async () => {
    const host = await startTrayHost();
    await host.request('host', { registered: false });
    const trayer = await startTrayer();
    const app = await startPreparedApp();
    const env = app.home.env;
    const pid = appProcesses(app.home)[0];
    let trayerUp = true;
    try {
      const hidden = await hiddenCounter(app.session);
      // The item registers, but the watcher shows it nowhere: the XEmbed icon stands in, in trayer.
      await waitFor(async () => (await host.request('items')).items.length === 1, { what: 'the item registered' });
      await waitFor(() => x11(env, 'icon', pid), { what: 'the XEmbed icon in the tray' });
      await trayShown(app);
      // The X11 tray ran at the start: the first word waited for it to dock the icon.
      assert.doesNotMatch(app.log(), /\[tray\] no tray host/);

      // A host comes: the item is shown there and the XEmbed icon leaves; a close hides the window.
      await host.request('host', { registered: true });
      await waitFor(() => x11(env, 'icon', pid) === null, { what: 'the XEmbed icon to leave' });
      x11(env, 'close', '岚 Mirv');
      await waitFor(() => !x11(env, 'shown', '岚 Mirv'), { what: 'main hidden' });
      assert.equal(await hidden(), 1);
      await host.request('activate');
      await waitFor(() => x11(env, 'shown', '岚 Mirv'), { what: 'main shown again' });

      // The host goes: the XEmbed icon is back in trayer, which is a tray too.
      await host.request('host', { registered: false });
      await waitFor(() => x11(env, 'icon', pid), { what: 'the XEmbed icon back' });
      await trayShown(app, { times: 2 });
      x11(env, 'close', '岚 Mirv');
      await waitFor(() => !x11(env, 'shown', '岚 Mirv'), { what: 'main hidden into the XEmbed tray' });
      assert.equal(await hidden(), 2);
      await app.session.window('index.html');
      assert.deepEqual(await app.session.invoke('app_version'), { ok: projectVersion() });

      // No tray at all: the main window's close ends the program.
      await trayer.stop();
      trayerUp = false;
      await waitFor(() => x11(env, 'icon', pid) === null, { what: 'the icon out of any tray' });
      await trayShown(app, { shown: false, times: 2 });
      assert.deepEqual(appProcesses(app.home), [pid]);
      await host.request('activate');
      await waitFor(() => x11(env, 'shown', '岚 Mirv'), { what: 'main shown by the item' });
      x11(env, 'close', '岚 Mirv');
      await waitFor(() => appProcesses(app.home).length === 0, { what: 'the program ended' });
    } finally {
      await app.close();
      if (trayerUp) await trayer.stop();
      await host.close();
    }
  });
});
