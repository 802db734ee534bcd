// The page-level keyboard of the main window: one keydown listener on the window while the root
// is mounted. Global shortcuts first, then Escape, then the primary modifier with N and K. While a
// dialog or menu is shown over the page (see ui/layer) the keys are its own: none of these acts
// on the page under it, but for hiding the window and the palette's own toggle.
import { useEffect, useRef } from 'preact/hooks';
import { layerShown } from '../../ui/layer';
import { primaryModifier } from '../../ui/platform';
import { matchGlobalShortcut } from './shortcuts';

export const QUICKADD_RETRY_MS = 80;

export interface KeyHandlers {
  /** An overlay (menu, palette, plan or review flow) is open: it handles Escape itself. */
  overlayOpen: boolean;
  /** The command palette is open (its key closes it, over whatever else is shown). */
  paletteOpen: boolean;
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
      const covered = layerShown();
      const action = matchGlobalShortcut(e);
      if (action) {
        e.preventDefault();
        if (action === 'toggleWindow') h.toggleWindow();
        else if (!covered) h.focusQuickAdd();
        return;
      }
      if (e.key === 'Escape') {
        if (h.overlayOpen || covered) return;
        if (h.settingsOnTop) h.pop();
        else if (h.hasSelection()) h.clearSelection();
        else h.pop();
        return;
      }
      if (primaryModifier(e) && (e.key === 'n' || e.key === 'N')) {
        e.preventDefault();
        if (!covered) h.newTask();
        return;
      }
      if (primaryModifier(e) && (e.key === 'k' || e.key === 'K')) {
        e.preventDefault();
        // The palette closes by its own key; over another dialog or menu it does not open.
        if (!covered || h.paletteOpen) h.togglePalette();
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
