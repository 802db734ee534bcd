// The data layer assembled over stand-in ports: what it keeps belongs to the object (two layers
// share nothing), and each of its doors goes through the port it was given.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createDataLayer, TRAY_AUTOSTART_FAILED, TRAY_ITEM_GONE, type DataLayerPorts } from './dataLayer';
import { settle } from './testing/fakeClock';
import { FakeEvents } from './testing/fakeEvents';
import { NodeDriver } from './testing/nodeDriver';
import type { ActionEvent, Options } from '../runtime/notification';
import { PATIENCE } from '../testing/patience';

let dir: string;
let driver: NodeDriver;

beforeEach(() => {
  dir = mkdtempSync(join(tmpdir(), 'mirv-layer-'));
  driver = new NodeDriver();
});
afterEach(async () => {
  await driver.closeAll();
  rmSync(dir, { recursive: true, force: true });
});

function ports(events = new FakeEvents()) {
  const invoked: Array<[string, unknown]> = [];
  const delivered: Options[] = [];
  let action: ((a: ActionEvent) => void) | null = null;
  const store = new Map<string, string>();
  let granted = false;
  const p: DataLayerPorts = {
    invoke: async <T>(cmd: string, args?: Record<string, unknown>) => {
      invoked.push([cmd, args]);
      return null as T;
    },
    events,
    sql: driver,
    paths: { appConfigDir: async () => dir, join: async (...parts) => join(...parts) },
    notifications: {
      isPermissionGranted: async () => granted,
      requestPermission: async () => {
        granted = true;
        return 'granted';
      },
      deliver: async (o) => void delivered.push(o),
      onAction: async (h) => {
        action = h;
        return { unregister: async () => undefined };
      },
    },
    autostart: { isEnabled: async () => false, enable: async () => undefined, disable: async () => undefined },
    storage: { getItem: (k) => store.get(k) ?? null, setItem: (k, v) => void store.set(k, v) },
  };
  return { p, events, invoked, delivered, store, click: (id: number) => action?.({ actionId: 'default', notification: { id } }) };
}

describe('createDataLayer', () => {
  it('opens mirv.db in the given folder once per layer; another layer has its own handle', async () => {
    const a = createDataLayer(ports().p);
    const b = createDataLayer(ports().p);
    const [h1, h2] = await Promise.all([a.openDatabase(), a.openDatabase()]);
    expect(h1).toBe(h2);
    expect(h1.path).toBe(join(dir, 'mirv.db'));
    expect(await b.openDatabase()).not.toBe(h1);
    const repo = await a.openRepository();
    expect(await repo.tasks.queryAllForExport()).toEqual([]);
    expect(repo.tags).toBe(repo.tasks);
  });

  it('keeps its reminder runtime in the layer, started once', async () => {
    const a = ports();
    const layer = createDataLayer(a.p);
    const other = createDataLayer(ports().p);
    await layer.openRepository();
    const [r1, r2] = await Promise.all([layer.reminders.start(), layer.reminders.start()]);
    expect(r1).toBe(r2);
    expect(layer.reminders.current()).toBe(r1);
    expect(other.reminders.current()).toBeNull();
    // The first-start policy wrote its mark into the given storage.
    expect(a.store.get('mirv.autostart.touched')).toBe('1');
    expect(a.events.registered).toEqual(['mirv://tray-pause', 'mirv://tray-autostart', 'mirv://window-hidden']);
    r1.stop();
    expect(layer.reminders.current()).toBeNull();
  });

  it('a permission granted through the settings notifier reaches the reminder runtime', async () => {
    const a = ports();
    const layer = createDataLayer(a.p);
    await layer.openRepository();
    const runtime = await layer.reminders.start();
    try {
      expect(await runtime.notifier.notifyText('t', 'b')).toBe(false);
      expect(await layer.notifier.requestPermissionNow()).toBe(true);
      expect(await runtime.notifier.notifyText('t', 'b', 4)).toBe(true);
      expect(a.delivered).toEqual([{ id: 4, title: 't', body: 'b' }]);
    } finally {
      runtime.stop();
    }
  });

  it('goes through its ports for the tray, the app events and notification clicks', async () => {
    const a = ports();
    const layer = createDataLayer(a.p);
    const seen: unknown[] = [];
    await layer.onTrayCompleteNext((id) => seen.push(['complete', id]));
    await layer.onTrayPostponeNext((id) => seen.push(['postpone', id]));
    await layer.onTrayNewTask(() => seen.push(['new']));
    await layer.onReminderOpen((id) => seen.push(['open', id]));
    a.events.fire('mirv://tray-complete-next', 3);
    a.events.fire('mirv://tray-postpone-next', 4);
    a.events.fire('mirv://tray-new-task');
    a.click(5);
    await layer.sendTrayNext(3, '下一条：x', 'tip');
    await layer.events.emitDataChanged(['tasks', 'tags']);
    expect(seen).toEqual([['complete', 3], ['postpone', 4], ['new'], ['open', 5]]);
    expect(a.invoked).toEqual([['tray_next', { taskId: 3, label: '下一条：x', tooltip: 'tip' }]]);
    expect(a.events.emitted).toEqual([{ event: 'mirv://data-changed', payload: { kinds: ['tasks', 'tags'] } }]);
  });

  it('the tray’s 开机自启 says when start at login could not be switched, to each handler still listening', async () => {
    const a = ports();
    let on = false;
    let blocked = false;
    const set = (to: boolean) => async () => {
      if (blocked) throw new Error('blocked by policy');
      on = to;
    };
    a.p.autostart = { isEnabled: async () => on, enable: set(true), disable: set(false) };
    const layer = createDataLayer(a.p);
    await layer.openRepository();
    const runtime = await layer.reminders.start();
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    try {
      const said: string[] = [];
      const off = layer.onTrayFailure((text) => said.push(text));
      a.events.fire('mirv://tray-autostart');
      await vi.waitFor(() => expect(on).toBe(false), PATIENCE);
      await settle();
      expect(said).toEqual([]);
      blocked = true;
      a.events.fire('mirv://tray-autostart');
      await vi.waitFor(() => expect(said).toEqual([TRAY_AUTOSTART_FAILED]), PATIENCE);
      off();
      a.events.fire('mirv://tray-autostart');
      await settle();
      expect(said).toEqual([TRAY_AUTOSTART_FAILED]);
    } finally {
      warn.mockRestore();
      runtime.stop();
    }
  });

  it('a click on a tray item the tray no longer knows is said to each handler still listening', async () => {
    const a = ports();
    const layer = createDataLayer(a.p);
    const said: string[] = [];
    const other: string[] = [];
    const off = layer.onTrayFailure((text) => said.push(text));
    layer.onTrayFailure((text) => other.push(text));
    await settle();
    a.events.fire('mirv://tray-item-gone');
    expect(said).toEqual([TRAY_ITEM_GONE]);
    expect(other).toEqual([TRAY_ITEM_GONE]);
    off();
    a.events.fire('mirv://tray-item-gone');
    expect(said).toEqual([TRAY_ITEM_GONE]);
    expect(other).toEqual([TRAY_ITEM_GONE, TRAY_ITEM_GONE]);
  });
});
