// Colour theme choice: stored under `mirv.theme`, shown as `data-theme` on the document element.
import { readStored, writeStored } from './storage';

export type ThemeMode = 'auto' | 'light' | 'dark';

export const THEME_KEY = 'mirv.theme';
export const themeModes: readonly ThemeMode[] = ['auto', 'light', 'dark'];

export function parseTheme(text: string | null | undefined): ThemeMode {
  if (typeof text !== 'string') return 'auto';
  const t = text.trim().toLowerCase();
  return t === 'light' || t === 'dark' || t === 'auto' ? t : 'auto';
}

export function themeLabel(mode: string): string {
  if (mode === 'light') return '浅色';
  if (mode === 'dark') return '深色';
  return '跟随系统';
}

export function readTheme(): ThemeMode {
  return parseTheme(readStored(THEME_KEY));
}

export function applyTheme(mode: ThemeMode): void {
  if (typeof document === 'undefined') return;
  document.documentElement.setAttribute('data-theme', mode);
}

export function writeTheme(mode: ThemeMode): void {
  writeStored(THEME_KEY, mode);
  applyTheme(mode);
}

export function initTheme(): ThemeMode {
  const mode = readTheme();
  applyTheme(mode);
  return mode;
}
