// The main page's start-up through the composition root and the real runtime modules (invoke,
// events, SQL bridge, paths, notifications, start at login), with a stand-in for the native side
// behind the page's script-message bridge. The SQL commands are served by SQLite through the
// test driver.
import { existsSync, mkdtempSync, readdirSync, renameSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join as joinPath } from 'node:path';
import { AGENT_DEBOUNCE_MS } from '../../data/bootstrap';
import type { DataLayerPage } from '../../data/pageStartup';
import { defaultTask } from '../../data/task';
import { NodeConnection, NodeDriver } from '../../data/testing/nodeDriver';
import { openTestDb } from '../../data/testing/harness';
import { createRuntime } from '../../runtime/runtime';
import { BackupChangedError, RestoreShortfallError, type MainPorts, type RestoreSource } from '../app/ports';
import { startMainPageRun } from '../app/useStartup';
import { buildMainPorts } from './ports';
import {
  A_FOLDER_TEXT,
  BACKUP_INVALID_TEXT,
  BACKUP_UNREADABLE_TEXT,
  MISSING_FILE_TEXT,
  NO_PERMISSION_TEXT,
  NOT_A_FILE_TEXT,
  STAGE_FAILED_TEXT,
  SWAP_FAILED_TEXT,
  UNFINISHED_TEXT,
} from './storeRecovery';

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
      // Asked which file it is on: the one file this stand-in has.
      if (a.identify === true) return { db: a.db, file: '1' };
      const path = String(a.db).slice('sqlite:'.length);
      connections.set(path, await driver.load(String(a.db)));
      return path;
    },
    'plugin:sql|execute': async (a) => {
      const r = await connections.get(String(a.db))!.execute(String(a.query), a.values as unknown[]);
      return [r.rowsAffected, r.lastInsertId];
    },
    'plugin:sql|select': (a) => connections.get(String(a.db))!.select(String(a.query), a.values as unknown[]),
    'plugin:sql|batch': async (a) => {
      const queries = (a.queries ?? []) as string[];
      const out: Array<[number, number] | string> = [];
      for (const st of a.statements as Array<{ query: string | number; values?: unknown[] }>) {
        const q = typeof st.query === 'number' ? queries[st.query] : st.query;
        try {
          const r = await connections.get(String(a.db))!.execute(q, st.values ?? []);
          out.push([r.rowsAffected, Number(r.lastInsertId ?? 0)]);
        } catch (e) {
          out.push(String(e instanceof Error ? e.message : e));
        }
      }
      return out;
    },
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

/**
 * Files reach the page as streams: a one-time address for the path, then its bytes. Serves the
 * texts of `files` by full path (a missing one is refused as the native half refuses it).
 */
function serveFiles(files: Record<string, string>): void {
  const STREAM = 'mirv://localhost/.stream/';
  native.answers.allow_fs_path = () => null;
  native.answers['plugin:stream|open_read'] = (a) => {
    const path = String(a.path);
    if (!(path in files)) throw new Error(`failed to open file \`${path}\`: No such file or directory (os error 2)`);
    return { url: STREAM + encodeURIComponent(path), size: files[path].length };
  };
  vi.stubGlobal('fetch', async (url: string) => {
    const path = decodeURIComponent(String(url).slice(STREAM.length));
    return path in files ? new Response(files[path]) : new Response('', { status: 404 });
  });
}

/**
 * A damaged store whose native restore steps answer as the native half does when each goes
 * through (the staged store named and made anew, the swap answering where the damaged file went).
 */
async function damagedWithRestoreSteps(): Promise<{ staged: string; aside: string }> {
  const seed = await openTestDb({ dir: native.dir });
  await seed.close();
  const staged = joinPath(native.dir, 'mirv-restoring.db');
  native.answers.store_status = () => ({ state: 'damaged', checked: true, cause: 'damaged', owner: '', user: 'u' });
  native.answers.store_restore_begin = () => {
    rmSync(staged, { force: true });
    return staged;
  };
  native.answers['plugin:sql|close'] = async (a) => {
    await connections.get(String(a.db))!.close();
    connections.delete(String(a.db));
    return true;
  };
  const aside = joinPath(native.dir, 'mirv-damaged-20260101-090000.db');
  native.answers.store_restore_commit = () => aside;
  native.answers.store_restore_abort = () => null;
  return { staged, aside };
}

/** Everything an async iterable gives. */
async function all<T>(items: AsyncIterable<T>): Promise<T[]> {
  const out: T[] = [];
  for await (const item of items) out.push(item);
  return out;
}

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
  vi.unstubAllGlobals();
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

  it('a store found damaged while the page runs stops every write, and the newest usable automatic backup restores it', async () => {
    const now = Date.now();
    const seed = await openTestDb({ dir: native.dir });
    const kept = await seed.repo.insert({ ...defaultTask(now), title: '备份里的任务' });
    await seed.close();
    // The native half's record of the file, and its restore: the staged file is named, then
    // checked (closed by the page) and swapped into the damaged file's place, which keeps its log.
    let state = 'ok';
    const file = joinPath(native.dir, 'mirv.db');
    const staged = joinPath(native.dir, 'mirv-restoring.db');
    const aside = joinPath(native.dir, 'mirv-damaged-20260101-090000.db');
    let restoring = false;
    let callsAtCommit = 0;
    native.answers.store_status = () => ({ state, checked: true, cause: state === 'damaged' ? 'damaged' : '', owner: '', user: 'u' });
    native.answers.store_restore_begin = (a) => {
      expect(a.path).toBe(file);
      if (state !== 'damaged') throw new Error('the database file is not damaged');
      restoring = true;
      return staged;
    };
    native.answers['plugin:sql|close'] = async (a) => {
      await connections.get(String(a.db))!.close();
      connections.delete(String(a.db));
      return true;
    };
    native.answers.store_restore_commit = async (a) => {
      expect(a.path).toBe(file);
      expect(restoring).toBe(true);
      callsAtCommit = native.calls.length;
      // The page closed the staged store before the swap.
      expect(connections.has(staged)).toBe(false);
      await connections.get(file)!.close();
      renameSync(file, aside);
      if (existsSync(file + '-wal')) renameSync(file + '-wal', aside + '-wal');
      renameSync(staged, file);
      connections.set(file, await driver.load('sqlite:' + file));
      state = 'ok';
      restoring = false;
      return aside;
    };
    native.answers.store_restore_abort = () => {
      restoring = false;
      return null;
    };
    const backups: Record<string, string> = {};
    const folder = joinPath(native.dir, 'auto-backups');
    native.answers.auto_backup_list = () =>
      Object.keys(backups)
        .map((p) => p.slice(folder.length + 1))
        .sort();
    serveFiles(backups);

    page = startPage();
    await page.started;
    expect(page.state.ready).toBe(true);
    const facade = page.state.facade!;
    const good = await ports!.exchange.backupJsonText(facade);
    const backup = (name: string) => joinPath(folder, name);
    backups[backup('mirv-backup-20260101-080000.json')] = good;
    // Newer backups that cannot be used: one cut short, as a stop in the middle of its write
    // leaves it, and one that is no backup at all. A backup dated in the future is not offered.
    backups[backup('mirv-backup-20260102-080000.json')] = good.slice(0, Math.floor(good.length / 2));
    backups[backup('mirv-backup-20260103-080000.json')] = '{"not": "a backup"}';
    backups[backup('mirv-backup-20991231-235959.json')] = good;

    // Found damaged: the page leaves its content for the failure, and writes nothing.
    state = 'damaged';
    fire('mirv://store-state', {});
    await waitFor(() => page!.state.failureFault === 'damaged');
    expect(page.state.facade).toBeNull();
    expect(page.state.failureText).toBe('数据库文件已损坏，无法打开');
    expect(page.state.failureDetail).toContain(`文件位置：${file}。文件保持原样，没有做任何改动。`);
    const writes = () => calls('plugin:sql|execute').length + calls('plugin:sql|batch').length;
    const before = writes();
    expect((await page.toggleTask(kept)).message).toBe('not ready');
    fire('mirv://widget-toggle', { taskId: kept });
    await runFor(50);
    expect(writes()).toBe(before);
    const callsBefore = native.calls.length;

    // The way out: the backups, newest first, each read and counted before anything is moved.
    const recovery = ports!.recovery!;
    const found = await all(recovery.findBackups());
    expect(found).toEqual([
      { name: 'mirv-backup-20260103-080000.json', at: expect.any(Number), why: '不是 Mirv 备份' },
      { name: 'mirv-backup-20260102-080000.json', at: expect.any(Number), why: BACKUP_INVALID_TEXT },
      {
        kind: 'auto',
        label: 'mirv-backup-20260101-080000.json',
        path: backup('mirv-backup-20260101-080000.json'),
        at: new Date(2026, 0, 1, 8).getTime(),
        tasks: 1,
      },
    ]);
    expect(calls('store_restore_begin')).toEqual([]);

    let imported = '';
    const moved = await page.recoverStore(async () => {
      const r = await recovery.restore(found[2] as RestoreSource);
      imported = r.message;
      return r.aside;
    });
    expect(moved).toBe(aside);
    expect(imported).toMatch(/^导入完成：新增 1/);
    // Until the swap the import went into the staged store only: not one statement reached the damaged file.
    const untilSwap = native.calls.slice(callsBefore, callsAtCommit);
    expect(untilSwap.filter((c) => c.cmd.startsWith('plugin:sql|') && c.args.db === file)).toEqual([]);
    expect(untilSwap.filter((c) => c.cmd === 'plugin:sql|batch' && c.args.db === staged).length).toBeGreaterThan(0);
    expect(calls('store_restore_abort')).toEqual([]);
    expect(page.state.failureText).toBe('');
    expect(page.state.ready).toBe(true);
    expect((await page.state.facade!.tasks.queryAllForExport()).map((t) => t.title)).toEqual(['备份里的任务']);
    expect(readdirSync(native.dir).sort()).toEqual(expect.arrayContaining(['mirv-damaged-20260101-090000.db', 'mirv.db']));
    expect(readdirSync(native.dir)).not.toContain('mirv-restoring.db');
    expect(emitted('mirv://db-ready')).toHaveLength(2);
  });

  it("the automatic backup at the start reads every slice inside one transaction of the page's read connection, while the page writes on", async () => {
    const now = Date.now();
    const seed = await openTestDb({ dir: native.dir });
    const rows = Array.from({ length: 2500 }, (_, i) => ({
      ...defaultTask(now - 1000),
      id: i + 1,
      title: i === 0 ? '站会' : `任务 ${i + 1}`,
      dueAt: i === 0 ? now + 60_000 : 0,
      repeatRule: i === 0 ? 'd:1::0' : '',
    }));
    await seed.repo.writeFullBatch(rows.map((task) => ({ task, exists: false })));
    await seed.close();
    const file = joinPath(native.dir, 'mirv.db');
    // The stand-in answers a load with the path as the db text.
    const reader = file + '?mode=ro';
    // The backup's bytes go to a write address; while the first piece is on its way the page
    // completes the repeating task (read already) and links a new tag to a task not read yet.
    const STREAM = 'mirv://localhost/.stream/';
    native.answers.auto_backup_open = () => ({ url: STREAM + '0' });
    const pieces: string[] = [];
    let wroteMeanwhile: Promise<void> | null = null;
    vi.stubGlobal('fetch', async (url: string, init: { method: string; body?: Uint8Array }) => {
      pieces.push(new TextDecoder().decode(init.body ?? new Uint8Array()));
      if (init.method === 'POST' && !wroteMeanwhile) {
        wroteMeanwhile = (async () => {
          const facade = page!.state.facade!;
          expect((await page!.toggleTask(1)).ok).toBe(true);
          const tag = (await facade.tags.ensureTag('新标签', now))!;
          expect(await facade.tags.addTaskTag(2400, tag.id, now)).toBe(true);
        })();
        await wroteMeanwhile;
      }
      const next = STREAM + String(pieces.length);
      return new Response(JSON.stringify(init.method === 'PUT' ? { path: 'backup' } : { next }));
    });

    // The backup waits for the page's first frames.
    const frames = window as unknown as { requestAnimationFrame?: (frame: () => void) => unknown };
    frames.requestAnimationFrame = (frame) => setTimeout(frame, 16);
    try {
      page = startPage();
      await page.started;
      await waitFor(() => pieces.length > 1 && calls('plugin:sql|execute').some((c) => c.db === reader && c.query === 'COMMIT'), 30_000);
    } finally {
      delete frames.requestAnimationFrame;
    }
    expect(wroteMeanwhile).not.toBeNull();
    expect(calls('plugin:sql|load')).toContainEqual({ db: 'sqlite:' + reader });
    const onReader = native.calls.filter((c) => c.args.db === reader).map((c) => `${c.cmd.slice(11)} ${String(c.args.query)}`);
    expect(onReader[0]).toBe('execute BEGIN');
    expect(onReader.at(-1)).toBe('execute COMMIT');
    expect(onReader.slice(1, -1).every((q) => q.startsWith('select SELECT'))).toBe(true);
    expect(onReader.filter((q) => q.includes('FROM tasks WHERE id >'))).toHaveLength(4);

    // The backup is the store before those writes: the series open once, no new tag nor link.
    const doc = JSON.parse(pieces.join('')) as { tasks: { title: string; done: boolean }[]; tags: unknown[]; taskTags: unknown[] };
    expect(doc.tasks).toHaveLength(2500);
    expect(doc.tasks.filter((t) => t.title === '站会').map((t) => t.done)).toEqual([false]);
    expect(doc.tags).toEqual([]);
    expect(doc.taskTags).toEqual([]);
    // The writes are in the store.
    expect((await page.state.facade!.tasks.queryAllForExport()).filter((t) => t.title === '站会').map((t) => t.done)).toEqual([
      true,
      false,
    ]);
  });

  it("once the start's backup is over the page says it is at rest, then loads the other pages' code, also when the native half did not answer", async () => {
    const seed = await openTestDb({ dir: native.dir });
    await seed.close();
    // The backup waits for the page's first frames.
    const frames = window as unknown as { requestAnimationFrame?: (frame: () => void) => unknown };
    frames.requestAnimationFrame = (frame) => setTimeout(frame, 16);
    try {
      for (const answer of [() => null, () => Promise.reject(new Error('gone'))]) {
        native.answers.main_page_at_rest = answer;
        native.calls = [];
        let atRestSaid = -1;
        ports = buildMainPorts(createRuntime(), () => void (atRestSaid = calls('main_page_at_rest').length));
        page = startMainPageRun(ports);
        await page.started;
        await waitFor(() => atRestSaid >= 0, 15_000);
        expect(atRestSaid).toBe(1);
        page.stop();
        ports.data.reminders.current()?.stop();
      }
    } finally {
      delete frames.requestAnimationFrame;
    }
  });

  it('a restore whose store would lack records of the backup moves nothing, unless that loss is accepted', async () => {
    const { staged, aside } = await damagedWithRestoreSteps();
    // A backup whose rows all pass the row rules, with a link to a tag it does not hold, a task
    // of a category it does not hold and a task due in 1965.
    const file = '/home/u/mirv-backup.json';
    const task = (id: number, over: Record<string, unknown> = {}) => ({
      id,
      title: `任务 ${id}`,
      note: '',
      dueAt: 0,
      isAllDay: false,
      done: false,
      createdAt: 1,
      updatedAt: 1,
      ...over,
    });
    const doc = {
      format: 'mirv-backup',
      version: 1,
      exportedAt: 5,
      tasks: [task(1), task(2, { categoryId: 9 }), task(3, { dueAt: new Date(1965, 5, 1).getTime() })],
      tags: [],
      taskTags: [{ taskId: 1, tagId: 7 }],
      categories: [],
    };
    serveFiles({ [file]: JSON.stringify(doc) });
    page = startPage();
    await page.started;
    await waitFor(() => page!.state.failureFault === 'damaged');
    const recovery = ports!.recovery!;
    native.answers['plugin:dialog|open'] = () => file;
    const source = (await recovery.pickBackup())!;
    expect(source).toEqual({ kind: 'file', label: file, path: file, at: 5, tasks: 3 });

    const refused = await recovery.restore(source).catch((e: unknown) => e);
    expect(refused).toBeInstanceOf(RestoreShortfallError);
    expect((refused as RestoreShortfallError).shortfall).toEqual({ tasks: 0, tags: 0, links: 1, categories: 0 });
    expect((refused as Error).message).toBe(
      '恢复出的数据库会比这份备份少 1 条标签关联，所以没有替换损坏的文件。' +
        '原因：1 条标签关联的任务或标签不存在。' +
        '此外，1 个任务的分类不在备份里，恢复后会归入未分类；1 个任务的截止日期早于 1970 年，恢复后会改为没有截止日期。',
    );
    expect(calls('store_restore_abort')).toHaveLength(1);
    expect(calls('store_restore_commit')).toEqual([]);
    expect(connections.has(staged)).toBe(false);
    expect(page.state.failureFault).toBe('damaged');

    // Accepted knowingly, that loss (and no more) lets the swap go ahead.
    const done = await recovery.restore(source, { tasks: 0, tags: 0, links: 1, categories: 0 });
    expect(done.aside).toBe(aside);
    expect(done.message).toMatch(
      /^导入完成：新增 3 · [^。]*。未导入：1 条标签关联的任务或标签不存在。已导入但有改动：1 个任务的分类不在备份里，已归入未分类；1 个任务的截止日期早于 1970 年，已改为没有截止日期$/,
    );
    expect(calls('store_restore_commit')).toHaveLength(1);
    expect(calls('store_restore_abort')).toHaveLength(1);
  });

  it('a backup changed after it was counted is counted again and offered again, never restored unseen', async () => {
    const { staged, aside } = await damagedWithRestoreSteps();
    // The file as the native half serves it: its identity changes with every replacement, and a
    // read that names another identity is refused in the native half's words.
    const path = '/home/u/mirv-backup.json';
    const doc = (n: number) =>
      JSON.stringify({
        format: 'mirv-backup',
        version: 1,
        exportedAt: 5,
        tasks: Array.from({ length: n }, (_, i) => ({ id: i + 1, title: `任务 ${i + 1}`, dueAt: 0, isAllDay: false, done: false })),
        tags: [],
        taskTags: [],
        categories: [],
      });
    let text = doc(3);
    let version = 1;
    native.answers.allow_fs_path = () => null;
    native.answers['plugin:stream|open_read'] = (a) => {
      if (a.identity !== undefined && a.identity !== `v${version}`)
        throw new Error(`failed to read file \`${path}\`: the file has changed since it was read`);
      return { url: 'mirv://localhost/.stream/' + version, size: text.length, identity: `v${version}` };
    };
    vi.stubGlobal('fetch', async () => new Response(text));
    page = startPage();
    await page.started;
    await waitFor(() => page!.state.failureFault === 'damaged');
    const recovery = ports!.recovery!;
    native.answers['plugin:dialog|open'] = () => path;
    const source = (await recovery.pickBackup())!;
    expect(source).toEqual({ kind: 'file', label: path, path, at: 5, tasks: 3, identity: 'v1' });

    // Replaced by an empty backup before the click: nothing begins; it is offered as it is now.
    text = doc(0);
    version = 2;
    const replaced = await recovery.restore(source).catch((e: unknown) => e);
    expect(replaced).toBeInstanceOf(BackupChangedError);
    expect((replaced as BackupChangedError).now).toEqual({ ...source, tasks: 0, identity: 'v2' });
    expect(calls('store_restore_begin')).toEqual([]);

    // Rewritten while it was read (the file it was, with other rows): the attempt ends before the swap.
    text = doc(2);
    const offered = (replaced as BackupChangedError).now as RestoreSource;
    const rewritten = await recovery.restore(offered).catch((e: unknown) => e);
    expect(rewritten).toBeInstanceOf(BackupChangedError);
    expect(((rewritten as BackupChangedError).now as RestoreSource).tasks).toBe(2);
    expect(calls('store_restore_abort')).toHaveLength(1);
    expect(calls('store_restore_commit')).toEqual([]);
    expect(connections.has(staged)).toBe(false);

    // Confirmed as it is now: restored.
    const done = await recovery.restore((rewritten as BackupChangedError).now as RestoreSource);
    expect(done.aside).toBe(aside);
    expect(done.message).toMatch(/^导入完成：新增 2 /);
    expect(calls('plugin:stream|open_read').at(-1)).toEqual({ path, identity: 'v2' });
  });

  it('a picked file or an automatic backup that cannot be read says why', async () => {
    native.answers.store_status = () => ({ state: 'damaged', checked: true, cause: 'damaged', owner: '', user: 'u' });
    serveFiles({});
    const refusals: Array<[string, string]> = [
      ['failed to read file `/tmp/fifo`: not a regular file', NOT_A_FILE_TEXT],
      ['failed to read file `/tmp/d`: Is a directory (os error 21)', A_FOLDER_TEXT],
      ['failed to open file `/tmp/x`: No such file or directory (os error 2)', MISSING_FILE_TEXT],
      ['failed to open file `/tmp/x`: Permission denied (os error 13)', NO_PERMISSION_TEXT],
      ['forbidden path: /tmp/x', NO_PERMISSION_TEXT],
      ['failed to read file `/tmp/x`: Input/output error (os error 5)', BACKUP_UNREADABLE_TEXT],
    ];
    page = startPage();
    await page.started;
    await waitFor(() => page!.state.failureFault === 'damaged');
    const recovery = ports!.recovery!;
    native.answers['plugin:dialog|open'] = () => '/tmp/picked';
    native.answers.auto_backup_list = () => ['mirv-backup-20260101-080000.json'];
    for (const [answer, said] of refusals) {
      native.answers['plugin:stream|open_read'] = () => Promise.reject(new Error(answer));
      await expect(recovery.pickBackup(), answer).rejects.toThrow(said);
      expect(await all(recovery.findBackups()), answer).toEqual([
        { name: 'mirv-backup-20260101-080000.json', at: expect.any(Number), why: said },
      ]);
    }
  });

  it("a failure of the native half's steps is said in the page's words, and ends the attempt", async () => {
    const seed = await openTestDb({ dir: native.dir });
    await seed.close();
    native.answers.store_status = () => ({ state: 'damaged', checked: true, cause: 'damaged', owner: '', user: 'u' });
    native.answers['plugin:sql|close'] = async (a) => {
      await connections.get(String(a.db))!.close();
      connections.delete(String(a.db));
      return true;
    };
    native.answers.store_restore_abort = () => null;
    page = startPage();
    await page.started;
    await waitFor(() => page!.state.failureFault === 'damaged');
    const recovery = ports!.recovery!;
    const path = joinPath(native.dir, 'auto-backups', 'mirv-backup-20260101-080000.json');
    serveFiles({ [path]: JSON.stringify({ format: 'mirv-backup', version: 1, tasks: [], tags: [], taskTags: [], categories: [] }) });
    const source = { kind: 'auto' as const, label: 'mirv-backup-20260101-080000.json', path, at: 1, tasks: 0 };
    const staged = joinPath(native.dir, 'mirv-restoring.db');
    const cases: Array<[string, () => unknown, () => unknown, string]> = [
      ['begin refused', () => Promise.reject(new Error('unable to remove x')), () => null, STAGE_FAILED_TEXT],
      ['check failed', () => staged, () => Promise.reject(new Error('the restored store did not pass its check: x')), SWAP_FAILED_TEXT],
      // The native half's one answer for a swap that began and did not end.
      ['swap unfinished', () => staged, () => Promise.reject(new Error(UNFINISHED_TEXT)), UNFINISHED_TEXT],
      ['an earlier swap unfinished', () => Promise.reject(new Error(UNFINISHED_TEXT)), () => null, UNFINISHED_TEXT],
    ];
    for (const [what, begin, commit, said] of cases) {
      native.answers.store_restore_begin = begin;
      native.answers.store_restore_commit = commit;
      const aborts = calls('store_restore_abort').length;
      await expect(recovery.restore(source), what).rejects.toThrow(said);
      // An attempt that began is ended (the native half keeps what a begun swap needs).
      expect(calls('store_restore_abort').length - aborts, what).toBe(what.includes('begin') || what.includes('earlier') ? 0 : 1);
      expect(connections.has(staged), what).toBe(false);
    }
    expect(page.state.failureFault).toBe('damaged');

    // How a restore stands, as the start left it, and the only way on from a swap that waits.
    native.answers.store_status = () => ({
      state: 'damaged',
      checked: true,
      cause: 'damaged',
      owner: '',
      user: 'u',
      restore: { unfinished: true, settled: 'failed', marker: '' },
    });
    expect(await recovery.restoreStanding()).toEqual({ unfinished: true, settled: 'failed', marker: '' });
    expect(calls('store_status').at(-1)).toEqual({ path: joinPath(native.dir, 'mirv.db') });
    native.answers['plugin:process|restart'] = () => null;
    await recovery.restart();
    expect(calls('plugin:process|restart')).toHaveLength(1);
  });

  it('a store whose integrity check could not run while the page runs holds the writes back, in words that do not call it damaged', async () => {
    let status = { state: 'ok', checked: true, cause: '', owner: '', user: 'u' };
    native.answers.store_status = () => status;
    page = startPage();
    await page.started;
    expect(page.state.ready).toBe(true);
    status = { state: 'unusable', checked: true, cause: 'unchecked', owner: '', user: 'u' };
    fire('mirv://store-state', {});
    await waitFor(() => page!.state.failureText !== '');
    expect(page.state.facade).toBeNull();
    expect(page.state.failureFault).toBe('unusable');
    expect(page.state.failureText).toBe('数据库文件未能完成检查，暂不打开');
    expect(page.state.failureDetail).toContain('完整性检查没能进行');
    expect(page.state.failureDetail).not.toContain('损坏');
    expect(page.state.failureDetail.endsWith('文件保持原样，没有做任何改动。')).toBe(true);
    // Found damaged after all: the damaged store's offer takes its place.
    status = { state: 'damaged', checked: true, cause: 'damaged', owner: '', user: 'u' };
    fire('mirv://store-state', {});
    await waitFor(() => page!.state.failureFault === 'damaged');
  });

  it('a store opened read-only comes up with its notice', async () => {
    native.answers.store_status = () => ({ state: 'read_only', checked: true, cause: 'read_only_file', owner: '', user: 'u' });
    page = startPage();
    await page.started;
    expect(page.state.ready).toBe(true);
    expect(page.state.failureText).toBe('');
    expect(page.state.notice).toBe('数据库文件只读，改动不会被保存');
    expect(page.state.noticeDetail).toBe(
      `文件位置：${joinPath(native.dir, 'mirv.db')}。原因：只读（文件没有写入权限）。` +
        `请给它写入权限，例如在终端运行 chmod u+w "${joinPath(native.dir, 'mirv.db')}"，然后重新打开岚 Mirv。`,
    );
  });
});
