import { rmSync } from 'node:fs';
import { join } from 'node:path';
import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  BUSY_REFUSAL,
  READ_ONLY_REFUSAL,
  REPLACED_READ_REFUSAL,
  REPLACED_REFUSAL,
  REWRITING_READ_REFUSAL,
  STORE_OK,
  type SetAsideLog,
} from './store';
import { createDataLayer } from './dataLayer';
import { deleteTaskTree } from './edits';
import { goneFailure, REMINDER_OTHER_FILE, replacedNotice, TRAY_OTHER_FILE, WIDGET_OTHER_FILE } from './storeFile';
import { SwappedStoreDriver } from './testing/swappedStore';
import { makeRepoFacade } from './bootstrap';
import { DAY_KINDS } from './changes';
import type { DayWatchHost } from './dayChange';
import { fileOf, startDataLayerForPage, type DataLayerPage, type PageDataLayer } from './pageStartup';
import { placeholderReminderPort } from './reminderPort';
import { defaultTask } from './task';
import { TRAY_TASK_GONE } from './trayNext';
import { deferred, type Deferred } from './testing/deferred';
import { FakeClock, settle } from './testing/fakeClock';
import { FakeEvents } from './testing/fakeEvents';
import { local, makeTempDir, openTestDb, type TestDb } from './testing/harness';
import { createAppEvents } from './widgetBridge';
import { PATIENCE } from '../testing/patience';

let db: TestDb | null = null;
let page: DataLayerPage | null = null;

afterEach(async () => {
  page?.stop();
  page = null;
  await db?.close();
  db = null;
  vi.restoreAllMocks();
});

/** The page's day watched on a fake clock; `comeBack` is the window regaining the focus. */
function dayHost(clock: FakeClock) {
  const returns = new Set<() => void>();
  const host: DayWatchHost = {
    now: clock.now,
    setTimeout: clock.setTimer,
    clearTimeout: clock.clearTimer,
    setInterval: () => 0,
    clearInterval: () => undefined,
    onReturn(callback) {
      returns.add(callback);
      return () => returns.delete(callback);
    },
  };
  return { host, comeBack: () => [...returns].forEach((cb) => cb()) };
}

/**
 * A page's data layer that answers quietly: a sound store at /data/mirv.db whose check has
 * answered, no tray, reminders or widget; `over` gives what a test looks at.
 */
function quietData(over: Partial<PageDataLayer> & Pick<PageDataLayer, 'openRepository'>): PageDataLayer {
  const none = async () => () => undefined;
  return {
    onReminderOpen: none,
    onTrayNewTask: none,
    onTrayCompleteNext: none,
    onTrayPostponeNext: none,
    sendTrayNext: async () => true,
    events: createAppEvents(new FakeEvents()),
    storeStatus: async () => ({ status: { ...STORE_OK, checked: true }, path: '/data/mirv.db' }),
    storeChecked: async () => ({ ...STORE_OK, checked: true }),
    onStoreChange: none,
    setAsideStore: async () => '',
    reminders: {
      start: async () => ({ port: placeholderReminderPort(), sync: async () => undefined }),
      current: () => null,
    },
    ...over,
  };
}

describe('the main page’s data layer at a change of day', () => {
  it('announces the new day like a write: the day kinds move, the widget is told, the tray and the reminders read again', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    db = await openTestDb();
    const facade = makeRepoFacade(db.repo);
    const events = new FakeEvents();
    const appEvents = createAppEvents(events);
    const tray = vi.fn(async (_id: number, _label: string, _tooltip: string) => true);
    const sync = vi.fn(async () => undefined);
    const data = quietData({
      openRepository: async () => facade,
      sendTrayNext: tray,
      events: appEvents,
      reminders: {
        start: async () => ({ port: placeholderReminderPort(), sync }),
        current: () => ({ port: placeholderReminderPort(), sync }),
      },
    });
    const clock = new FakeClock(local(2025, 6, 10, 20));
    const { host, comeBack } = dayHost(clock);
    page = startDataLayerForPage({ data, onboardingStatus: async () => true, runAutoBackup: async () => undefined, dayHost: host });
    await page.started;
    await settle();
    expect(page.state.today).toBe(local(2025, 6, 10));
    const trayCalls = tray.mock.calls.length;
    expect(trayCalls).toBeGreaterThan(0);
    const before = { ...page.state.changes };

    // Focus regained on the same day: nothing is announced.
    comeBack();
    await settle();
    expect(page.state.tick).toBe(0);

    // 09:00 the next day, no write: the day kinds change, and nothing else.
    clock.jumpWall(local(2025, 6, 11, 9) - local(2025, 6, 10, 20));
    comeBack();
    await settle();
    expect(page.state.today).toBe(local(2025, 6, 11));
    expect(page.state.tick).toBe(1);
    for (const kind of Object.keys(before) as Array<keyof typeof before>) {
      expect([kind, page.state.changes[kind]]).toEqual([kind, DAY_KINDS.includes(kind) ? 1 : 0]);
    }
    expect(events.emitted.filter((e) => e.event === 'mirv://data-changed')).toEqual([
      { event: 'mirv://data-changed', payload: { kinds: [...DAY_KINDS] } },
    ]);
    expect(tray.mock.calls.length).toBe(trayCalls + 1);
    expect(sync).toHaveBeenCalledTimes(1);

    // Once stopped, a later day is not announced any more.
    page.stop();
    clock.jumpWall(24 * 60 * 60_000);
    comeBack();
    await settle();
    expect(page.state.tick).toBe(1);
  });
});

describe('the main page’s data layer and the tray', () => {
  it('a 完成这条 or a check on the widget that could not be done is said, with the store’s reason; one that was done is not', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    db = await openTestDb();
    const facade = makeRepoFacade(db.repo);
    let completeNext: (id: number) => void = () => undefined;
    let failureBridge: ((text: string) => void) | null = null;
    const bus = new FakeEvents();
    const data = quietData({
      openRepository: async () => facade,
      onTrayCompleteNext: async (handler) => {
        completeNext = handler;
        return () => undefined;
      },
      onTrayFailure: (handler) => {
        failureBridge = handler;
        return () => (failureBridge = null);
      },
      events: createAppEvents(bus),
    });
    const said: string[] = [];
    page = startDataLayerForPage({
      data,
      onboardingStatus: async () => true,
      runAutoBackup: async () => undefined,
      trayFailed: (text) => said.push(text),
    });
    await page.started;
    await settle();
    const now = Date.now();
    const open = await db.repo.insert({ ...defaultTask(now), title: 'open', dueAt: now + 60_000 });
    const refused = await db.repo.insert({ ...defaultTask(now), title: 'refused', dueAt: now + 60_000 });

    completeNext(open);
    await vi.waitFor(async () => expect((await db!.repo.queryById(open))?.done).toBe(true), PATIENCE);
    completeNext(open); // the tray still named it: done already, nothing to say
    completeNext(999);
    // Refused: the file is read-only, or another program holds it (the native half's words, then SQLite's).
    vi.spyOn(db.repo, 'setDone').mockRejectedValueOnce(new Error(READ_ONLY_REFUSAL));
    completeNext(refused);
    await vi.waitFor(() => expect(said).toHaveLength(2), PATIENCE);
    vi.spyOn(db.repo, 'setDone').mockRejectedValueOnce(new Error(`${BUSY_REFUSAL}: database is locked`));
    completeNext(refused);
    await vi.waitFor(() => expect(said).toHaveLength(3), PATIENCE);
    await settle();
    expect(said).toEqual([TRAY_TASK_GONE, '没能完成这条：' + READ_ONLY_REFUSAL, '没能完成这条：' + BUSY_REFUSAL]);
    expect((await db.repo.queryById(refused))?.done).toBe(false);

    // The widget's check is written here: one that went through says nothing, a refused one why.
    bus.fire('mirv://widget-toggle', { taskId: refused });
    await vi.waitFor(async () => expect((await db!.repo.queryById(refused))?.done).toBe(true), PATIENCE);
    vi.spyOn(db.repo, 'setDone').mockRejectedValueOnce(new Error(`${BUSY_REFUSAL}: database is locked`));
    bus.fire('mirv://widget-toggle', { taskId: refused });
    await vi.waitFor(() => expect(said).toHaveLength(4), PATIENCE);
    expect(said.at(-1)).toBe('小组件上的勾选没能保存：' + BUSY_REFUSAL);
    expect((await db.repo.queryById(refused))?.done).toBe(true);

    // What the data layer's own tray items could not do goes the same way, until the page stops.
    failureBridge!('开机自启设置失败（可能被组策略禁用）');
    page.stop();
    expect(failureBridge).toBeNull();
    expect(said).toHaveLength(5);
  });
});

/** The real data layer over the swapping stand-in of the SQL bridge, answering the native commands with `invoke`. */
function layerOver(
  dir: string,
  driver: SwappedStoreDriver,
  events: FakeEvents,
  invoke: <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>,
  onAction: Parameters<typeof createDataLayer>[0]['notifications']['onAction'] = async () => ({ unregister: async () => undefined }),
) {
  return createDataLayer({
    invoke,
    events,
    sql: driver,
    paths: { appConfigDir: async () => dir, join: async (...parts) => join(...parts) },
    notifications: {
      isPermissionGranted: async () => false,
      requestPermission: async () => 'denied',
      deliver: async () => undefined,
      onAction,
    },
    autostart: { isEnabled: async () => true, enable: async () => undefined, disable: async () => undefined },
    storage: null,
  });
}

describe('the logs set aside, told from the start', () => {
  const log: SetAsideLog = { path: '/data/mirv-replaced-20261216-101500.db-wal', kind: 'wal', changes: 25, at: 1 };
  // However the start goes: on a sound store, on a damaged one, or waiting for a held one.
  const starts = {
    sound: { open: async () => makeRepoFacade(db!.repo), status: { ...STORE_OK, checked: true } },
    damaged: {
      open: async (): Promise<never> => {
        throw new Error('file is not a database');
      },
      status: { ...STORE_OK, state: 'damaged' as const, cause: 'damaged' as const, checked: true },
    },
    held: {
      open: async (): Promise<never> => {
        throw new Error(`${BUSY_REFUSAL} (another program holds an exclusive lock on it)`);
      },
      status: { ...STORE_OK, state: 'unusable' as const, cause: 'busy' as const, checked: false },
    },
  };
  for (const [how, start] of Object.entries(starts)) {
    it(`a ${how} start tells of them with the first answer that lists them; 知道了 tells the native half and hides them`, async () => {
      vi.spyOn(console, 'warn').mockImplementation(() => undefined);
      vi.spyOn(console, 'error').mockImplementation(() => undefined);
      db = await openTestDb();
      const seen: string[][] = [];
      let answerSeen: () => void = () => undefined;
      const data = quietData({
        openRepository: start.open,
        storeStatus: async () => ({ status: { ...start.status, logsAside: [log] }, path: '/data/mirv.db' }),
        storeChecked: async () => start.status,
        storeLogsSeen: (paths) => {
          seen.push([...paths]);
          return new Promise<void>((resolve) => (answerSeen = resolve));
        },
      });
      page = startDataLayerForPage({ data, onboardingStatus: async () => true, runAutoBackup: async () => undefined });
      // Told at once, also while the start goes on waiting (held) or has failed (damaged).
      await vi.waitFor(() => expect(page!.state.logsAside).toEqual([log]), PATIENCE);
      expect(page.state.storePath).toBe('/data/mirv.db');
      if (how === 'held') expect(page.state.waiting).not.toBe('');
      const seeing = page.seeLogsAside();
      await settle();
      // Shown until the native half has taken it.
      expect(page.state.logsAside).toEqual([log]);
      answerSeen();
      await seeing;
      expect(seen).toEqual([[log.path]]);
      expect(page.state.logsAside).toEqual([]);
    });
  }

  it('a 知道了 the native half did not take keeps the notice, and throws for the page to say so', async () => {
    db = await openTestDb();
    const data = quietData({
      openRepository: async () => makeRepoFacade(db!.repo),
      storeStatus: async () => ({ status: { ...STORE_OK, checked: true, logsAside: [log] }, path: '/data/mirv.db' }),
      storeLogsSeen: async () => {
        throw new Error('the list could not be written');
      },
    });
    page = startDataLayerForPage({ data, onboardingStatus: async () => true, runAutoBackup: async () => undefined });
    await page.started;
    await vi.waitFor(() => expect(page!.state.logsAside).toEqual([log]), PATIENCE);
    await expect(page.seeLogsAside()).rejects.toThrow('the list could not be written');
    expect(page.state.logsAside).toEqual([log]);
  });
});

describe('a start whose file changed under it', () => {
  it('a read refused because the file is another one now: not damage; the page opens the file there now and comes up', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    db = await openTestDb();
    const facade = makeRepoFacade(db.repo);
    const opened: string[] = [];
    const data = quietData({
      openRepository: async () => {
        opened.push('open');
        throw new Error(`${REPLACED_READ_REFUSAL} (the file holds another database)`);
      },
      reopenRepository: async () => {
        opened.push('reopen');
        return facade;
      },
      storeFileNow: async () => 'b',
    });
    const faults: string[] = [];
    page = startDataLayerForPage({
      data,
      onboardingStatus: async () => true,
      runAutoBackup: async () => undefined,
      onChange: (st) => faults.push(st.failureFault),
    });
    await page.started;
    await vi.waitFor(() => expect(page!.state.ready).toBe(true), PATIENCE);
    expect(opened).toEqual(['open', 'reopen']);
    expect(faults).toContain('replaced');
    expect(faults).not.toContain('damaged');
    expect(page.state.failureText).toBe('');
  });
});

describe('a failed start that follows its file', () => {
  it('meeting another program on the file when it opens it again, says so and tries again by itself', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    db = await openTestDb();
    const facade = makeRepoFacade(db.repo);
    const PATH = '/data/mirv.db';
    const bus = new FakeEvents();
    // A FIFO in the WAL's place at the start; once it went, another program holds the file twice.
    const answers: Array<() => never> = [
      () => {
        throw new Error(`unable to open database file: ${PATH}-wal is not a regular file`);
      },
      () => {
        throw new Error(`${BUSY_REFUSAL} (another program holds an exclusive lock on it): ${PATH}`);
      },
      () => {
        throw new Error(`${REWRITING_READ_REFUSAL} (the file is being written)`);
      },
    ];
    const open = async () => {
      const next = answers.shift();
      if (next) next();
      return facade;
    };
    const data = quietData({
      openRepository: open,
      reopenRepository: open,
      storeFileNow: async () => 'a',
      onStoreFileChange: async (handler) => bus.listen('mirv://store-file', () => handler()),
    });
    page = startDataLayerForPage({ data, onboardingStatus: async () => true, runAutoBackup: async () => undefined });
    await page.started;
    // Said as the open's refusal says it, though the record read after it said nothing.
    expect(page.state.failureText).toBe('数据库的附属文件不是普通文件，无法打开');
    expect(page.state.failureFault).toBe('unusable');
    bus.fire('mirv://store-file', {});
    await vi.waitFor(() => expect(page!.state.failureText).toBe('另一个程序正在使用数据库文件，正在等它用完'), PATIENCE);
    await vi.waitFor(() => expect(page!.state.ready).toBe(true), PATIENCE);
    expect(answers).toEqual([]);
    expect(page.state.failureText).toBe('');
  });
});

describe('the main page when another program wrote mirv.db', () => {
  it('words that come while the page asks are taken together; an answer that cannot tell reads nothing and says nothing', async () => {
    db = await openTestDb();
    const facade = makeRepoFacade(db.repo);
    const same = fileOf(facade);
    const bus = new FakeEvents();
    let word: () => void = () => undefined;
    // Each question of the page waits for the test's answer.
    const asks: Array<Deferred<string | null | undefined>> = [];
    const synced: number[] = [];
    page = startDataLayerForPage({
      data: quietData({
        openRepository: async () => facade,
        storeFileNow: () => {
          const ask = deferred<string | null | undefined>();
          asks.push(ask);
          return ask.promise;
        },
        onStoreFileChange: async (handler) => {
          word = handler;
          return () => undefined;
        },
        events: createAppEvents(bus),
        reminders: {
          start: async () => ({ port: placeholderReminderPort(), sync: async () => void synced.push(1) }),
          current: () => ({ port: placeholderReminderPort(), sync: async () => void synced.push(1) }),
        },
      }),
      onboardingStatus: async () => true,
      runAutoBackup: async () => undefined,
    });
    await page.started;
    await settle();
    const tick = page.state.tick;
    const told = bus.emits('mirv://data-changed');
    // [what the words read again, in page ticks, data changes told to the widget, reminder resyncs]
    const readAgain = () => [page!.state.tick - tick, bus.emits('mirv://data-changed') - told, synced.length];

    // One word, the same store: one question, read again once.
    word();
    expect(asks).toHaveLength(1);
    asks[0].resolve(same);
    await settle();
    expect(readAgain()).toEqual([1, 1, 1]);

    // Five words in a row: the first asks, the four others while it asks are one more question.
    for (let i = 0; i < 5; i++) word();
    expect(asks).toHaveLength(2);
    asks[1].resolve(same);
    await settle();
    expect(asks).toHaveLength(3);
    expect(readAgain()).toEqual([2, 2, 2]);
    asks[2].resolve(same);
    await settle();
    expect(asks).toHaveLength(3);
    expect(readAgain()).toEqual([3, 3, 3]);

    // Which file is there cannot be told: nothing read, nothing said; the next word asks again.
    word();
    asks[3].resolve(undefined);
    await settle();
    expect(readAgain()).toEqual([3, 3, 3]);
    word();
    expect(asks).toHaveLength(5);
    asks[4].resolve(same);
    await settle();
    expect(readAgain()).toEqual([4, 4, 4]);
    expect([page.state.notice, page.state.failureText, page.state.dropped, page.state.facade]).toEqual(['', '', 0, facade]);
  });
});

describe('the main page when mirv.db is replaced, moved away or deleted under it', () => {
  /** Two stores side by side, with the same ids: the page's, and another one a sync tool puts in its place. */
  async function twoStores(dir: string) {
    const now = Date.now();
    const mine = await openTestDb({ dir, file: 'a.db' });
    await mine.repo.insert({ ...defaultTask(now), title: '买牛奶', dueAt: now + 3_600_000 });
    await mine.repo.insert({ ...defaultTask(now), title: '写报告', dueAt: now + 7_200_000 });
    await mine.close();
    const other = await openTestDb({ dir, file: 'b.db' });
    await other.repo.insert({ ...defaultTask(now), title: '交房租', dueAt: now + 3_600_000 });
    await other.repo.insert({ ...defaultTask(now), title: '别的库第二条', note: '别的库的备注', dueAt: now + 7_200_000 });
    await other.close();
  }

  /** The page over the real data layer, whose SQL bridge is the swapping stand-in. */
  function pageOver(dir: string) {
    const driver = new SwappedStoreDriver({ a: join(dir, 'a.db'), b: join(dir, 'b.db') });
    const events = new FakeEvents();
    const trays: number[] = [];
    const trayFiles: unknown[] = [];
    // A click on a notification, as the notification service hands it to the page.
    let clickReminder: (action: { actionId: string; notification: { id: number; extra?: Record<string, unknown> } | null }) => void = () =>
      undefined;
    // The tray's answers can be held back (the native half busy): `hold` until `release`.
    let held: Promise<void> | null = null;
    let release = (): void => undefined;
    const hold = () => {
      held = new Promise<void>((resolve) => (release = resolve));
    };
    // The logs the native half lists as set aside and not seen yet, and what the page said it saw.
    const logsAside: SetAsideLog[] = [];
    const logsSeen: string[][] = [];
    const layer = layerOver(
      dir,
      driver,
      events,
      async <T>(cmd: string, args?: Record<string, unknown>) => {
        if (cmd === 'tray_next') {
          trays.push(args?.taskId as number);
          trayFiles.push(args?.file);
          if (held) await held;
        }
        if (cmd === 'store_status') return { state: 'ok', checked: true, cause: '', owner: '', user: '', logsAside: [...logsAside] } as T;
        if (cmd === 'store_logs_seen') logsSeen.push(args?.seen as string[]);
        return null as T;
      },
      async (handler) => {
        clickReminder = handler;
        return { unregister: async () => undefined };
      },
    );
    const said: string[] = [];
    const opened: number[] = [];
    // What the page showed, change by change: the file of its facade ('' none) and how often it dropped it.
    const shown: string[] = [];
    const started = startDataLayerForPage({
      data: layer,
      onboardingStatus: async () => true,
      runAutoBackup: async () => undefined,
      trayFailed: (text) => said.push(text),
      openTask: (id) => opened.push(id),
      onChange: (st) => shown.push(`${st.facade?.tasks.db.file ?? ''}/${st.dropped}`),
    });
    return {
      driver,
      events,
      trays,
      trayFiles,
      logsAside,
      logsSeen,
      said,
      opened,
      shown,
      page: started,
      hold,
      release: () => release(),
      clickReminder: (id: number, extra?: Record<string, unknown>) => clickReminder({ actionId: 'default', notification: { id, extra } }),
    };
  }

  /** The page started over the two stores, the first at mirv.db's place, once the tray has its next task. */
  async function started() {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const dir = makeTempDir();
    await twoStores(dir);
    const run = pageOver(dir);
    page = run.page;
    await page.started;
    await vi.waitFor(() => expect(run.trays).toContain(1), PATIENCE);
    return { dir, run, view: run.page };
  }

  const rowsOf = async (dir: string, file: string) => {
    const db = await openTestDb({ dir, file, migrate: false });
    try {
      return (await db.db.select('SELECT id, title, note, done FROM tasks ORDER BY id')).map((r) => ({ ...r }));
    } finally {
      await db.close();
    }
  };

  it('drops what it shows before it adopts the file now there; nothing begun on the old file, nor any id of the tray or the widget read from it, lands in the new one', async () => {
    const { dir, run, view } = await started();
    try {
      expect(view.state.facade?.tasks.db.file).toBe('a');
      const bBefore = await rowsOf(dir, 'b.db');
      const old = view.state.facade!;

      // Another store with the same ids is renamed into mirv.db's place; the native half says so.
      run.driver.swapTo('b');
      run.events.fire('mirv://store-file', {});
      // A check box and a delete on the old cards, before the page has dropped them: refused.
      const toggled = await view.toggleTask(1).catch((e: unknown) => e);
      expect(String(toggled)).toContain(REPLACED_REFUSAL);
      const deleted = await deleteTaskTree(old.tasks, 2).catch((e: unknown) => e);
      expect(String(deleted)).toContain(REPLACED_REFUSAL);

      await vi.waitFor(() => expect(view.state.facade?.tasks.db.file).toBe('b'), PATIENCE);
      // The cards went (no facade) before the new file was adopted, and the tray named nothing of the old file meanwhile.
      const from = run.shown.indexOf('/1');
      expect(from).toBeGreaterThan(-1);
      expect(run.shown.slice(from).find((x) => x !== '/1')).toBe('b/1');
      expect(run.trays).toContain(0);
      expect(view.state.dropped).toBe(1);
      expect(view.state.notice).toBe(replacedNotice('').text);
      expect(view.state.noticeDetail).toContain(join(dir, 'mirv.db'));

      // The tray's 完成这条 and 推迟到明天 and the widget's check mark with ids read from the old file: refused, said.
      const trayBefore = run.said.length;
      const tray = run.events;
      tray.fire('mirv://widget-toggle', { taskId: 2, file: 'a' });
      tray.fire('mirv://widget-open', { taskId: 2, file: 'a' });
      await settle();
      expect(run.said.slice(trayBefore)).toEqual([WIDGET_OTHER_FILE, WIDGET_OTHER_FILE]);
      expect(await rowsOf(dir, 'b.db')).toEqual(bBefore);
      // A row the widget read from the file now there goes through.
      tray.fire('mirv://widget-toggle', { taskId: 2, file: 'b' });
      await vi.waitFor(async () => expect((await rowsOf(dir, 'b.db'))[1].done).toBe(1), PATIENCE);
      expect((await rowsOf(dir, 'a.db')).map((r) => [r.title, r.done])).toEqual([
        ['买牛奶', 0],
        ['写报告', 0],
      ]);
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });

  it('another program wrote the same store: the page reads it again without a word; another store in its place is still said', async () => {
    const { dir, run, view } = await started();
    try {
      const facade = view.state.facade!;
      const tick = view.state.tick;
      const told = run.events.emits('mirv://data-changed');
      // Another program adds a task due sooner to the very file the page reads, then the native half says so.
      const other = await openTestDb({ dir, file: 'a.db', migrate: false });
      const added = await other.repo.insert({ ...defaultTask(Date.now()), title: '别的程序加的', dueAt: Date.now() + 600_000 });
      await other.close();
      run.events.fire('mirv://store-file', {});
      // Read again as after a write of the page's own: the tray names the new task, the widget is told.
      await vi.waitFor(() => expect(run.trays.at(-1)).toBe(added));
      await settle();
      expect(view.state.tick).toBe(tick + 1);
      expect(run.events.emits('mirv://data-changed')).toBe(told + 1);
      // Nothing said, nothing dropped: the same facade reads on.
      expect([view.state.notice, view.state.failureText, view.state.dropped]).toEqual(['', '', 0]);
      expect(view.state.facade).toBe(facade);
      expect(run.trays).not.toContain(0);

      // Another store at the place: said, and what the page showed goes, as before.
      run.driver.swapTo('b');
      run.events.fire('mirv://store-file', {});
      await vi.waitFor(() => expect(view.state.facade?.tasks.db.file).toBe('b'));
      expect(view.state.notice).toBe(replacedNotice('').text);
      expect(view.state.dropped).toBe(1);
      expect(run.trays).toContain(0);
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });

  it('tells of the logs set aside beside the file written over, each by its path, until the person has seen them', async () => {
    const { dir, run, view } = await started();
    try {
      run.driver.swapTo('b');
      run.events.fire('mirv://store-file', {});
      await vi.waitFor(() => expect(view.state.facade?.tasks.db.file).toBe('b'), PATIENCE);
      expect(view.state.notice).toBe(replacedNotice('').text);
      // The old file's last connection closes: its log goes aside, and the listeners hear of it.
      const wal: SetAsideLog = { path: join(dir, 'mirv-replaced-20261216-101500.db-wal'), kind: 'wal', changes: 25, at: 1 };
      run.logsAside.push(wal);
      run.events.fire('mirv://store-state', {});
      await vi.waitFor(() => expect(view.state.logsAside).toEqual([wal]), PATIENCE);
      expect(view.state.storePath).toBe(join(dir, 'mirv.db'));
      // Beside what the page said of the replacement, which stays.
      expect(view.state.notice).toBe(replacedNotice('').text);
      // Told once: a later word of the store adds nothing; a journal set aside later is added.
      run.events.fire('mirv://store-state', {});
      await settle();
      expect(view.state.logsAside).toEqual([wal]);
      const journal: SetAsideLog = { path: join(dir, 'mirv-damaged-20261216-101501.db-journal'), kind: 'journal', changes: 3, at: 2 };
      run.logsAside.push(journal);
      run.events.fire('mirv://store-state', {});
      await vi.waitFor(() => expect(view.state.logsAside).toEqual([wal, journal]), PATIENCE);

      // 知道了: the native half hears exactly the paths shown, and the notice goes; the native
      // answer listing them still (asked before it was told) brings none of them back.
      await view.seeLogsAside();
      expect(run.logsSeen).toEqual([[wal.path, journal.path]]);
      expect(view.state.logsAside).toEqual([]);
      run.events.fire('mirv://store-state', {});
      await settle();
      expect(view.state.logsAside).toEqual([]);
      // Another set aside after that is told again.
      const later: SetAsideLog = { path: join(dir, 'mirv-replaced-20261216-101502.db-wal'), kind: 'wal', changes: 1, at: 3 };
      run.logsAside.splice(0, run.logsAside.length, later);
      run.events.fire('mirv://store-state', {});
      await vi.waitFor(() => expect(view.state.logsAside).toEqual([later]), PATIENCE);
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });

  it('a check refused while another program writes the file: once it holds still as another file, the page takes it up unasked', async () => {
    const { dir, run, view } = await started();
    try {
      run.driver.rewriting = true;
      await expect(view.toggleTask(2)).rejects.toThrow(REWRITING_READ_REFUSAL);
      // The copy has landed and holds still: another file, with no word of the native half.
      run.driver.swapTo('b');
      run.driver.rewriting = false;
      await vi.waitFor(() => expect(view.state.facade?.tasks.db.file).toBe('b'), PATIENCE);
      expect(view.state.notice).toBe(replacedNotice('').text);
      expect((await rowsOf(dir, 'a.db')).map((r) => r.done)).toEqual([0, 0]);
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });

  it('with nothing at the place it says so and writes nothing; it reads the file once one is there again', async () => {
    const { dir, run, view } = await started();
    try {
      run.driver.swapTo(null);
      run.events.fire('mirv://store-file', {});
      await vi.waitFor(() => expect(view.state.failureText).toBe(goneFailure('').text), PATIENCE);
      expect(view.state.facade).toBeNull();
      expect(view.state.failureDetail).toContain(join(dir, 'mirv.db'));
      expect((await view.toggleTask(1)).message).toBe('not ready');
      // A widget row read from the file before is not opened meanwhile (it would open the next
      // file's row with its id): said.
      const saidBefore = run.said.length;
      run.events.fire('mirv://widget-open', { taskId: 2, file: 'a' });
      await settle();
      expect(run.opened).toEqual([]);
      expect(run.said.slice(saidBefore)).toEqual([WIDGET_OTHER_FILE]);

      // A word that is not about the file changes nothing while none is there.
      run.events.fire('mirv://store-file', {});
      await settle();
      expect(view.state.failureText).toBe(goneFailure('').text);

      // Put back: the page reads it again, and says what happened.
      run.driver.swapTo('a');
      run.events.fire('mirv://store-file', {});
      await vi.waitFor(() => expect(view.state.facade?.tasks.db.file).toBe('a'), PATIENCE);
      expect(view.state.failureText).toBe('');
      expect(view.state.notice).toBe(replacedNotice('').text);
      expect((await rowsOf(dir, 'a.db')).map((r) => r.done)).toEqual([0, 0]);
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });

  it('a tray item acts on the task and file of its own menu: an open menu of the file before is refused, though the tray names the same id of the new one', async () => {
    const { dir, run, view } = await started();
    try {
      expect(run.trayFiles.at(run.trays.indexOf(1))).toBe('a');
      run.driver.swapTo('b');
      run.events.fire('mirv://store-file', {});
      await vi.waitFor(() => expect(view.state.facade?.tasks.db.file).toBe('b'), PATIENCE);
      await vi.waitFor(() => expect([run.trays.at(-1), run.trayFiles.at(-1)]).toEqual([1, 'b']), PATIENCE);
      const before = run.said.length;
      // The menu built before (its items name 1 of a) is clicked after the tray took 1 of b.
      run.events.fire('mirv://tray-complete-next', { taskId: 1, file: 'a' });
      run.events.fire('mirv://tray-postpone-next', { taskId: 1, file: 'a' });
      await settle();
      expect(run.said.slice(before)).toEqual([TRAY_OTHER_FILE, TRAY_OTHER_FILE]);
      const untouched = await rowsOf(dir, 'b.db');
      expect(untouched.map((r) => [r.id, r.done])).toEqual([
        [1, 0],
        [2, 0],
      ]);
      // A menu of b that names 2 (no longer next) completes 2, never the task next now.
      run.events.fire('mirv://tray-complete-next', { taskId: 2, file: 'b' });
      await vi.waitFor(async () => expect((await rowsOf(dir, 'b.db'))[1].done).toBe(1), PATIENCE);
      expect((await rowsOf(dir, 'b.db'))[0].done).toBe(0);
      expect((await rowsOf(dir, 'a.db')).map((r) => r.done)).toEqual([0, 0]);
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });

  it('a reminder of a task read from the file before is not opened once another file is at its place', async () => {
    const { dir, run, view } = await started();
    try {
      run.clickReminder(1, { file: 'a' });
      await vi.waitFor(() => expect(run.opened).toEqual([1]), PATIENCE);
      run.driver.swapTo('b');
      run.events.fire('mirv://store-file', {});
      await vi.waitFor(() => expect(view.state.facade?.tasks.db.file).toBe('b'), PATIENCE);
      const before = run.said.length;
      run.clickReminder(1, { file: 'a' });
      await settle();
      expect(run.opened).toEqual([1]);
      expect(run.said.slice(before)).toEqual([REMINDER_OTHER_FILE]);
      // A reminder of the file now there opens its task.
      run.clickReminder(2, { file: 'b' });
      await vi.waitFor(() => expect(run.opened).toEqual([1, 2]), PATIENCE);
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });

  it("the tray's items act on an id only while the page reads the file it was named from", async () => {
    const { dir, run, view } = await started();
    try {
      const fireTray = (event: string, id: number) => run.events.fire(event, id);

      // The tray took id 1 of the old file; its next sends wait on the native half.
      run.hold();
      run.driver.swapTo('b');
      run.events.fire('mirv://store-file', {});
      await vi.waitFor(() => expect(view.state.facade?.tasks.db.file).toBe('b'), PATIENCE);
      await vi.waitFor(() => expect(run.trays.at(-1)).toBe(1), PATIENCE);
      const before = run.said.length;
      // So the tray still holds the old file's 1 (and never named 2 of the new one).
      fireTray('mirv://tray-complete-next', 1);
      fireTray('mirv://tray-postpone-next', 1);
      fireTray('mirv://tray-complete-next', 2);
      await settle();
      expect(run.said.slice(before)).toEqual([TRAY_OTHER_FILE, TRAY_OTHER_FILE, TRAY_OTHER_FILE]);
      const b = await rowsOf(dir, 'b.db');
      expect(b.map((r) => [r.id, r.done])).toEqual([
        [1, 0],
        [2, 0],
      ]);
      // Once the tray took the new file's 1, that goes.
      run.release();
      await settle();
      fireTray('mirv://tray-complete-next', 1);
      await vi.waitFor(async () => expect((await rowsOf(dir, 'b.db'))[0].done).toBe(1), PATIENCE);
      expect((await rowsOf(dir, 'a.db')).map((r) => r.done)).toEqual([0, 0]);
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });
});

describe('the main page’s start screens follow the file at mirv.db’s place', () => {
  /** The page over the real data layer on two stores, the first at the place, with how the native half finds the store set by the test. */
  async function pageWith(status: Record<string, unknown>, refusesOpen = false) {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const dir = makeTempDir();
    const now = Date.now();
    for (const [file, title] of [
      ['a.db', '损坏前的任务'],
      ['b.db', '换进来的任务'],
    ]) {
      const store = await openTestDb({ dir, file });
      await store.repo.insert({ ...defaultTask(now), title, dueAt: now + 3_600_000 });
      await store.close();
    }
    const driver = new SwappedStoreDriver({ a: join(dir, 'a.db'), b: join(dir, 'b.db') });
    // As the bridge refuses to open a store with something else in its log's place.
    const found = { current: status, refusesOpen };
    const load = driver.load.bind(driver);
    driver.load = async (url) => {
      if (found.refusesOpen) throw new Error('unable to open database file');
      return load(url);
    };
    const events = new FakeEvents();
    let reminderStarts = 0;
    const layer = layerOver(dir, driver, events, async <T>(cmd: string) => (cmd === 'store_status' ? (found.current as T) : (null as T)));
    const start = layer.reminders.start.bind(layer.reminders);
    layer.reminders.start = () => {
      reminderStarts += 1;
      return start();
    };
    page = startDataLayerForPage({ data: layer, onboardingStatus: async () => true, runAutoBackup: async () => undefined });
    await page.started;
    return { dir, driver, events, found, view: page, reminderStarts: () => reminderStarts };
  }

  const base = { checked: true, owner: '', user: 'me' };
  const ok = { ...base, state: 'ok', cause: '' };

  it('a damaged store replaced while the page shows 已损坏: the page comes up on the file now there once it is sound, and not before', async () => {
    const run = await pageWith({ ...base, state: 'damaged', cause: 'damaged' });
    try {
      expect(run.view.state.failureFault).toBe('damaged');
      const damagedText = run.view.state.failureText;
      // A word from the folder while the damaged file is still there: the page stays where it is.
      run.events.fire('mirv://store-file', {});
      await settle();
      await vi.waitFor(() => expect(run.view.state.failureFault).toBe('damaged'), PATIENCE);
      expect(run.view.state.failureText).toBe(damagedText);
      expect(run.view.state.facade).toBeNull();

      // A sound store renamed into its place.
      run.driver.swapTo('b');
      run.found.current = ok;
      run.events.fire('mirv://store-file', {});
      await vi.waitFor(() => expect(run.view.state.facade?.tasks.db.file).toBe('b'), PATIENCE);
      expect(run.view.state.failureText).toBe('');
      expect(run.view.state.failureFault).toBe('');
      expect(run.view.state.ready).toBe(true);
      expect((await run.view.state.facade!.tasks.queryAllForExport()).map((t) => t.title)).toEqual(['换进来的任务']);
      // The reminders, which did not start on the damaged store, start now.
      expect(run.reminderStarts()).toBe(1);
    } finally {
      rmSync(run.dir, { recursive: true, force: true });
    }
  });

  it.each([
    ['a FIFO in the place of its log', { ...base, state: 'unusable', cause: 'not_regular', part: '-wal' }],
    ['a folder in the place of its log', { ...base, state: 'unusable', cause: 'folder', part: '-wal' }],
  ])('the advice about %s goes once it has gone, and the page comes up on the same file', async (_what, found) => {
    const run = await pageWith(found, true);
    try {
      expect(run.view.state.failureFault).toBe('unusable');
      expect(run.view.state.failureText).toContain('附属文件');
      // Still there: the advice stays.
      run.events.fire('mirv://store-file', {});
      await settle();
      expect(run.view.state.failureText).toContain('附属文件');
      expect(run.view.state.facade).toBeNull();
      run.found.refusesOpen = false;
      run.found.current = ok;
      run.events.fire('mirv://store-file', {});
      await vi.waitFor(() => expect(run.view.state.facade?.tasks.db.file).toBe('a'), PATIENCE);
      expect(run.view.state.failureText).toBe('');
      // Nothing was replaced: nothing is said about it.
      expect(run.view.state.notice).toBe('');
    } finally {
      rmSync(run.dir, { recursive: true, force: true });
    }
  });
});
