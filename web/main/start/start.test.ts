// The main page's start-up through the composition root and the real runtime modules (invoke,
// events, SQL bridge, paths, notifications, start at login), with a stand-in for the native side
// behind the page's script-message bridge. The SQL commands are served by SQLite through the
// test driver.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join as joinPath } from 'node:path';
import { AGENT_DEBOUNCE_MS } from '../../data/bootstrap';
import type { DataLayerPage } from '../../data/pageStartup';
import { defaultTask } from '../../data/task';
import { NodeConnection, NodeDriver } from '../../data/testing/nodeDriver';
import { openTestDb } from '../../data/testing/harness';
import { createRuntime } from '../../runtime/runtime';
import type { MainPorts } from '../app/ports';
import { startMainPageRun } from '../app/useStartup';
import { buildMainPorts } from './ports';

const native = vi.hoisted(() => {
  const state = {
    dir: '',
    calls: [] as Array<{ cmd: string; args: Record<string, unknown> }>,
    autostart: false,
    answers: {} as Record<string, (args: Record<string, unknown>) => unknown>,
    storage: new Map<string, string>(),
  };
  const g = globalThis as Record<string, unknown>;
  g.window = {
    webkit: {
      messageHandlers: {
        mirv: {
          postMessage: async (text: string) => {
            const { cmd, args } = JSON.parse(text) as { cmd: string; args: Record<string, unknown> };
            state.calls.push({ cmd, args });
            const answer = state.answers[cmd];
            if (!answer) throw new Error('unknown command ' + cmd);
            return JSON.stringify((await answer(args)) ?? null);
          },
        },
      },
    },
  };
  g.localStorage = {
    getItem: (k: string) => state.storage.get(k) ?? null,
    setItem: (k: string, v: string) => void state.storage.set(k, v),
    removeItem: (k: string) => void state.storage.delete(k),
  };
  return state;
});

const driver = new NodeDriver();
const connections = new Map<string, NodeConnection>();

function fire(event: string, payload: unknown): void {
  (window as unknown as { __MIRV_EVENT__: (n: string, p: string) => void }).__MIRV_EVENT__(event, JSON.stringify(payload));
}

const calls = (cmd: string) => native.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
const emitted = (event: string) => calls('plugin:event|emit').filter((a) => a.event === event);

// The page's timers (the agent debounce, the tray refresh, reminders) run on vitest's fake
// clock; the SQL bridge answers on promises. `turn` moves the clock a step and lets every
// answer come in.
const STEP_MS = 10;

async function turn(): Promise<void> {
  await vi.advanceTimersByTimeAsync(STEP_MS);
  await new Promise((r) => setImmediate(r));
}

/** Runs the page until `check` holds, for at most `ms` of the fake clock. */
async function waitFor(check: () => boolean, ms = 3_000): Promise<void> {
  for (let t = 0; !check(); t += STEP_MS) {
    if (t > ms) throw new Error('timed out');
    await turn();
  }
}

/** Runs the page for `ms` of the fake clock. */
async function runFor(ms: number): Promise<void> {
  for (let t = 0; t < ms; t += STEP_MS) await turn();
}

let page: DataLayerPage | null = null;
let ports: MainPorts | null = null;
let warn: ReturnType<typeof vi.spyOn>;

beforeEach(() => {
  native.dir = mkdtempSync(joinPath(tmpdir(), 'mirv-page-'));
  native.calls = [];
  native.autostart = false;
  native.storage.clear();
  warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval'] });
  native.answers = {
    onboarding_status: () => true,
    'plugin:event|listen': () => null,
    'plugin:event|unlisten': () => null,
    'plugin:event|emit': () => null,
    'plugin:path|resolve_directory': () => native.dir,
    'plugin:path|join': (a) => joinPath(...(a.paths as string[])),
    'plugin:sql|load': async (a) => {
      const path = String(a.db).slice('sqlite:'.length);
      connections.set(path, await driver.load(String(a.db)));
      return path;
    },
    'plugin:sql|execute': async (a) => {
      const r = await connections.get(String(a.db))!.execute(String(a.query), a.values as unknown[]);
      return [r.rowsAffected, r.lastInsertId];
    },
    'plugin:sql|select': (a) => connections.get(String(a.db))!.select(String(a.query), a.values as unknown[]),
    'plugin:notification|is_permission_granted': () => true,
    'plugin:notification|notify': () => null,
    'plugin:notification|register_listener': () => 1,
    'plugin:notification|remove_listener': () => null,
    'plugin:autostart|is_enabled': () => native.autostart,
    'plugin:autostart|enable': () => void (native.autostart = true),
    'plugin:autostart|disable': () => void (native.autostart = false),
    tray_next: () => null,
    auto_backup_list: () => [],
    auto_backup_write: () => null,
    auto_backup_delete: () => null,
  };
});

/** The page's start-up as the root runs it: the ports made once over the runtime, then the run. */
function startPage(): DataLayerPage {
  ports = buildMainPorts(createRuntime());
  return startMainPageRun(ports);
}

afterEach(async () => {
  page?.stop();
  page = null;
  ports?.data.reminders.current()?.stop();
  ports = null;
  vi.useRealTimers();
  await driver.closeAll();
  connections.clear();
  warn.mockRestore();
  rmSync(native.dir, { recursive: true, force: true });
});

describe('the main page start-up', () => {
  it('brings the data layer up and serves reminders, the tray, the widget and agent events', async () => {
    const now = Date.now();
    const seed = await openTestDb({ dir: native.dir });
    const missed = await seed.repo.insert({ ...defaultTask(now), title: '交报告', dueAt: now - 5 * 60_000, remindMinutes: 0 });
    const repeating = await seed.repo.insert({ ...defaultTask(now), title: '站会', dueAt: now + 60_000, repeatRule: 'd:1::0' });
    await seed.close();

    page = startPage();
    expect((await page.toggleTask(repeating)).message).toBe('not ready');
    await page.started;
    expect(page.state.ready).toBe(true);
    expect(page.state.onboarding).toBe(true);
    expect(emitted('mirv://db-ready')).toEqual([{ event: 'mirv://db-ready', payload: {} }]);

    // The reminder that came due before the start is delivered once, under its task id.
    const notes = calls('plugin:notification|notify');
    expect(notes).toHaveLength(1);
    expect(notes[0].options).toMatchObject({ id: missed, title: '交报告' });
    // Start at login is switched on at the first start.
    expect(native.autostart).toBe(true);
    expect(native.storage.get('mirv.autostart.touched')).toBe('1');
    // The tray names the next task.
    await waitFor(() => calls('tray_next').length > 0);
    expect(calls('tray_next').at(-1)).toMatchObject({ taskId: repeating, label: '下一条：站会' });

    // "完成这条" completes the task and the next instance appears; a second click changes nothing.
    fire('mirv://tray-complete-next', repeating);
    await waitFor(() => emitted('mirv://data-changed').length === 1);
    const db = page.state.facade!;
    expect((await db.tasks.queryById(repeating))?.done).toBe(true);
    expect((await db.tasks.queryAllForExport()).filter((t) => t.title === '站会')).toHaveLength(2);
    fire('mirv://tray-complete-next', repeating);
    await runFor(50);
    expect((await db.tasks.queryById(repeating))?.done).toBe(true);
    expect(emitted('mirv://data-changed')).toHaveLength(1);
    await waitFor(() => calls('tray_next').at(-1)?.taskId !== repeating);

    // A burst of agent writes gives one data change.
    fire('mirv://agent-data-changed', null);
    fire('mirv://agent-data-changed', null);
    await waitFor(() => emitted('mirv://data-changed').length === 2);
    await runFor(AGENT_DEBOUNCE_MS * 2);
    expect(emitted('mirv://data-changed')).toHaveLength(2);
    expect(calls('plugin:notification|notify')).toHaveLength(1);
  });

  it('shows the failure text when the database cannot be opened', async () => {
    native.answers['plugin:sql|load'] = () => {
      throw new Error('unable to open database file');
    };
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    page = startPage();
    await page.started;
    // The platform's English goes to the log, not under the failure text.
    expect(error.mock.calls.map((c) => String(c[0]))).toContain('[App] bootstrap failed: unable to open database file');
    error.mockRestore();
    expect(page.state.failureText).toBe('数据库初始化失败，请重启应用');
    expect(page.state.failureDetail).toBe('');
    expect(emitted('mirv://db-ready')).toEqual([]);
    expect(calls('plugin:autostart|is_enabled')).toEqual([]);
  });
});
