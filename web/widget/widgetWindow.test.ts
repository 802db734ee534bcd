// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi, type MockInstance } from 'vitest';
import { settle } from '../data/testing/fakeClock';
import { saveWidgetPrefs } from '../ui/widgetPrefs';
import { createWidgetWindow, NO_WALLPAPER_LAYER_WARNING, type WidgetWindowPorts } from './widgetWindow';

interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

/** Ports that record every native call in one list; answers and failures set per command. */
function fakePorts(options: { wallpaper?: boolean; area?: WidgetWindowPorts['workArea'] } = {}) {
  const calls: Call[] = [];
  const answers: Record<string, unknown> = { widget_attach: true, widget_detach: true };
  const failures: Record<string, string> = {};
  const gates: Array<() => void> = [];
  let hold = false;
  const answer = async (cmd: string, args: Record<string, unknown> = {}) => {
    calls.push({ cmd, args });
    if (hold) await new Promise<void>((res) => gates.push(res));
    if (failures[cmd]) throw failures[cmd];
    return answers[cmd] ?? null;
  };
  const ports: WidgetWindowPorts = {
    invoke: (async (cmd: string, args?: Record<string, unknown>) => answer(cmd, args)) as WidgetWindowPorts['invoke'],
    window: { show: async () => void (await answer('show')), hide: async () => void (await answer('hide')) },
    wallpaperPlatform: () => options.wallpaper ?? true,
    workArea: options.area ?? (() => ({ x: 0, y: 0, w: 1920, h: 1040 })),
  };
  return {
    ports,
    calls,
    answers,
    failures,
    names: () => calls.map((c) => c.cmd),
    holdAll(on: boolean) {
      hold = on;
    },
    releaseOne() {
      gates.shift()?.();
    },
  };
}

let warn: MockInstance<typeof console.warn>;
beforeEach(() => {
  localStorage.clear();
  warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
});
afterEach(() => warn.mockRestore());
const warnings = () => warn.mock.calls.map((c) => String(c[0]));

describe('geometry', () => {
  it('fits, then resizes before it moves, rounding; stores nothing', async () => {
    const f = fakePorts();
    const w = createWidgetWindow(f.ports);
    const fitted = await w.applyWidgetGeometry({ x: 1800, y: 1000, w: 2000, h: 300 });
    expect(fitted).toEqual({ x: 956, y: 732, w: 960, h: 300 });
    expect(f.calls).toEqual([
      { cmd: 'widget_resize', args: { w: 960, h: 300 } },
      { cmd: 'widget_move', args: { x: 956, y: 732 } },
    ]);
    expect(localStorage.getItem('mirv.widget.geometry')).toBeNull();
    await w.moveWidget(10.5, -3.5);
    expect(f.calls[2].args).toEqual({ x: 11, y: -3 });
  });

  it('without a work area only the size is limited and the position sent as rounded', async () => {
    const f = fakePorts({ area: () => null });
    const fitted = await createWidgetWindow(f.ports).applyWidgetGeometry({ x: -20.4, y: 5, w: 100, h: 100 });
    expect(fitted).toEqual({ x: -20.4, y: 5, w: 260, h: 120 });
    expect(f.calls[1].args).toEqual({ x: -20, y: 5 });
  });

  it('a failed command is logged with its what-text and the error text', async () => {
    const f = fakePorts();
    f.failures.widget_move = 'widget_move: 空窗口句柄';
    await createWidgetWindow(f.ports).moveWidget(1, 2);
    expect(warnings()).toEqual(['[widgetWindow] move failed: widget_move: 空窗口句柄']);
  });
});

describe('drag', () => {
  it('answers whether the desktop drags the card: true only on a true answer, false on failure', async () => {
    const f = fakePorts();
    const w = createWidgetWindow(f.ports);
    expect(await w.startDrag()).toBe(false);
    f.answers.widget_start_drag = true;
    expect(await w.startDrag()).toBe(true);
    f.answers.widget_start_drag = 'yes';
    expect(await w.startDrag()).toBe(false);
    f.failures.widget_start_drag = 'invalid args `window` for command `widget_start_drag`: the call comes from no window with a web page';
    expect(await w.startDrag()).toBe(false);
    expect(f.calls.map((c) => c.cmd)).toEqual(Array(4).fill('widget_start_drag'));
    expect(f.calls.every((c) => Object.keys(c.args).length === 0)).toBe(true);
    expect(warnings()).toEqual([
      '[widgetWindow] start drag failed: invalid args `window` for command `widget_start_drag`: the call comes from no window with a web page',
    ]);
  });
});

describe('visibility', () => {
  it('hide: stores "false", hides, detaches, repaints; no event', async () => {
    const f = fakePorts();
    expect(await createWidgetWindow(f.ports).applyWidgetVisibility(false)).toBe(false);
    expect(f.names()).toEqual(['hide', 'widget_detach', 'widget_repaint']);
    expect(localStorage.getItem('mirv.widget.visible')).toBe('false');
  });

  it.each<[string, { wallpaperLayer: boolean; alwaysOnTop: boolean }, boolean, string[]]>([
    ['floating, sent to the bottom', { wallpaperLayer: false, alwaysOnTop: false }, true, ['widget_detach', 'show', 'widget_to_bottom']],
    ['floating, top-most', { wallpaperLayer: false, alwaysOnTop: true }, true, ['widget_detach', 'show', 'widget_set_top']],
    ['wallpaper layer: attach, show, no stacking call', { wallpaperLayer: true, alwaysOnTop: true }, true, ['widget_attach', 'show']],
    [
      'wallpaper wanted where there is none: floats',
      { wallpaperLayer: true, alwaysOnTop: false },
      false,
      ['widget_detach', 'show', 'widget_to_bottom'],
    ],
  ])('show: %s', async (_n, prefs, platform, names) => {
    saveWidgetPrefs(prefs);
    const f = fakePorts({ wallpaper: platform });
    expect(await createWidgetWindow(f.ports).applyWidgetVisibility(true)).toBe(true);
    expect(f.names()).toEqual(names);
    expect(localStorage.getItem('mirv.widget.visible')).toBe('true');
    expect(warnings()).toEqual([]);
  });

  it('no wallpaper layer found: one console warning, the card stays an ordinary window', async () => {
    saveWidgetPrefs({ wallpaperLayer: true });
    const f = fakePorts();
    f.answers.widget_attach = false;
    expect(await createWidgetWindow(f.ports).applyWidgetVisibility(true)).toBe(true);
    expect(f.names()).toEqual(['widget_attach', 'show']);
    expect(warnings()).toEqual([NO_WALLPAPER_LAYER_WARNING]);
  });

  it('a failing step is logged and the sequence goes on; the answer is the flag', async () => {
    const f = fakePorts();
    f.failures.widget_detach = 'poisoned lock: another task failed inside';
    f.failures.show = 'show refused';
    expect(await createWidgetWindow(f.ports).applyWidgetVisibility(true)).toBe(true);
    expect(f.names()).toEqual(['widget_detach', 'show', 'widget_to_bottom']);
    expect(warnings()).toEqual([
      '[widgetWindow] detach failed: poisoned lock: another task failed inside',
      '[widgetWindow] show failed: show refused',
    ]);
  });

  it('overlapping runs go one after another: the stored flag and the window agree with the last call', async () => {
    const f = fakePorts();
    const w = createWidgetWindow(f.ports);
    f.holdAll(true);
    const first = w.applyWidgetVisibility(true);
    const second = w.applyWidgetVisibility(false);
    await settle();
    // Only the first run has started, and it waits on its first native call.
    expect(f.names()).toEqual(['widget_detach']);
    expect(localStorage.getItem('mirv.widget.visible')).toBe('true');
    for (let i = 0; i < 6; i++) {
      f.releaseOne();
      await settle();
    }
    await Promise.all([first, second]);
    expect(f.names()).toEqual(['widget_detach', 'show', 'widget_to_bottom', 'hide', 'widget_detach', 'widget_repaint']);
    expect(localStorage.getItem('mirv.widget.visible')).toBe('false');
  });

  it('applies the stored flag: anything but "false" shows', async () => {
    localStorage.setItem('mirv.widget.visible', 'no');
    const f = fakePorts();
    expect(await createWidgetWindow(f.ports).applyStoredWidgetVisibility()).toBe(true);
    localStorage.setItem('mirv.widget.visible', 'false');
    expect(await createWidgetWindow(f.ports).applyStoredWidgetVisibility()).toBe(false);
  });

  it('opens the popup with show true', async () => {
    const f = fakePorts();
    f.failures.widget_settings = 'widget_settings: 找不到 widget-settings 窗';
    await createWidgetWindow(f.ports).openWidgetSettings();
    expect(f.calls).toEqual([{ cmd: 'widget_settings', args: { show: true } }]);
    expect(warnings()).toEqual(['[widgetWindow] open_settings failed: widget_settings: 找不到 widget-settings 窗']);
  });
});

describe('stacking', () => {
  it('answers why a request was not carried out, and tells each listener, also for the one made when the card is shown', async () => {
    const f = fakePorts({ wallpaper: false });
    const w = createWidgetWindow(f.ports);
    const told: string[] = [];
    const off = w.onStackingRefused((why) => told.push(why));
    expect(await w.setWidgetOnTop(true)).toBe('');
    expect(await w.sendWidgetToBottom()).toBe('');
    f.failures.widget_set_top = 'widget_set_top: 桌面合成器不支持窗口置顶（Wayland），层次未变';
    f.failures.widget_to_bottom = 'widget_to_bottom: 桌面合成器不支持窗口置底（Wayland），层次未变';
    expect(await w.setWidgetOnTop(true)).toBe(f.failures.widget_set_top);
    saveWidgetPrefs({ alwaysOnTop: false });
    expect(await w.applyWidgetVisibility(true)).toBe(true);
    expect(told).toEqual([f.failures.widget_set_top, f.failures.widget_to_bottom]);
    off();
    expect(await w.sendWidgetToBottom()).toBe(f.failures.widget_to_bottom);
    expect(told).toHaveLength(2);
    expect(warnings()).toContain('[widgetWindow] set_top failed: ' + f.failures.widget_set_top);
  });
});
