// Overlays (reschedule menu, plan and review flows, command palette) close themselves on Escape:
// they listen in the capture phase and stop the key, so the root leaves the page stack alone.
// The listener goes on in the same commit that draws the overlay (a layout effect), so an Escape
// pressed in the first frame after the overlay opened already closes it: the root ignores its own
// Escape from that render on.
import { useLayoutEffect, useRef } from 'preact/hooks';

export function useEscapeClose(open: boolean, onClose: () => void): void {
  const close = useRef(onClose);
  close.current = onClose;
  // Between the render that closes the overlay and the commit that removes the listener, a key
  // belongs to the page again and must reach the root.
  const shown = useRef(open);
  shown.current = open;
  useLayoutEffect(() => {
    if (!open) return undefined;
    const listener = (e: KeyboardEvent): void => {
      if (e.key !== 'Escape' || !shown.current) return;
      e.stopPropagation();
      close.current();
    };
    window.addEventListener('keydown', listener, true);
    return () => window.removeEventListener('keydown', listener, true);
  }, [open]);
}
