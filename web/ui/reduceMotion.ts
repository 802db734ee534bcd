// Reduced-motion choice: stored under `mirv.reduceMotion`, shown as `data-reduce-motion="1"`.
import { readStored, writeStored } from './storage';

export const REDUCE_MOTION_KEY = 'mirv.reduceMotion';

export function readReduceMotion(): boolean {
  const text = readStored(REDUCE_MOTION_KEY);
  return text !== null && text.trim() === '1';
}

export function applyReduceMotion(on: boolean): void {
  if (typeof document === 'undefined') return;
  const root = document.documentElement;
  if (on) root.setAttribute('data-reduce-motion', '1');
  else root.removeAttribute('data-reduce-motion');
}

export function writeReduceMotion(on: boolean): void {
  writeStored(REDUCE_MOTION_KEY, on ? '1' : '0');
  applyReduceMotion(on);
}

export function initReduceMotion(): boolean {
  const on = readReduceMotion();
  applyReduceMotion(on);
  return on;
}
