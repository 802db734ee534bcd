// @vitest-environment happy-dom
// A layer keeps the keyboard: what lies under it is inert while it is shown (a container marked
// to be looked into is split, a part already out of reach is left alone, and an inert the page
// set meanwhile stands), Tab goes round its own stops, Escape closes it and reaches nothing below,
// a key while the focus is outside it acts on nothing, the focus goes back to the opener, and the
// layer on top of another has the keys.
import { act, cleanup, fireEvent, render } from '@testing-library/preact';
import { useRef } from 'preact/hooks';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { layerShown, useLayer, usePageTab } from './layer';

afterEach(cleanup);

function Dialog({ open, name, onEscape }: { open: boolean; name: string; onEscape?: () => void }) {
  const cover = useRef<HTMLDivElement>(null);
  const box = useRef<HTMLDivElement>(null);
  useLayer(open, box, { onEscape }, cover);
  if (!open) return null;
  return (
    <div ref={cover} class={`cover cover--${name}`}>
      <div ref={box} class="box" tabIndex={-1}>
        <button class={`${name}-a`}>a</button>
        <button class={`${name}-off`} disabled>
          off
        </button>
        <input class={`${name}-b`} />
        <button class={`${name}-c`}>c</button>
      </div>
    </div>
  );
}

interface PageProps {
  modal: boolean;
  upper?: boolean;
  hiddenInert?: boolean;
  onEscape?: () => void;
  onUpperEscape?: () => void;
}

/** A page: a split shell with a shown pane and a hidden one, a covered part, a bar, and the dialog in the shown pane. */
function Page({ modal, upper = false, hiddenInert = true, onEscape, onUpperEscape }: PageProps) {
  return (
    <div class="page" data-layer-split="">
      <div class="shell" data-layer-split="">
        <div class="pane pane--shown">
          <button class="opener">open</button>
          <div class="pane__rest">
            <button class="under">under</button>
          </div>
          <div class="pane__dialog">
            <Dialog open={modal} name="lower" onEscape={onEscape} />
          </div>
        </div>
        <div class="pane pane--hidden" inert={hiddenInert}>
          <button class="hidden-btn">hidden</button>
        </div>
      </div>
      <div class="covered" data-covered="">
        <button class="covered-btn">covered</button>
      </div>
      <nav class="bar">
        <button class="bar-btn">bar</button>
      </nav>
      <Dialog open={upper} name="upper" onEscape={onUpperEscape} />
    </div>
  );
}

function mount(props: PageProps) {
  const below = vi.fn();
  window.addEventListener('keydown', below);
  const view = render(<Page {...props} />);
  const $ = (css: string) => view.container.querySelector<HTMLElement>(css)!;
  const inert = () => [...view.container.querySelectorAll('[inert]')].map((el) => el.className).sort();
  return { view, below, $, inert, done: () => window.removeEventListener('keydown', below) };
}

/** A key on the focused element; Shift+Tab as WebKitGTK sends it (its key unnamed, its code Tab). */
const press = (key: string, shiftKey = false) =>
  fireEvent.keyDown(
    document.activeElement ?? document.body,
    key === 'Tab' && shiftKey ? { key: 'Unidentified', code: 'Tab', shiftKey } : { key, code: key, shiftKey },
  );

describe('a layer over the page', () => {
  it('makes what is under it inert part by part, and only what it marked goes back', () => {
    const p = mount({ modal: false });
    expect(p.inert()).toEqual(['pane pane--hidden']);
    p.view.rerender(<Page modal />);
    // Beside the way up: the pane's own parts, the hidden pane left as it was, the covered part
    // left alone, the bar; the split containers themselves stay as they are.
    expect(p.inert()).toEqual(['bar', 'opener', 'pane pane--hidden', 'pane__rest']);
    expect(layerShown()).toBe(true);
    // The page makes the hidden pane reachable and then inert again while the layer is shown: its word stands.
    p.view.rerender(<Page modal hiddenInert={false} />);
    p.view.rerender(<Page modal hiddenInert />);
    p.view.rerender(<Page modal={false} hiddenInert />);
    expect(p.inert()).toEqual(['pane pane--hidden']);
    expect(layerShown()).toBe(false);
    p.done();
  });

  it('takes the focus, keeps Tab and Shift+Tab among its own stops, and gives the focus back to its opener', () => {
    const p = mount({ modal: false });
    p.$('.opener').focus();
    p.view.rerender(<Page modal />);
    expect(document.activeElement).toBe(p.$('.lower-a'));
    const seen: string[] = [];
    for (let i = 0; i < 30; i++) {
      press('Tab');
      seen.push((document.activeElement as HTMLElement).className);
    }
    expect(new Set(seen)).toEqual(new Set(['lower-a', 'lower-b', 'lower-c']));
    expect(seen.slice(0, 4)).toEqual(['lower-b', 'lower-c', 'lower-a', 'lower-b']);
    // Thirty presses came round to the first stop; Shift+Tab goes back round to the last.
    expect(document.activeElement).toBe(p.$('.lower-a'));
    press('Tab', true);
    expect(document.activeElement).toBe(p.$('.lower-c'));
    p.view.rerender(<Page modal={false} />);
    expect(document.activeElement).toBe(p.$('.opener'));
    p.done();
  });

  it('closes on Escape, which reaches nothing below; a key while the focus is outside it acts on nothing', () => {
    const onEscape = vi.fn();
    const p = mount({ modal: true, onEscape });
    press('Escape');
    expect(onEscape).toHaveBeenCalledTimes(1);
    expect(p.below).not.toHaveBeenCalled();
    // The focused control went away: Enter and Space go nowhere, and the keyboard is back in the layer.
    (document.activeElement as HTMLElement).blur();
    fireEvent.keyDown(document.body, { key: 'Enter' });
    fireEvent.keyDown(document.body, { key: ' ' });
    expect(p.below).not.toHaveBeenCalled();
    expect(p.$('.cover--lower .box').contains(document.activeElement)).toBe(true);
    // Keys inside the layer are its own and go on as usual.
    press('Enter');
    expect(p.below).toHaveBeenCalledTimes(1);
    p.done();
  });

  it('stacked: the upper layer has the keys and marks the lower one; closing it hands the keyboard back', () => {
    const lowerEscape = vi.fn();
    const upperEscape = vi.fn();
    const p = mount({ modal: true, onEscape: lowerEscape, onUpperEscape: upperEscape });
    p.$('.lower-c').focus();
    act(() => p.view.rerender(<Page modal upper onEscape={lowerEscape} onUpperEscape={upperEscape} />));
    expect(document.activeElement).toBe(p.$('.upper-a'));
    expect(p.$('.pane--shown').inert).toBe(true);
    for (let i = 0; i < 10; i++) press('Tab');
    expect(p.$('.cover--upper').contains(document.activeElement)).toBe(true);
    press('Escape');
    expect([upperEscape.mock.calls.length, lowerEscape.mock.calls.length]).toEqual([1, 0]);
    act(() => p.view.rerender(<Page modal onEscape={lowerEscape} onUpperEscape={upperEscape} />));
    expect(p.$('.pane--shown').inert).toBe(false);
    expect(p.inert()).toEqual(['bar', 'opener', 'pane pane--hidden', 'pane__rest']);
    expect(document.activeElement).toBe(p.$('.lower-c'));
    press('Escape');
    expect(lowerEscape).toHaveBeenCalledTimes(1);
    p.done();
  });
});

function Stacked({ active, dialog = false }: { active: boolean; dialog?: boolean }) {
  const page = useRef<HTMLDivElement>(null);
  usePageTab(active, page);
  return (
    <div>
      <div class="shell" data-covered={active ? '' : undefined}>
        <button class="card">card</button>
      </div>
      {active ? (
        <div ref={page} class="stacked" tabIndex={-1}>
          <button class="p-1">1</button>
          <button class="p-2">2</button>
          <Dialog open={dialog} name="over" />
        </div>
      ) : null}
    </div>
  );
}

describe('a page stacked over the window', () => {
  it('takes the focus from what it covers and keeps Tab among its own controls, leaving it to a dialog over it', () => {
    const view = render(<Stacked active={false} />);
    const $ = (css: string) => view.container.querySelector<HTMLElement>(css)!;
    $('.card').focus();
    view.rerender(<Stacked active />);
    // Nothing under it is made inert: it is covered whole.
    expect(view.container.querySelectorAll('[inert]')).toHaveLength(0);
    expect(document.activeElement).toBe($('.stacked'));
    const seen = Array.from({ length: 5 }, () => {
      press('Tab');
      return (document.activeElement as HTMLElement).className;
    });
    expect(seen).toEqual(['p-1', 'p-2', 'p-1', 'p-2', 'p-1']);
    press('Tab', true);
    expect(document.activeElement).toBe($('.p-2'));
    act(() => view.rerender(<Stacked active dialog />));
    for (let i = 0; i < 7; i++) press('Tab');
    expect($('.cover--over').contains(document.activeElement)).toBe(true);
  });
});
