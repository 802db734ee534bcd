// The local day as data. What a page shows of the tasks depends on the day it is read on (what
// is overdue, what is due today, the review of today), so a new day is a change of that data:
// this unit notices it and the page's data signal announces it like a write, to every pane, the
// widget and the tray. It is the only place that watches for midnight.
//
// The day is looked at every minute (so midnight, a resume from suspend and a clock set
// forward or back are seen within a minute), at the coming local midnight itself, and whenever
// the window regains the focus or is shown again.
import { addDays, startOfDay } from './dates';

/** How often the day is looked at besides midnight and the window's return. */
export const DAY_CHECK_MS = 60_000;

export interface DayWatchHost {
  now(): number;
  setTimeout(callback: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
  setInterval(callback: () => void, ms: number): unknown;
  clearInterval(handle: unknown): void;
  /** Calls `callback` whenever the window may have been away (focus regained, shown again); answers the remover. */
  onReturn(callback: () => void): () => void;
}

export interface DayWatch {
  /** The local midnight that began the day last seen. */
  day(): number;
  /** Looks at the clock now; a day other than the last seen is announced. */
  check(): void;
  stop(): void;
}

/** The page's own clock, timers and window events. */
export function pageDayHost(): DayWatchHost {
  return {
    now: () => Date.now(),
    setTimeout: (callback, ms) => setTimeout(callback, ms),
    clearTimeout: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
    setInterval: (callback, ms) => setInterval(callback, ms),
    clearInterval: (handle) => clearInterval(handle as ReturnType<typeof setInterval>),
    onReturn(callback) {
      if (typeof window === 'undefined' || typeof document === 'undefined') return () => undefined;
      const onVisible = () => {
        if (document.visibilityState !== 'hidden') callback();
      };
      window.addEventListener('focus', callback);
      window.addEventListener('pageshow', callback);
      document.addEventListener('visibilitychange', onVisible);
      return () => {
        window.removeEventListener('focus', callback);
        window.removeEventListener('pageshow', callback);
        document.removeEventListener('visibilitychange', onVisible);
      };
    },
  };
}

/**
 * Watches the local day from now on and calls `onNewDay` with the new day's midnight (and the
 * one it replaces) each time the day seen differs from the last: a day later, several days
 * later after a long suspend, or an earlier day when the clock was set back.
 */
export function watchDay(onNewDay: (day: number, was: number) => void, host: DayWatchHost = pageDayHost()): DayWatch {
  let day = startOfDay(host.now());
  let stopped = false;
  let midnight: unknown = null;

  // The timer that wakes at the coming midnight. A timer may fire a little early (or, across
  // a suspend, late): the check after it decides, and sets the next one.
  const armMidnight = (now: number): void => {
    if (midnight !== null) host.clearTimeout(midnight);
    midnight = host.setTimeout(check, Math.max(startOfDay(addDays(startOfDay(now), 1)) - now, 0) + 1);
  };

  function check(): void {
    if (stopped) return;
    const now = host.now();
    const seen = startOfDay(now);
    armMidnight(now);
    if (seen === day) return;
    const was = day;
    day = seen;
    onNewDay(seen, was);
  }

  armMidnight(host.now());
  const minute = host.setInterval(check, DAY_CHECK_MS);
  const removeReturn = host.onReturn(check);

  return {
    day: () => day,
    check,
    stop() {
      if (stopped) return;
      stopped = true;
      if (midnight !== null) host.clearTimeout(midnight);
      host.clearInterval(minute);
      removeReturn();
    },
  };
}
