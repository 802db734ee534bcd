// A dialog or menu drawn over the page keeps the keyboard while it is shown: it takes the focus,
// Tab and Shift+Tab go round its own controls, what lies under it is inert (out of the focus
// order, of the pointer and of every key), Escape closes it, and as it goes the focus returns to
// what opened it; nor does the wheel scroll the page under it. Layers stack: the one shown last
// has the keyboard, and closing it hands the keyboard back to the one below.
//
// What is under a layer is made inert part by part, from the layer up to the document's body:
// every element beside the way up is marked, unless it is out of reach already (inert, or a part
// the page has covered and marks `data-covered`). An element marked `data-layer-split` is not
// marked as a whole but looked into, its children taken one by one: inert is inherited, and set
// on a container of panes it would restyle every hidden pane in it too, when only the shown one
// changes.
import type { RefObject } from 'preact';
import { useLayoutEffect, useRef } from 'preact/hooks';

/** The controls the keyboard stops at inside a layer, in document order. */
const STOPS =
  'button:not([disabled]), input:not([disabled]):not([type="hidden"]), textarea:not([disabled]), select:not([disabled]), a[href], [tabindex]:not([tabindex="-1"])';

/** Looked into rather than marked: a container whose parts the page makes inert one by one. */
export const SPLIT_ATTR = 'data-layer-split';
/** Out of reach already: a part the page has covered and made unreachable itself. */
export const COVERED_ATTR = 'data-covered';

interface Layer {
  root: HTMLElement;
}

/** The layers shown, the top one last. */
const shown: Layer[] = [];

/** Whether a dialog or menu is shown over the page: page-wide keys then act on nothing. */
export function layerShown(): boolean {
  return shown.length > 0;
}

/** The stops of `box` the keyboard can reach: enabled, drawn and not inert. */
export function stopsIn(box: HTMLElement): HTMLElement[] {
  return [...box.querySelectorAll<HTMLElement>(STOPS)].filter(
    (el) => el.tabIndex >= 0 && !el.closest('[inert]') && el.getClientRects().length > 0,
  );
}

/**
 * Whether a key is Tab or Shift+Tab. WebKitGTK names Shift+Tab by the key it sends, which is not
 * Tab (its key reads "Unidentified"); its code says Tab.
 */
export function isTabKey(e: KeyboardEvent): boolean {
  return e.key === 'Tab' || e.code === 'Tab';
}

/** The stop Tab (or Shift+Tab, `back`) goes to from stop `i` (-1: none of them), round at both ends. */
function nextStop(stops: readonly HTMLElement[], i: number, back: boolean): number {
  if (back) return i <= 0 ? stops.length - 1 : i - 1;
  return i < 0 || i === stops.length - 1 ? 0 : i + 1;
}

/**
 * Marks inert what lies beside the way from `root` up to the body; answers the elements it marked
 * (those already out of reach are left as they are).
 */
function markOthers(root: HTMLElement): HTMLElement[] {
  const marked: HTMLElement[] = [];
  const mark = (el: Element) => {
    if (!(el instanceof HTMLElement) || el.inert || el.hasAttribute(COVERED_ATTR)) return;
    if (el.tagName === 'SCRIPT' || el.tagName === 'STYLE' || el.tagName === 'LINK' || el.tagName === 'TEMPLATE') return;
    if (el.hasAttribute(SPLIT_ATTR)) {
      for (const child of el.children) mark(child);
      return;
    }
    el.inert = true;
    marked.push(el);
  };
  for (let n: HTMLElement = root; n.parentElement && n !== document.body; n = n.parentElement) {
    for (const sibling of n.parentElement.children) if (sibling !== n) mark(sibling);
  }
  return marked;
}

export interface LayerOptions {
  /** Escape closes the layer (the key goes no further). Without it Escape is left to the layer's own handlers. */
  onEscape?: () => void;
  /** What takes the focus as the layer opens: by default its first stop, else the box itself. */
  initial?: () => HTMLElement | null;
}

/**
 * While `open`, the layer whose box is `box` keeps the keyboard; `cover` is the layer's outermost
 * element (the dimmed layer over the window), the box itself when not given. Everything starts in
 * the commit that draws the layer, so a key pressed before the next paint already finds it.
 */
export function useLayer(open: boolean, box: RefObject<HTMLElement>, options: LayerOptions = {}, cover?: RefObject<HTMLElement>): void {
  const latest = useRef(options);
  latest.current = options;
  useLayoutEffect(() => {
    const el = box.current;
    const root = cover?.current ?? el;
    if (!open || !el || !root) return undefined;
    const active = document.activeElement;
    const opener = active instanceof HTMLElement && active !== document.body && !root.contains(active) ? active : null;

    const marked = markOthers(root);
    // The page may set or clear one of these itself while the layer is shown (a tab switched under
    // it): then its word stands, and the layer does not clear it as it goes.
    const taken = new Set<Node>();
    const watch = new MutationObserver((records) => records.forEach((r) => taken.add(r.target)));
    for (const m of marked) watch.observe(m, { attributes: true, attributeFilter: ['inert'] });
    const layer: Layer = { root };
    shown.push(layer);

    const first = latest.current.initial?.() ?? stopsIn(el)[0] ?? el;
    first.focus({ preventScroll: true });

    const onKey = (e: KeyboardEvent) => {
      if (shown[shown.length - 1] !== layer) return;
      if (e.key === 'Escape') {
        const close = latest.current.onEscape;
        if (!close || e.isComposing) return;
        e.preventDefault();
        e.stopImmediatePropagation();
        close();
        return;
      }
      const at = document.activeElement;
      const inside = at instanceof Node && el.contains(at);
      if (isTabKey(e)) {
        const stops = stopsIn(el);
        e.preventDefault();
        if (stops.length === 0) {
          el.focus({ preventScroll: true });
          return;
        }
        stops[nextStop(stops, inside ? stops.indexOf(at as HTMLElement) : -1, e.shiftKey)]!.focus();
        return;
      }
      // The focus left the layer (its control went away): a key acts on nothing under it, and
      // the keyboard is back in the layer.
      if (!(e.target instanceof Node && root.contains(e.target))) {
        e.preventDefault();
        e.stopImmediatePropagation();
        el.focus({ preventScroll: true });
      }
    };
    // Nor does the page under it scroll away (a menu would stand detached from its card).
    const onWheel = (e: WheelEvent) => {
      if (!(e.target instanceof Node && root.contains(e.target))) e.preventDefault();
    };
    window.addEventListener('keydown', onKey, true);
    window.addEventListener('wheel', onWheel, { capture: true, passive: false });

    return () => {
      window.removeEventListener('keydown', onKey, true);
      window.removeEventListener('wheel', onWheel, true);
      const i = shown.indexOf(layer);
      if (i >= 0) shown.splice(i, 1);
      watch.takeRecords().forEach((r) => taken.add(r.target));
      watch.disconnect();
      for (const m of marked) if (!taken.has(m)) m.inert = false;
      // The focus goes back to the opener when the layer had it, or it fell to nothing.
      const now = document.activeElement;
      const lost = now === null || now === document.body || root.contains(now) || !now.isConnected;
      if (lost && opener && opener.isConnected && !opener.closest('[inert]')) opener.focus({ preventScroll: true });
    };
  }, [open]);
}

/**
 * While `active`, a page stacked over the window (the editor, the settings page) keeps Tab: it
 * goes round the page's own stops, and a focus left in what the page covers moves into the page
 * as it comes on top. What lies under such a page is not made inert: it is covered whole (not
 * drawn, out of the pointer's reach, marked `data-covered`), and inert set on it would restyle
 * every card it holds each time a page opens and closes. A layer shown over the page has the keys.
 */
export function usePageTab(active: boolean, page: RefObject<HTMLElement>): void {
  useLayoutEffect(() => {
    const el = page.current;
    if (!active || !el) return undefined;
    const at = document.activeElement;
    if (at instanceof HTMLElement && at.closest(`[${COVERED_ATTR}]`)) el.focus({ preventScroll: true });
    const onKey = (e: KeyboardEvent) => {
      if (!isTabKey(e) || layerShown()) return;
      e.preventDefault();
      const stops = stopsIn(el);
      if (stops.length === 0) {
        el.focus({ preventScroll: true });
        return;
      }
      const now = document.activeElement;
      stops[nextStop(stops, now instanceof HTMLElement && el.contains(now) ? stops.indexOf(now) : -1, e.shiftKey)]!.focus();
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, [active]);
}
