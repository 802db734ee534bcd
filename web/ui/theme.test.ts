// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { applyReduceMotion, initReduceMotion, readReduceMotion, writeReduceMotion } from './reduceMotion';
import { initTheme, parseTheme, readTheme, themeLabel, themeModes, writeTheme } from './theme';

const root = () => document.documentElement;

beforeEach(() => {
  localStorage.clear();
  root().removeAttribute('data-theme');
  root().removeAttribute('data-reduce-motion');
});

describe('theme', () => {
  it.each<[string | null | undefined, string]>([
    [undefined, 'auto'],
    [null, 'auto'],
    ['', 'auto'],
    ['dark', 'dark'],
    ['  DARK \n', 'dark'],
    ['Light', 'light'],
    ['auto', 'auto'],
    ['sepia', 'auto'],
    ['dark mode', 'auto'],
    ['1', 'auto'],
  ])('parses %j as %s', (text, mode) => {
    expect(parseTheme(text)).toBe(mode);
  });

  it('labels the modes in the order of the choice buttons', () => {
    expect(themeModes.map(themeLabel)).toEqual(['跟随系统', '浅色', '深色']);
    expect(themeLabel('other')).toBe('跟随系统');
  });

  it('applies the stored mode, also "auto", as data-theme', () => {
    expect(initTheme()).toBe('auto');
    expect(root().getAttribute('data-theme')).toBe('auto');
    localStorage.setItem('mirv.theme', ' Dark ');
    expect(initTheme()).toBe('dark');
    expect(root().getAttribute('data-theme')).toBe('dark');
  });

  it('stores and applies a choice', () => {
    writeTheme('light');
    expect(localStorage.getItem('mirv.theme')).toBe('light');
    expect(root().getAttribute('data-theme')).toBe('light');
    expect(readTheme()).toBe('light');
  });
});

describe('storage failures', () => {
  const original = Object.getOwnPropertyDescriptor(globalThis, 'localStorage');
  afterEach(() => {
    if (original) Object.defineProperty(globalThis, 'localStorage', original);
  });

  it('a failing storage reads as the defaults and a failing write still applies', () => {
    const failing = {
      getItem: () => {
        throw new Error('denied');
      },
      setItem: () => {
        throw new Error('quota');
      },
    };
    Object.defineProperty(globalThis, 'localStorage', { configurable: true, get: () => failing });
    expect(readTheme()).toBe('auto');
    expect(readReduceMotion()).toBe(false);
    writeTheme('dark');
    expect(root().getAttribute('data-theme')).toBe('dark');
    writeReduceMotion(true);
    expect(root().getAttribute('data-reduce-motion')).toBe('1');
  });
});

describe('reduced motion', () => {
  it.each<[string | null, boolean]>([
    [null, false],
    ['1', true],
    [' 1 ', true],
    ['0', false],
    ['true', false],
    ['on', false],
  ])('stored %j reads as %s', (text, on) => {
    if (text !== null) localStorage.setItem('mirv.reduceMotion', text);
    expect(readReduceMotion()).toBe(on);
    expect(initReduceMotion()).toBe(on);
    expect(root().getAttribute('data-reduce-motion')).toBe(on ? '1' : null);
  });

  it('writes 1 or 0 and removes the attribute when off', () => {
    writeReduceMotion(true);
    expect(localStorage.getItem('mirv.reduceMotion')).toBe('1');
    expect(root().getAttribute('data-reduce-motion')).toBe('1');
    writeReduceMotion(false);
    expect(localStorage.getItem('mirv.reduceMotion')).toBe('0');
    expect(root().hasAttribute('data-reduce-motion')).toBe(false);
    applyReduceMotion(true);
    expect(root().getAttribute('data-reduce-motion')).toBe('1');
  });
});
