// Test host of the focus and statistics pages: the application context over a real SQLite file,
// a `tick` that `bump` raises, and the toasts the page showed.
import { act, render } from '@testing-library/preact';
import type { ComponentType } from 'preact';
import { useMemo, useState } from 'preact/hooks';
import { vi } from 'vitest';
import { makeRepoFacade, type RepoFacade } from '../../../data/bootstrap';
import { openTestDb, type TestDb } from '../../../data/testing/harness';
import { AppCtxProvider, type AppContextValue } from '../appContext';

export interface PageHost {
  db: TestDb;
  repo: RepoFacade;
  toasts: string[];
  bumps: () => number;
  /** A data change made elsewhere: raises `tick` as a writer would. */
  bump: () => Promise<void>;
  view: ReturnType<typeof render>;
  $: <T extends Element = HTMLElement>(css: string) => T;
  $$: (css: string) => Element[];
  text: (css: string) => string;
  /** Moves the fake clocks and lets every answer come in. */
  advance: (ms?: number) => Promise<void>;
  click: (css: string) => Promise<void>;
  close: () => Promise<void>;
}

function unused(name: string) {
  return () => {
    throw new Error(`${name} is not used by this page`);
  };
}

/** Renders a page inside the application context. Call after `vi.useFakeTimers`. */
export async function mountPage(Page: ComponentType, options: { db?: TestDb; wrapRepo?: (repo: RepoFacade) => RepoFacade } = {}): Promise<PageHost> {
  const db = options.db ?? (await openTestDb());
  const base = makeRepoFacade(db.repo);
  const repo = options.wrapRepo ? options.wrapRepo(base) : base;
  const toasts: string[] = [];
  let bumpCount = 0;
  let raise: () => void = () => undefined;

  function Host() {
    const [tick, setTick] = useState(0);
    raise = () => setTick((t) => t + 1);
    const value = useMemo(
      () =>
        ({
          repo,
          tick,
          bump: () => {
            bumpCount++;
            setTick((t) => t + 1);
          },
          toast: (msg: string) => toasts.push(msg),
          openTask: unused('openTask'),
          newTask: unused('newTask'),
          openTab: unused('openTab'),
          selection: [],
          selectBusy: false,
          tabbar: { slot4: 'quadrant', slot5: 'calendar' },
        }) as unknown as AppContextValue,
      [tick],
    );
    return (
      <AppCtxProvider value={value}>
        <Page />
      </AppCtxProvider>
    );
  }

  const view = render(<Host />);
  const advance = async (ms = 0) => {
    await act(async () => {
      await vi.advanceTimersByTimeAsync(ms);
    });
    // The database answers on the microtask queue; give chained reads a few rounds.
    for (let i = 0; i < 5; i++) {
      await act(async () => {
        await vi.advanceTimersByTimeAsync(0);
      });
    }
  };
  await advance();
  const $ = <T extends Element = HTMLElement>(css: string): T => {
    const el = view.container.querySelector(css);
    if (!el) throw new Error(`no element ${css}`);
    return el as T;
  };
  return {
    db,
    repo,
    toasts,
    bumps: () => bumpCount,
    bump: async () => {
      await act(async () => raise());
      await advance();
    },
    view,
    $,
    $$: (css) => [...view.container.querySelectorAll(css)],
    text: (css) => $(css).textContent ?? '',
    advance,
    click: async (css) => {
      await act(async () => {
        ($(css) as HTMLElement).click();
      });
      await advance();
    },
    close: async () => {
      view.unmount();
      if (!options.db) await db.close();
    },
  };
}
