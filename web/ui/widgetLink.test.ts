import { afterEach, describe, expect, it, vi } from 'vitest';
import { loadWidgetGeometry, readWidgetVisible, resetWidgetToStandard, setWidgetVisible } from './widgetLink';
import {
  defaultWidgetPrefs,
  fitGeometryToArea,
  loadWidgetPrefs,
  normalizeWidgetPrefs,
  presetForModules,
  presetGeometry,
  saveWidgetPrefs,
  type WidgetModuleEntry,
} from './widgetPrefs';

afterEach(() => vi.restoreAllMocks());

/** Web storage over a map; `refuse` makes writes fail like a full or read-only store. */
function memoryStorage(init: Record<string, string> = {}, opts: { refuse?: boolean; unreadable?: boolean } = {}): Storage {
  const map = new Map(Object.entries(init));
  return {
    get length() {
      return map.size;
    },
    clear: () => map.clear(),
    key: (i) => [...map.keys()][i] ?? null,
    getItem: (k) => {
      if (opts.unreadable) throw new Error('denied');
      return map.has(k) ? map.get(k)! : null;
    },
    setItem: (k, v) => {
      if (opts.refuse) throw new Error('QuotaExceededError');
      map.set(k, String(v));
    },
    removeItem: (k) => void map.delete(k),
  };
}

const visibleIds = (mods: readonly WidgetModuleEntry[]) => mods.filter((m) => m.visible).map((m) => m.id);

describe('widget visibility flag', () => {
  it.each<[string | null, boolean]>([
    [null, true],
    ['false', false],
    ['true', true],
    ['0', true],
    ['no', true],
    ['', true],
    ['False', true],
  ])('stored %j reads as shown=%s', (text, shown) => {
    expect(readWidgetVisible(memoryStorage(text === null ? {} : { 'mirv.widget.visible': text }))).toBe(shown);
  });

  it('no storage or an unreadable one: shown (the failure is logged)', () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    expect(readWidgetVisible(null)).toBe(true);
    expect(readWidgetVisible(memoryStorage({}, { unreadable: true }))).toBe(true);
    expect(warn).toHaveBeenCalledWith('[widgetWindow] load visible pref failed: denied');
  });

  it('setWidgetVisible stores the flag and tells the widget window, even when the store refuses', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const storage = memoryStorage();
    const emitted: boolean[] = [];
    const events = { emitWidgetVisible: async (v: boolean) => void emitted.push(v) };
    await setWidgetVisible(false, events, storage);
    expect(storage.getItem('mirv.widget.visible')).toBe('false');
    await setWidgetVisible(true, events, memoryStorage({}, { refuse: true }));
    expect(emitted).toEqual([false, true]);
    expect(warn).toHaveBeenCalledWith('[widgetWindow] save visible pref failed: QuotaExceededError');
  });
});

describe('reset to the standard preset', () => {
  const area = () => ({ x: 0, y: 0, w: 1920, h: 1040 });

  it('keeps the right edge and the top, stores standard modules and the other preferences, and shows the card', async () => {
    const prefs = {
      ...defaultWidgetPrefs(),
      opacity: 0.8,
      locked: true,
      preset: 'rich',
      modules: normalizeWidgetPrefs({ preset: 'rich' }).modules,
    };
    const storage = memoryStorage({
      'mirv.widget.geometry': JSON.stringify({ x: 1000, y: 100, w: 460, h: 420 }),
      'mirv.widget.prefs': JSON.stringify({ ...prefs, modules: [{ id: 'trend', visible: true }] }),
      'mirv.widget.visible': 'false',
    });
    const emitted: boolean[] = [];
    const ok = await resetWidgetToStandard({ emitWidgetVisible: async (v) => void emitted.push(v) }, storage, area);
    expect(ok).toBe(true);
    expect(JSON.parse(storage.getItem('mirv.widget.geometry')!)).toEqual({ x: 1100, y: 100, w: 360, h: 300 });
    const stored = loadWidgetPrefs(storage);
    expect(stored.preset).toBe('standard');
    expect(visibleIds(stored.modules)).toEqual(['ring', 'list']);
    expect([stored.opacity, stored.locked]).toEqual([0.8, true]);
    expect(storage.getItem('mirv.widget.visible')).toBe('true');
    expect(emitted).toEqual([true]);
  });

  it('nothing stored yet: the default card, fitted', async () => {
    const storage = memoryStorage();
    expect(await resetWidgetToStandard({ emitWidgetVisible: async () => undefined }, storage, area)).toBe(true);
    expect(JSON.parse(storage.getItem('mirv.widget.geometry')!)).toEqual({ x: 60, y: 60, w: 360, h: 300 });
  });

  it.each<[string, Storage | null]>([
    ['no web storage', null],
    ['a store that refuses writes', memoryStorage({}, { refuse: true })],
  ])('%s: false, nothing shown', async (_name, storage) => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const emit = vi.fn(async () => undefined);
    expect(await resetWidgetToStandard({ emitWidgetVisible: emit }, storage, area)).toBe(false);
    expect(emit).not.toHaveBeenCalled();
    expect(warn.mock.calls[0][0]).toMatch(/^\[widgetWindow\] reset to standard failed: /);
  });
});

describe('geometry and preferences', () => {
  it.each<[string, string | null, unknown]>([
    ['nothing stored', null, null],
    ['only x', '{"x":10}', { x: 10, y: 60, w: 360, h: 300 }],
    ['a width kept as stored', '{"x":1,"y":2,"w":2000,"h":3}', { x: 1, y: 2, w: 2000, h: 3 }],
    ['a JSON text', '"abc"', { x: 60, y: 60, w: 360, h: 300 }],
    ['JSON null', 'null', null],
    ['not JSON', '{', null],
  ])('loadWidgetGeometry: %s', (_name, text, expected) => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    expect(loadWidgetGeometry(memoryStorage(text === null ? {} : { 'mirv.widget.geometry': text }))).toEqual(expected);
  });

  it.each<[string, Parameters<typeof fitGeometryToArea>, unknown]>([
    [
      'into the bottom-right corner',
      [
        { x: 1800, y: 1000, w: 360, h: 300 },
        { x: 0, y: 0, w: 1920, h: 1040 },
      ],
      { x: 1556, y: 732, w: 360, h: 300 },
    ],
    [
      'off the top-left',
      [
        { x: -50, y: -20, w: 360, h: 300 },
        { x: 0, y: 0, w: 1920, h: 1040 },
      ],
      { x: 4, y: 4, w: 360, h: 300 },
    ],
    [
      'larger than the area',
      [
        { x: 0, y: 0, w: 960, h: 900 },
        { x: 0, y: 0, w: 800, h: 600 },
      ],
      { x: 4, y: 4, w: 792, h: 588 },
    ],
    ['no area: size limited only', [{ x: 1.4, y: 2, w: 100, h: 1000 }, null], { x: 1.4, y: 2, w: 260, h: 900 }],
  ])('fitGeometryToArea: %s', (_name, args, expected) => {
    expect(fitGeometryToArea(...args)).toEqual(expected);
  });

  it('presetGeometry keeps the right edge', () => {
    expect(presetGeometry({ x: 1000, y: 100, w: 360, h: 300 }, 'strip', { x: 0, y: 0, w: 3000, h: 2000 })).toEqual({
      x: 840,
      y: 100,
      w: 520,
      h: 168,
    });
  });

  it.each<[string, unknown, Partial<ReturnType<typeof normalizeWidgetPrefs>>, string[]]>([
    [
      'nothing',
      null,
      { preset: 'standard', opacity: 0.55, theme: 'dark', fontScale: 1, upcomingDays: 7, trendMode: 'load' },
      ['ring', 'list'],
    ],
    ['legacy list only', { showRing: false, showList: true }, { preset: 'custom' }, ['list']],
    ['legacy ring only', { showRing: true, showList: false }, { preset: 'mini' }, ['ring', 'next']],
    ['compact', { preset: 'compact' }, { preset: 'mini' }, ['ring', 'list']],
    [
      'first entry wins',
      { modules: [{ id: 'list', visible: false }, { id: 'list', visible: true }, { id: 'ring' }] },
      { preset: 'custom' },
      ['ring'],
    ],
    ['all hidden', { modules: [{ id: 'ring', visible: false }] }, { preset: 'standard' }, ['ring', 'list']],
    [
      'clamps and types',
      { fontScale: 2.5, opacity: 0, upcomingDays: 5, trendMode: 'weight', theme: 'Light', locked: 1 },
      { fontScale: 1.8, opacity: 0.2, upcomingDays: 7, trendMode: 'load', theme: 'dark', locked: false },
      ['ring', 'list'],
    ],
  ])('normalizeWidgetPrefs: %s', (_name, value, fields, visible) => {
    const prefs = normalizeWidgetPrefs(value);
    expect(prefs).toMatchObject(fields);
    expect(visibleIds(prefs.modules)).toEqual(visible);
    expect(prefs.modules).toHaveLength(8);
    expect(Object.keys(prefs)).toHaveLength(13);
  });

  it('saving stores the normalised record; bad stored text loads the defaults with one warning', () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const storage = memoryStorage({ 'mirv.widget.prefs': '{' });
    expect(loadWidgetPrefs(storage)).toEqual(defaultWidgetPrefs());
    expect(warn).toHaveBeenCalledTimes(1);
    saveWidgetPrefs({ fontScale: 3, extra: 1 }, storage);
    const saved = JSON.parse(storage.getItem('mirv.widget.prefs')!);
    expect(saved.fontScale).toBe(1.8);
    expect('extra' in saved).toBe(false);
    expect(presetForModules(saved.modules)).toBe('standard');
  });
});
