// The page's statements on their way: a quit waits (a few seconds at most) until those the page
// has taken are answered, so that a task entered just before the program ends is in mirv.db.
// Every statement of a database handle, and every write transaction as a whole, is counted
// from the moment it is asked for (also while it waits behind a transaction); work that goes on
// after an answer (the tags after the task) starts before the wait looks again.
import { logWarn } from './log';
import { QUIT_FLUSH_EVENT, QUIT_FLUSHED_EVENT } from '../runtime/eventNames';
import type { EventPort, UnlistenFn } from '../runtime/runtime';

const TAG = '[pendingWrites]';
/** How long the page waits for its statements once the program is ending. */
export const QUIT_FLUSH_LIMIT_MS = 3000;
/** The longest description of an unfinished statement that is passed on. */
const WHAT_MAX = 80;

export interface PendingWrites {
  /** Counts `work` (described by `what`, a statement's text) until it settles; answers `work`. */
  track<T>(what: string, work: Promise<T>): Promise<T>;
  /** How many are on their way. */
  count(): number;
  /**
   * Waits until nothing is on its way (looking again after a turn of the event loop, so that
   * the next step of a write has begun) or `limitMs` has passed; answers what had not finished.
   */
  settle(limitMs: number): Promise<string[]>;
}

export interface PendingWritesClock {
  now(): number;
  /** Resolves after `ms` (0: after the current turn of the event loop). */
  sleep(ms: number): Promise<void>;
}

const realClock: PendingWritesClock = {
  now: () => Date.now(),
  sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
};

function describe(what: string): string {
  const one = what.replace(/\s+/g, ' ').trim();
  return one.length > WHAT_MAX ? one.slice(0, WHAT_MAX) + '…' : one;
}

export function createPendingWrites(clock: PendingWritesClock = realClock): PendingWrites {
  const pending = new Map<Promise<unknown>, string>();
  return {
    track(what, work) {
      const watched = work.then(
        () => undefined,
        () => undefined,
      );
      pending.set(watched, what);
      void watched.then(() => pending.delete(watched));
      return work;
    },
    count: () => pending.size,
    async settle(limitMs) {
      const deadline = clock.now() + limitMs;
      for (;;) {
        await clock.sleep(0);
        if (pending.size === 0) return [];
        const left = deadline - clock.now();
        if (left <= 0) return [...pending.values()].map(describe);
        await Promise.race([Promise.all([...pending.keys()]), clock.sleep(left)]);
      }
    },
  };
}

/** The page's own: every database handle of the page counts its statements here. */
export const pagePendingWrites: PendingWrites = createPendingWrites();

/**
 * Answers the native half's "mirv://quit-flush" once the page's statements are answered (or
 * `limitMs` has passed) with "mirv://quit-flushed" and what did not finish ({unfinished: [...]}).
 */
export function answerQuitFlush(
  events: EventPort,
  writes: PendingWrites = pagePendingWrites,
  limitMs = QUIT_FLUSH_LIMIT_MS,
): Promise<UnlistenFn> {
  let answering = false;
  return events.listen(QUIT_FLUSH_EVENT, () => {
    if (answering) return;
    answering = true;
    void writes
      .settle(limitMs)
      .then((unfinished) => events.emit(QUIT_FLUSHED_EVENT, { unfinished }))
      .catch((e: unknown) => logWarn(TAG, 'quit answer not sent', e))
      .finally(() => {
        answering = false;
      });
  });
}
