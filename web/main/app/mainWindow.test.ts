// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  applyWindowMode,
  currentLogicalHeight,
  miniToggleLabel,
  readMiniMode,
  toggleMainWindow,
  writeMiniMode,
  type MainWindowControl,
} from './mainWindow';

function fakeWindow(
  init: { width?: number; height?: number; scale?: number; maximized?: boolean; visible?: boolean; failOn?: string } = {},
) {
  const calls: string[] = [];
  const state = { height: init.height ?? 1440, scale: init.scale ?? 2, maximized: init.maximized ?? false, visible: init.visible ?? true };
  const step = async (name: string) => {
    calls.push(name);
    if (init.failOn === name.split('(')[0]) throw new Error('refused by the window manager');
  };
  const win: MainWindowControl = {
    innerSize: async () => ({ width: init.width ?? 2160, height: state.height }),
    scaleFactor: async () => state.scale,
    isMaximized: async () => state.maximized,
    unmaximize: async () => {
      await step('unmaximize');
      state.maximized = false;
    },
    setMinSize: (w, h) => step(`setMinSize(${w}x${h})`),
    setSize: (w, h) => step(`setSize(${w}x${h})`),
    setAlwaysOnTop: (on) => step(`setAlwaysOnTop(${on})`),
    isVisible: async () => state.visible,
    show: () => step('show'),
    hide: () => step('hide'),
    unminimize: () => step('unminimize'),
    setFocus: () => step('setFocus'),
  };
  return { win, calls };
}

beforeEach(() => localStorage.clear());
afterEach(() => vi.restoreAllMocks());

describe('mini mode storage', () => {
  it.each<[string | null, boolean]>([
    [null, false],
    ['1', true],
    ['  1 ', true],
    ['0', false],
    ['true', false],
  ])('stored %j reads as %s', (text, on) => {
    if (text !== null) localStorage.setItem('mirv.mini', text);
    expect(readMiniMode()).toBe(on);
  });

  it('writes 1 or 0 and labels the button', () => {
    writeMiniMode(true);
    expect(localStorage.getItem('mirv.mini')).toBe('1');
    writeMiniMode(false);
    expect(localStorage.getItem('mirv.mini')).toBe('0');
    expect(miniToggleLabel(true)).toBe('还原');
    expect(miniToggleLabel(false)).toBe('mini');
  });
});

describe('applyWindowMode', () => {
  it('mini: lowers the minimum, narrows to 420 at the current logical height, then on top', async () => {
    const { win, calls } = fakeWindow({ height: 1441, scale: 2 });
    expect(await applyWindowMode(true, () => win)).toBe(true);
    expect(calls).toEqual(['setMinSize(360x480)', 'setSize(420x721)', 'setAlwaysOnTop(true)']);
  });

  it('normal: off top, raises the minimum, then widens to 1080', async () => {
    const { win, calls } = fakeWindow({ height: 700, scale: 1 });
    expect(await applyWindowMode(false, () => win)).toBe(true);
    expect(calls).toEqual(['setAlwaysOnTop(false)', 'setMinSize(880x560)', 'setSize(1080x700)']);
  });

  it('a maximised window is restored first', async () => {
    const { win, calls } = fakeWindow({ maximized: true, height: 900, scale: 1 });
    expect(await applyWindowMode(true, () => win)).toBe(true);
    expect(calls[0]).toBe('unmaximize');
    expect(calls).toContain('setSize(420x900)');
  });

  it('a refused step resolves false with a warning and keeps the steps already taken', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const { win, calls } = fakeWindow({ failOn: 'setSize' });
    expect(await applyWindowMode(true, () => win)).toBe(false);
    expect(calls).toEqual(['setMinSize(360x480)', 'setSize(420x720)']);
    expect(warn).toHaveBeenCalledWith('[mainWindow] mini mode switch failed: refused by the window manager');
  });

  it('no window control at all resolves false', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    expect(
      await applyWindowMode(true, () => {
        throw new Error('window control unavailable');
      }),
    ).toBe(false);
  });
});

describe('currentLogicalHeight', () => {
  it.each<[number, number, number]>([
    [1440, 2, 720],
    [1001, 1.5, 667],
    [800, 0, 800],
    [800, -1, 800],
    [0, 1, 720],
    [Number.NaN, 1, 720],
  ])('height %d at scale %d gives %d', async (height, scale, expected) => {
    const { win } = fakeWindow({ height, scale });
    expect(await currentLogicalHeight(win)).toBe(expected);
  });
});

describe('toggleMainWindow', () => {
  it('hides a visible window and shows, restores and focuses a hidden one', async () => {
    const shown = fakeWindow({ visible: true });
    expect(await toggleMainWindow(() => shown.win)).toBe(false);
    expect(shown.calls).toEqual(['hide']);
    const hidden = fakeWindow({ visible: false });
    expect(await toggleMainWindow(() => hidden.win)).toBe(true);
    expect(hidden.calls).toEqual(['show', 'unminimize', 'setFocus']);
  });

  it('a failure resolves null with a warning', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const { win } = fakeWindow({ visible: false, failOn: 'show' });
    expect(await toggleMainWindow(() => win)).toBeNull();
    expect(warn.mock.calls[0]![0]).toMatch(/^\[mainWindow\] toggle visibility failed: /);
  });
});
