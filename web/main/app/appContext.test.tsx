// @vitest-environment happy-dom
// The split context: a page redraws only for the part it reads.
import { act, cleanup, render } from '@testing-library/preact';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { makeRepoFacade } from '../../data/bootstrap';
import type { TaskRepository } from '../../data/repository';
import { App } from './App';
import { CLOCK_MS, useActions, useApp, useClock, useData, usePorts, useSelectionState, useTabbar, type AppActions } from './appContext';
import { testPorts } from './testing/ports';

const repo = { queryRange: async () => [], queryOverdue: async () => [], queryTrayCandidates: async () => [] } as unknown as TaskRepository;
const facade = makeRepoFacade(repo);

const draws = { actions: 0, data: 0, selection: 0, tabbar: 0, clock: 0, app: 0 };
let actions: AppActions | null = null;
let now = 0;
let data: ReturnType<typeof useData> | null = null;

function Readers() {
  return (
    <>
      <ActionsReader />
      <DataReader />
      <SelectionReader />
      <TabbarReader />
      <ClockReader />
      <AppReader />
    </>
  );
}
function ActionsReader() {
  draws.actions += 1;
  actions = useActions();
  return null;
}
function DataReader() {
  draws.data += 1;
  data = useData();
  return null;
}
function SelectionReader() {
  draws.selection += 1;
  useSelectionState();
  return null;
}
function TabbarReader() {
  draws.tabbar += 1;
  useTabbar();
  return null;
}
function ClockReader() {
  draws.clock += 1;
  now = useClock();
  return null;
}
function AppReader() {
  draws.app += 1;
  useApp();
  usePorts();
  return null;
}

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('the application context', () => {
  it('redraws each reader only for the part it reads', async () => {
    vi.useFakeTimers({ now: new Date(2025, 2, 10, 9, 30).getTime() });
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    render(<App ports={testPorts({ openRepository: async () => facade })} views={{}} panes={{ today: Readers }} />);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
    const first = actions!;
    const base = { ...draws };
    expect(base.actions).toBeGreaterThan(0);

    act(() => first.bump());
    expect(draws.data).toBe(base.data + 1);
    expect(draws.app).toBe(base.app + 1);
    expect([draws.actions, draws.selection, draws.tabbar, draws.clock]).toEqual([base.actions, base.selection, base.tabbar, base.clock]);

    act(() => first.selectTask(4, false, [4]));
    expect(draws.selection).toBe(base.selection + 1);
    expect([draws.actions, draws.data, draws.tabbar]).toEqual([base.actions, base.data + 1, base.tabbar]);

    act(() => first.setTabbar({ slot4: 'calendar', slot5: 'none' }));
    expect(draws.tabbar).toBe(base.tabbar + 1);
    expect(draws.actions).toBe(base.actions);

    const before = now;
    await act(async () => {
      await vi.advanceTimersByTimeAsync(CLOCK_MS);
    });
    expect(now).toBe(before + CLOCK_MS);
    expect(draws.clock).toBe(base.clock + 1);
    expect(draws.actions).toBe(base.actions);
    // The operations keep their identity throughout.
    expect(actions).toBe(first);
  });

  it('takes the clock again when the window comes back, and hands down a new day with the data', async () => {
    vi.useFakeTimers({ now: new Date(2025, 2, 10, 17, 50).getTime() });
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    render(<App ports={testPorts({ openRepository: async () => facade })} views={{}} panes={{ today: Readers }} />);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(data!.today).toBe(new Date(2025, 2, 10).getTime());
    const tasksBefore = data!.changes.tasks;

    // Back to the window at 20:00 the same day: the clock moves, the data does not.
    vi.setSystemTime(new Date(2025, 2, 10, 20, 0));
    await act(async () => {
      window.dispatchEvent(new Event('focus'));
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(now).toBe(new Date(2025, 2, 10, 20, 0).getTime());
    expect(data!.changes.tasks).toBe(tasksBefore);

    // Back at 09:00 the next day: the day and the versions of what depends on it move, the clock with them.
    vi.setSystemTime(new Date(2025, 2, 11, 9, 0));
    await act(async () => {
      window.dispatchEvent(new Event('focus'));
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(data!.today).toBe(new Date(2025, 2, 11).getTime());
    expect(data!.changes.tasks).toBeGreaterThan(tasksBefore);
    expect(data!.changes.reviews).toBe(data!.changes.tasks);
    expect(data!.changes.categories).toBeLessThan(data!.changes.tasks);
    expect(now).toBe(new Date(2025, 2, 11, 9, 0).getTime());
  });

  it('useApp outside the provider throws', () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    function Lost() {
      useApp();
      return null;
    }
    expect(() => render(<Lost />)).toThrow('useApp 必须在 <AppCtxProvider> 内使用');
  });
});
