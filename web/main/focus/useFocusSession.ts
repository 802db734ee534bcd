// The focus page's session: the countdown, its ticks, and the record written when a session is
// completed or given up. A record whose write fails is kept, so the user can write it later.
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { logWarn } from '../../data/log';
import type { FocusSession } from '../../data/task';
import type { RepoFacade } from '../../data/bootstrap';
import type { Bump } from '../app/appContext';
import { abandonedText, buildFocusSession, giveUpMinutes, manualMinutes, recordedText, TICK_MS } from './focusRules';
import {
  activeMs,
  idleTimer,
  isDue,
  pauseTimer,
  remainingSeconds,
  resumeTimer,
  startTimer,
  type FocusPhase,
  type FocusTimerState,
} from './focusTimer';

export const TAG = '[FocusTab]';
export const NOT_STARTED_TEXT = '还没开始计时';
export const TOO_SHORT_TEXT = '专注不足 1 分钟，未记录';
export const NOT_WRITTEN_TEXT = '专注记录没写进去，请重试';
export const WRITE_FAILED_TEXT = '专注记录写入失败';

/** A record that is not in the database yet. */
export interface UnsavedRecord {
  record: FocusSession;
  completed: boolean;
}

export interface FocusSessionDeps {
  repo: RepoFacade;
  bump: Bump;
  toast: (msg: string) => void;
  /** Session length in minutes (may change during a session). */
  length: number;
  /** The linked task id, read when a session is recorded. */
  linkedId: number;
}

export interface FocusSessionApi {
  phase: FocusPhase;
  remaining: number;
  unsaved: readonly UnsavedRecord[];
  retrying: boolean;
  /** Start from idle, or continue after a pause. */
  start: () => void;
  pause: () => void;
  complete: () => void;
  giveUp: () => void;
  retry: () => Promise<void>;
}

function successText(item: UnsavedRecord): string {
  return item.completed ? recordedText(item.record.minutes) : abandonedText(item.record.minutes);
}

export function useFocusSession(deps: FocusSessionDeps): FocusSessionApi {
  const clock = () => Date.now();
  const live = useRef(deps);
  live.current = deps;

  const timer = useRef<FocusTimerState>(idleTimer(deps.length));
  const [phase, setPhase] = useState<FocusPhase>('idle');
  const [remaining, setRemaining] = useState(deps.length * 60);
  const unsavedRef = useRef<UnsavedRecord[]>([]);
  const [unsaved, setUnsaved] = useState<readonly UnsavedRecord[]>([]);
  const retryingRef = useRef(false);
  const [retrying, setRetrying] = useState(false);
  const mounted = useRef(true);
  useEffect(
    () => () => {
      mounted.current = false;
    },
    [],
  );

  const apply = useCallback((next: FocusTimerState, now: number) => {
    timer.current = next;
    setPhase(next.phase);
    setRemaining(remainingSeconds(next, now));
  }, []);

  // While idle the clock shows the whole length; during a session a new length leaves the time left.
  useEffect(() => {
    if (timer.current.phase === 'idle') apply(idleTimer(deps.length), clock());
  }, [deps.length]);

  const keepUnsaved = (item: UnsavedRecord) => {
    unsavedRef.current = [...unsavedRef.current, item];
    if (mounted.current) setUnsaved(unsavedRef.current);
  };

  const dropUnsaved = (item: UnsavedRecord) => {
    unsavedRef.current = unsavedRef.current.filter((x) => x !== item);
    if (mounted.current) setUnsaved(unsavedRef.current);
  };

  /** Writes one record; true when it is in the database. */
  const write = async (item: UnsavedRecord): Promise<boolean> => {
    const { repo, toast } = live.current;
    try {
      const id = await repo.focus.insertFocusSession(item.record);
      if (id > 0) return true;
      toast(NOT_WRITTEN_TEXT);
    } catch (e) {
      logWarn(TAG, item.completed ? 'insert focus session failed' : 'insert abandoned focus session failed', e);
      toast(WRITE_FAILED_TEXT);
    }
    return false;
  };

  const record = async (item: UnsavedRecord) => {
    if (await write(item)) {
      live.current.bump(['focus']);
      live.current.toast(successText(item));
    } else {
      keepUnsaved(item);
    }
  };

  /** Ends the session now: the timer is idle again before anything is written. */
  const finish = (now: number): FocusTimerState => {
    const ended = timer.current;
    apply(idleTimer(live.current.length), now);
    return ended;
  };

  const completeAt = (now: number, natural: boolean) => {
    const st = timer.current;
    if (st.phase === 'idle') return;
    const active = activeMs(st, now);
    const minutes = natural ? live.current.length : manualMinutes(active);
    if (!natural && !(active > 0)) {
      live.current.toast(NOT_STARTED_TEXT);
      return;
    }
    const ended = finish(now);
    void record({ record: buildFocusSession(live.current.linkedId, minutes, ended.sessionStart, now, true), completed: true });
  };

  const tick = () => {
    const now = clock();
    const st = timer.current;
    if (st.phase !== 'running') return;
    if (isDue(st, now)) completeAt(now, true);
    else setRemaining(remainingSeconds(st, now));
  };
  const tickRef = useRef(tick);
  tickRef.current = tick;

  // One visible step per second while running. The time left is read from the wall clock, so a
  // slowed timer only shows the clock less often; a page that becomes visible catches up at once.
  useEffect(() => {
    if (phase !== 'running') return undefined;
    const id = setInterval(() => tickRef.current(), TICK_MS);
    const onVisible = () => {
      if (typeof document !== 'undefined' && document.visibilityState === 'visible') tickRef.current();
    };
    if (typeof document !== 'undefined') document.addEventListener('visibilitychange', onVisible);
    return () => {
      clearInterval(id);
      if (typeof document !== 'undefined') document.removeEventListener('visibilitychange', onVisible);
    };
  }, [phase]);

  const start = () => {
    const now = clock();
    const st = timer.current;
    if (st.phase === 'idle') apply(startTimer(st, live.current.length, now), now);
    else if (st.phase === 'paused') apply(resumeTimer(st, now), now);
  };

  const pause = () => {
    const now = clock();
    const st = timer.current;
    if (st.phase !== 'running') return;
    // A session whose time ran out while no tick came is complete, not paused.
    if (isDue(st, now)) completeAt(now, true);
    else apply(pauseTimer(st, now), now);
  };

  const complete = () => {
    const now = clock();
    // The time may have run out between two ticks: that is a natural end with the full length.
    completeAt(now, isDue(timer.current, now));
  };

  const giveUp = () => {
    const now = clock();
    const st = timer.current;
    if (st.phase === 'idle') return;
    if (isDue(st, now)) {
      completeAt(now, true);
      return;
    }
    const minutes = giveUpMinutes(activeMs(st, now), live.current.length);
    const ended = finish(now);
    if (minutes < 1) {
      live.current.toast(TOO_SHORT_TEXT);
      return;
    }
    void record({ record: buildFocusSession(live.current.linkedId, minutes, ended.sessionStart, now, false), completed: false });
  };

  /** Writes the kept records again, oldest first; one run at a time, each record once. */
  const retry = async () => {
    if (retryingRef.current) return;
    const items = unsavedRef.current.slice();
    if (items.length === 0) return;
    retryingRef.current = true;
    setRetrying(true);
    const saved: UnsavedRecord[] = [];
    try {
      for (const item of items) {
        // Out of the kept list while its write runs, so that nothing can write it a second time.
        dropUnsaved(item);
        if (await write(item)) {
          saved.push(item);
        } else {
          // Back in front: the records not tried yet are still in the list behind it.
          unsavedRef.current = [item, ...unsavedRef.current];
          if (mounted.current) setUnsaved(unsavedRef.current);
          break;
        }
      }
    } finally {
      retryingRef.current = false;
      if (mounted.current) setRetrying(false);
    }
    if (saved.length > 0) {
      live.current.bump(['focus']);
      // A failed write has said so already; its toast stays.
      if (saved.length === items.length) {
        live.current.toast(saved.length === 1 ? successText(saved[0]) : `已补记 ${saved.length} 条专注记录`);
      }
    }
  };

  return { phase, remaining, unsaved, retrying, start, pause, complete, giveUp, retry };
}
