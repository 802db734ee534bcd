// Menus a tray host read long ago. The next task changes twenty times after the host read the
// menu: its 完成这条 still completes the task that menu named. A click on an id the menu never
// had does nothing and says so in the page's words.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { insertTasks, rows, seed } from './support/db.mjs';
import { startPreparedApp, waitFor } from './support/harness.mjs';
import { page } from './support/page.mjs';
import { startNotificationServer, startTrayHost, trayShown } from './support/stand_ins.mjs';

const onDisplay = !!process.env.DISPLAY && !!process.env.DBUS_SESSION_BUS_ADDRESS;
const TRAY_ITEM_GONE = '这个托盘菜单项已失效，没有执行任何操作，请重新打开托盘菜单';

describe('tray: menus read long ago', { skip: !onDisplay && 'needs xvfb-run and dbus-run-session' }, () => {
  let tray;
  let notes;
  let app;
  let s;
  let dbPath;
  const { toastSeen } = page(() => s);

  before(async () => {
    tray = await startTrayHost();
    notes = await startNotificationServer();
    app = await startPreparedApp();
    s = app.session;
    dbPath = join(app.home.appDir, 'mirv.db');
    await trayShown(app);
    await s.window('index.html');
  });
  after(async () => {
    await app?.close();
    await tray?.close();
    await notes?.close();
  });

  const named = (title) =>
    waitFor(
      async () => {
        const item = await tray.request('item');
        return item.menu[0]?.label === '下一条：' + title ? item : null;
      },
      { what: `the tray names ${title}` },
    );
  const done = (id) => rows(dbPath, 'SELECT done FROM tasks WHERE id = ?', id)[0].done;

  test('完成这条 of a menu read twenty next tasks ago completes the task it named', async () => {
    const now = Date.now();
    // Tasks still to come today, each new one earlier than the last: each is next in turn.
    const latest = Math.min(now + 3_600_000, new Date(now).setHours(23, 58, 0, 0));
    const { 最初: first } = await seed(s, dbPath, (db) => insertTasks(db, [{ title: '最初', dueAt: latest }], { now }));
    const read = await named('最初');
    const completeFirst = read.menu.find((e) => e.label === '完成这条').id;
    const later = [];
    for (let i = 1; i <= 20; i++) {
      const title = '后来' + i;
      const ids = await seed(s, dbPath, (db) => insertTasks(db, [{ title, dueAt: latest - i * 1000 }], { now }));
      later.push(ids[title]);
      await named(title);
    }
    const clicked = await tray.request('click', { menuId: completeFirst, asRead: true });
    assert.equal(clicked.error, undefined, 'the click is answered without an error');
    await waitFor(() => done(first) === 1, { what: '最初 completed' });
    for (const id of later) assert.equal(done(id), 0, 'the tasks named since are left alone');
  });

  test('a click on an id the menu never had is said in words', async () => {
    await tray.request('click', { menuId: 987_654, asRead: true });
    await toastSeen(TRAY_ITEM_GONE);
  });
});
