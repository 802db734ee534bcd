// Test host of the flows: the application context over a real SQLite file, opened and closed as
// the root does it (closing raises the data version), with `toggleTask` running the real
// completion like the root, and the toasts the flow showed.
import { act, fireEvent, render } from '@testing-library/preact';
import type { ComponentType } from 'preact';
import { useMemo, useState } from 'preact/hooks';
import { vi } from 'vitest';
import { makeRepoFacade, type RepoFacade } from '../../../data/bootstrap';
import { toggleTaskDone } from '../../../data/completion';
import { placeholderReminderPort } from '../../../data/reminderPort';
import { openTestDb, type TestDb } from '../../../data/testing/harness';
import { defaultTask, type Task } from '../../../data/task';
import { AppCtxProvider, type AppContextValue } from '../../app/appContext';
import type { FlowProps } from '../../app/viewProps';

export interface FlowHost {
  db: TestDb;
  repo: RepoFacade;
  toasts: string[];
  /** Ids `toggleTask` was called with. */
  toggled: number[];
  bumps: () => number;
  closes: () => number;
  setOpen: (open: boolean) => Promise<void>;
  view: ReturnType<typeof render>;
  $: <T extends Element = HTMLElement>(css: string) => T;
  $$: (css: string) => HTMLElement[];
  text: (css: string) => string;
  /** Moves the fake clocks and lets every answer come in. */
  settle: (ms?: number) => Promise<void>;
  click: (css: string) => Promise<void>;
  type: (css: string, text: string) => Promise<void>;
  row: (id: number) => Promise<Task | null>;
  close: () => Promise<void>;
}

export interface FlowHostOptions {
  open?: boolean;
  /** Replaces parts of the repository facade (a failing write, say). */
  wrapRepo?: (repo: RepoFacade) => RepoFacade;
}

/** Renders a flow inside the application context. Call after `vi.useFakeTimers`. */
export async function mountFlow(Flow: ComponentType<FlowProps>, options: FlowHostOptions = {}): Promise<FlowHost> {
  const db = await openTestDb();
  const base = makeRepoFacade(db.repo);
  const repo = options.wrapRepo ? options.wrapRepo(base) : base;
  const toasts: string[] = [];
  const toggled: number[] = [];
  let bumpCount = 0;
  let closeCount = 0;
  let setOpenState: (open: boolean) => void = () => undefined;

  function Host() {
    const [tick, setTick] = useState(0);
    const [open, setOpen] = useState(options.open ?? true);
    setOpenState = setOpen;
    const bump = () => {
      bumpCount++;
      setTick((t) => t + 1);
    };
    const value = useMemo(
      () =>
        ({
          repo,
          reminder: placeholderReminderPort(),
          tick,
          bump,
          toast: (msg: string) => toasts.push(msg),
          toggleTask: async (id: number) => {
            toggled.push(id);
            const result = await toggleTaskDone({ tasks: repo.tasks, tags: repo.tags, reminder: placeholderReminderPort() }, id, Date.now());
            if (result.ok) bump();
            return result;
          },
          selection: [],
          selectBusy: false,
          tabbar: { slot4: 'quadrant', slot5: 'calendar' },
        }) as unknown as AppContextValue,
      [tick],
    );
    return (
      <AppCtxProvider value={value}>
        <Flow
          open={open}
          onClose={() => {
            closeCount++;
            setOpen(false);
            bump();
          }}
        />
      </AppCtxProvider>
    );
  }

  const view = render(<Host />);
  const settle = async (ms = 0) => {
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
  await settle();
  const $ = <T extends Element = HTMLElement>(css: string): T => {
    const el = document.body.querySelector(css);
    if (!el) throw new Error(`no element ${css}`);
    return el as T;
  };
  return {
    db,
    repo,
    toasts,
    toggled,
    bumps: () => bumpCount,
    closes: () => closeCount,
    setOpen: async (open) => {
      await act(async () => setOpenState(open));
      await settle();
    },
    view,
    $,
    $$: (css) => [...document.body.querySelectorAll<HTMLElement>(css)],
    text: (css) => $(css).textContent ?? '',
    settle,
    click: async (css) => {
      await act(async () => {
        $<HTMLElement>(css).click();
      });
      await settle();
    },
    type: async (css, text) => {
      await act(async () => {
        fireEvent.input($(css), { target: { value: text } });
      });
    },
    row: (id) => db.repo.queryById(id),
    close: async () => {
      view.unmount();
      await db.close();
    },
  };
}

/** Inserts a task with the defaults at `now` and the given fields; answers its id. */
export function addTask(db: TestDb, now: number, fields: Partial<Task>): Promise<number> {
  return db.repo.insert({ ...defaultTask(now), ...fields });
}
