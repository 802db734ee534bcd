// @vitest-environment happy-dom
import { act, cleanup, fireEvent, render } from '@testing-library/preact';
import { useState } from 'preact/hooks';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { MoreRow } from './MoreRow';

/**
 * An IntersectionObserver as browsers have it, over a row whose place the test sets: a new
 * observer reports the row's state (in view or not) with its first entry, later ones only when
 * the state changes.
 */
class Viewport {
  inView = false;
  private observers = new Set<{ callback: IntersectionObserverCallback; last: boolean | null }>();

  install() {
    const viewport = this;
    globalThis.IntersectionObserver = class {
      private entry: { callback: IntersectionObserverCallback; last: boolean | null };
      constructor(callback: IntersectionObserverCallback) {
        this.entry = { callback, last: null };
      }
      observe() {
        viewport.observers.add(this.entry);
        queueMicrotask(() => viewport.deliver(this.entry));
      }
      disconnect() {
        viewport.observers.delete(this.entry);
      }
      unobserve() {}
      takeRecords() {
        return [];
      }
    } as unknown as typeof IntersectionObserver;
  }

  /** The row's place changes (a scroll, a resize): the observers see it. */
  set(inView: boolean) {
    this.inView = inView;
    for (const o of this.observers) this.deliver(o);
  }

  private deliver(o: { callback: IntersectionObserverCallback; last: boolean | null }) {
    if (!this.observers.has(o) || o.last === this.inView) return;
    o.last = this.inView;
    o.callback([{ isIntersecting: this.inView } as IntersectionObserverEntry], {} as IntersectionObserver);
  }
}

const TOTAL = 100;
const STEP = 30;

/** A list of TOTAL cards drawn STEP at a time; `afterLoad` runs as each load is asked for. */
function List({ auto, afterLoad }: { auto: boolean; afterLoad?: () => void }) {
  const [shown, setShown] = useState(STEP);
  return (
    <div data-scroll-box="">
      <p data-shown={shown} />
      <MoreRow
        left={TOTAL - Math.min(shown, TOTAL)}
        auto={auto}
        onMore={() => {
          afterLoad?.();
          setShown((n) => n + STEP);
        }}
      />
    </div>
  );
}

const shownOf = (container: Element) => Number(container.querySelector('[data-shown]')!.getAttribute('data-shown'));

/** Lets the observers' entries and the renders they cause run to their end. */
async function settle() {
  for (let i = 0; i < 10; i++) await act(() => Promise.resolve());
}

describe('MoreRow at the end of a list', () => {
  let viewport: Viewport;
  const original = globalThis.IntersectionObserver;
  beforeEach(() => {
    viewport = new Viewport();
    viewport.install();
  });
  afterEach(() => {
    cleanup();
    globalThis.IntersectionObserver = original;
  });

  it('keeps loading while the row stays in view after each load (a window taller than the cards)', async () => {
    viewport.inView = true;
    const { container } = render(<List auto />);
    await settle();
    expect(shownOf(container)).toBeGreaterThanOrEqual(TOTAL);
    expect(container.querySelector('button')).toBeNull();
  });

  it('loads once as the row comes into view, and again only when it comes into view anew', async () => {
    // Each load pushes the row out of view, as the new cards do in a window of usual height.
    const { container } = render(<List auto afterLoad={() => viewport.set(false)} />);
    await settle();
    expect(shownOf(container)).toBe(STEP);
    for (const want of [60, 90, 120]) {
      act(() => viewport.set(true));
      await settle();
      expect(shownOf(container)).toBe(want);
    }
    expect(container.querySelector('button')).toBeNull();
  });

  it('without auto, only a click loads more', async () => {
    viewport.inView = true;
    const { container } = render(<List auto={false} />);
    await settle();
    expect(shownOf(container)).toBe(STEP);
    const row = container.querySelector('button')!;
    expect(row.textContent).toBe('显示更多 · 还有 70 项');
    fireEvent.click(row);
    await settle();
    expect(shownOf(container)).toBe(60);
  });
});
