// Waiting in the tests of a page for what the page does, on a condition rather than for a count
// of turns of the event loop: `settle` lets the page run until a turn passes in which nothing
// rendered; `until` until a check passes. Each turn runs inside `act`: the timers due now run
// (on the fake clock where the test runs on one), then every answer already on its way comes in.
import { act } from '@testing-library/preact';
import { setImmediate as realImmediate } from 'node:timers';
import { options } from 'preact';
import 'preact/hooks';
import { vi } from 'vitest';

export type Timers = 'fake' | 'real';

/** Turns after which a page that still renders, or a check that still fails, is a fault. */
const TURN_LIMIT = 500;

let renders = 0;
const diffed = options.diffed;
options.diffed = (vnode) => {
  renders++;
  diffed?.(vnode);
};
// The effects of a render outside `act` wait for the next frame: here, for the next turn (a
// frame of the fake clock would never come at 0 ms).
options.requestAnimationFrame = (flush) => void setTimeout(flush, 0);

function timersOf(timers: Timers | undefined): Timers {
  return timers ?? (vi.isFakeTimers() ? 'fake' : 'real');
}

/** One turn: the timers due now, then a macrotask of the real clock (every microtask chain drained). */
async function turn(timers: Timers): Promise<void> {
  await act(async () => {
    if (timers === 'fake') await vi.advanceTimersByTimeAsync(0);
    else await new Promise<void>((resolve) => setTimeout(resolve, 0));
    await new Promise<void>((resolve) => realImmediate(resolve));
  });
}

/** Lets the page run until a turn passes in which nothing rendered. */
export async function settle(timers?: Timers): Promise<void> {
  const mode = timersOf(timers);
  let seen = renders;
  for (let i = 0; i < TURN_LIMIT; i++) {
    await turn(mode);
    if (renders === seen) return;
    seen = renders;
  }
  throw new Error(`the page still renders after ${TURN_LIMIT} turns`);
}

/** Lets the page run until `check` passes (returns without throwing, and not false). */
export async function until(check: () => unknown, timers?: Timers): Promise<void> {
  const mode = timersOf(timers);
  let failure: unknown = null;
  for (let i = 0; i <= TURN_LIMIT; i++) {
    try {
      if ((await check()) !== false) return;
      failure = new Error('the condition is still false');
    } catch (e) {
      failure = e;
    }
    if (i < TURN_LIMIT) await turn(mode);
  }
  throw failure;
}

/** Moves the fake clock by `ms`, running each timer at its time, then settles. */
export async function advance(ms: number): Promise<void> {
  if (!vi.isFakeTimers()) throw new Error('advance needs vi.useFakeTimers');
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
  await settle('fake');
}
