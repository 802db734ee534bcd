import { afterEach, describe, expect, it, vi } from 'vitest';
import { BUSY_REFUSAL, READ_ONLY_REFUSAL, STORE_OK } from './store';
import { makeRepoFacade } from './bootstrap';
import { DAY_KINDS } from './changes';
import type { DayWatchHost } from './dayChange';
import { startDataLayerForPage, type DataLayerPage, type PageDataLayer } from './pageStartup';
import { placeholderReminderPort } from './reminderPort';
import { defaultTask } from './task';
import { TRAY_TASK_GONE } from './trayNext';
import { FakeClock, settle } from './testing/fakeClock';
import { FakeEvents } from './testing/fakeEvents';
import { local, openTestDb, type TestDb } from './testing/harness';
import { createAppEvents } from './widgetBridge';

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

describe('the main page’s data layer at a change of day', () => {
  it('announces the new day like a write: the day kinds move, the widget is told, the tray and the reminders read again', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    db = await openTestDb();
    const facade = makeRepoFacade(db.repo);
    const events = new FakeEvents();
    const appEvents = createAppEvents(events);
    const tray = vi.fn(async (_id: number, _label: string, _tooltip: string) => undefined);
    const sync = vi.fn(async () => undefined);
    const none = async () => () => undefined;
    const data: PageDataLayer = {
      openRepository: async () => facade,
      onReminderOpen: none,
      onTrayNewTask: none,
      onTrayCompleteNext: none,
      onTrayPostponeNext: none,
      sendTrayNext: tray,
      events: appEvents,
      storeStatus: async () => ({ status: { ...STORE_OK, checked: true }, path: '/data/mirv.db' }),
      storeChecked: async () => ({ ...STORE_OK, checked: true }),
      onStoreChange: none,
      setAsideStore: async () => '',
      reminders: {
        start: async () => ({ port: placeholderReminderPort(), sync }),
        current: () => ({ port: placeholderReminderPort(), sync }),
      },
    };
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
    const none = async () => () => undefined;
    let completeNext: (id: number) => void = () => undefined;
    let failureBridge: ((text: string) => void) | null = null;
    const bus = new FakeEvents();
    const data: PageDataLayer = {
      openRepository: async () => facade,
      onReminderOpen: none,
      onTrayNewTask: none,
      onTrayCompleteNext: async (handler) => {
        completeNext = handler;
        return () => undefined;
      },
      onTrayPostponeNext: none,
      sendTrayNext: async () => undefined,
      onTrayFailure: (handler) => {
        failureBridge = handler;
        return () => (failureBridge = null);
      },
      events: createAppEvents(bus),
      storeStatus: async () => ({ status: { ...STORE_OK, checked: true }, path: '/data/mirv.db' }),
      storeChecked: async () => ({ ...STORE_OK, checked: true }),
      onStoreChange: none,
      setAsideStore: async () => '',
      reminders: {
        start: async () => ({ port: placeholderReminderPort(), sync: async () => undefined }),
        current: () => null,
      },
    };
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
    await vi.waitFor(async () => expect((await db!.repo.queryById(open))?.done).toBe(true));
    completeNext(open); // the tray still named it: done already, nothing to say
    completeNext(999);
    // Refused: the file is read-only, or another program holds it (the native half's words, then SQLite's).
    vi.spyOn(db.repo, 'setDone').mockRejectedValueOnce(new Error(READ_ONLY_REFUSAL));
    completeNext(refused);
    await vi.waitFor(() => expect(said).toHaveLength(2));
    vi.spyOn(db.repo, 'setDone').mockRejectedValueOnce(new Error(`${BUSY_REFUSAL}: database is locked`));
    completeNext(refused);
    await vi.waitFor(() => expect(said).toHaveLength(3));
    await settle();
    expect(said).toEqual([TRAY_TASK_GONE, '没能完成这条：' + READ_ONLY_REFUSAL, '没能完成这条：' + BUSY_REFUSAL]);
    expect((await db.repo.queryById(refused))?.done).toBe(false);

    // The widget's check is written here: one that went through says nothing, a refused one why.
    bus.fire('mirv://widget-toggle', { taskId: refused });
    await vi.waitFor(async () => expect((await db!.repo.queryById(refused))?.done).toBe(true));
    vi.spyOn(db.repo, 'setDone').mockRejectedValueOnce(new Error(`${BUSY_REFUSAL}: database is locked`));
    bus.fire('mirv://widget-toggle', { taskId: refused });
    await vi.waitFor(() => expect(said).toHaveLength(4));
    expect(said.at(-1)).toBe('小组件上的勾选没能保存：' + BUSY_REFUSAL);
    expect((await db.repo.queryById(refused))?.done).toBe(true);

    // What the data layer's own tray items could not do goes the same way, until the page stops.
    failureBridge!('开机自启设置失败（可能被组策略禁用）');
    page.stop();
    expect(failureBridge).toBeNull();
    expect(said).toHaveLength(5);
  });
});
