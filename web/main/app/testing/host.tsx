// Test host of the settings and 我的 pages: the application context (over a real SQLite file or
// a given facade), the ports with replaceable exchange members and `invoke`, the toasts shown,
// the root operations called, and a `tick` that `bump` raises.
import { act, render } from '@testing-library/preact';
import type { VNode } from 'preact';
import { useMemo, useState } from 'preact/hooks';
import { makeRepoFacade, type RepoFacade } from '../../../data/bootstrap';
import { openTestDb, type TestDb } from '../../../data/testing/harness';
import type { Exchange } from '../../../exchange/exchange';
import type { Invoke } from '../../../runtime/runtime';
import { AppCtxProvider, PageActiveProvider, PortsProvider, type AppActions, type AppContextValue } from '../appContext';
import type { MainPorts } from '../ports';
import type { TabbarSlots } from '../tabbarConfig';
import { testPorts } from './ports';

export interface HostOptions {
  /** A facade of its own (a stand-in); otherwise one over a fresh SQLite file. */
  repo?: RepoFacade;
  exchange?: Partial<Exchange>;
  invoke?: Invoke;
  actions?: Partial<AppActions>;
  tabbar?: TabbarSlots;
}

export interface Host {
  db: TestDb | null;
  repo: RepoFacade;
  ports: MainPorts;
  toasts: string[];
  calls: Array<[string, unknown[]]>;
  bumps(): number;
  /** A data change made elsewhere. */
  bump(): Promise<void>;
  /** The page stack above or back (`usePageActive`). */
  setActive(active: boolean): Promise<void>;
  setTabbar(slots: TabbarSlots): Promise<void>;
  view: ReturnType<typeof render>;
  $<T extends Element = HTMLElement>(css: string): T;
  $$(css: string): HTMLElement[];
  text(css: string): string;
  has(css: string): boolean;
  click(css: string): Promise<void>;
  flush(): Promise<void>;
  close(): Promise<void>;
}

export async function flushAll(rounds = 8): Promise<void> {
  for (let i = 0; i < rounds; i++) {
    await act(async () => {
      await new Promise((r) => setTimeout(r, 0));
    });
  }
}

export async function mountHost(page: () => VNode, options: HostOptions = {}): Promise<Host> {
  const db = options.repo ? null : await openTestDb();
  const repo = options.repo ?? makeRepoFacade(db!.repo);
  const ports = testPorts({ exchange: options.exchange ?? {} });
  if (options.invoke) ports.runtime = { ...ports.runtime, invoke: options.invoke };
  const toasts: string[] = [];
  const calls: Array<[string, unknown[]]> = [];
  let bumpCount = 0;
  let raise: () => void = () => undefined;
  let activate: (a: boolean) => void = () => undefined;
  let retab: (t: TabbarSlots) => void = () => undefined;

  const record =
    (name: string, answer: (...args: unknown[]) => unknown = () => undefined) =>
    (...args: unknown[]) => {
      calls.push([name, args]);
      return answer(...args);
    };

  function Host() {
    const [tick, setTick] = useState(0);
    const [active, setActive] = useState(true);
    const [tabbar, setTabbar] = useState<TabbarSlots>(options.tabbar ?? { slot4: 'quadrant', slot5: 'calendar' });
    raise = () => setTick((t) => t + 1);
    activate = setActive;
    retab = setTabbar;
    const value = useMemo(
      () =>
        ({
          repo,
          reminder: null,
          tick,
          bump: () => {
            bumpCount++;
            setTick((t) => t + 1);
          },
          toast: (msg: string) => toasts.push(msg),
          openTask: record('openTask'),
          newTask: record('newTask'),
          openSettings: record('openSettings'),
          openTab: record('openTab'),
          openReview: record('openReview'),
          openTaskMenu: record('openTaskMenu'),
          setTabbar: record('setTabbar', (t) => setTabbar(t as TabbarSlots)),
          toggleTask: record('toggleTask', async () => ({ ok: true, done: true })),
          deleteTaskWithUndo: record('deleteTaskWithUndo', async () => true),
          renameTask: record('renameTask', async () => true),
          selection: [],
          selectBusy: false,
          tabbar,
          ...options.actions,
        }) as unknown as AppContextValue,
      [tick, tabbar],
    );
    return (
      <PortsProvider ports={ports}>
        <AppCtxProvider value={value}>
          <PageActiveProvider active={active}>{page()}</PageActiveProvider>
        </AppCtxProvider>
      </PortsProvider>
    );
  }

  const view = render(<Host />);
  await flushAll();
  const $ = <T extends Element = HTMLElement>(css: string): T => {
    const el = view.container.querySelector(css) ?? document.body.querySelector(css);
    if (!el) throw new Error(`no element ${css}`);
    return el as T;
  };
  return {
    db,
    repo,
    ports,
    toasts,
    calls,
    bumps: () => bumpCount,
    bump: async () => {
      await act(async () => raise());
      await flushAll();
    },
    setActive: async (a) => {
      await act(async () => activate(a));
      await flushAll();
    },
    setTabbar: async (t) => {
      await act(async () => retab(t));
      await flushAll();
    },
    view,
    $,
    $$: (css) => [...view.container.querySelectorAll<HTMLElement>(css)],
    text: (css) => $(css).textContent ?? '',
    has: (css) => view.container.querySelector(css) !== null,
    click: async (css) => {
      await act(async () => {
        $<HTMLElement>(css).click();
      });
      await flushAll();
    },
    flush: () => flushAll(),
    close: async () => {
      view.unmount();
      await db?.close();
    },
  };
}
