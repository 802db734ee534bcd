import { afterEach, describe, expect, it, vi } from 'vitest';
import { STORE_OK } from './store';
import { makeRepoFacade } from './bootstrap';
import { DAY_KINDS } from './changes';
import type { DayWatchHost } from './dayChange';
import { startDataLayerForPage, type DataLayerPage, type PageDataLayer } from './pageStartup';
import { placeholderReminderPort } from './reminderPort';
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
