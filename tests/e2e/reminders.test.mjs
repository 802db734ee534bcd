import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import Database from 'better-sqlite3';
import { addDays, dayStart } from './support/dates.mjs';
import { freshHome, startApp, startPreparedApp, waitFor } from './support/harness.mjs';
import { announce as announceChange, insertTasks, rows as readRows, write } from './support/db.mjs';
import { startNotificationServer, startTrayHost, trayNextTask } from './support/stand_ins.mjs';

// The page's data layer in the real program: reminders, the tray's next task, completing from
// the tray, start at login. The test writes rows with its own SQLite connection and announces
// them as the agent server does.
describe('data layer in the program', () => {
  let app;
  let tray;
  let notifications;
  let home;
  before(async () => {
    tray = await startTrayHost();
    notifications = await startNotificationServer();
    app = await startPreparedApp();
    home = app.home;
    await waitFor(async () => app.session.exec('return !!document.querySelector(".tabbar")'), { what: 'shell' });
  });
  after(async () => {
    await app?.close();
    await tray?.close();
    await notifications?.close();
  });

  const dbPath = () => join(home.appDir, 'mirv.db');
  /** A task of the first category written into mirv.db (reminded at its due time unless told otherwise); answers its id. */
  const insert = (row) => write(dbPath(), (db) => insertTasks(db, [{ remindMinutes: 0, categoryId: 1, ...row }]))[row.title];
  const rows = (sql, ...args) => readRows(dbPath(), sql, ...args);
  const announce = () => announceChange(app.session);

  test('the page created and migrated the database', async () => {
    const db = new Database(dbPath(), { readonly: true });
    try {
      assert.equal(db.pragma('user_version', { simple: true }), 5);
      assert.equal(db.pragma('journal_mode', { simple: true }), 'wal');
      assert.deepEqual(db.prepare('SELECT id, name FROM categories ORDER BY id').all(), [
        { id: 1, name: '工作' },
        { id: 2, name: '生活' },
        { id: 3, name: '学习' },
        { id: 4, name: '健康' },
      ]);
    } finally {
      db.close();
    }
  });

  test('start at login is switched on at the first start', async () => {
    const entry = join(home.env.XDG_CONFIG_HOME, 'autostart', 'mirv.desktop');
    await waitFor(() => existsSync(entry), { what: 'autostart entry' });
  });

  test('a task due soon gives one notification, and the tray names it', async () => {
    const due = Date.now() + 4000;
    insert({ title: '交房租', dueAt: due, remindMinutes: 0 });
    await announce();
    const item = await trayNextTask(tray, '交房租');
    assert.match(item.menu[0].label, /交房租/);
    const seen = await waitFor(
      async () => {
        const r = await notifications.request('list');
        const hits = r.notifications.filter((n) => `${n.summary} ${n.body}`.includes('交房租'));
        return hits.length ? hits : null;
      },
      { what: 'notification' },
    );
    // The delivery is recorded with the task; a later pass over the reminders (the one an
    // announced change starts) must not deliver it again.
    await waitFor(() => rows("SELECT reminder_id FROM tasks WHERE title = '交房租'")[0]?.reminder_id === due, {
      what: 'delivery recorded',
    });
    const before = (await app.session.pageCalls()).length;
    await announce();
    await app.session.waitPageCall('plugin:event|emit', { event: 'mirv://data-changed', after: before });
    await app.session.waitPageIdle(before);
    const again = (await notifications.request('list')).notifications.filter((n) => `${n.summary} ${n.body}`.includes('交房租'));
    assert.equal(again.length, 1, JSON.stringify(again));
    assert.equal(seen.length, 1);
  });

  test('完成这条 from the tray completes the next task and starts its next instance', async () => {
    // Make the repeating task the next one: due before the other open task.
    write(dbPath(), (db) => db.prepare('UPDATE tasks SET done = 1, done_at = ? WHERE title = ?').run(Date.now(), '交房租'));
    // Later today (the tray names today's tasks only), also in the last hour of the day.
    const now = Date.now();
    const dueAt = Math.min(now + 3600_000, addDays(dayStart(now), 1) - 60_000);
    const id = insert({ title: '晨跑', dueAt, remindMinutes: -1, repeatRule: 'd:1::0' });
    await announce();
    await trayNextTask(tray, '晨跑');
    await tray.request('click', { label: '完成这条' });
    await waitFor(() => rows('SELECT done FROM tasks WHERE id = ?', id)[0]?.done === 1, { what: 'task done' });
    await waitFor(() => rows("SELECT id FROM tasks WHERE title = '晨跑' AND done = 0").length === 1, { what: 'next instance' });
    const next = rows("SELECT due_at FROM tasks WHERE title = '晨跑' AND done = 0")[0];
    const first = rows('SELECT due_at FROM tasks WHERE id = ?', id)[0];
    assert.equal(next.due_at - first.due_at, 24 * 3600_000);
    // A second click on the new instance is a new task; the done one is never reopened.
    assert.equal(rows('SELECT done FROM tasks WHERE id = ?', id)[0].done, 1);
  });
});

describe('start at login on a later start', () => {
  test('a start after the user switched it off leaves it off', async () => {
    const home = freshHome();
    let app = await startApp({ home });
    const entry = join(home.env.XDG_CONFIG_HOME, 'autostart', 'mirv.desktop');
    await waitFor(() => existsSync(entry), { what: 'autostart entry' });
    await app.session.window('index.html');
    assert.deepEqual(await app.session.invoke('plugin:autostart|disable', {}), { ok: null });
    await app.close({ keepHome: true });
    app = await startApp({ home });
    await app.session.window('index.html');
    // The start-at-login policy has run once the reminder runtime listens for the tray.
    await app.session.waitPageCall('plugin:event|listen', { event: 'mirv://tray-pause' });
    assert.equal(existsSync(entry), false);
    assert.equal((await app.session.pageCalls()).filter((c) => c.cmd === 'plugin:autostart|enable').length, 0);
    await app.close();
  });
});
