// The host of page tests: renders a page (or a card, a flow, the editor) inside the application
// context and the ports, over a real SQLite file or a stand-in facade, on the real or the fake
// clock. The context's operations are spies (the root's navigation recorded in order in `calls`,
// the toasts in `toasts`); its `bump` raises `tick` as the root's does. Every step lets the page
// run until it settles (a turn of the event loop in which nothing rendered); `until` waits for a
// condition of the test's own.
import { act, fireEvent, render } from '@testing-library/preact';
import type { ComponentType } from 'preact';
import { useMemo, useState } from 'preact/hooks';
import { vi } from 'vitest';
import { makeRepoFacade, type RepoFacade } from '../../../data/bootstrap';
import { openTestDb, type TestDb } from '../../../data/testing/harness';
import type { Invoke } from '../../../runtime/runtime';
import { advance, settle, until, type Timers } from '../../../ui/testing/settle';
import { AppCtxProvider, PageActiveProvider, PortsProvider, type AppContextValue } from '../appContext';
import type { MainPorts } from '../ports';
import type { TabbarSlots } from '../tabbarConfig';
import { testContext } from './context';
import { testPorts, type TestServices } from './ports';

/** The services the ports stand in for (the exchange, the window, the app events, ...) and the host's own choices. */
export interface PageHostOptions extends Partial<TestServices> {
  /** The clock the test runs on: 'fake' after `vi.useFakeTimers`; by default whichever is in use. */
  timers?: Timers;
  /** A stand-in facade (scripted methods); otherwise one over a SQLite file. */
  repo?: RepoFacade;
  /** A database of the test's own (left open at `close`); otherwise a fresh SQLite file. */
  db?: TestDb;
  /** Replaces parts of the facade (a failing write, say): see `replaceFacet`. */
  wrapRepo?: (repo: RepoFacade) => RepoFacade;
  /** Members of the context beyond the host's own, given or made from the facade and the context's `bump`. */
  context?: Partial<AppContextValue> | ((host: { repo: RepoFacade; bump: () => void }) => Partial<AppContextValue>);
  /** The runtime's `invoke` (answers null by default). */
  invoke?: Invoke;
  /** Whether the page is on top of the page stack (`usePageActive`); by default it is. */
  active?: boolean;
  tabbar?: TabbarSlots;
}

export interface PageHost {
  /** The database of the page; null over a stand-in facade. */
  db: TestDb;
  repo: RepoFacade;
  ports: MainPorts;
  /** The context as the page last got it; its operations are spies. */
  readonly ctx: AppContextValue;
  toasts: string[];
  /** The navigation operations of the root, in the order the page called them: [name, args]. */
  calls: Array<[string, unknown[]]>;
  /** How often the page called the context's `bump`. */
  bumps(): number;
  /** A data change made elsewhere: raises `tick`. */
  bump(): Promise<void>;
  /** Members of the context replaced, as a parent's render would (`today`, `selection`, ...). */
  setContext(extra: Partial<AppContextValue>): Promise<void>;
  /** The page stack above or back (`usePageActive`). */
  setActive(active: boolean): Promise<void>;
  setTabbar(slots: TabbarSlots): Promise<void>;
  view: ReturnType<typeof render>;
  /** The first match in the page, else anywhere in the document; throws when there is none. */
  $<T extends Element = HTMLElement>(css: string): T;
  /** The first match in the page, else anywhere in the document, or null. */
  q<T extends Element = HTMLElement>(css: string): T | null;
  /** Every match in the document. */
  $$<T extends Element = HTMLElement>(css: string): T[];
  text(css: string): string;
  /** Whether the page itself holds a match. */
  has(css: string): boolean;
  /** Clicks the element (or the first match), then settles. */
  click(target: string | Element): Promise<void>;
  /** Types the text into the field (an input event), then settles. */
  type(target: string | Element, text: string): Promise<void>;
  /** Lets the page run until a turn passes in which nothing rendered. */
  settle(): Promise<void>;
  /** Lets the page run until `check` passes. */
  until(check: () => unknown): Promise<void>;
  /** Moves the fake clock by `ms` (each timer at its time), then settles. */
  advance(ms?: number): Promise<void>;
  close(): Promise<void>;
}

type Facet = Exclude<keyof RepoFacade, 'withTx'>;

/** A `wrapRepo` that replaces methods of one facet, each given the facet it replaces. */
export function replaceFacet<K extends Facet>(
  facet: K,
  replace: (base: RepoFacade[K]) => Partial<RepoFacade[K]>,
): (repo: RepoFacade) => RepoFacade {
  return (repo) => {
    const base = repo[facet];
    const own = Object.assign(Object.create(base) as RepoFacade[K], replace(base));
    return { ...repo, [facet]: own };
  };
}

/** The root's navigation and task operations, recorded in `calls`; each answers as the root's would on success. */
const RECORDED: Array<[keyof AppContextValue, (...args: unknown[]) => unknown]> = [
  ['openTask', () => undefined],
  ['newTask', () => undefined],
  ['openSettings', () => undefined],
  ['openTab', () => undefined],
  ['openReview', () => undefined],
  ['openTaskMenu', () => undefined],
  ['toggleTask', async () => ({ ok: true, done: true })],
  ['deleteTaskWithUndo', async () => true],
  ['renameTask', async () => true],
];

/** Renders the page inside the application context and the ports, and lets it settle. */
export async function mountPage(Page: ComponentType, options: PageHostOptions = {}): Promise<PageHost> {
  const timers: Timers = options.timers ?? (vi.isFakeTimers() ? 'fake' : 'real');
  if ((timers === 'fake') !== vi.isFakeTimers()) throw new Error(`the host runs on ${timers} timers: call vi.useFakeTimers first, or not`);
  const db = options.repo ? null : (options.db ?? (await openTestDb()));
  const base = options.repo ?? makeRepoFacade(db!.repo);
  const repo = options.wrapRepo ? options.wrapRepo(base) : base;
  const ports = testPorts(options);
  if (options.invoke) ports.runtime = { ...ports.runtime, invoke: options.invoke };
  const toasts: string[] = [];
  const calls: Array<[string, unknown[]]> = [];
  let raise: () => void = () => undefined;
  let retab: (slots: TabbarSlots) => void = () => undefined;
  let activate: (active: boolean) => void = () => undefined;
  let replace: (extra: Partial<AppContextValue>) => void = () => undefined;

  const bump = vi.fn(() => raise());
  const own: Partial<AppContextValue> = {
    bump,
    toast: vi.fn((message: string) => void toasts.push(message)),
    setTabbar: vi.fn((slots: TabbarSlots) => {
      calls.push(['setTabbar', [slots]]);
      retab(slots);
    }),
  };
  for (const [name, answer] of RECORDED) {
    (own as Record<string, unknown>)[name] = vi.fn((...args: unknown[]) => {
      calls.push([name, args]);
      return answer(...args);
    });
  }
  const given = typeof options.context === 'function' ? options.context({ repo, bump }) : (options.context ?? {});
  let current: AppContextValue = testContext(repo, { ...own, ...given });

  function Host() {
    const [tick, setTick] = useState(0);
    const [active, setActive] = useState(options.active ?? true);
    const [tabbar, setTabbar] = useState<TabbarSlots>(options.tabbar ?? { slot4: 'quadrant', slot5: 'calendar' });
    const [extra, setExtra] = useState<Partial<AppContextValue>>({});
    raise = () => setTick((t) => t + 1);
    retab = setTabbar;
    activate = setActive;
    replace = (more) => setExtra((e) => ({ ...e, ...more }));
    const value = useMemo(() => testContext(repo, { ...own, ...given, tick, tabbar, ...extra }), [tick, tabbar, extra]);
    current = value;
    return (
      <PortsProvider ports={ports}>
        <AppCtxProvider value={value}>
          <PageActiveProvider active={active}>
            <Page />
          </PageActiveProvider>
        </AppCtxProvider>
      </PortsProvider>
    );
  }

  const view = render(<Host />);
  const step = () => settle(timers);
  await step();
  const q = <T extends Element = HTMLElement>(css: string): T | null =>
    (view.container.querySelector(css) ?? document.body.querySelector(css)) as T | null;
  const $ = <T extends Element = HTMLElement>(css: string): T => {
    const el = q<T>(css);
    if (!el) throw new Error(`no element ${css}`);
    return el;
  };
  const element = (target: string | Element) => (typeof target === 'string' ? $(target) : target);
  const change = async (fn: () => void) => {
    await act(async () => fn());
    await step();
  };
  return {
    db: db as TestDb,
    repo,
    ports,
    get ctx() {
      return current;
    },
    toasts,
    calls,
    bumps: () => bump.mock.calls.length,
    bump: () => change(() => raise()),
    setContext: (extra) => change(() => replace(extra)),
    setActive: (active) => change(() => activate(active)),
    setTabbar: (slots) => change(() => retab(slots)),
    view,
    $,
    q,
    $$: <T extends Element = HTMLElement>(css: string) => [...document.body.querySelectorAll<T>(css)],
    text: (css) => $(css).textContent ?? '',
    has: (css) => view.container.querySelector(css) !== null,
    click: (target) => change(() => (element(target) as HTMLElement).click()),
    type: (target, text) => change(() => void fireEvent.input(element(target), { target: { value: text } })),
    settle: step,
    until: (check) => until(check, timers),
    advance: (ms = 0) => advance(ms),
    close: async () => {
      view.unmount();
      if (db && !options.db) await db.close();
    },
  };
}
