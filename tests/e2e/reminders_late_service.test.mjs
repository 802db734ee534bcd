import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { startPreparedApp, waitFor } from './support/harness.mjs';
import { announce as announceChange, insertTasks, rows as readRows, write } from './support/db.mjs';
import { page } from './support/page.mjs';
import { startNotificationServer } from './support/stand_ins.mjs';

// Reminders when the desktop's notification service comes after the program, as at a login where
// Mirv starts before the desktop's daemon: the reminder that came due while no service answered
// is kept and shown once the service is there, the settings row says what the notifier finds,
// and a reminder due a minute after 通知提醒 was pressed reaches the service once.
describe('a notification service that starts after the program', () => {
  let app;
  let s;
  let notifications;
  before(async () => {
    app = await startPreparedApp();
    s = app.session;
    await waitFor(async () => s.exec('return !!document.querySelector(".tabbar")'), { what: 'shell' });
    // The reminder runtime has asked the service and started its scheduler once it listens for
    // the window being hidden (its last registration).
    await s.waitPageCall('plugin:event|listen', { event: 'mirv://window-hidden' });
  });
  after(async () => {
    await app?.close();
    await notifications?.close();
  });

  const { bothThemes, count, text, texts, toastSeen } = page(() => s);
  const dbPath = () => join(app.home.appDir, 'mirv.db');
  const insert = (row) => write(dbPath(), (db) => insertTasks(db, [{ categoryId: 1, ...row }]))[row.title];
  const marker = (id) => readRows(dbPath(), 'SELECT reminder_id FROM tasks WHERE id = ?', id)[0]?.reminder_id;
  /** The notifications the service was handed, by title. */
  const shown = async (title) => (await notifications.request('list')).notifications.filter((n) => n.summary === title);
  /** Announces an outside change and waits until the page has finished what it started (a reminder pass among it). */
  const announceAndSettle = async () => {
    const calls = (await s.pageCalls()).length;
    await announceChange(s);
    await s.waitPageCall('plugin:event|emit', { event: 'mirv://data-changed', after: calls });
    await s.waitPageIdle(calls);
  };
  const rowValue = () => text('[data-page-host="settings"] [data-row="notify"] .setting-row__value');

  test('a reminder due while no service answered is kept, and shown once the service is there', async () => {
    assert.deepEqual(await s.invoke('plugin:notification|is_permission_granted', {}), { ok: false }, 'no service yet');
    const early = insert({ title: '早到的提醒', dueAt: Date.now() - 60_000, remindMinutes: 0 });
    await announceAndSettle();
    // The pass found it due and could not show it: it is not marked as delivered.
    assert.equal(marker(early), -1);

    notifications = await startNotificationServer();
    // No change of data: the service coming is what brings it.
    await waitFor(async () => (await shown('早到的提醒')).length > 0, { timeout: 30000, what: 'the kept reminder shown' });
    await waitFor(() => marker(early) > 0, { what: 'the kept reminder marked as delivered' });
    assert.equal((await shown('早到的提醒')).length, 1);
  });

  test('通知提醒 says what the notifier finds, and a reminder due a minute after it is pressed is shown once', async () => {
    await s.click('.tabbar [data-tab="mine"]');
    await s.click('[data-pane="mine"] [data-settings-entry="reminders"]');
    await waitFor(async () => (await count('[data-page-host="settings"] [data-settings-section="reminders"]')) === 1, {
      what: 'the reminders section',
    });
    await waitFor(async () => (await rowValue()) === '已开启', { what: '通知提醒 reading 已开启' });
    await s.click('[data-page-host="settings"] [data-row="notify"]');
    await toastSeen('通知已开启');

    const id = insert({ title: '一分钟后的提醒', dueAt: Date.now() + 60_000, remindMinutes: 0 });
    await announceAndSettle();
    // Its own fire timer delivers it: nothing else happens meanwhile.
    const seen = await waitFor(
      async () => {
        const hits = await shown('一分钟后的提醒');
        return hits.length > 0 ? hits : null;
      },
      { timeout: 150_000, what: 'the reminder at the notification service' },
    );
    await waitFor(() => marker(id) > 0, { what: 'the reminder marked as delivered' });
    // A later pass over the reminders does not show it again.
    await announceAndSettle();
    assert.equal(seen.length, 1);
    assert.deepEqual(
      (await notifications.request('list')).notifications.map((n) => n.summary),
      ['早到的提醒', '一分钟后的提醒'],
    );
  });

  test('the service going away: 通知提醒 says that one must run and that due reminders are kept until one does', async () => {
    const note = () => texts('[data-page-host="settings"] [data-settings-section="reminders"] .settings__note');
    const said = '提示：提醒由桌面的通知服务显示，现在没有通知服务在运行；到期的提醒会保留（最多 24 小时），通知服务运行后补发。';
    assert.equal(await rowValue(), '已开启');
    assert.ok(!(await note()).includes(said));
    await notifications.close();
    await waitFor(async () => (await rowValue()) === '未开启', { what: '通知提醒 reading 未开启' });
    await waitFor(async () => (await note()).includes(said), { what: 'the note that a notification service must run' });
    await bothThemes('settings-reminders-no-notification-service');
    await s.click('[data-page-host="settings"] [data-row="notify"]');
    await toastSeen('没有运行中的通知服务：需要桌面的通知服务在运行才能显示提醒，到期的提醒会保留到它运行后补发');
  });
});
