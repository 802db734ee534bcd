// @vitest-environment happy-dom
// Pages whose code loads when first needed: drawn at once once in, the page's frame (or nothing)
// until then, a failed load logged and tried again, the prefetch one module at a time; and the
// build's shell before the start's prefetch: a tab, the editor and the palette opened before
// their code is in keep their frame and draw once it arrives.
import { act, cleanup, fireEvent, render } from '@testing-library/preact';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { deferred } from '../../data/testing/deferred';
import { emptyStorePorts } from './testing/emptyPorts';
import { settle } from '../../ui/testing/settle';
import { loadAllPages, MainApp } from './index';
import { lazyView, loadInTurn } from './lazyView';

afterEach(() => {
  cleanup();
  localStorage.clear();
  vi.restoreAllMocks();
});

const Page = ({ text }: { text: string }) => <p class="page">{text}</p>;
const Waiting = () => <p class="waiting" />;

describe('a view whose code loads when first drawn', () => {
  it('draws its waiting frame, then the page once the module is in, and at once from then on', async () => {
    const load = deferred<typeof Page>();
    const importer = vi.fn(() => load.promise);
    const View = lazyView('page', importer, { waiting: Waiting });
    const first = render(<View text="一" />);
    expect(first.container.innerHTML).toBe('<p class="waiting"></p>');
    // A second drawing while the module is on its way asks for it no second time.
    const second = render(<View text="二" />);
    load.resolve(Page);
    await settle();
    expect(first.container.innerHTML).toBe('<p class="page">一</p>');
    expect(second.container.innerHTML).toBe('<p class="page">二</p>');
    expect(View.loaded()).toBe(true);
    cleanup();
    expect(render(<View text="三" />).container.innerHTML).toBe('<p class="page">三</p>');
    expect(importer).toHaveBeenCalledTimes(1);
  });

  it('an overlay that is closed loads nothing; opened, it loads and draws', async () => {
    const importer = vi.fn(async () => ({ open }: { open: boolean }) => <p class="overlay">{String(open)}</p>);
    const Overlay = lazyView('overlay', importer, { needed: ({ open }) => open });
    const view = render(<Overlay open={false} />);
    await settle();
    expect(importer).not.toHaveBeenCalled();
    expect(view.container.innerHTML).toBe('');
    view.rerender(<Overlay open />);
    await settle();
    expect(importer).toHaveBeenCalledTimes(1);
    expect(view.container.innerHTML).toBe('<p class="overlay">true</p>');
  });

  it('a module that does not load is logged, leaves the waiting frame, and is asked for again at the next drawing', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const importer = vi
      .fn<() => Promise<typeof Page>>()
      .mockRejectedValueOnce(new Error('not found: /assets/page.js'))
      .mockResolvedValue(Page);
    const View = lazyView('page', importer, { waiting: Waiting });
    const view = render(<View text="一" />);
    await settle();
    expect(view.container.innerHTML).toBe('<p class="waiting"></p>');
    expect(warn).toHaveBeenCalledWith('[main] the code of page did not load: not found: /assets/page.js');
    cleanup();
    const again = render(<View text="二" />);
    await settle();
    expect(again.container.innerHTML).toBe('<p class="page">二</p>');
    expect(importer).toHaveBeenCalledTimes(2);
  });

  it('the prefetch loads one module per idle moment, skips those in, and goes on past a failure', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const steps: string[] = [];
    const view = (name: string, fails = false) =>
      lazyView(name, async () => {
        steps.push(`load ${name}`);
        if (fails) throw new Error('gone');
        return Page;
      });
    const [a, b, c] = [view('a'), view('b', true), view('c')];
    await a.load();
    steps.length = 0;
    await loadInTurn([a, b, c], async () => void steps.push('idle'));
    expect(steps).toEqual(['idle', 'load b', 'idle', 'load c']);
    expect([a.loaded(), b.loaded(), c.loaded()]).toEqual([true, false, true]);
  });
});

describe("the build's shell before the prefetch", () => {
  it('a tab, the editor and the palette opened before their code is in keep their frame and draw once it arrives', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    localStorage.setItem('mirv.tabbar', JSON.stringify({ slot4: 'quadrant', slot5: 'stats' }));
    const view = render(<MainApp ports={emptyStorePorts()} />);
    await act(async () => {
      await new Promise((r) => setTimeout(r, 0));
    });
    const pane = () => view.container.querySelector<HTMLElement>('.tabpane[data-pane="quadrant"]')!;
    fireEvent.click(view.container.querySelector('.tabbar__item[data-tab="quadrant"]')!);
    // The pane is shown at once, its page not yet drawn: no text at all, no failure.
    expect(pane().classList.contains('tabpane--hidden')).toBe(false);
    expect(pane().textContent).toBe('');
    // Ctrl+N before the editor's code is in: the page stack has the bare page frame.
    fireEvent.keyDown(window, { key: 'n', ctrlKey: true });
    const editor = () => view.container.querySelector('[data-page-host="edit"]');
    expect(editor()!.querySelector(':scope > .app > .app__content > .app__main')).not.toBeNull();
    await act(() => loadAllPages());
    await settle();
    expect(pane().querySelector('.page-head__title, h1')).not.toBeNull();
    expect(editor()!.querySelector(':scope > .edit .edit__title')!.textContent).toBe('新建任务');
    // Loaded, the palette opens at once.
    fireEvent.keyDown(window, { key: 'k', ctrlKey: true });
    expect(document.querySelector('.palette .palette__box[role="dialog"]')).not.toBeNull();
  });
});
