// The page-level keyboard of the main window: one keydown listener on the window while the root
// is mounted. Global shortcuts first, then Escape, then the primary modifier with N and K.
import { useEffect, useRef } from 'preact/hooks';
import { primaryModifier } from '../../ui/platform';
import { matchGlobalShortcut } from './shortcuts';

export const QUICKADD_RETRY_MS = 80;

export interface KeyHandlers {
  /** An overlay (menu, palette, plan or review flow) is open: it handles Escape itself. */
  overlayOpen: boolean;
  /** The top of the page stack is the settings page. */
  settingsOnTop: boolean;
  hasSelection(): boolean;
  toggleWindow(): void;
  focusQuickAdd(): void;
  pop(): void;
  clearSelection(): void;
  newTask(): void;
  togglePalette(): void;
}

export function useAppKeys(handlers: KeyHandlers): void {
  const latest = useRef(handlers);
  latest.current = handlers;
  useEffect(() => {
    const listener = (e: KeyboardEvent): void => {
      const h = latest.current;
      const action = matchGlobalShortcut(e);
      if (action) {
        e.preventDefault();
        if (action === 'toggleWindow') h.toggleWindow();
        else h.focusQuickAdd();
        return;
      }
      if (e.key === 'Escape') {
        if (h.overlayOpen) return;
        if (h.settingsOnTop) h.pop();
        else if (h.hasSelection()) h.clearSelection();
        else h.pop();
        return;
      }
      if (primaryModifier(e) && (e.key === 'n' || e.key === 'N')) {
        e.preventDefault();
        h.newTask();
        return;
      }
      if (primaryModifier(e) && (e.key === 'k' || e.key === 'K')) {
        e.preventDefault();
        h.togglePalette();
      }
    };
    window.addEventListener('keydown', listener);
    return () => window.removeEventListener('keydown', listener);
  }, []);
}

/** Shows the Today pane and focuses its quick-add input at the next frame (once more 80 ms later when it is not there yet). */
export function focusQuickAddInput(): void {
  const focus = (): boolean => {
    const el = document.querySelector<HTMLElement>('[data-quickadd]');
    el?.focus();
    return el !== null;
  };
  requestAnimationFrame(() => {
    if (!focus()) setTimeout(focus, QUICKADD_RETRY_MS);
  });
}
