// Test host of a page (the focus and statistics pages, the anniversary card, the flows): the
// application context over a real SQLite file, a `tick` that `bump` raises, the toasts the page
// showed, and the fake clocks moved until every answer is in. Call after `vi.useFakeTimers`.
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
  /** The first match in the page, else anywhere in the document. */
  $: <T extends Element = HTMLElement>(css: string) => T;
  /** Every match in the document. */
  $$: (css: string) => HTMLElement[];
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

export interface PageHostOptions {
  /** A database of the test's own (left open); otherwise a fresh SQLite file. */
  db?: TestDb;
  /** Replaces parts of the repository facade (a failing write, say). */
  wrapRepo?: (repo: RepoFacade) => RepoFacade;
  /** Members of the context beyond the host's own; `bump` raises `tick` as the root's does. */
  context?: (host: { repo: RepoFacade; bump: () => void }) => Partial<AppContextValue>;
}

/** Renders a page inside the application context. Call after `vi.useFakeTimers`. */
export async function mountPage(Page: ComponentType, options: PageHostOptions = {}): Promise<PageHost> {
  const db = options.db ?? (await openTestDb());
  const base = makeRepoFacade(db.repo);
  const repo = options.wrapRepo ? options.wrapRepo(base) : base;
  const toasts: string[] = [];
  let bumpCount = 0;
  let raise: () => void = () => undefined;

  function Host() {
    const [tick, setTick] = useState(0);
    raise = () => setTick((t) => t + 1);
    const value = useMemo(() => {
      const bump = () => {
        bumpCount++;
        setTick((t) => t + 1);
      };
      return {
        repo,
        tick,
        bump,
        toast: (msg: string) => toasts.push(msg),
        openTask: unused('openTask'),
        newTask: unused('newTask'),
        openTab: unused('openTab'),
        selection: [],
        selectBusy: false,
        tabbar: { slot4: 'quadrant', slot5: 'calendar' },
        ...options.context?.({ repo, bump }),
      } as unknown as AppContextValue;
    }, [tick]);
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
    for (let i = 0; i < 8; i++) {
      await act(async () => {
        await vi.advanceTimersByTimeAsync(0);
      });
    }
  };
  await advance();
  const $ = <T extends Element = HTMLElement>(css: string): T => {
    const el = view.container.querySelector(css) ?? document.body.querySelector(css);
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
    $$: (css) => [...document.body.querySelectorAll<HTMLElement>(css)],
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
