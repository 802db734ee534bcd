import { afterEach, describe, expect, it, vi } from 'vitest';
import { isDesktopPlatform, isLinux, isMac, isWallpaperLayerPlatform, isWindows, platformName, primaryModifier } from '../../ui/platform';
import { matchGlobalShortcut, type ShortcutKeyEvent } from './shortcuts';

function key(k: string, mods: Partial<Omit<ShortcutKeyEvent, 'key'>> = {}): ShortcutKeyEvent {
  return { key: k, ctrlKey: false, metaKey: false, altKey: false, shiftKey: false, ...mods };
}

afterEach(() => {
  vi.unstubAllGlobals();
});

describe('platform tests', () => {
  // Linux counts as a desktop platform here: the desktop widget is offered on it.
  it.each<[string, { platform?: string; userAgent?: string } | undefined, boolean, boolean, boolean, string]>([
    ['Windows by platform', { platform: 'Win32', userAgent: '' }, false, true, false, 'Windows'],
    ['macOS by platform', { platform: 'MacIntel', userAgent: 'Windows' }, true, false, false, 'macOS'],
    ['Linux', { platform: 'Linux x86_64', userAgent: 'Mozilla/5.0 (X11; Linux x86_64)' }, false, false, true, 'Linux'],
    ['Linux by user agent', { platform: '', userAgent: 'Mozilla/5.0 (X11; Linux x86_64)' }, false, false, true, 'Linux'],
    ['Android is not a desktop', { platform: 'Linux armv8l', userAgent: 'Mozilla/5.0 (Linux; Android 14)' }, false, false, false, 'Linux'],
    ['macOS by user agent', { platform: '', userAgent: 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)' }, true, false, false, 'macOS'],
    ['Windows by user agent', { platform: '', userAgent: 'Mozilla/5.0 (Windows NT 10.0)' }, false, true, false, 'Windows'],
    ['no navigator', undefined, false, false, false, 'Linux'],
  ])('%s', (_name, nav, mac, win, linux, name) => {
    vi.stubGlobal('navigator', nav);
    expect(isMac()).toBe(mac);
    expect(isWindows()).toBe(win);
    expect(isLinux()).toBe(linux);
    expect(isDesktopPlatform()).toBe(mac || win || linux);
    // The wallpaper layer on Windows and X11.
    expect(isWallpaperLayerPlatform()).toBe(win || linux);
    expect(platformName()).toBe(name);
  });
});

describe('matchGlobalShortcut', () => {
  it.each<[string, ShortcutKeyEvent, string | null]>([
    ['Ctrl+Alt+O', key('o', { ctrlKey: true, altKey: true }), 'toggleWindow'],
    ['Ctrl+Alt+N', key('n', { ctrlKey: true, altKey: true }), 'quickAdd'],
    ['Ctrl+Alt+O with caps lock', key('O', { ctrlKey: true, altKey: true }), 'toggleWindow'],
    ['Ctrl+Alt+Shift+N', key('N', { ctrlKey: true, altKey: true, shiftKey: true }), null],
    ['Ctrl+Alt+K', key('k', { ctrlKey: true, altKey: true }), null],
    ['Ctrl+N', key('n', { ctrlKey: true }), null],
    ['Alt+N', key('n', { altKey: true }), null],
    ['Ctrl+Alt+Meta+N', key('n', { ctrlKey: true, altKey: true, metaKey: true }), null],
    ['Meta+Alt+N is not primary here', key('n', { metaKey: true, altKey: true }), null],
    ['Ctrl+Alt+Escape', key('Escape', { ctrlKey: true, altKey: true }), null],
  ])('Windows: %s', (_name, e, action) => {
    vi.stubGlobal('navigator', { platform: 'Win32', userAgent: '' });
    expect(matchGlobalShortcut(e)).toBe(action);
  });

  it.each<[string, ShortcutKeyEvent, string | null]>([
    ['Cmd+Alt+O', key('o', { metaKey: true, altKey: true }), 'toggleWindow'],
    ['Cmd+Alt+N', key('n', { metaKey: true, altKey: true }), 'quickAdd'],
    ['Ctrl+Alt+N', key('n', { ctrlKey: true, altKey: true }), null],
    ['Cmd+Ctrl+Alt+N', key('n', { metaKey: true, ctrlKey: true, altKey: true }), null],
  ])('macOS: %s', (_name, e, action) => {
    vi.stubGlobal('navigator', { platform: 'MacIntel', userAgent: '' });
    expect(matchGlobalShortcut(e)).toBe(action);
  });

  it('the primary modifier is Control on Windows and Command on macOS', () => {
    vi.stubGlobal('navigator', { platform: 'Win32' });
    expect(primaryModifier({ ctrlKey: true, metaKey: false })).toBe(true);
    expect(primaryModifier({ ctrlKey: false, metaKey: true })).toBe(false);
    vi.stubGlobal('navigator', { platform: 'MacIntel' });
    expect(primaryModifier({ ctrlKey: true, metaKey: false })).toBe(false);
    expect(primaryModifier({ ctrlKey: false, metaKey: true })).toBe(true);
  });
});
