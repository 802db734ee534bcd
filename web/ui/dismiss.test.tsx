// @vitest-environment happy-dom
// A pop-up closes on Escape (which then reaches nothing below it) and on a press outside it; a
// press inside it, or on what counts as inside, leaves it open; a closed pop-up listens to nothing.
import { cleanup, fireEvent, render } from '@testing-library/preact';
import { render as preactRender } from 'preact';
import { useRef } from 'preact/hooks';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { useDismiss, type DismissedBy } from './dismiss';

afterEach(cleanup);

function Popup({ open, onDismiss }: { open: boolean; onDismiss: (by: DismissedBy) => void }) {
  const ref = useRef<HTMLDivElement>(null);
  useDismiss(ref, open, onDismiss, (target) => target.closest('.toggle') !== null);
  return (
    <div>
      <button class="toggle">
        <span class="toggle__icon" />
      </button>
      <button class="elsewhere" />
      <div ref={ref} class="popup">
        <button class="item" />
      </div>
    </div>
  );
}

function mount(open = true) {
  const onDismiss = vi.fn();
  const below = vi.fn();
  window.addEventListener('keydown', below);
  const view = render(<Popup open={open} onDismiss={onDismiss} />);
  const $ = (css: string) => view.container.querySelector(css)!;
  return { onDismiss, below, $, done: () => window.removeEventListener('keydown', below) };
}

describe('useDismiss', () => {
  type Mounted = ReturnType<typeof mount>;
  it.each<[string, (p: Mounted) => void, DismissedBy[], number]>([
    // name, what the user does, the dismissals, the keys that reach the page below
    ['Escape', (p) => fireEvent.keyDown(p.$('.item'), { key: 'Escape' }), ['escape'], 0],
    ['another key', (p) => fireEvent.keyDown(p.$('.item'), { key: 'Enter' }), [], 1],
    ['a press outside', (p) => fireEvent.mouseDown(p.$('.elsewhere')), ['press'], 0],
    ['a press inside', (p) => fireEvent.mouseDown(p.$('.item')), [], 0],
    ['a press on what counts as inside', (p) => fireEvent.mouseDown(p.$('.toggle__icon')), [], 0],
  ])('%s', (_name, act, dismissals, keysBelow) => {
    const p = mount();
    act(p);
    expect(p.onDismiss.mock.calls.map((c) => c[0])).toEqual(dismissals);
    expect(p.below).toHaveBeenCalledTimes(keysBelow);
    p.done();
  });

  it('listens to nothing while closed', () => {
    const p = mount(false);
    fireEvent.keyDown(p.$('.item'), { key: 'Escape' });
    fireEvent.mouseDown(p.$('.elsewhere'));
    expect(p.onDismiss).not.toHaveBeenCalled();
    expect(p.below).toHaveBeenCalledTimes(1);
    p.done();
  });

  it('is on in the render that opens the pop-up, before any paint', () => {
    const root = document.createElement('div');
    document.body.append(root);
    const onDismiss = vi.fn();
    preactRender(<Popup open={false} onDismiss={onDismiss} />, root);
    // No act(): the ordinary effects of this render would wait for the next frame.
    preactRender(<Popup open={true} onDismiss={onDismiss} />, root);
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    expect(onDismiss.mock.calls).toEqual([['escape']]);
    preactRender(null, root);
    root.remove();
  });
});
