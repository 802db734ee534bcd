// Smoke test of the stand-in desktop services against real clients on the session bus: a small
// StatusNotifierItem with a dbusmenu menu written here (Gio and libdbusmenu through
// introspection, nothing of the program) and plain D-Bus calls.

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

// A StatusNotifierItem registered by its object path, with a tooltip and a three-entry menu;
// prints the label of each activated entry and each Activate call.
const INDICATOR = `
import gi
gi.require_version('Dbusmenu', '0.4')
from gi.repository import Dbusmenu, Gio, GLib
XML = '''<node><interface name="org.kde.StatusNotifierItem">
  <property name="Title" type="s" access="read"/><property name="Id" type="s" access="read"/>
  <property name="Status" type="s" access="read"/><property name="Menu" type="o" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <method name="Activate"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
</interface></node>'''
bus = Gio.bus_get_sync(Gio.BusType.SESSION)
props = {'Title': GLib.Variant('s', 'smoke'), 'Id': GLib.Variant('s', 'mirv-smoke'),
         'Status': GLib.Variant('s', 'Active'), 'Menu': GLib.Variant('o', '/Menu'),
         'ToolTip': GLib.Variant('(sa(iiay)ss)', ('', [], '今天没安排了', ''))}
def call(conn, sender, path, iface, method, params, invocation):
    print('activated', *params.unpack(), flush=True)
    invocation.return_value(None)
bus.register_object('/Item', Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0], call, lambda *a: props[a[4]], None)
server = Dbusmenu.Server.new('/Menu')
root = Dbusmenu.Menuitem.new()
for label, enabled in (('完成这条', True), ('推迟到明天', False), ('退出', True)):
    item = Dbusmenu.Menuitem.new()
    item.property_set('label', label)
    item.property_set_bool('enabled', enabled)
    item.connect('item-activated', lambda w, t: print('activated', w.property_get('label'), flush=True))
    root.child_append(item)
server.set_root(root)
bus.call_sync('org.kde.StatusNotifierWatcher', '/StatusNotifierWatcher', 'org.kde.StatusNotifierWatcher',
              'RegisterStatusNotifierItem', GLib.Variant('(s)', ('/Item',)), None, Gio.DBusCallFlags.NONE, 5000, None)
print('started', flush=True)
GLib.MainLoop().run()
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
        spawnSync(
          'gdbus',
          [
            'call',
            '--session',
            '--dest',
            'org.freedesktop.Notifications',
            '--object-path',
            '/org/freedesktop/Notifications',
            '--method',
            ...args,
          ],
          { encoding: 'utf8' },
        );
      assert.match(gdbus('org.freedesktop.Notifications.GetCapabilities').stdout, /\['actions', 'body'\]/);
      const sent = gdbus(
        'org.freedesktop.Notifications.Notify',
        'mirv',
        '0',
        '',
        '提醒：写周报',
        '14:00 开始',
        '[]',
        '{"urgency": <byte 1>}',
        '5000',
      );
      assert.equal(sent.status, 0, sent.stderr);
      assert.match(sent.stdout, /\(uint32 1,\)/);
      const { notifications } = await server.request('list');
      assert.equal(notifications.length, 1);
      assert.equal(notifications[0].summary, '提醒：写周报');
      assert.equal(notifications[0].body, '14:00 开始');
      assert.deepEqual(notifications[0].hints, { urgency: 1 });
      await server.request('invoke', { id: 1, action: 'default' });
      await assert.rejects(server.request('no-such-op'), /unknown op/);
      assert.deepEqual(
        records(record).map((r) => [r.event, r.summary]),
        [['notify', '提醒：写周报']],
      );
    } finally {
      await server.close();
    }
  });

  test('tray host sees an item, reads its tooltip and menu, clicks an entry and activates it', async () => {
    const record = join(dir, 'tray.jsonl');
    const host = await startTrayHost({ record });
    const indicator = spawn(SYSTEM_PYTHON, ['-c', INDICATOR], { stdio: ['ignore', 'pipe', 'pipe'] });
    const out = [];
    createInterface({ input: indicator.stdout }).on('line', (l) => out.push(l));
    try {
      const item = await waitFor(async () => (await host.request('items')).items.length === 1 && host.request('item'), {
        what: 'the item and its menu',
      });
      assert.equal(item.path, '/Item');
      assert.equal(item.title, 'smoke');
      assert.deepEqual(item.tooltip, { iconName: '', title: '今天没安排了', text: '' });
      assert.deepEqual(
        item.menu.map((e) => [e.label, e.enabled]),
        [
          ['完成这条', true],
          ['推迟到明天', false],
          ['退出', true],
        ],
      );
      await host.request('click', { label: '完成这条' });
      await waitFor(() => out.includes('activated 完成这条'), { what: 'the click to arrive' });
      await host.request('activate', { x: 3, y: 4 });
      await waitFor(() => out.includes('activated 3 4'), { what: 'Activate to arrive' });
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

// The tests' own bus (the Makefile's, tests/e2e/support/session-bus.conf) starts nothing of the
// machine's: where a notification daemon is installed that D-Bus starts on demand, a bus that
// read the system's service folders would start it at the program's first notification, and
// every later stand-in would meet it in its place.
describe('the stand-ins on the tests’ own bus', { skip: !onBus && 'no session bus (run under dbus-run-session)' }, () => {
  test('the bus can start none of the services the tests stand in for', () => {
    const r = spawnSync(
      'gdbus',
      [
        'call',
        '--session',
        '--dest',
        'org.freedesktop.DBus',
        '--object-path',
        '/org/freedesktop/DBus',
        '--method',
        'org.freedesktop.DBus.ListActivatableNames',
      ],
      { encoding: 'utf8' },
    );
    assert.equal(r.status, 0, r.stderr);
    for (const name of ['org.freedesktop.Notifications', 'org.kde.StatusNotifierWatcher', 'org.freedesktop.secrets']) {
      assert.ok(!r.stdout.includes(`'${name}'`), `the bus would start ${name} itself (run the tests through make test-e2e): ${r.stdout}`);
    }
  });

  test(
    'a stand-in whose name another process holds fails its start at once, naming the holder, and ends the window manager',
    {
      skip: !process.env.DISPLAY && 'needs xvfb-run',
    },
    async () => {
      const { startWindowManager } = await import('./support/x11.mjs');
      const first = await startNotificationServer();
      try {
        await startWindowManager();
        await assert.rejects(startNotificationServer(), (e) => {
          assert.match(
            e.message,
            /^notification_server\.py: cannot own org\.freedesktop\.Notifications: owned by pid \d+ \(.*notification_server\.py\)$/,
          );
          return true;
        });
        // The test that failed there never reaches its own clean-up: its window manager has
        // ended, and the display takes the next one.
        const next = await startWindowManager();
        await next.stop();
        // The one that holds the name still answers.
        assert.deepEqual((await first.request('list')).notifications, []);
      } finally {
        await first.close();
      }
    },
  );
});
