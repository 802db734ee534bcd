// @vitest-environment happy-dom
// The widget page over real SQLite files, fake app events and a recording window control.
import { act, cleanup, fireEvent, render } from '@testing-library/preact';
import { rmSync } from 'node:fs';
import { join } from 'node:path';
import { afterEach, beforeEach, describe, expect, it, vi, type MockInstance } from 'vitest';
import { createDatabaseOpener, migrateDatabase, type DatabaseHandle } from '../data/db';
import { storeFileWord } from '../data/storeFile';
import { deferred, type Deferred } from '../data/testing/deferred';
import { SwappedStoreDriver } from '../data/testing/swappedStore';
import { defaultTask, type Task } from '../data/task';
import { FakeEvents } from '../data/testing/fakeEvents';
import { local, makeTempDir, openTestDb, useTimeZone, type TestDb } from '../data/testing/harness';
import { createAppEvents } from '../data/widgetBridge';
import { fitGeometryToArea, loadWidgetPrefs, saveWidgetPrefs, type WidgetGeometry } from '../ui/widgetPrefs';
import { STORE_STATE_EVENT } from '../runtime/eventNames';
import type { StoreStatus } from '../data/store';
import {
  CLOCK_TICK_MS,
  REFRESH_INTERVAL_MS,
  STACKING_NOTE_MS,
  START_RETRY_MS,
  STORE_DAMAGED_NOTE,
  STORE_READ_ONLY_NOTE,
  STORE_UNUSABLE_NOTE,
  WidgetView,
  type WidgetViewPorts,
} from './WidgetView';
import type { WidgetWindow } from './widgetWindow';

useTimeZone('Asia/Shanghai');

/**
 * A window control that records its calls in one list (the drag hand-overs in their own, since
 * the page asks once at start); `desktop.drags` says whether the desktop drags the card.
 */
function recordingWindow() {
  const calls: Array<[string, ...unknown[]]> = [];
  // `refuse`: what the desktop answers a stacking request it does not carry out ('' carries it out).
  const desktop = { drags: false, asked: 0, refuse: '' };
  const refused = new Set<(why: string) => void>();
  const stack = (call: [string, ...unknown[]]) => {
    calls.push(call);
    if (desktop.refuse !== '') for (const tell of [...refused]) tell(desktop.refuse);
    return desktop.refuse;
  };
  const win: WidgetWindow = {
    applyWidgetGeometry: async (g: WidgetGeometry) => {
      calls.push(['applyWidgetGeometry', { ...g }]);
      return fitGeometryToArea(g, null);
    },
    moveWidget: async (x, y) => void calls.push(['moveWidget', x, y]),
    resizeWidget: async (w, h) => void calls.push(['resizeWidget', w, h]),
    setWidgetOnTop: async (top) => stack(['setWidgetOnTop', top]),
    sendWidgetToBottom: async () => stack(['sendWidgetToBottom']),
    onStackingRefused: (handler) => {
      refused.add(handler);
      return () => void refused.delete(handler);
    },
    startDrag: async () => {
      desktop.asked++;
      return desktop.drags;
    },
    openWidgetSettings: async () => void calls.push(['openWidgetSettings']),
    applyWidgetVisibility: async (v) => {
      calls.push(['applyWidgetVisibility', v]);
      return v;
    },
    applyStoredWidgetVisibility: async () => {
      calls.push(['applyStoredWidgetVisibility']);
      return true;
    },
  };
  return { win, calls, desktop, names: () => calls.map((c) => c[0]) };
}

/** Lets every answer come in: a few turns of the event loop (of the fake clock, where a test runs on it). */
const settle = async (rounds = 8) => {
  for (let i = 0; i < rounds; i++) {
    await act(async () => {
      if (vi.isFakeTimers()) await vi.advanceTimersByTimeAsync(0);
      else await new Promise((res) => setTimeout(res, 0));
    });
  }
};

let db: TestDb;
let events: FakeEvents;
let rec: ReturnType<typeof recordingWindow>;
let warn: MockInstance<typeof console.warn>;

function ports(overrides: Partial<WidgetViewPorts> = {}): WidgetViewPorts {
  return {
    openDatabase: async () => db.db,
    events: createAppEvents(events),
    window: rec.win,
    isDesktop: () => true,
    ...overrides,
  };
}

async function mount(p: WidgetViewPorts = ports()) {
  const view = render(<WidgetView ports={p} />);
  await settle();
  return view;
}

const card = () => document.querySelector<HTMLElement>('.widget')!;
const titles = () => [...document.querySelectorAll('.widget__row-title')].map((e) => e.textContent);
const insert = (fields: Partial<Task>) => db.repo.insert({ ...defaultTask(Date.now()), ...fields });

beforeEach(async () => {
  localStorage.clear();
  db = await openTestDb();
  events = new FakeEvents();
  rec = recordingWindow();
  warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
});
afterEach(async () => {
  cleanup();
  vi.useRealTimers();
  warn.mockRestore();
  vi.unstubAllGlobals();
  await db.close();
});

const todayAt = (h: number) => {
  const d = new Date();
  d.setHours(h, 0, 0, 0);
  return d.getTime();
};

describe('start-up', () => {
  it('fits and stores the geometry, applies the stored visibility, refreshes, then listens', async () => {
    localStorage.setItem('mirv.widget.geometry', '{"x":10,"y":20,"w":2000,"h":50}');
    await insert({ title: '写周报', dueAt: todayAt(23) });
    await mount();
    expect(rec.calls.slice(0, 2)).toEqual([['applyWidgetGeometry', { x: 10, y: 20, w: 2000, h: 50 }], ['applyStoredWidgetVisibility']]);
    expect(JSON.parse(localStorage.getItem('mirv.widget.geometry')!)).toEqual({ x: 10, y: 20, w: 960, h: 120 });
    expect(titles()).toEqual(['写周报']);
    expect(events.registered).toEqual(['mirv://data-changed', 'mirv://db-ready', 'mirv://widget-visible']);
    // The normalised preferences are written back once.
    expect(loadWidgetPrefs()).toEqual(JSON.parse(localStorage.getItem('mirv.widget.prefs')!));
    expect(warn).not.toHaveBeenCalled();
  });

  it('off the desktop platforms the stored visibility is not applied and the warning is written', async () => {
    await mount(ports({ isDesktop: () => false }));
    expect(rec.names()).not.toContain('applyStoredWidgetVisibility');
    expect(warn.mock.calls.map((c) => String(c[0]))).toContain('[widget] 桌面小组件已被用户隐藏（我的 → 桌面小组件）');
  });

  it('a failed first refresh is tried once more after 500 ms; data-changed and db-ready refresh', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    let fails = 1;
    await mount(
      ports({
        openDatabase: async () => {
          if (fails-- > 0) throw 'no such table: tasks';
          return db.db;
        },
      }),
    );
    expect(warn.mock.calls.map((c) => String(c[0]))).toContain('[widget] refresh failed: no such table: tasks');
    await insert({ title: '重试后出现', dueAt: todayAt(23) });
    await act(async () => {
      await vi.advanceTimersByTimeAsync(START_RETRY_MS - 1);
    });
    expect(titles()).toEqual([]);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1);
    });
    await settle();
    expect(titles()).toEqual(['重试后出现']);
    await insert({ title: '第二条', dueAt: todayAt(23) + 1 });
    events.fire('mirv://data-changed', {});
    await settle();
    expect(titles()).toEqual(['重试后出现', '第二条']);
    await insert({ title: '第三条', dueAt: todayAt(23) + 2 });
    events.fire('mirv://db-ready', {});
    await settle();
    expect(titles()).toHaveLength(3);
  });

  it('data-changed refreshes only for a change of what the card shows', async () => {
    await mount();
    await insert({ title: '新任务', dueAt: todayAt(23) });
    db.rec.clear();
    // A focus session or an anniversary written on the main page: nothing is read.
    events.fire('mirv://data-changed', { kinds: ['focus', 'anniversaries'] });
    await settle();
    expect(db.rec.log).toHaveLength(0);
    expect(titles()).toEqual([]);
    events.fire('mirv://data-changed', { kinds: ['tasks'] });
    await settle();
    expect(titles()).toEqual(['新任务']);
    // A sender that names nothing (or something unknown) changed everything.
    await insert({ title: '代理写的', dueAt: todayAt(23) + 1 });
    events.fire('mirv://data-changed', { kinds: ['focus', 'later-kind'] });
    await settle();
    expect(titles()).toEqual(['新任务', '代理写的']);
    // The tag links read are those of the tasks the card lists, never the whole table's.
    expect(db.rec.statements().some((q) => q.includes('FROM task_tags') && !q.includes('IN ('))).toBe(false);
  });

  it('on a first start it waits for the main page to migrate the database, and reads only then', async () => {
    const fresh = await openTestDb({ migrate: false });
    try {
      fresh.rec.clear();
      await mount(ports({ openDatabase: async () => fresh.db }));
      // Nothing read but the schema version, nothing logged: there is nothing to read yet.
      expect(fresh.rec.log.map((r) => r.query)).toEqual(['PRAGMA user_version']);
      expect(warn).not.toHaveBeenCalled();
      expect(titles()).toEqual([]);
      // The main page migrates and says so.
      await migrateDatabase(fresh.db);
      await fresh.repo.insert({ ...defaultTask(Date.now()), title: '迁移后出现', dueAt: todayAt(23) });
      events.fire('mirv://db-ready', {});
      await settle();
      expect(titles()).toEqual(['迁移后出现']);
      expect(warn).not.toHaveBeenCalled();
    } finally {
      await fresh.close();
    }
  });

  it('a data change also tells it that the database is ready', async () => {
    const fresh = await openTestDb({ migrate: false });
    try {
      await mount(ports({ openDatabase: async () => fresh.db }));
      await migrateDatabase(fresh.db);
      await fresh.repo.insert({ ...defaultTask(Date.now()), title: '改动后出现', dueAt: todayAt(23) });
      // Even a change of something the card does not show: it is the first sign of the database.
      events.fire('mirv://data-changed', { kinds: ['focus'] });
      await settle();
      expect(titles()).toEqual(['改动后出现']);
      expect(warn).not.toHaveBeenCalled();
    } finally {
      await fresh.close();
    }
  });

  it('an older refresh that answers last does not overwrite a newer one', async () => {
    const other = await openTestDb();
    try {
      await other.repo.insert({ ...defaultTask(Date.now()), title: '旧答案', dueAt: todayAt(23) });
      await insert({ title: '新答案', dueAt: todayAt(23) });
      const pending: Array<(h: DatabaseHandle) => void> = [];
      let calls = 0;
      await mount(
        ports({
          openDatabase: () => {
            calls++;
            if (calls === 1) return Promise.resolve(db.db);
            return new Promise<DatabaseHandle>((res) => pending.push(res));
          },
        }),
      );
      events.fire('mirv://data-changed', {}); // older: will answer with the old file
      events.fire('mirv://data-changed', {}); // newer
      await settle();
      expect(pending).toHaveLength(2);
      pending[1](db.db);
      await settle();
      pending[0](other.db);
      await settle();
      expect(titles()).toEqual(['新答案']);
    } finally {
      await other.close();
    }
  });

  it('widget-visible true shows the card, re-applies the geometry and refreshes', async () => {
    await mount();
    rec.calls.length = 0;
    events.fire('mirv://widget-visible', { visible: true });
    await settle();
    expect(rec.names()).toEqual(['applyWidgetVisibility', 'applyWidgetGeometry']);
    rec.calls.length = 0;
    events.fire('mirv://widget-visible', { visible: false });
    await settle();
    expect(rec.calls).toEqual([['applyWidgetVisibility', false]]);
  });

  it('a listener that cannot be registered is logged and the others go on', async () => {
    events.refuseListen.add('mirv://db-ready');
    await mount();
    expect(events.registered).toEqual(['mirv://data-changed', 'mirv://widget-visible']);
    expect(warn.mock.calls.map((c) => String(c[0]))).toContain('[widget] onDbReady failed: event.listen not allowed');
  });
});

describe('a hidden card costs nothing', () => {
  /** The page's clock and refresh timers that are running now, by their periods (fake intervals). */
  function watchTimers() {
    const set = vi.spyOn(globalThis, 'setInterval');
    const clear = vi.spyOn(globalThis, 'clearInterval');
    return () => {
      const cleared = new Set(clear.mock.calls.map((c) => c[0]));
      return set.mock.calls
        .map((c, i) => ({ ms: c[1], id: set.mock.results[i].value }))
        .filter((t) => !cleared.has(t.id) && (t.ms === CLOCK_TICK_MS || t.ms === REFRESH_INTERVAL_MS))
        .map((t) => t.ms)
        .sort((a, b) => Number(a) - Number(b));
    };
  }

  let opens = 0;
  const counting = (overrides: Partial<WidgetViewPorts> = {}) =>
    ports({
      openDatabase: async () => {
        opens++;
        return db.db;
      },
      ...overrides,
    });
  beforeEach(() => {
    opens = 0;
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] });
    vi.setSystemTime(todayAt(9));
  });
  const advance = async (ms: number) => {
    await act(async () => {
      await vi.advanceTimersByTimeAsync(ms);
    });
    await settle();
  };

  it('hidden at start: no read, no module, no timer, not even for data changes; the first show reads and draws the data', async () => {
    const timers = watchTimers();
    await insert({ title: '隐藏时已有', dueAt: todayAt(23) });
    rec.win.applyStoredWidgetVisibility = async () => {
      rec.calls.push(['applyStoredWidgetVisibility']);
      return false;
    };
    await mount(counting());
    expect(rec.names()).toEqual(['applyWidgetGeometry', 'applyStoredWidgetVisibility']);
    expect(events.registered).toEqual(['mirv://data-changed', 'mirv://db-ready', 'mirv://widget-visible']);
    expect(opens).toBe(0);
    // The card's frame only: its grips, no module.
    expect([...card().children].map((e) => e.className)).toEqual([
      'widget__handle widget__handle--e',
      'widget__handle widget__handle--s',
      'widget__handle widget__handle--se',
    ]);
    expect(timers()).toEqual([]);
    await insert({ title: '隐藏时新增', dueAt: todayAt(22) });
    events.fire('mirv://data-changed', { kinds: ['tasks'] });
    events.fire('mirv://db-ready', {});
    await advance(REFRESH_INTERVAL_MS * 2);
    expect(opens).toBe(0);

    events.fire('mirv://widget-visible', { visible: true });
    await settle();
    expect(opens).toBe(1);
    expect(titles()).toEqual(['隐藏时新增', '隐藏时已有']);
    expect(timers()).toEqual([CLOCK_TICK_MS, REFRESH_INTERVAL_MS]);
    // Shown, the minute's refresh reads what changed.
    await insert({ title: '一分钟后出现', dueAt: todayAt(23) + 1 });
    await advance(REFRESH_INTERVAL_MS);
    expect(opens).toBe(2);
    expect(titles()).toContain('一分钟后出现');
  });

  it('hidden later (event or menu), its timers stop and changes read nothing; shown again, it reads them', async () => {
    const timers = watchTimers();
    await mount(counting());
    expect(opens).toBe(1);
    expect(timers()).toEqual([CLOCK_TICK_MS, REFRESH_INTERVAL_MS]);
    for (const hide of [
      () => events.fire('mirv://widget-visible', { visible: false }),
      () => {
        fireEvent.contextMenu(card(), { clientX: 20, clientY: 20 });
        fireEvent.click([...document.querySelectorAll<HTMLElement>('.widget__menu-item')].find((e) => e.textContent === '隐藏小组件')!);
        expect(rec.calls.at(-1)).toEqual(['applyWidgetVisibility', false]);
      },
    ]) {
      hide();
      await settle();
      expect(timers()).toEqual([]);
      const before = opens;
      const title = `隐藏期间 ${before}`;
      await insert({ title, dueAt: todayAt(23) });
      events.fire('mirv://data-changed', { kinds: ['tasks'] });
      await advance(REFRESH_INTERVAL_MS);
      expect(opens).toBe(before);
      expect(titles()).not.toContain(title);
      events.fire('mirv://widget-visible', { visible: true });
      await settle();
      expect(opens).toBe(before + 1);
      expect(titles()).toContain(title);
      expect(timers()).toEqual([CLOCK_TICK_MS, REFRESH_INTERVAL_MS]);
    }
  });

  it('shown again, it draws no module until its new read answers: never what it read before it was hidden', async () => {
    const id = await insert({ title: '隐藏前的任务', dueAt: todayAt(22) });
    const pending: Array<(h: DatabaseHandle) => void> = [];
    await mount(
      counting({
        openDatabase: () => {
          opens++;
          return opens === 1 ? Promise.resolve(db.db) : new Promise<DatabaseHandle>((res) => pending.push(res));
        },
      }),
    );
    expect(titles()).toEqual(['隐藏前的任务']);
    events.fire('mirv://widget-visible', { visible: false });
    await settle();
    await db.repo.setDone(id, true, Date.now());
    events.fire('mirv://widget-visible', { visible: true });
    await settle();
    expect(pending).toHaveLength(1);
    expect(titles()).toEqual([]);
    pending[0](db.db);
    await settle();
    expect(document.querySelector('.widget__row.is-done .widget__row-title')?.textContent).toBe('隐藏前的任务');
  });

  it('a change of the wallpaper layer shows a hidden card, which then reads', async () => {
    await insert({ title: '贴壁纸后出现', dueAt: todayAt(23) });
    rec.win.applyStoredWidgetVisibility = async () => false;
    await mount(counting());
    expect(opens).toBe(0);
    saveWidgetPrefs({ wallpaperLayer: true });
    window.dispatchEvent(new StorageEvent('storage', { key: 'mirv.widget.prefs' }));
    await settle();
    expect(opens).toBe(1);
    expect(titles()).toEqual(['贴壁纸后出现']);
  });
});

describe('rows and clicks', () => {
  let id = 0;
  beforeEach(async () => {
    id = await insert({ title: '买菜', dueAt: todayAt(23) });
  });

  it('the check button toggles through the main window; a row click or Enter opens', async () => {
    await mount();
    fireEvent.click(document.querySelector('.widget__check')!);
    fireEvent.click(document.querySelector('.widget__row')!);
    fireEvent.keyDown(document.querySelector('.widget__row')!, { key: 'Enter' });
    await settle(2);
    expect(events.emitted).toEqual([
      { event: 'mirv://widget-toggle', payload: { taskId: id } },
      { event: 'mirv://widget-open', payload: { taskId: id } },
      { event: 'mirv://widget-open', payload: { taskId: id } },
    ]);
  });

  // mirv.db replaced under the card (word of the native half, or a read refused because its file
  // is not there): the rows of the old file go, it reads the file now there, and a check mark or a
  // click names the file its row was read from, so that the main window acts only on that file.
  it('mirv.db replaced: the old rows go, the file now there is read, and every row handed over names its file', async () => {
    const dir = makeTempDir();
    try {
      for (const [file, title] of [
        ['a.db', '甲库的任务'],
        ['b.db', '乙库的任务'],
      ]) {
        const store = await openTestDb({ dir, file });
        await store.repo.insert({ ...defaultTask(Date.now()), title, dueAt: todayAt(23) });
        await store.close();
      }
      const driver = new SwappedStoreDriver({ a: join(dir, 'a.db'), b: join(dir, 'b.db') });
      const word = storeFileWord(events);
      const openDatabase = createDatabaseOpener(
        driver,
        { appConfigDir: async () => dir, join: async (...p) => join(...p) },
        {
          onReplaced: () => word.tell(),
        },
      );
      await mount(ports({ openDatabase, forgetDatabase: () => openDatabase.forget(), onStoreFileChange: word.onChange }));
      expect(titles()).toEqual(['甲库的任务']);
      fireEvent.click(document.querySelector('.widget__check')!);

      driver.swapTo('b');
      events.fire('mirv://store-file', {});
      await settle();
      expect(titles()).toEqual(['乙库的任务']);
      fireEvent.click(document.querySelector('.widget__check')!);
      fireEvent.click(document.querySelector('.widget__row')!);

      // Put back without a word: the next read is refused, and that is word enough.
      driver.swapTo('a');
      events.fire('mirv://data-changed', {});
      await settle();
      expect(titles()).toEqual(['甲库的任务']);
      await settle(2);
      expect(events.emitted).toEqual([
        { event: 'mirv://widget-toggle', payload: { taskId: 1, file: 'a' } },
        { event: 'mirv://widget-toggle', payload: { taskId: 1, file: 'b' } },
        { event: 'mirv://widget-open', payload: { taskId: 1, file: 'b' } },
      ]);
      await driver.closeAll();
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });

  // Another program wrote the very store the card reads (the native half's word; the same file is
  // at the place): the card reads its rows again, without a word, keeping what it shows meanwhile.
  // Words that come while it asks which file is there are taken together: one more question.
  it('the same store written by another program: its rows read again, silently; a storm of words is one more read', async () => {
    const dir = makeTempDir();
    try {
      const addTo = async (title: string, hour: number) => {
        const store = await openTestDb({ dir, file: 'a.db' });
        await store.repo.insert({ ...defaultTask(Date.now()), title, dueAt: todayAt(hour) });
        await store.close();
      };
      await addTo('甲', 23);
      const driver = new SwappedStoreDriver({ a: join(dir, 'a.db') });
      const word = storeFileWord(events);
      const openDatabase = createDatabaseOpener(
        driver,
        { appConfigDir: async () => dir, join: async (...p) => join(...p) },
        { onReplaced: () => word.tell() },
      );
      const forget = vi.fn(() => openDatabase.forget());
      await mount(ports({ openDatabase, forgetDatabase: forget, onStoreFileChange: word.onChange }));
      expect(titles()).toEqual(['甲']);
      // Each question of the card waits for the test's answer.
      const asks: Array<Deferred<string | null | undefined>> = [];
      vi.spyOn(await openDatabase(), 'fileNow').mockImplementation(() => {
        const ask = deferred<string | null | undefined>();
        asks.push(ask);
        return ask.promise;
      });

      await addTo('乙', 21);
      let ran = driver.ran.length;
      events.fire('mirv://store-file', {});
      await settle();
      expect(asks).toHaveLength(1);
      expect(titles()).toEqual(['甲']);
      asks[0].resolve('a');
      await settle();
      expect(titles()).toEqual(['乙', '甲']);
      const oneRead = driver.ran.length - ran;
      expect(oneRead).toBeGreaterThan(0);
      expect(document.querySelector('.widget__store')).toBeNull();
      expect(forget).not.toHaveBeenCalled();

      // Five words in a row: the first asks, the four others while it asks are one more question.
      await addTo('丙', 22);
      ran = driver.ran.length;
      for (let i = 0; i < 5; i++) events.fire('mirv://store-file', {});
      await settle();
      expect(asks).toHaveLength(2);
      asks[1].resolve('a');
      await settle();
      expect(asks).toHaveLength(3);
      asks[2].resolve('a');
      await settle();
      expect(asks).toHaveLength(3);
      expect(driver.ran.length - ran).toBe(2 * oneRead);
      expect(titles()).toEqual(['乙', '丙', '甲']);

      // Which file is there cannot be told: nothing read; the next word asks again.
      ran = driver.ran.length;
      events.fire('mirv://store-file', {});
      await settle();
      asks[3].resolve(undefined);
      await settle();
      expect(driver.ran.length).toBe(ran);
      expect(titles()).toEqual(['乙', '丙', '甲']);
      expect(forget).not.toHaveBeenCalled();
      await driver.closeAll();
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });

  // How the store stands, as the native half tells it: asked at the start and at each word of a
  // change; a store that cannot be written takes no check mark, a damaged one shows no rows.
  it('a read-only store keeps its rows but sends no check mark; a damaged one says so in their place', async () => {
    let state: StoreStatus['state'] = 'read_only';
    const store = {
      status: async (): Promise<StoreStatus> => ({
        state,
        checked: true,
        cause: state === 'damaged' ? 'damaged' : 'read_only_file',
        owner: '',
        user: 'u',
      }),
      onChange: (handler: () => void) => events.listen(STORE_STATE_EVENT, () => handler()),
    };
    await mount(ports({ store }));
    expect(document.querySelector('.widget__store')!.textContent).toBe(STORE_READ_ONLY_NOTE);
    expect(titles()).toEqual(['买菜']);
    fireEvent.click(document.querySelector('.widget__check')!);
    fireEvent.click(document.querySelector('.widget__row')!);
    await settle(2);
    expect(events.emitted).toEqual([{ event: 'mirv://widget-open', payload: { taskId: id } }]);

    state = 'damaged';
    events.fire(STORE_STATE_EVENT, {});
    await settle();
    expect(document.querySelector('.widget__store--stop')!.textContent).toBe(STORE_DAMAGED_NOTE);
    expect(document.querySelector('.widget__row')).toBeNull();

    state = 'ok';
    events.fire(STORE_STATE_EVENT, {});
    await settle();
    expect(document.querySelector('.widget__store')).toBeNull();
    fireEvent.click(document.querySelector('.widget__check')!);
    await settle(2);
    expect(events.emitted.at(-1)).toEqual({ event: 'mirv://widget-toggle', payload: { taskId: id } });
  });

  // A file this user cannot open, or one whose check could not run: like a damaged one, the card
  // shows no rows (so nothing to check), with its own short line, until the file is usable again.
  it('a store that cannot be used shows its line in place of the rows until it is usable again', async () => {
    let status: StoreStatus = { state: 'ok', checked: true, cause: '', owner: '', user: 'u' };
    const store = {
      status: async (): Promise<StoreStatus> => status,
      onChange: (handler: () => void) => events.listen(STORE_STATE_EVENT, () => handler()),
    };
    await mount(ports({ store }));
    expect(titles()).toEqual(['买菜']);
    for (const cause of ['other_owner', 'no_permission', 'unchecked', 'busy'] as const) {
      status = { state: 'unusable', checked: true, cause, owner: '', user: 'u' };
      events.fire(STORE_STATE_EVENT, {});
      await settle();
      expect([cause, document.querySelector('.widget__store--stop')?.textContent]).toEqual([cause, STORE_UNUSABLE_NOTE]);
      expect(document.querySelector('.widget__row')).toBeNull();

      status = { state: 'ok', checked: true, cause: '', owner: '', user: 'u' };
      events.fire(STORE_STATE_EVENT, {});
      await settle();
      expect(document.querySelector('.widget__store')).toBeNull();
      expect(titles()).toEqual(['买菜']);
    }
  });

  it('a drag moves the window by the pointer distance in physical pixels, stores once and restacks', async () => {
    vi.stubGlobal('devicePixelRatio', 2);
    await mount();
    rec.calls.length = 0;
    const row = document.querySelector('.widget__row')!;
    fireEvent.pointerDown(row, { button: 0, screenX: 100, screenY: 100 });
    await settle(1);
    fireEvent.pointerMove(window, { screenX: 103, screenY: 100 });
    fireEvent.pointerMove(window, { screenX: 110, screenY: 105 });
    fireEvent.pointerUp(window, { screenX: 110, screenY: 105 });
    await settle(2);
    expect(rec.calls).toEqual([['moveWidget', 66, 60], ['moveWidget', 80, 70], ['sendWidgetToBottom']]);
    expect(JSON.parse(localStorage.getItem('mirv.widget.geometry')!)).toEqual({ x: 80, y: 70, w: 360, h: 300 });
    // The click that ends the dragging press does nothing; the next check button click acts.
    fireEvent.click(row);
    fireEvent.pointerDown(document.querySelector('.widget__check')!, { button: 0 });
    fireEvent.click(document.querySelector('.widget__check')!);
    await settle(2);
    expect(events.emitted).toEqual([{ event: 'mirv://widget-toggle', payload: { taskId: id } }]);
  });

  it('a press released at once is followed to its end; a later move without a press moves nothing', async () => {
    await mount();
    rec.calls.length = 0;
    // Dispatched in one go, as a real quick press comes: no drawing happens in between.
    const send = (target: EventTarget, type: string, x: number, y: number) =>
      target.dispatchEvent(new PointerEvent(type, { bubbles: true, button: 0, screenX: x, screenY: y }));
    send(card(), 'pointerdown', 10, 10);
    send(window, 'pointermove', 50, 40);
    send(window, 'pointerup', 50, 40);
    send(window, 'pointermove', 300, 300);
    await settle(2);
    expect(rec.calls).toEqual([['moveWidget', 100, 90], ['sendWidgetToBottom']]);
    expect(card().classList.contains('widget--dragging')).toBe(false);
    expect(JSON.parse(localStorage.getItem('mirv.widget.geometry')!)).toMatchObject({ x: 100, y: 90 });
  });

  it('where the desktop drags the card, a press that moves past the threshold is handed to it once and ends there', async () => {
    rec.desktop.drags = true;
    await mount();
    expect(rec.desktop.asked).toBe(1);
    rec.calls.length = 0;
    const stored = localStorage.getItem('mirv.widget.geometry');
    const row = document.querySelector('.widget__row')!;
    // A click that wobbles less than the threshold is no drag: it opens the row.
    fireEvent.pointerDown(row, { button: 0, screenX: 100, screenY: 100 });
    fireEvent.pointerMove(window, { screenX: 102, screenY: 102 });
    fireEvent.pointerUp(window, { screenX: 102, screenY: 102 });
    fireEvent.click(row);
    await settle(2);
    expect(rec.desktop.asked).toBe(1);
    expect(events.emitted).toEqual([{ event: 'mirv://widget-open', payload: { taskId: id } }]);
    rec.calls.length = 0;

    fireEvent.pointerDown(row, { button: 0, screenX: 100, screenY: 100 });
    await settle(1);
    expect(card().classList.contains('widget--dragging')).toBe(true);
    fireEvent.pointerMove(window, { screenX: 103, screenY: 101 });
    expect(rec.desktop.asked).toBe(1);
    fireEvent.pointerMove(window, { screenX: 110, screenY: 105 });
    fireEvent.pointerMove(window, { screenX: 160, screenY: 140 });
    fireEvent.pointerUp(window, { screenX: 160, screenY: 140 });
    await settle(2);
    // Handed over once; the page moved nothing, stored the geometry as it was and restacked.
    expect(rec.desktop.asked).toBe(2);
    expect(rec.calls).toEqual([['sendWidgetToBottom']]);
    expect(localStorage.getItem('mirv.widget.geometry')).toBe(stored);
    expect(card().classList.contains('widget--dragging')).toBe(false);
    // Resizing stays the page's.
    rec.calls.length = 0;
    fireEvent.pointerDown(document.querySelector('.widget__handle--e')!, { button: 0, screenX: 500, screenY: 500 });
    fireEvent.pointerMove(window, { screenX: 540, screenY: 500 });
    fireEvent.pointerUp(window, {});
    await settle(2);
    expect(rec.calls).toEqual([['resizeWidget', 400, 300], ['sendWidgetToBottom']]);
    expect(rec.desktop.asked).toBe(2);
  });

  it('the grips resize without going below 260 × 120; locked, nothing moves but rows still work', async () => {
    await mount();
    rec.calls.length = 0;
    fireEvent.pointerDown(document.querySelector('.widget__handle--se')!, { button: 0, screenX: 500, screenY: 500 });
    await settle(1);
    fireEvent.pointerMove(window, { screenX: 100, screenY: 450 });
    fireEvent.pointerUp(window, {});
    await settle(2);
    expect(rec.calls).toEqual([['resizeWidget', 260, 250], ['sendWidgetToBottom']]);

    saveWidgetPrefs({ ...loadWidgetPrefs(), locked: true });
    window.dispatchEvent(new StorageEvent('storage', { key: 'mirv.widget.prefs' }));
    await settle();
    expect(card().classList.contains('widget--locked')).toBe(true);
    expect(document.querySelector('.widget__lock')?.getAttribute('title')).toBe('位置已锁定');
    rec.calls.length = 0;
    fireEvent.pointerDown(card(), { button: 0, screenX: 0, screenY: 0 });
    fireEvent.pointerMove(window, { screenX: 50, screenY: 50 });
    fireEvent.pointerUp(window, {});
    fireEvent.click(document.querySelector('.widget__row')!);
    await settle(2);
    expect(rec.calls).toEqual([]);
    expect(events.emitted).toEqual([{ event: 'mirv://widget-open', payload: { taskId: id } }]);
  });
});

describe('context menu', () => {
  const openMenu = async (x = 350, y = 290) => {
    vi.spyOn(card(), 'getBoundingClientRect').mockReturnValue({
      left: 0,
      top: 0,
      width: 360,
      height: 300,
      right: 360,
      bottom: 300,
      x: 0,
      y: 0,
      toJSON: () => ({}),
    });
    fireEvent.contextMenu(card(), { clientX: x, clientY: y });
    await settle(1);
  };
  const items = () => [...document.querySelectorAll('.widget__menu-item')].map((e) => e.textContent);
  const menu = () => document.querySelector<HTMLElement>('.widget__menu');

  it('opens clamped near the bottom-right corner with its five items', async () => {
    await mount();
    await openMenu();
    expect(menu()!.style.left).toBe('198px');
    expect(menu()!.style.top).toBe('94px');
    expect(items()).toEqual(['卡片设置…', '锁定位置', '置顶显示', '重置位置与大小', '隐藏小组件']);
    expect(document.querySelector('.widget__menu-item--danger')?.textContent).toBe('隐藏小组件');
  });

  it('lock flips at once and keeps the menu open; top-most raises and closes it', async () => {
    await mount();
    await openMenu();
    fireEvent.click(document.querySelectorAll('.widget__menu-item')[1]);
    await settle(1);
    expect(items()[1]).toBe('解锁位置');
    expect(loadWidgetPrefs().locked).toBe(true);
    rec.calls.length = 0;
    fireEvent.click(document.querySelectorAll('.widget__menu-item')[2]);
    await settle(1);
    expect(menu()).toBeNull();
    expect(rec.calls).toEqual([['setWidgetOnTop', true]]);
    expect(loadWidgetPrefs().alwaysOnTop).toBe(true);
  });

  it('置顶显示 / 取消置顶 change only with what the desktop did; a refusal is said for a while', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] });
    let above: ((on: boolean) => void) | null = null;
    await mount(
      ports({
        onAboveChanged: async (handler) => {
          above = handler;
          return () => (above = null);
        },
      }),
    );
    const note = () => document.querySelector('.widget__store--stacking')?.textContent ?? '';
    const pick = async (text: string) => {
      await openMenu();
      fireEvent.click([...document.querySelectorAll<HTMLElement>('.widget__menu-item')].find((e) => e.textContent === text)!);
      await settle(2);
    };
    const topItem = async () => {
      await openMenu();
      const item = items()[2];
      fireEvent.keyDown(menu()!, { key: 'Escape' });
      await settle(1);
      return item;
    };

    // Refused (a compositor that keeps no window on top): the item and the setting stay, and the card says why.
    rec.desktop.refuse = 'widget_set_top: 桌面合成器不支持窗口置顶（Wayland），层次未变';
    await pick('置顶显示');
    expect(rec.calls.at(-1)).toEqual(['setWidgetOnTop', true]);
    expect(await topItem()).toBe('置顶显示');
    expect(loadWidgetPrefs().alwaysOnTop).toBe(false);
    expect(note()).toBe('桌面合成器不支持窗口置顶（Wayland），层次未变');
    await act(async () => void (await vi.advanceTimersByTimeAsync(STACKING_NOTE_MS)));
    expect(note()).toBe('');

    // Carried out: the item flips; 取消置顶 refused (nothing lowered) leaves the card off the top, said.
    rec.desktop.refuse = '';
    await pick('置顶显示');
    expect(await topItem()).toBe('取消置顶');
    expect(loadWidgetPrefs().alwaysOnTop).toBe(true);
    rec.desktop.refuse = 'widget_to_bottom: 桌面合成器不支持窗口置底（Wayland），层次未变';
    await pick('取消置顶');
    expect(rec.calls.at(-1)).toEqual(['sendWidgetToBottom']);
    expect(await topItem()).toBe('置顶显示');
    expect(note()).toBe('桌面合成器不支持窗口置底（Wayland），层次未变');

    // The window manager's own word (its window menu) is followed, and ignored in the wallpaper layer.
    act(() => above!(true));
    await settle(1);
    expect(await topItem()).toBe('取消置顶');
    expect(loadWidgetPrefs().alwaysOnTop).toBe(true);
    act(() => above!(false));
    await settle(1);
    expect(await topItem()).toBe('置顶显示');
    saveWidgetPrefs({ wallpaperLayer: true, alwaysOnTop: true });
    window.dispatchEvent(new StorageEvent('storage', { key: 'mirv.widget.prefs' }));
    await settle();
    act(() => above!(false));
    await settle(1);
    expect(loadWidgetPrefs().alwaysOnTop).toBe(true);
  });

  it('a stacking request refused when the card is shown or moved leaves it off the top, and says nothing', async () => {
    saveWidgetPrefs({ alwaysOnTop: true });
    rec.desktop.refuse = 'widget_set_top: 桌面合成器不支持窗口置顶（Wayland），层次未变';
    rec.win.applyStoredWidgetVisibility = async () => {
      await rec.win.setWidgetOnTop(true);
      return true;
    };
    await mount();
    expect(loadWidgetPrefs().alwaysOnTop).toBe(false);
    expect(document.querySelector('.widget__store--stacking')).toBeNull();
  });

  it('the popup’s 置顶显示 refused is taken back and said', async () => {
    await mount();
    rec.desktop.refuse = 'widget_set_top: 桌面合成器不支持窗口置顶（Wayland），层次未变';
    saveWidgetPrefs({ alwaysOnTop: true });
    window.dispatchEvent(new StorageEvent('storage', { key: 'mirv.widget.prefs' }));
    await settle();
    expect(rec.calls.at(-1)).toEqual(['setWidgetOnTop', true]);
    expect(loadWidgetPrefs().alwaysOnTop).toBe(false);
    expect(document.querySelector('.widget__store--stacking')?.textContent).toBe('桌面合成器不支持窗口置顶（Wayland），层次未变');
  });

  it('reset puts the default geometry back; hide applies false; settings opens the popup', async () => {
    await mount();
    for (const [index, expected] of [
      [3, ['applyWidgetGeometry', { x: 60, y: 60, w: 360, h: 300 }]],
      [4, ['applyWidgetVisibility', false]],
      [0, ['openWidgetSettings']],
    ] as const) {
      await openMenu();
      rec.calls.length = 0;
      fireEvent.click(document.querySelectorAll('.widget__menu-item')[index]);
      await settle(2);
      expect(rec.calls[0]).toEqual(expected);
      expect(menu()).toBeNull();
    }
  });

  it('a press outside closes it; Escape closes it; no top-most item in the wallpaper layer', async () => {
    saveWidgetPrefs({ wallpaperLayer: true });
    await mount();
    await openMenu(10, 10);
    expect(items()).toEqual(['卡片设置…', '锁定位置', '重置位置与大小', '隐藏小组件']);
    fireEvent.pointerDown(document.body);
    await settle(1);
    expect(menu()).toBeNull();
    await openMenu();
    fireEvent.keyDown(menu()!, { key: 'Escape' });
    await settle(1);
    expect(menu()).toBeNull();
  });

  it('a press in another window closes it: the card loses the focus, or, taking none, the pointer leaves it', async () => {
    await mount();
    for (const [what, focused, away] of [
      ['the focus goes', true, () => fireEvent.blur(window)],
      ['the pointer leaves a card without the focus', false, () => fireEvent.mouseLeave(document.documentElement)],
    ] as const) {
      const hasFocus = vi.spyOn(document, 'hasFocus').mockReturnValue(focused);
      await openMenu();
      expect(menu(), what).not.toBeNull();
      if (focused) {
        // The pointer leaving a focused card is no press elsewhere: the menu stays.
        fireEvent.mouseLeave(document.documentElement);
        await settle(1);
        expect(menu(), what).not.toBeNull();
      }
      away();
      await settle(1);
      expect(menu(), what).toBeNull();
      hasFocus.mockRestore();
    }
  });
});

describe('other windows', () => {
  it('a prefs write changes theme, scale and opacity; a layer change re-applies visibility', async () => {
    await mount();
    rec.calls.length = 0;
    saveWidgetPrefs({ theme: 'light', fontScale: 1.2, opacity: 0.8, wallpaperLayer: true });
    window.dispatchEvent(new StorageEvent('storage', { key: 'mirv.widget.prefs' }));
    await settle();
    expect(card().getAttribute('data-theme')).toBe('light');
    expect(card().style.getPropertyValue('--wf')).toBe('1.2');
    expect(card().style.getPropertyValue('--wop')).toBe('0.8');
    expect(rec.calls).toEqual([['applyWidgetVisibility', true]]);
    rec.calls.length = 0;
    saveWidgetPrefs({ theme: 'light', alwaysOnTop: true });
    window.dispatchEvent(new StorageEvent('storage', { key: 'mirv.widget.prefs' }));
    await settle();
    expect(rec.calls).toEqual([['applyWidgetVisibility', true]]);
    rec.calls.length = 0;
    saveWidgetPrefs({ theme: 'light', alwaysOnTop: false });
    window.dispatchEvent(new StorageEvent('storage', { key: 'mirv.widget.prefs' }));
    await settle();
    expect(rec.calls).toEqual([['sendWidgetToBottom']]);
  });

  it('a geometry write is fitted, applied and stored; an equal one does nothing', async () => {
    await mount();
    rec.calls.length = 0;
    localStorage.setItem('mirv.widget.geometry', JSON.stringify({ x: 60, y: 60, w: 360, h: 300 }));
    window.dispatchEvent(new StorageEvent('storage', { key: 'mirv.widget.geometry' }));
    await settle();
    expect(rec.calls).toEqual([]);
    localStorage.setItem('mirv.widget.geometry', JSON.stringify({ x: 840, y: 100, w: 520, h: 168 }));
    window.dispatchEvent(new StorageEvent('storage', { key: 'mirv.widget.geometry' }));
    await settle();
    expect(rec.calls).toEqual([['applyWidgetGeometry', { x: 840, y: 100, w: 520, h: 168 }]]);
  });

  it('a cleared storage reloads the default preferences', async () => {
    saveWidgetPrefs({ theme: 'light' });
    await mount();
    expect(card().getAttribute('data-theme')).toBe('light');
    localStorage.clear();
    window.dispatchEvent(new StorageEvent('storage', { key: null }));
    await settle();
    expect(card().getAttribute('data-theme')).toBe('dark');
  });
});

describe('modules in the preferences order', () => {
  it('draws the visible modules in order; the stats modules once stats exist', async () => {
    const now = Date.now();
    await insert({ title: '逾期一', dueAt: local(2020, 1, 1, 9), priority: 0 });
    await insert({ title: '完成的', dueAt: todayAt(1), done: true, doneAt: now });
    saveWidgetPrefs({
      modules: [
        { id: 'doneToday', visible: true },
        { id: 'quadrant', visible: true },
        { id: 'trend', visible: true },
        { id: 'overdue', visible: true },
        { id: 'ring', visible: true },
      ],
    });
    await mount();
    const order = [...card().children].map((e) => e.className.split(' ')[0]);
    expect(order.slice(0, 5)).toEqual(['widget__done', 'widget__quad', 'widget__trend', 'widget__blk', 'widget__head']);
    expect(document.querySelector('.widget__done-num')?.textContent).toBe('1');
    expect(document.querySelector('.widget__blk-head')?.textContent).toBe('待补 · 1 条');
    expect(document.querySelector('.widget__pct')?.textContent).toBe('100%');
    expect(document.querySelector('.widget__overdue-line')?.textContent).toBe('逾期 1');
  });
});

describe('row tooltip', () => {
  it('shows the row, follows the pointer, and goes with the row when its module is hidden', async () => {
    await insert({ title: '带标签的任务', dueAt: todayAt(23), note: '备注一行' });
    await mount();
    vi.spyOn(card(), 'getBoundingClientRect').mockReturnValue({
      left: 0,
      top: 0,
      width: 360,
      height: 300,
      right: 360,
      bottom: 300,
      x: 0,
      y: 0,
      toJSON: () => ({}),
    });
    const row = document.querySelector('.widget__row')!;
    fireEvent.pointerEnter(row, { clientX: 300, clientY: 250 });
    await settle(1);
    const tip = document.querySelector<HTMLElement>('.widget__tip')!;
    expect(tip.textContent).toContain('带标签的任务');
    expect(tip.textContent).toContain('备注一行');
    expect(tip.textContent).toContain('左键打开详情');
    // Clamped so that its 236 × 132 box ends 6 px inside the card.
    expect([tip.style.left, tip.style.top]).toEqual(['118px', '162px']);
    saveWidgetPrefs({ modules: [{ id: 'ring', visible: true }] });
    window.dispatchEvent(new StorageEvent('storage', { key: 'mirv.widget.prefs' }));
    await settle();
    expect(document.querySelector('.widget__tip')).toBeNull();
  });
});
