// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi, type MockInstance } from 'vitest';
import {
  DEFAULT_MODULES,
  DEFAULT_WIDGET_PREFS,
  clampWidgetSize,
  fitGeometryToArea,
  loadWidgetGeometry,
  loadWidgetPrefs,
  loadWidgetVisible,
  modulesForPreset,
  moveModule,
  normalizeWidgetPrefs,
  presetForLayout,
  presetForModules,
  presetGeometry,
  saveWidgetGeometry,
  saveWidgetPrefs,
  screenWorkArea,
  sizeLabel,
  storeStandardWidget,
  storeWidgetVisible,
  toggleModule,
  type WidgetModuleEntry,
  type WidgetModuleId,
} from './widgetPrefs';

const visibleIds = (modules: readonly WidgetModuleEntry[]) => modules.filter((m) => m.visible).map((m) => m.id);
const only = (...ids: WidgetModuleId[]) => modulesForPreset('standard').map((m) => ({ id: m.id, visible: ids.includes(m.id) }));

let warn: MockInstance<typeof console.warn>;
beforeEach(() => {
  localStorage.clear();
  warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
});
afterEach(() => {
  warn.mockRestore();
  vi.unstubAllGlobals();
});

describe('preferences', () => {
  it('no stored entry gives the defaults, a fresh copy each time', () => {
    const a = loadWidgetPrefs();
    expect(a).toEqual({ ...DEFAULT_WIDGET_PREFS, modules: [...DEFAULT_MODULES] });
    expect(visibleIds(a.modules)).toEqual(['ring', 'list']);
    a.modules[0].visible = false;
    a.opacity = 0.9;
    expect(loadWidgetPrefs().modules[0].visible).toBe(true);
    expect(DEFAULT_WIDGET_PREFS.opacity).toBe(0.55);
    expect(warn).not.toHaveBeenCalled();
  });

  it('text that is not JSON gives the defaults with one warning; null and arrays without one', () => {
    localStorage.setItem('mirv.widget.prefs', '{');
    expect(loadWidgetPrefs().preset).toBe('standard');
    expect(warn).toHaveBeenCalledTimes(1);
    expect(String(warn.mock.calls[0][0])).toMatch(/^\[widgetPrefs\] load failed: /);
    for (const text of ['null', '[]', '[1,2]']) {
      localStorage.setItem('mirv.widget.prefs', text);
      expect(loadWidgetPrefs()).toEqual(normalizeWidgetPrefs(undefined));
    }
    expect(warn).toHaveBeenCalledTimes(1);
  });

  it.each<[string, Record<string, unknown>, WidgetModuleId[], string]>([
    ['legacy ring off, list on', { showRing: false, showList: true }, ['list'], 'custom'],
    ['legacy ring on, list off', { showRing: true, showList: false }, ['ring', 'next'], 'mini'],
    ['legacy both off', { showRing: false, showList: false }, ['next'], 'custom'],
    ['compact without modules', { preset: 'compact' }, ['ring', 'list'], 'mini'],
    [
      'first of a repeated id wins, visible defaults to true',
      { modules: [{ id: 'list', visible: false }, { id: 'list', visible: true }, { id: 'ring' }] },
      ['ring'],
      'custom',
    ],
    [
      'all hidden',
      {
        modules: [
          { id: 'ring', visible: false },
          { id: 'list', visible: false },
        ],
      },
      ['ring', 'list'],
      'standard',
    ],
    [
      'unknown ids only',
      { modules: [{ id: 'clock', visible: true }, null, 'ring', { id: 'RING', visible: true }] },
      ['ring', 'list'],
      'standard',
    ],
    ['a stale preset stays', { preset: 'rich', modules: only('ring', 'list') }, ['ring', 'list'], 'rich'],
  ])('module repair: %s', (_name, stored, visible, preset) => {
    const p = normalizeWidgetPrefs(stored);
    expect(p.modules).toHaveLength(8);
    expect(new Set(p.modules.map((m) => m.id)).size).toBe(8);
    expect(visibleIds(p.modules)).toEqual(visible);
    expect(p.preset).toBe(preset);
  });

  it('keeps the user order and appends the missing ids hidden in catalogue order', () => {
    const p = normalizeWidgetPrefs({
      modules: [
        { id: 'trend', visible: true },
        { id: 'ring', visible: false },
      ],
    });
    expect(p.modules.map((m) => m.id)).toEqual(['trend', 'ring', 'next', 'list', 'overdue', 'upcoming', 'quadrant', 'doneToday']);
  });

  it.each<[string, unknown, string, unknown]>([
    ['theme', 'auto', 'theme', 'dark'],
    ['theme', 'Light', 'theme', 'dark'],
    ['theme', 'light', 'theme', 'light'],
    ['fontScale', 2.5, 'fontScale', 1.8],
    ['fontScale', '1.2', 'fontScale', 1],
    ['fontScale', 1.3, 'fontScale', 1.3],
    ['fontScale', Infinity, 'fontScale', 1],
    ['opacity', 0, 'opacity', 0.2],
    ['opacity', 1.5, 'opacity', 1],
    ['upcomingDays', 5, 'upcomingDays', 7],
    ['upcomingDays', '14', 'upcomingDays', 7],
    ['upcomingDays', 14, 'upcomingDays', 14],
    ['trendMode', 'weight', 'trendMode', 'load'],
    ['trendMode', 'burndown', 'trendMode', 'burndown'],
    ['locked', 1, 'locked', false],
    ['listOverdue', 'false', 'listOverdue', true],
    ['alwaysOnTop', true, 'alwaysOnTop', true],
  ])('%s %j is read as %j', (key, value, out, expected) => {
    expect((normalizeWidgetPrefs({ [key]: value }) as unknown as Record<string, unknown>)[out]).toEqual(expected);
  });

  it('stores the normalised record in key order, without extra or legacy keys', () => {
    saveWidgetPrefs({ fontScale: 3, extra: 1, showRing: false });
    const text = localStorage.getItem('mirv.widget.prefs')!;
    const stored = JSON.parse(text);
    expect(Object.keys(stored)).toEqual([
      'fontScale',
      'opacity',
      'theme',
      'modules',
      'preset',
      'listOverdue',
      'listUpcoming',
      'upcomingDays',
      'trendMode',
      'showCountdown',
      'locked',
      'wallpaperLayer',
      'alwaysOnTop',
    ]);
    expect(stored.fontScale).toBe(1.8);
    expect(Object.keys(stored.modules[0])).toEqual(['id', 'visible']);
    expect(loadWidgetPrefs()).toEqual(stored);
  });

  it('a refused write is logged and keeps the stored text', () => {
    localStorage.setItem('mirv.widget.prefs', '{"opacity":0.4}');
    const full = {
      getItem: (k: string) => localStorage.getItem(k),
      setItem: () => {
        throw new Error('quota');
      },
    } as unknown as Storage;
    saveWidgetPrefs({ opacity: 0.9 }, full);
    expect(String(warn.mock.calls[0][0])).toBe('[widgetPrefs] save failed: quota');
    expect(localStorage.getItem('mirv.widget.prefs')).toBe('{"opacity":0.4}');
  });
});

describe('presets and module edits', () => {
  it('matches presets by the visible set, and by size within 2 px', () => {
    expect(presetForModules(only('list', 'next'))).toBe('strip');
    expect(presetForModules(only('doneToday', 'list', 'next', 'ring'))).toBe('rich');
    expect(presetForModules(only('ring', 'list', 'doneToday'))).toBe('custom');
    const standard = modulesForPreset('standard');
    expect(presetForLayout(standard, 361, 299)).toBe('standard');
    expect(presetForLayout(standard, 363, 300)).toBe('custom');
    expect(presetForLayout(standard, 0, 300)).toBe('standard');
    expect(presetForLayout(only('ring'), 360, 300)).toBe('custom');
  });

  it('gives preset modules in catalogue order; compact is mini, anything else standard', () => {
    expect(visibleIds(modulesForPreset('rich'))).toEqual(['ring', 'next', 'list', 'doneToday']);
    expect(visibleIds(modulesForPreset('compact'))).toEqual(['ring', 'next']);
    expect(visibleIds(modulesForPreset('wide'))).toEqual(['ring', 'list']);
  });

  it('never hides the last visible module and never moves past the ends', () => {
    const one = only('list');
    expect(toggleModule(one, 'list')).toEqual(one);
    expect(visibleIds(toggleModule(one, 'ring'))).toEqual(['ring', 'list']);
    const list = modulesForPreset('standard');
    expect(moveModule(list, 'ring', -1)).toEqual(list);
    expect(moveModule(list, 'doneToday', 1)).toEqual(list);
    expect(
      moveModule(list, 'list', -1)
        .slice(0, 3)
        .map((m) => m.id),
    ).toEqual(['ring', 'list', 'next']);
    const moved = moveModule(list, 'list', -1);
    expect(list[2].id).toBe('list'); // the input is not changed
    expect(moved).not.toBe(list);
  });
});

describe('geometry arithmetic', () => {
  it.each<[string, number, number, number, number]>([
    ['too small and too large', 100, 1000, 260, 900],
    ['non-numbers', NaN, Infinity, 360, 300],
    ['halves upward', 359.5, 300.4, 360, 300],
  ])('clampWidgetSize: %s', (_n, w, h, ew, eh) => {
    expect(clampWidgetSize(w, h)).toEqual({ w: ew, h: eh });
  });

  const big = { x: 0, y: 0, w: 1920, h: 1040 };
  it.each<[string, { x: number; y: number; w: number; h: number }, typeof big | null, { x: number; y: number; w: number; h: number }]>([
    ['kept inside at the bottom-right', { x: 1800, y: 1000, w: 360, h: 300 }, big, { x: 1556, y: 732, w: 360, h: 300 }],
    ['kept inside at the top-left', { x: -50, y: -20, w: 360, h: 300 }, big, { x: 4, y: 4, w: 360, h: 300 }],
    ['shrunk to a small area', { x: 0, y: 0, w: 960, h: 900 }, { x: 0, y: 0, w: 800, h: 600 }, { x: 4, y: 4, w: 792, h: 588 }],
    ['without an area only the size', { x: 10.4, y: -3, w: 2000, h: 50 }, null, { x: 10.4, y: -3, w: 960, h: 120 }],
    [
      'an area narrower than a card: the right limit wins',
      { x: 50, y: 10, w: 300, h: 200 },
      { x: 0, y: 0, w: 200, h: 100 },
      { x: -64, y: -28, w: 260, h: 120 },
    ],
  ])('fitGeometryToArea: %s', (_n, g, area, expected) => {
    expect(fitGeometryToArea(g, area)).toEqual(expected);
  });

  it('presetGeometry keeps the right and top edges', () => {
    expect(presetGeometry({ x: 1000, y: 100, w: 360, h: 300 }, 'strip', big)).toEqual({ x: 840, y: 100, w: 520, h: 168 });
    expect(presetGeometry({ x: 1000, y: 100, w: 460, h: 420 }, 'standard', null)).toEqual({ x: 1100, y: 100, w: 360, h: 300 });
    expect(presetGeometry({ x: 30, y: 40, w: 0, h: 0 }, 'mini', null)).toEqual({ x: 30, y: 40, w: 320, h: 132 });
  });

  it('sizeLabel', () => {
    expect(sizeLabel(359.6, 300)).toBe('360×300');
  });

  it('screenWorkArea scales the available area by the device pixel ratio', () => {
    vi.stubGlobal('devicePixelRatio', 1.5);
    vi.spyOn(window, 'screen', 'get').mockReturnValue({
      availLeft: 0,
      availTop: 0,
      availWidth: 1280,
      availHeight: 680,
    } as unknown as Screen);
    expect(screenWorkArea()).toEqual({ x: 0, y: 0, w: 1920, h: 1020 });
    vi.spyOn(window, 'screen', 'get').mockReturnValue({ availWidth: 0, availHeight: 680 } as unknown as Screen);
    expect(screenWorkArea()).toBeNull();
  });
});

describe('stored geometry and the shown flag', () => {
  it.each<[string, string | null, unknown]>([
    ['nothing stored', null, null],
    ['only x', '{"x":10}', { x: 10, y: 60, w: 360, h: 300 }],
    ['a wide card is kept as stored', '{"x":1,"y":2,"w":2000,"h":-5}', { x: 1, y: 2, w: 2000, h: -5 }],
    ['a string', '"abc"', { x: 60, y: 60, w: 360, h: 300 }],
    ['JSON null', 'null', null],
    ['not JSON', '{x', null],
  ])('loadWidgetGeometry: %s', (_n, text, expected) => {
    if (text !== null) localStorage.setItem('mirv.widget.geometry', text);
    expect(loadWidgetGeometry()).toEqual(expected);
    const logged = warn.mock.calls.map((c) => String(c[0]));
    expect(logged.some((l) => l.startsWith('[widgetWindow] load geometry failed: '))).toBe(text === 'null' || text === '{x');
  });

  it('saves the geometry as given', () => {
    saveWidgetGeometry({ w: 1, h: 2, x: 3, y: 4 });
    expect(localStorage.getItem('mirv.widget.geometry')).toBe('{"w":1,"h":2,"x":3,"y":4}');
  });

  it.each<[string | null, boolean]>([
    [null, true],
    ['false', false],
    ['true', true],
    ['0', true],
    ['no', true],
    ['', true],
    ['FALSE', true],
  ])('stored flag %j counts as shown: %s', (text, shown) => {
    if (text !== null) localStorage.setItem('mirv.widget.visible', text);
    expect(loadWidgetVisible()).toBe(shown);
  });

  it('stores the flag as "true" or "false"', () => {
    storeWidgetVisible(false);
    expect(localStorage.getItem('mirv.widget.visible')).toBe('false');
    storeWidgetVisible(true);
    expect(localStorage.getItem('mirv.widget.visible')).toBe('true');
  });

  it('the standard card keeps the right edge and the other preferences', () => {
    saveWidgetGeometry({ x: 1000, y: 100, w: 460, h: 420 });
    saveWidgetPrefs({ ...normalizeWidgetPrefs({}), modules: modulesForPreset('rich'), preset: 'rich', opacity: 0.8, locked: true });
    expect(storeStandardWidget(null)).toBe(true);
    expect(loadWidgetGeometry()).toEqual({ x: 1100, y: 100, w: 360, h: 300 });
    const p = loadWidgetPrefs();
    expect(p.preset).toBe('standard');
    expect(p.modules).toEqual(modulesForPreset('standard'));
    expect(p.opacity).toBe(0.8);
    expect(p.locked).toBe(true);
  });

  it('the standard card from nothing stored starts at the default place, fitted', () => {
    expect(storeStandardWidget({ x: 100, y: 100, w: 1000, h: 700 })).toBe(true);
    expect(loadWidgetGeometry()).toEqual({ x: 104, y: 104, w: 360, h: 300 });
  });
});
