// What the runtime bindings send to the native services and how they read the answers.

const calls: { cmd: string; args: unknown }[] = [];
let answer: (cmd: string, args: unknown) => unknown = () => null;
const listeners = new Map<string, (e: { event: string; id: number; payload: unknown }) => void>();
const unlistened: string[] = [];

vi.mock('./core', () => ({
  invoke: async (cmd: string, args?: unknown) => {
    calls.push({ cmd, args: args ?? {} });
    return answer(cmd, args ?? {});
  },
  listen: async (event: string, handler: (e: { event: string; id: number; payload: unknown }) => void) => {
    listeners.set(event, handler);
    return () => {
      unlistened.push(event);
      listeners.delete(event);
    };
  },
}));

beforeEach(() => {
  calls.length = 0;
  unlistened.length = 0;
  listeners.clear();
  answer = () => null;
  vi.resetModules();
});

describe('Database', () => {
  it('loads by url, then names the answered db text in every call', async () => {
    const { Database } = await import('./sql');
    answer = (cmd) => (cmd === 'plugin:sql|load' ? 'sqlite:/d/mirv.db' : cmd === 'plugin:sql|execute' ? [2, 7] : [{ a: 1 }]);
    // (That it fits the data layer's driver interface is checked where the page's start-up hands it over.)
    const conn = await Database.load('sqlite:/d/mirv.db');
    expect(await conn.execute('UPDATE t SET a = $2 WHERE id = $1', [1, 'x'])).toEqual({ rowsAffected: 2, lastInsertId: 7 });
    expect(await conn.select('SELECT a FROM t')).toEqual([{ a: 1 }]);
    await conn.close();
    expect(calls).toEqual([
      { cmd: 'plugin:sql|load', args: { db: 'sqlite:/d/mirv.db' } },
      { cmd: 'plugin:sql|execute', args: { db: 'sqlite:/d/mirv.db', query: 'UPDATE t SET a = $2 WHERE id = $1', values: [1, 'x'] } },
      { cmd: 'plugin:sql|select', args: { db: 'sqlite:/d/mirv.db', query: 'SELECT a FROM t', values: [] } },
      { cmd: 'plugin:sql|close', args: { db: 'sqlite:/d/mirv.db' } },
    ]);
  });
});

describe('Database.batch', () => {
  it('sends each text once and reads an answer per statement, a failure as its error text', async () => {
    const { Database } = await import('./sql');
    answer = () => [[1, 5], 'UNIQUE constraint failed: t.v', [1, 6]];
    const conn = new Database('sqlite:/d/mirv.db');
    const insert = 'INSERT INTO t (v) VALUES ($1)';
    expect(await conn.batch([{ query: insert, values: ['a'] }, { query: 'UPDATE t SET v = 1' }, { query: insert, values: ['b'] }])).toEqual(
      [{ rowsAffected: 1, lastInsertId: 5 }, { error: 'UNIQUE constraint failed: t.v' }, { rowsAffected: 1, lastInsertId: 6 }],
    );
    expect(calls).toEqual([
      {
        cmd: 'plugin:sql|batch',
        args: {
          db: 'sqlite:/d/mirv.db',
          queries: [insert, 'UPDATE t SET v = 1'],
          statements: [
            { query: 0, values: ['a'] },
            { query: 1, values: [] },
            { query: 0, values: ['b'] },
          ],
        },
      },
    ]);
  });
});

describe('notification', () => {
  it('asks the service every time: a server that came after a refused request is found', async () => {
    const n = await import('./notification');
    let running = false;
    answer = (cmd) => (cmd === 'plugin:notification|request_permission' ? (running ? 'granted' : 'denied') : running);
    expect(await n.requestPermission()).toBe('denied');
    expect(await n.isPermissionGranted()).toBe(false);
    running = true;
    expect(await n.isPermissionGranted()).toBe(true);
    expect(calls.map((c) => c.cmd)).toEqual([
      'plugin:notification|request_permission',
      'plugin:notification|is_permission_granted',
      'plugin:notification|is_permission_granted',
    ]);
  });

  it('tells a server coming or going, and a payload without the flag as gone', async () => {
    const n = await import('./notification');
    const got: boolean[] = [];
    const off = await n.onServerChange((running) => got.push(running));
    for (const payload of [{ running: true }, { running: false }, null, { running: 'yes' }])
      listeners.get(n.SERVER_EVENT)?.({ event: n.SERVER_EVENT, id: 1, payload });
    expect(got).toEqual([true, false, false, false]);
    off();
    expect(unlistened).toEqual([n.SERVER_EVENT]);
  });

  it('sends without waiting, and a failed send rejects nothing', async () => {
    const n = await import('./notification');
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    answer = () => Promise.reject('no notification server is running');
    expect(n.sendNotification({ id: 42, title: '交周报', body: '10:00' })).toBeUndefined();
    n.sendNotification('岚 Mirv 仍在运行');
    await new Promise((r) => setTimeout(r, 0));
    expect(calls).toEqual([
      { cmd: 'plugin:notification|notify', args: { options: { id: 42, title: '交周报', body: '10:00' } } },
      { cmd: 'plugin:notification|notify', args: { options: { title: '岚 Mirv 仍在运行' } } },
    ]);
    expect(warn).toHaveBeenCalledWith('[notification] send failed:', 'no notification server is running');
    warn.mockRestore();
  });

  it('delivers with the same request and passes the service refusal on', async () => {
    const n = await import('./notification');
    answer = () => Promise.reject('no notification server is running');
    await expect(n.deliverNotification({ id: 42, title: '交周报', body: '10:00' })).rejects.toBe('no notification server is running');
    answer = () => null;
    await expect(n.deliverNotification('岚 Mirv 仍在运行')).resolves.toBeUndefined();
    expect(calls).toEqual([
      { cmd: 'plugin:notification|notify', args: { options: { id: 42, title: '交周报', body: '10:00' } } },
      { cmd: 'plugin:notification|notify', args: { options: { title: '岚 Mirv 仍在运行' } } },
    ]);
  });

  it('hands clicks to the handler and falls back to the older command name', async () => {
    const n = await import('./notification');
    answer = (cmd) => (cmd === 'plugin:notification|register_listener' ? Promise.reject('refused') : 5);
    const got: unknown[] = [];
    const handle = await n.onAction((a) => got.push(a));
    const payload = { actionId: 'default', notification: { id: 42, title: 't', body: 'b' } };
    listeners.get(n.ACTION_EVENT)?.({ event: n.ACTION_EVENT, id: 1, payload });
    expect(got).toEqual([payload]);
    await handle.unregister();
    expect(unlistened).toEqual([n.ACTION_EVENT]);
    expect(calls.map((c) => [c.cmd, c.args])).toEqual([
      ['plugin:notification|register_listener', { event: 'actionPerformed' }],
      ['plugin:notification|registerListener', { event: 'actionPerformed' }],
      ['plugin:notification|remove_listener', { event: 'actionPerformed', channelId: 5 }],
    ]);
  });

  it('a registration refused under both names fails and leaves no listener', async () => {
    const n = await import('./notification');
    answer = () => Promise.reject('plugin:notification|register_listener not allowed');
    await expect(n.onAction(() => undefined)).rejects.toBe('plugin:notification|register_listener not allowed');
    expect(listeners.size).toBe(0);
  });
});

describe('window', () => {
  it('sends sizes with their kind and reads answers as physical pixels', async () => {
    const w = await import('./window');
    answer = (cmd) =>
      cmd === 'plugin:window|inner_size'
        ? { width: 2160, height: 1440 }
        : cmd === 'plugin:window|current_monitor'
          ? { name: 'HDMI-1', position: { x: 0, y: 0 }, size: { width: 1920, height: 1080 }, scaleFactor: 1.5 }
          : null;
    const win = w.getCurrentWindow();
    expect(win.label).toBe('main');
    await win.setMinSize(new w.LogicalSize(360, 480));
    await win.setSize(new w.LogicalSize(420, 720));
    await win.setMinSize(null);
    await win.setAlwaysOnTop(true);
    await win.setPosition(new w.PhysicalPosition(10, 20));
    const inner = await win.innerSize();
    expect(inner).toBeInstanceOf(w.PhysicalSize);
    expect(inner.toLogical(1.5)).toEqual(new w.LogicalSize(1440, 960));
    const monitor = await win.currentMonitor();
    expect(monitor?.workArea.size).toEqual(new w.PhysicalSize(1920, 1080));
    expect(calls).toEqual([
      { cmd: 'plugin:window|set_min_size', args: { value: { type: 'Logical', width: 360, height: 480 } } },
      { cmd: 'plugin:window|set_size', args: { value: { type: 'Logical', width: 420, height: 720 } } },
      { cmd: 'plugin:window|set_min_size', args: { value: null } },
      { cmd: 'plugin:window|set_always_on_top', args: { value: true } },
      { cmd: 'plugin:window|set_position', args: { value: { type: 'Physical', x: 10, y: 20 } } },
      { cmd: 'plugin:window|inner_size', args: {} },
      { cmd: 'plugin:window|current_monitor', args: {} },
    ]);
  });

  it('reports focus changes from its event', async () => {
    const w = await import('./window');
    const seen: boolean[] = [];
    const un = await w.getCurrentWindow().onFocusChanged((e) => seen.push(e.payload));
    listeners.get(w.FOCUS_CHANGED_EVENT)?.({ event: w.FOCUS_CHANGED_EVENT, id: 1, payload: false });
    listeners.get(w.FOCUS_CHANGED_EVENT)?.({ event: w.FOCUS_CHANGED_EVENT, id: 1, payload: true });
    un();
    expect(seen).toEqual([false, true]);
    expect(unlistened).toEqual([w.FOCUS_CHANGED_EVENT]);
  });
});

describe('path, dialog, app, process, autostart', () => {
  it('send the shapes the native services read', async () => {
    const path = await import('./path');
    const dialog = await import('./dialog');
    const app = await import('./app');
    const proc = await import('./process');
    const autostart = await import('./autostart');
    answer = (cmd) => (cmd === 'plugin:dialog|message' ? 'Ok' : 'x');
    await path.appConfigDir();
    await path.join('/d', 'mirv.db');
    await path.basename('/d/mirv.db', '.db');
    await dialog.save({ title: '导出崩溃日志', defaultPath: 'crash.json', filters: [{ name: '崩溃日志 (JSON)', extensions: ['json'] }] });
    expect(await dialog.confirm('删除？', { title: '删除任务' })).toBe(true);
    await app.getVersion();
    await proc.relaunch();
    await autostart.enable();
    expect(calls).toEqual([
      { cmd: 'plugin:path|resolve_directory', args: { directory: 13 } },
      { cmd: 'plugin:path|join', args: { paths: ['/d', 'mirv.db'] } },
      { cmd: 'plugin:path|basename', args: { path: '/d/mirv.db', ext: '.db' } },
      {
        cmd: 'plugin:dialog|save',
        args: {
          options: { title: '导出崩溃日志', defaultPath: 'crash.json', filters: [{ name: '崩溃日志 (JSON)', extensions: ['json'] }] },
        },
      },
      { cmd: 'plugin:dialog|message', args: { message: '删除？', title: '删除任务', buttons: 'OkCancel' } },
      { cmd: 'plugin:app|version', args: {} },
      { cmd: 'plugin:process|restart', args: {} },
      { cmd: 'plugin:autostart|enable', args: {} },
    ]);
  });
});
