// Work that must not hold up the first drawing of the shell (the daily automatic backup) waits
// here: for two animation frames (the shell has painted) and then for an idle moment. A window
// that is not shown draws no frames; then the wait ends after `AFTER_PAINT_LIMIT_MS`.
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

/** The exchange whose automatic backup starts only after `wait` (the shell's first paint). */
export function backupAfterPaint(exchange: Exchange, wait: () => Promise<void> = () => afterFirstPaint()): Exchange {
  return {
    ...exchange,
    runAutoBackup: async (repo, now) => {
      await wait();
      return exchange.runAutoBackup(repo, now);
    },
  };
}
