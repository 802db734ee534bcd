// Reduced-motion choice: stored under `mirv.reduceMotion`, shown as `data-reduce-motion="1"`.
import { readStoredFlag, writeStoredFlag } from './storage';

export const REDUCE_MOTION_KEY = 'mirv.reduceMotion';

export function readReduceMotion(): boolean {
  return readStoredFlag(REDUCE_MOTION_KEY);
}

export function applyReduceMotion(on: boolean): void {
  if (typeof document === 'undefined') return;
  const root = document.documentElement;
  if (on) root.setAttribute('data-reduce-motion', '1');
  else root.removeAttribute('data-reduce-motion');
}

export function writeReduceMotion(on: boolean): void {
  writeStoredFlag(REDUCE_MOTION_KEY, on);
  applyReduceMotion(on);
}

export function initReduceMotion(): boolean {
  const on = readReduceMotion();
  applyReduceMotion(on);
  return on;
}
