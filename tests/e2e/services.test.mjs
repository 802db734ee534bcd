import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { startApp, waitFor } from './support/harness.mjs';
import { startNotificationServer } from './support/stand_ins.mjs';

describe('runtime services and the access gate', () => {
  let app;
  let db;
  let notifications;
  before(async () => {
    notifications = await startNotificationServer();
    app = await startApp();
    db = 'sqlite:' + join(app.home.appDir, 'mirv.db');
  });
  after(async () => {
    await app?.close();
    await notifications?.close();
  });

  test('main loads the database, writes with $2 before $1 and reads it back', async () => {
    const s = app.session;
    await s.window('index.html');
    const r = await s.run(
      `const db = args.db;
       await mirv.invoke('plugin:sql|load', { db });
       await mirv.invoke('plugin:sql|execute', { db, query: 'CREATE TABLE IF NOT EXISTS t (a TEXT, b REAL, c INTEGER)', values: [] });
       const w = await mirv.invoke('plugin:sql|execute', { db, query: 'INSERT INTO t (c, a, b) VALUES ($3, $2, $1)', values: [1.5, 'x', 7] });
       const rows = await mirv.invoke('plugin:sql|select', { db, query: 'SELECT a, b, c, NULL AS n FROM t WHERE c = $1', values: [7] });
       return { w, rows };`,
      { db },
    );
    assert.deepEqual(r.ok, { w: [1, 1], rows: [{ a: 'x', b: 1.5, c: 7, n: null }] });
    assert.ok(existsSync(join(app.home.appDir, 'mirv.db')));
  });

  test('the widget may read but not write', async () => {
    const s = app.session;
    await s.window('widget.html');
    const load = await s.invoke('plugin:sql|load', { db });
    assert.ok(load.ok !== undefined, JSON.stringify(load));
    const read = await s.invoke('plugin:sql|select', { db, query: 'SELECT count(*) AS n FROM t', values: [] });
    assert.deepEqual(read, { ok: [{ n: 1 }] });
    const write = await s.invoke('plugin:sql|execute', { db, query: 'DELETE FROM t', values: [] });
    assert.ok(write.err && /execute/.test(write.err) && /widget/.test(write.err), JSON.stringify(write));
    const sneaky = await s.invoke('plugin:sql|select', { db, query: 'DELETE FROM t RETURNING a', values: [] });
    assert.ok(sneaky.err, JSON.stringify(sneaky));
    await s.window('index.html');
    assert.deepEqual(await s.invoke('plugin:sql|select', { db, query: 'SELECT count(*) AS n FROM t', values: [] }), {
      ok: [{ n: 1 }],
    });
  });

  test('the card-settings page has no database access and no window show', async () => {
    const s = app.session;
    await s.settingsWindow();
    for (const cmd of ['load', 'select', 'execute', 'close']) {
      const r = await s.invoke(`plugin:sql|${cmd}`, { db, query: 'SELECT 1', values: [] });
      assert.ok(r.err, `${cmd}: ${JSON.stringify(r)}`);
    }
    const show = await s.invoke('plugin:window|show', { label: 'main' });
    assert.ok(show.err, JSON.stringify(show));
  });

  test('autostart enable and disable toggle the XDG entry', async () => {
    const s = app.session;
    await s.window('index.html');
    const entry = join(app.home.env.XDG_CONFIG_HOME, 'autostart', 'mirv.desktop');
    assert.deepEqual(await s.invoke('plugin:autostart|enable', {}), { ok: null });
    assert.ok(existsSync(entry));
    assert.match(readFileSync(entry, 'utf8'), /Exec=/);
    assert.deepEqual(await s.invoke('plugin:autostart|is_enabled', {}), { ok: true });
    assert.deepEqual(await s.invoke('plugin:autostart|disable', {}), { ok: null });
    assert.deepEqual(await s.invoke('plugin:autostart|is_enabled', {}), { ok: false });
  });

  test('emit from the widget reaches main', async () => {
    const s = app.session;
    await s.window('index.html');
    await s.run(`window.__got = []; await mirv.listen('mirv://widget-open', (e) => window.__got.push(e.payload));`);
    await s.window('widget.html');
    assert.deepEqual(await s.run(`await mirv.emit('mirv://widget-open', 42); return 1;`), { ok: 1 });
    await s.window('index.html');
    await waitFor(async () => (await s.exec('return window.__got.length')) === 1, { what: 'event in main' });
    assert.deepEqual(await s.exec('return window.__got'), [42]);
  });

  test('a notification reaches the notification server, and its click reaches the page', async () => {
    const s = app.session;
    await s.window('index.html');
    assert.deepEqual(await s.invoke('plugin:notification|is_permission_granted', {}), { ok: true });
    await s.run(`window.__clicks = []; await mirv.listen('notification://action-performed', (e) => window.__clicks.push(e.payload));
                 await mirv.invoke('plugin:notification|register_listener', { event: 'actionPerformed' });`);
    assert.deepEqual(await s.invoke('plugin:notification|notify', { options: { id: 7, title: '提醒：写周报', body: '10:00 到期' } }), {
      ok: null,
    });
    const seen = await waitFor(
      async () => {
        const r = await notifications.request('list');
        return r.notifications.find((n) => n.summary === '提醒：写周报');
      },
      { what: 'notification at the server' },
    );
    assert.equal(seen.body, '10:00 到期');
    await notifications.request('invoke', { id: seen.id, action: 'default' });
    await waitFor(async () => (await s.exec('return window.__clicks.length')) === 1, { what: 'click event' });
    const click = (await s.exec('return window.__clicks'))[0];
    assert.equal(click.notification.id, 7);
    // The widget window may not send notifications.
    await s.window('widget.html');
    const refused = await s.invoke('plugin:notification|notify', { options: { id: 8, title: 'x' } });
    assert.ok(refused.err, JSON.stringify(refused));
  });
});
