// Smoke test of the stand-in desktop services against real clients on the session bus: a
// libayatana indicator (the tray library the program uses) and plain D-Bus calls.

import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { after, before, describe, test } from 'node:test';
import { waitFor } from './support/harness.mjs';
import { SYSTEM_PYTHON, startNotificationServer, startTrayHost } from './support/stand_ins.mjs';

const onBus = !!process.env.DBUS_SESSION_BUS_ADDRESS;


const records = (file) =>
  readFileSync(file, 'utf8')
    .split('\n')
    .filter(Boolean)
    .map((l) => JSON.parse(l));

// An indicator with a title and a three-entry menu; prints the label of each activated entry.
const INDICATOR = `
import gi, sys
gi.require_version('Gtk', '3.0'); gi.require_version('AyatanaAppIndicator3', '0.1')
from gi.repository import Gtk, AyatanaAppIndicator3 as AI
ind = AI.Indicator.new('mirv-smoke', 'x-office-calendar', AI.IndicatorCategory.APPLICATION_STATUS)
ind.set_status(AI.IndicatorStatus.ACTIVE)
ind.set_title('今天没安排了')
menu = Gtk.Menu()
for label, enabled in (('完成这条', True), ('推迟到明天', False), ('退出', True)):
    item = Gtk.MenuItem.new_with_label(label)
    item.set_sensitive(enabled)
    item.connect('activate', lambda w: (print('activated', w.get_label(), flush=True)))
    menu.append(item)
menu.show_all()
ind.set_menu(menu)
print('started', flush=True)
Gtk.main()
`;

describe('stand-in desktop services', { skip: !onBus && 'no session bus (run under dbus-run-session)' }, () => {
  let dir;
  before(() => {
    dir = mkdtempSync(join(tmpdir(), 'mirv-stand-ins-'));
  });
  after(() => rmSync(dir, { recursive: true, force: true }));

  test('notification server records, lists and clicks', async () => {
    const record = join(dir, 'notifications.jsonl');
    const server = await startNotificationServer({ record });
    try {
      assert.equal(server.info.name, 'org.freedesktop.Notifications');
      const gdbus = (...args) =>
        spawnSync('gdbus', ['call', '--session', '--dest', 'org.freedesktop.Notifications', '--object-path',
          '/org/freedesktop/Notifications', '--method', ...args], { encoding: 'utf8' });
      assert.match(gdbus('org.freedesktop.Notifications.GetCapabilities').stdout, /\['actions', 'body'\]/);
      const sent = gdbus('org.freedesktop.Notifications.Notify', 'mirv', '0', '', '提醒：写周报', '14:00 开始', '[]',
        '{"urgency": <byte 1>}', '5000');
      assert.equal(sent.status, 0, sent.stderr);
      assert.match(sent.stdout, /\(uint32 1,\)/);
      const { notifications } = await server.request('list');
      assert.equal(notifications.length, 1);
      assert.equal(notifications[0].summary, '提醒：写周报');
      assert.equal(notifications[0].body, '14:00 开始');
      assert.deepEqual(notifications[0].hints, { urgency: 1 });
      await server.request('invoke', { id: 1, action: 'default' });
      await assert.rejects(server.request('no-such-op'), /unknown op/);
      assert.deepEqual(records(record).map((r) => [r.event, r.summary]), [['notify', '提醒：写周报']]);
    } finally {
      await server.close();
    }
  });

  test('tray host sees an indicator, reads its menu and clicks an entry',
    { skip: !process.env.DISPLAY && 'no display (run under xvfb-run)' }, async () => {
      const record = join(dir, 'tray.jsonl');
      const host = await startTrayHost({ record });
      const indicator = spawn(SYSTEM_PYTHON, ['-c', INDICATOR], {
        env: { ...process.env, NO_AT_BRIDGE: '1' },
        stdio: ['ignore', 'pipe', 'pipe'],
      });
      const out = [];
      createInterface({ input: indicator.stdout }).on('line', (l) => out.push(l));
      try {
        const item = await waitFor(async () => (await host.request('item')).menu.length === 3 && host.request('item'),
          { what: 'the indicator and its menu' });
        assert.equal(item.title, '今天没安排了');
        assert.deepEqual(item.menu.map((e) => [e.label, e.enabled]),
          [['完成这条', true], ['推迟到明天', false], ['退出', true]]);
        await host.request('click', { label: '完成这条' });
        await waitFor(() => out.includes('activated 完成这条'), { what: 'the click to arrive' });
        await assert.rejects(host.request('click', { label: '推迟到明天' }), /disabled/);
        assert.equal(records(record).filter((r) => r.event === 'item-registered').length, 1);

        indicator.kill('SIGTERM');
        await waitFor(async () => (await host.request('items')).items.length === 0, { what: 'the item to go' });
        assert.ok(records(record).some((r) => r.event === 'item-unregistered'));
      } finally {
        indicator.kill('SIGKILL');
        await host.close();
      }
    });
});
