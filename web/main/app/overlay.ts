// Overlays (reschedule menu, plan and review flows, command palette) close themselves on Escape:
// they listen in the capture phase and stop the key, so the root leaves the page stack alone.
import { useEffect, useRef } from 'preact/hooks';

export function useEscapeClose(open: boolean, onClose: () => void): void {
  const close = useRef(onClose);
  close.current = onClose;
  // The listener goes only when the effects run, a frame after the overlay closed: a key in
  // between belongs to the page again and must reach the root.
  const shown = useRef(open);
  shown.current = open;
  useEffect(() => {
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
