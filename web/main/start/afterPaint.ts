// Work that must not hold up the first drawing of the day (the daily automatic backup, which
// reads the whole store over the same connection as the page's first queries) waits here: for
// the page's mark that its first list is painted, then for two animation frames and an idle
// moment. A window that is not shown sets no mark and draws no frames; then each wait ends after
// `AFTER_PAINT_LIMIT_MS`.
import { AUTO_BACKUP_END_MARK, AUTO_BACKUP_START_MARK, markStep } from '../../data/startMarks';
import type { Exchange } from '../../exchange/exchange';

export const AFTER_PAINT_LIMIT_MS = 5000;
const IDLE_LIMIT_MS = 2000;

type FrameWindow = Pick<Window, 'requestAnimationFrame'> & {
  requestIdleCallback?: (cb: () => void, options?: { timeout: number }) => number;
};

/** Settles once the page has painted after the call and is then idle (or after the limit). */
export function afterFirstPaint(win: FrameWindow = window, limitMs = AFTER_PAINT_LIMIT_MS): Promise<void> {
  return new Promise((resolve) => {
    let done = false;
    const finish = (): void => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      resolve();
    };
    const timer = setTimeout(finish, limitMs);
    const idle = (): void => {
      if (typeof win.requestIdleCallback === 'function') win.requestIdleCallback(finish, { timeout: IDLE_LIMIT_MS });
      else setTimeout(finish, 0);
    };
    win.requestAnimationFrame(() => win.requestAnimationFrame(idle));
  });
}

/** Settles at the page's next idle moment (or after `limitMs` where it is never idle). */
export function idleMoment(win: FrameWindow = window, limitMs = IDLE_LIMIT_MS): Promise<void> {
  return new Promise((resolve) => {
    if (typeof win.requestIdleCallback === 'function') win.requestIdleCallback(() => resolve(), { timeout: limitMs });
    else setTimeout(resolve, 0);
  });
}

/** The page's user timing as `afterMark` reads it. */
export type MarkTimeline = Pick<Performance, 'getEntriesByName'>;

/** Settles once the user-timing mark `name` has been set, before or after the call (or after the limit). */
export function afterMark(name: string, timeline: MarkTimeline = performance, limitMs = AFTER_PAINT_LIMIT_MS): Promise<void> {
  return new Promise((resolve) => {
    let observer: PerformanceObserver | null = null;
    let done = false;
    const finish = (): void => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      observer?.disconnect();
      resolve();
    };
    const timer = setTimeout(finish, limitMs);
    if (timeline.getEntriesByName(name, 'mark').length > 0) return finish();
    if (typeof PerformanceObserver !== 'function') return finish();
    try {
      observer = new PerformanceObserver((list) => {
        if (list.getEntriesByName(name, 'mark').length > 0) finish();
      });
      observer.observe({ type: 'mark' });
    } catch {
      finish();
    }
  });
}

/** How long the widget waits for a first screen that is not Today's list (onboarding, a notice). */
export const FIRST_SCREEN_LIMIT_MS = 3000;

/**
 * Tells the native half once the first list of the day is painted (or after `limitMs`, for a
 * first screen that is another): the windows made after the start (the widget) come then, their
 * pages no longer competing with this one's start. A failure is only logged.
 */
export async function sayDrawnAfterPaint(
  invoke: (cmd: string) => Promise<unknown>,
  listPaintedMark: string,
  wait: () => Promise<void> = () => afterMark(listPaintedMark, performance, FIRST_SCREEN_LIMIT_MS),
): Promise<void> {
  await wait();
  try {
    await invoke('main_page_drawn');
  } catch (e) {
    console.warn('[main] the widget was not started', e);
  }
}

/**
 * The exchange whose automatic backup starts only after `wait`: by default the first list of
 * the day painted (`listPaintedMark`), then the next paint and an idle moment. Once it is over
 * (written, not due or failed), `atRest` tells the native half that the start's work is done
 * (a failure of that is only logged).
 */
export function backupAfterPaint(
  exchange: Exchange,
  listPaintedMark: string,
  wait: () => Promise<void> = () => afterMark(listPaintedMark).then(() => afterFirstPaint()),
  atRest: () => Promise<unknown> = async () => undefined,
): Exchange {
  return {
    ...exchange,
    runAutoBackup: async (repo, now) => {
      await wait();
      markStep(AUTO_BACKUP_START_MARK);
      try {
        return await exchange.runAutoBackup(repo, now);
      } finally {
        markStep(AUTO_BACKUP_END_MARK);
        atRest().catch((e: unknown) => console.warn('[main] memory not given back after the start', e));
      }
    },
  };
}
