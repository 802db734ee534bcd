// Keyboard focus of a flow's dialog box: while open, the box takes the focus (or the element
// `initial` names), Tab and Shift+Tab go round the box's own controls, and on closing the focus
// goes back to where it was before, unless something else has taken it since. Both start in the
// commit that draws the box, so a key pressed before the next paint already finds them.
import { useLayoutEffect, useRef, type MutableRef } from 'preact/hooks';

const FOCUSABLE =
  'button:not([disabled]), input:not([disabled]), textarea:not([disabled]), select:not([disabled]), [tabindex]:not([tabindex="-1"])';

export function useDialogFocus(open: boolean, box: MutableRef<HTMLElement | null>, initial?: () => HTMLElement | null): void {
  const pick = useRef(initial);
  pick.current = initial;
  useLayoutEffect(() => {
    if (!open) return undefined;
    const before = document.activeElement;
    const back = before instanceof HTMLElement && before !== document.body ? before : null;
    const target = pick.current?.() ?? box.current;
    target?.focus({ preventScroll: true });

    const onKey = (e: KeyboardEvent) => {
      const el = box.current;
      if (e.key !== 'Tab' || !el) return;
      const stops = [...el.querySelectorAll<HTMLElement>(FOCUSABLE)];
      if (stops.length === 0) {
        e.preventDefault();
        return;
      }
      const first = stops[0]!;
      const last = stops[stops.length - 1]!;
      const at = document.activeElement;
      const inside = at instanceof Node && el.contains(at);
      if (e.shiftKey && (at === first || !inside || at === el)) {
        e.preventDefault();
        last.focus();
      } else if (!e.shiftKey && (at === last || !inside)) {
        e.preventDefault();
        first.focus();
      }
    };
    window.addEventListener('keydown', onKey, true);
    return () => {
      window.removeEventListener('keydown', onKey, true);
      const now = document.activeElement;
      const lost = now === null || now === document.body || !now.isConnected;
      if (back && back.isConnected && lost) back.focus({ preventScroll: true });
    };
  }, [open]);
}
