// @vitest-environment happy-dom
import { cleanup, fireEvent, render } from '@testing-library/preact';
import { afterEach, beforeEach, describe, expect, it, vi, type MockInstance } from 'vitest';
import {
  loadWidgetGeometry,
  loadWidgetPrefs,
  modulesForPreset,
  saveWidgetGeometry,
  saveWidgetPrefs,
  type WorkArea,
} from '../ui/widgetPrefs';
import { settle } from '../ui/testing/settle';
import { CardSettings, previewBox, type CardSettingsPorts } from './CardSettings';

let warn: MockInstance<typeof console.warn>;
let hides = 0;
let focus: ((focused: boolean) => void) | null = null;
let cancelled = 0;

function ports(overrides: Partial<CardSettingsPorts> = {}): CardSettingsPorts {
  return {
    hide: async () => void hides++,
    onFocusChanged: async (handler) => {
      focus = handler;
      return () => void cancelled++;
    },
    wallpaperPlatform: () => true,
    workArea: (): WorkArea => ({ x: 0, y: 0, w: 1920, h: 1040 }),
    ...overrides,
  };
}

const $ = <T extends Element = HTMLElement>(css: string) => document.querySelector<T>(css)!;
const text = (css: string) => $(css)?.textContent;
const onCells = () => [...document.querySelectorAll('.set__mx-cell.is-on')].map((e) => e.getAttribute('data-preset'));
const seg = (label: string) => [...document.querySelectorAll(`[aria-label="${label}"] .set__seg-btn`)] as HTMLButtonElement[];
const moduleBox = (id: string) => $<HTMLInputElement>(`[data-module="${id}"] input`);

async function mount(p = ports()) {
  const view = render(<CardSettings ports={p} />);
  await settle();
  return view;
}

beforeEach(() => {
  localStorage.clear();
  hides = 0;
  cancelled = 0;
  focus = null;
  warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
});
afterEach(() => {
  cleanup();
  warn.mockRestore();
});

describe('card settings', () => {
  it('preview boxes keep the presets proportions inside 104 × 58', () => {
    expect([previewBox(320, 132), previewBox(520, 168), previewBox(360, 300), previewBox(460, 420)]).toEqual([
      { w: 104, h: 43 },
      { w: 104, h: 34 },
      { w: 70, h: 58 },
      { w: 64, h: 58 },
    ]);
  });

  it('shows the standard card as current with its size; without geometry only the name', async () => {
    await mount();
    expect(text('.set__current')).toBe('标准');
    cleanup();
    saveWidgetGeometry({ x: 60, y: 60, w: 360, h: 300 });
    await mount();
    expect(text('.set__current')).toBe('标准 · 360×300');
    expect(onCells()).toEqual(['standard']);
    expect(text('.set__label .set__hint')).toBe('环 + 迷你清单（默认） · 360×300');
  });

  it('choosing 横条 stores the geometry (right edge kept), then the modules, and it becomes current', async () => {
    saveWidgetGeometry({ x: 1000, y: 100, w: 360, h: 300 });
    await mount();
    const order: string[] = [];
    const setItem = Storage.prototype.setItem;
    const spy = vi.spyOn(localStorage, 'setItem').mockImplementation(function (this: Storage, k: string, v: string) {
      order.push(k);
      return setItem.call(this, k, v);
    });
    fireEvent.click($('[data-preset="strip"]'));
    await settle();
    spy.mockRestore();
    expect(order).toEqual(['mirv.widget.geometry', 'mirv.widget.prefs']);
    expect(loadWidgetGeometry()).toEqual({ x: 840, y: 100, w: 520, h: 168 });
    expect(loadWidgetPrefs().modules).toEqual(modulesForPreset('strip'));
    expect(loadWidgetPrefs().preset).toBe('strip');
    expect(onCells()).toEqual(['strip']);
    expect(text('.set__current')).toBe('横条 · 520×168');
  });

  it('a card dragged to another size is custom; 361 × 299 stays standard', async () => {
    saveWidgetGeometry({ x: 0, y: 0, w: 361, h: 299 });
    await mount();
    expect(onCells()).toEqual(['standard']);
    saveWidgetGeometry({ x: 0, y: 0, w: 370, h: 300 });
    window.dispatchEvent(new StorageEvent('storage', { key: 'mirv.widget.geometry' }));
    await settle();
    expect(text('.set__current')).toBe('自定义 · 370×300');
    expect(text('.set__label .set__hint')).toBe('手调过尺寸或模块');
    expect(onCells()).toEqual([]);
  });

  it('module boxes: the last visible stays ticked; ticking marks the preset; arrows reorder', async () => {
    saveWidgetPrefs({ modules: [{ id: 'list', visible: true }] });
    await mount();
    fireEvent.click(moduleBox('list'));
    await settle();
    expect(moduleBox('list').checked).toBe(true);
    expect(
      loadWidgetPrefs()
        .modules.filter((m) => m.visible)
        .map((m) => m.id),
    ).toEqual(['list']);
    fireEvent.click(moduleBox('ring'));
    await settle();
    expect(loadWidgetPrefs().preset).toBe('standard');
    fireEvent.click(moduleBox('doneToday'));
    await settle();
    expect(loadWidgetPrefs().preset).toBe('custom');
    expect(text('.set__current')).toBe('自定义');
    const up = [...document.querySelectorAll('[data-module] [aria-label="上移"]')] as HTMLButtonElement[];
    expect(up[0].disabled).toBe(true);
    fireEvent.click(up[1]);
    await settle();
    expect(loadWidgetPrefs().modules[0].id).toBe('ring');
  });

  it('list options appear under the list; a visible block disables its option and keeps its value', async () => {
    saveWidgetPrefs({ modules: [{ id: 'ring', visible: true }], listOverdue: true });
    await mount();
    expect(document.querySelector('.set__mod-child')).toBeNull();
    cleanup();
    saveWidgetPrefs({
      modules: [
        { id: 'list', visible: true },
        { id: 'overdue', visible: true },
      ],
      listOverdue: true,
    });
    await mount();
    const children = [...document.querySelectorAll('.set__mod-child')];
    expect(children.map((c) => c.textContent)).toEqual(['清单里带上「待补」已拆成独立块', '清单里带上「接下来」']);
    expect((children[0].querySelector('input') as HTMLInputElement).disabled).toBe(true);
    expect(children[0].classList.contains('is-off')).toBe(true);
    expect([...document.querySelectorAll('.set__label > span:first-child')].map((e) => e.textContent)).not.toContain('接下来窗口');
    fireEvent.click(children[1].querySelector('input')!);
    await settle();
    expect(loadWidgetPrefs().listUpcoming).toBe(true);
    expect(seg('接下来窗口').map((b) => b.textContent)).toEqual(['3 天', '7 天', '14 天']);
    fireEvent.click(seg('接下来窗口')[2]);
    await settle();
    expect(loadWidgetPrefs().upcomingDays).toBe(14);
  });

  it('font size, opacity, theme, trend, layer and the check boxes write at once', async () => {
    saveWidgetPrefs({ fontScale: 1.3, modules: [{ id: 'trend', visible: true }] });
    await mount();
    expect(seg('字号').filter((b) => b.classList.contains('is-on'))).toHaveLength(0);
    fireEvent.click(seg('字号')[2]);
    await settle();
    expect(loadWidgetPrefs().fontScale).toBe(1.2);
    const range = $<HTMLInputElement>('.set__range');
    range.value = '20';
    fireEvent.input(range);
    await settle();
    expect(loadWidgetPrefs().opacity).toBe(0.2);
    expect([...document.querySelectorAll('.set__hint')].map((e) => e.textContent)).toContain('20%');
    fireEvent.click(seg('主题')[1]);
    fireEvent.click(seg('曲线口径')[1]);
    await settle();
    expect(loadWidgetPrefs().theme).toBe('light');
    expect($('.set').getAttribute('data-theme')).toBe('light');
    expect(loadWidgetPrefs().trendMode).toBe('burndown');
    expect(seg('形态').map((b) => b.textContent)).toEqual(['浮窗', '贴壁纸']);
    fireEvent.click(seg('形态')[1]);
    await settle();
    expect(loadWidgetPrefs().wallpaperLayer).toBe(true);
    const top = [...document.querySelectorAll('.set__check')].at(-1)!;
    expect(top.textContent).toBe('置顶显示（贴壁纸模式不适用）');
    expect((top.querySelector('input') as HTMLInputElement).disabled).toBe(true);
    fireEvent.click(document.querySelectorAll('.set__check input')[1]);
    await settle();
    expect(loadWidgetPrefs().locked).toBe(true);
  });

  it('where pages are drawn on the CPU the slider says it has no effect (the mark may come after the first drawing)', async () => {
    const opacityHint = () =>
      [...document.querySelectorAll('.set__sec')].find((e) => e.querySelector('.set__range'))!.querySelector('.set__hint')!;
    saveWidgetPrefs({ opacity: 0.4 });
    await mount();
    expect(opacityHint().textContent).toBe('40%');
    expect(document.querySelector('[data-opacity-note]')).toBeNull();
    document.documentElement.dataset.pageDrawing = 'cpu';
    await settle();
    try {
      expect(opacityHint().textContent).toBe('此电脑上不生效');
      const note = $('[data-opacity-note]');
      expect(note.textContent).toBe('这台电脑上的页面由 CPU 绘制，卡片始终不透明显示（半透明会留下菜单的残影），调节不透明度不起作用。');
      expect($('.set__range').getAttribute('aria-describedby')).toBe(note.id);
      // The setting is still kept, for a drawing that shows it.
      const range = $<HTMLInputElement>('.set__range');
      range.value = '70';
      fireEvent.input(range);
      await settle();
      expect(loadWidgetPrefs().opacity).toBe(0.7);
    } finally {
      delete document.documentElement.dataset.pageDrawing;
    }
  });

  it('only 浮窗 where there is no wallpaper layer', async () => {
    await mount(ports({ wallpaperPlatform: () => false }));
    expect(seg('形态').map((b) => b.textContent)).toEqual(['浮窗']);
  });

  it('hides on focus loss, ✕ and Escape; a lock from the card shows without a reload', async () => {
    await mount();
    focus!(true);
    expect(hides).toBe(0);
    focus!(false);
    fireEvent.click($('.set__close'));
    fireEvent.keyDown(window, { key: 'Escape' });
    await settle();
    expect(hides).toBe(3);
    saveWidgetPrefs({ locked: true });
    window.dispatchEvent(new StorageEvent('storage', { key: 'mirv.widget.prefs' }));
    await settle();
    expect((document.querySelectorAll('.set__check input')[1] as HTMLInputElement).checked).toBe(true);
    cleanup();
    expect(cancelled).toBe(1);
  });

  it('a failed hide and a failed focus subscription are logged', async () => {
    await mount(
      ports({
        hide: () => Promise.reject(new Error('not allowed')),
        onFocusChanged: () => Promise.reject('event.listen not allowed'),
      }),
    );
    fireEvent.click($('.set__close'));
    await settle();
    expect(warn.mock.calls.map((c) => String(c[0]))).toEqual([
      '[settingsWindow] onFocusChanged failed: event.listen not allowed',
      '[settingsWindow] hide failed: not allowed',
    ]);
  });
});
