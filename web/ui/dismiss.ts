// Pop-up menus close on Escape and on a press anywhere outside them.
import type { RefObject } from 'preact';
import { useLayoutEffect, useRef } from 'preact/hooks';

/** How a pop-up was dismissed: a press elsewhere puts the focus where it lands, Escape does not. */
export type DismissedBy = 'escape' | 'press';

/**
 * While `open`, Escape and a mouse press outside `ref` call `onDismiss`. The listeners sit on the
 * window in the capture phase, so the pop-up has the key before the page below it: Escape stops
 * there. A press on an element for which `alsoInside` answers true counts as inside (the control
 * that opened the pop-up and toggles it, say). The listeners go on in the commit that draws the
 * pop-up, so a key pressed before the next paint already finds them.
 */
export function useDismiss(
  ref: RefObject<HTMLElement>,
  open: boolean,
  onDismiss: (by: DismissedBy) => void,
  alsoInside?: (target: Element) => boolean,
): void {
  const latest = useRef({ onDismiss, alsoInside });
  latest.current = { onDismiss, alsoInside };
  useLayoutEffect(() => {
    if (!open) return undefined;
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape') return;
      e.preventDefault();
      e.stopPropagation();
      latest.current.onDismiss('escape');
    };
    const onDown = (e: MouseEvent) => {
      const el = ref.current;
      if (el && e.target instanceof Node && el.contains(e.target)) return;
      const inside = latest.current.alsoInside;
      if (inside && e.target instanceof Element && inside(e.target)) return;
      latest.current.onDismiss('press');
    };
    window.addEventListener('keydown', onKey, true);
    window.addEventListener('mousedown', onDown, true);
    return () => {
      window.removeEventListener('keydown', onKey, true);
      window.removeEventListener('mousedown', onDown, true);
    };
  }, [open]);
}
