// Calls `onNear` when the element (the row under a long list's last card) comes into view within
// its scrolling box, so that a list reads its next cards as the person scrolls to its end. After
// each load (a new `shown`) the row is looked at again: while it is still in view (a window taller
// than the cards drawn so far), more are asked for at once, not only when it comes into view
// anew. Where the page has no IntersectionObserver the row stays a plain button.
import { useEffect, useRef, type MutableRef } from 'preact/hooks';

/** How far before the end comes into view the next cards are asked for. */
const AHEAD = '200px';

export function useNearEnd(ref: MutableRef<HTMLElement | null>, onNear: () => void, active: boolean, shown?: unknown): void {
  const latest = useRef(onNear);
  latest.current = onNear;
  useEffect(() => {
    const el = ref.current;
    if (!active || !el || typeof IntersectionObserver === 'undefined') return undefined;
    // A new observer reports where the row is now, in view or not, with its first entry.
    const seen = new IntersectionObserver(
      (entries) => {
        if (entries.some((e) => e.isIntersecting)) latest.current();
      },
      { root: el.closest<HTMLElement>('[data-scroll-box]'), rootMargin: AHEAD },
    );
    seen.observe(el);
    return () => seen.disconnect();
  }, [active, ref.current, shown]);
}
