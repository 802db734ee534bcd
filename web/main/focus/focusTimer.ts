// The focus countdown as a value. The time left is measured on the wall clock: a tick only asks
// how much is left now, so a window whose timers the web view slows down (hidden in the tray)
// still ends its session when the time is up, however few ticks arrived meanwhile.
import { activeFocusMs, MINUTE_MS } from './focusRules';

export type FocusPhase = 'idle' | 'running' | 'paused';

export interface FocusTimerState {
  phase: FocusPhase;
  /** Wall-clock instant at which the session left idle; 0 while idle. */
  sessionStart: number;
  /** Running time of the finished stretches (ms). */
  accumulated: number;
  /** Wall-clock start of the current running stretch; 0 unless running. */
  runningSince: number;
  /** Countdown left at `runningSince` while running, else the countdown left now (ms). */
  leftMs: number;
}

export function idleTimer(lengthMinutes: number): FocusTimerState {
  return { phase: 'idle', sessionStart: 0, accumulated: 0, runningSince: 0, leftMs: lengthMinutes * MINUTE_MS };
}

/** Countdown left at `now` (ms, never below 0). A clock set back never adds time. */
export function remainingMs(state: FocusTimerState, now: number): number {
  if (state.phase !== 'running') return Math.max(0, state.leftMs);
  const elapsed = Number.isFinite(now) && now > state.runningSince ? now - state.runningSince : 0;
  return Math.max(0, state.leftMs - elapsed);
}

/** Whole seconds left as the clock shows them: 25:00 until the first full second has passed. */
export function remainingSeconds(state: FocusTimerState, now: number): number {
  return Math.ceil(remainingMs(state, now) / 1000);
}

export function startTimer(state: FocusTimerState, lengthMinutes: number, now: number): FocusTimerState {
  if (state.phase !== 'idle') return state;
  return { phase: 'running', sessionStart: now, accumulated: 0, runningSince: now, leftMs: lengthMinutes * MINUTE_MS };
}

export function resumeTimer(state: FocusTimerState, now: number): FocusTimerState {
  if (state.phase !== 'paused') return state;
  return { ...state, phase: 'running', runningSince: now };
}

export function pauseTimer(state: FocusTimerState, now: number): FocusTimerState {
  if (state.phase !== 'running') return state;
  const accumulated = state.runningSince > 0 ? activeFocusMs(state.accumulated, state.runningSince, now) : state.accumulated;
  return { ...state, phase: 'paused', accumulated, runningSince: 0, leftMs: remainingMs(state, now) };
}

/** Running time of the session up to `now`. */
export function activeMs(state: FocusTimerState, now: number): number {
  return activeFocusMs(state.accumulated, state.runningSince, now);
}

/** A running session whose time is up at `now`. */
export function isDue(state: FocusTimerState, now: number): boolean {
  return state.phase === 'running' && remainingMs(state, now) <= 0;
}
