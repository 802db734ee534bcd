// Test host of the flows: the page host (app/testing/host) with the flow opened and closed
// as the root does it (closing raises the data version), `toggleTask` running the real completion
// like the root, and the ids it was called with.
import { act, fireEvent } from '@testing-library/preact';
import type { RepoFacade } from '../../../data/bootstrap';
import type { ComponentType } from 'preact';
import { useState } from 'preact/hooks';
import { toggleTaskDone } from '../../../data/completion';
import { placeholderReminderPort } from '../../../data/reminderPort';
import type { TestDb } from '../../../data/testing/harness';
import { defaultTask, type Task } from '../../../data/task';
import { useData } from '../../app/appContext';
import { mountPage, replaceFacet, type PageHost, type PageHostOptions } from '../../app/testing/host';
import type { FlowProps } from '../../app/viewProps';

export interface FlowHost extends PageHost {
  /** Ids `toggleTask` was called with. */
  toggled: number[];
  closes: () => number;
  setOpen: (open: boolean) => Promise<void>;
  type: (css: string, text: string) => Promise<void>;
  row: (id: number) => Promise<Task | null>;
}

export interface FlowHostOptions {
  open?: boolean;
  /** Replaces parts of the repository facade (a failing write, say). */
  wrapRepo?: PageHostOptions['wrapRepo'];
}

/** Renders a flow inside the application context. Call after `vi.useFakeTimers`. */
export async function mountFlow(Flow: ComponentType<FlowProps>, options: FlowHostOptions = {}): Promise<FlowHost> {
  const toggled: number[] = [];
  let closeCount = 0;
  let setOpenState: (open: boolean) => void = () => undefined;

  function FlowPage() {
    const { bump } = useData();
    const [open, setOpen] = useState(options.open ?? true);
    setOpenState = setOpen;
    return (
      <Flow
        open={open}
        onClose={() => {
          closeCount++;
          setOpen(false);
          bump();
        }}
      />
    );
  }

  const host = await mountPage(FlowPage, {
    wrapRepo: options.wrapRepo,
    context: ({ repo, bump }) => ({
      reminder: placeholderReminderPort(),
      toggleTask: async (id: number) => {
        toggled.push(id);
        const result = await toggleTaskDone({ tasks: repo.tasks, tags: repo.tags, reminder: placeholderReminderPort() }, id, Date.now());
        if (result.ok) bump();
        return result;
      },
    }),
  });
  return {
    ...host,
    toggled,
    closes: () => closeCount,
    setOpen: async (open) => {
      await act(async () => setOpenState(open));
      await host.advance();
    },
    type: async (css, text) => {
      await act(async () => {
        fireEvent.input(host.$(css), { target: { value: text } });
      });
    },
    row: (id) => host.db.repo.queryById(id),
  };
}

/** Inserts a task with the defaults at `now` and the given fields; answers its id. */
export function addTask(db: TestDb, now: number, fields: Partial<Task>): Promise<number> {
  return db.repo.insert({ ...defaultTask(now), ...fields });
}

/** Mounts the flow closed, seeds its database, then opens it as the root does. */
export async function openFlow(
  Flow: ComponentType<FlowProps>,
  seed: (h: FlowHost) => Promise<void>,
  options: FlowHostOptions = {},
): Promise<FlowHost> {
  const h = await mountFlow(Flow, { open: false, ...options });
  await seed(h);
  await h.setOpen(true);
  return h;
}

/** A `wrapRepo` under which every call of the tasks' read `method` waits until the test calls `release`. */
export function heldTaskReads<M extends 'queryGroup' | 'queryReviewTasks'>(
  method: M,
): { wrapRepo: NonNullable<FlowHostOptions['wrapRepo']>; release: () => void } {
  let release: () => void = () => undefined;
  const wrapRepo = replaceFacet('tasks', (base) => {
    const read = base[method] as (...args: unknown[]) => Promise<unknown>;
    const held = async (...args: unknown[]) => {
      await new Promise<void>((r) => (release = r));
      return read.apply(base, args);
    };
    return { [method]: held } as Partial<RepoFacade['tasks']>;
  });
  return { wrapRepo, release: () => release() };
}
