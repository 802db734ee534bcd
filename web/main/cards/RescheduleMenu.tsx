// The small pop-up menu that moves one task to today, tomorrow or next week, clears its date or
// opens it in the editor. The root draws exactly one and keeps its anchor; the menu knows only
// where to stand and which item was picked.
import { createPortal } from 'preact/compat';
import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { useDismiss } from '../../ui/dismiss';
import { useLayer } from '../../ui/layer';
import type { MenuAnchor } from '../app/appContext';

export type RescheduleChoice = 'today' | 'tomorrow' | 'nextMonday' | 'clear' | 'custom';

export interface RescheduleMenuProps {
  anchor: MenuAnchor | null;
  onPick: (choice: string) => void;
  onClose: () => void;
}

export const RESCHEDULE_ITEMS: readonly { choice: RescheduleChoice; label: string }[] = [
  { choice: 'today', label: '今天' },
  { choice: 'tomorrow', label: '明天' },
  { choice: 'nextMonday', label: '下周' },
  { choice: 'clear', label: '清除日期' },
  { choice: 'custom', label: '自定义…' },
];

export const MENU_MARGIN = 8;
/** Size assumed when the element cannot be measured. */
export const MENU_FALLBACK_W = 148;
export const MENU_FALLBACK_H = 220;

export interface MenuPosition {
  left: number;
  top: number;
}

/**
 * Keeps a w × h menu opened at (x, y) inside a W × H viewport, and left of `right` (the mini-mode
 * tab's column at the window's right edge); it opens upwards near the bottom.
 */
export function placeMenu(x: number, y: number, w: number, h: number, W: number, H: number, right = W): MenuPosition {
  const m = MENU_MARGIN;
  let left = x;
  const end = Math.min(W, right);
  if (left + w > end - m) left = end - w - m;
  if (left < m) left = m;
  let top = y;
  if (top + h > H - m) top = y - h;
  if (top < m) top = m;
  return { left, top };
}

/** Where the mini-mode tab, which stands at the window's right edge, begins (Infinity: no tab shown). */
function tabColumnLeft(): number {
  const tab = document.querySelector('.mini-toggle');
  const r = tab?.getBoundingClientRect();
  return r && r.width > 0 ? r.left : Infinity;
}

/** placeMenu in this window, left of the mini-mode tab: where a task menu opened at (x, y) goes. */
export function placeMenuInWindow(x: number, y: number, w: number, h: number): MenuPosition {
  return placeMenu(x, y, w, h, window.innerWidth, window.innerHeight, tabColumnLeft());
}

export function RescheduleMenu({ anchor, onPick, onClose }: RescheduleMenuProps) {
  const [pos, setPos] = useState<MenuPosition | null>(null);
  const menuRef = useRef<HTMLDivElement>(null);
  const open = anchor !== null;

  // The open menu keeps the keyboard (see ui/layer): Tab stays in it, the page under it is inert
  // and does not scroll, and the focus goes back to the card when it closes by a key. Before the
  // placing below, which moves the focus into the menu: the layer notes what had it.
  useLayer(open, menuRef, { initial: () => menuRef.current });

  useLayoutEffect(() => {
    if (!anchor) {
      setPos(null);
      return;
    }
    const el = menuRef.current;
    const w = el && el.offsetWidth > 0 ? el.offsetWidth : MENU_FALLBACK_W;
    const h = el && el.offsetHeight > 0 ? el.offsetHeight : MENU_FALLBACK_H;
    setPos(placeMenuInWindow(anchor.x, anchor.y, w, h));
    el?.focus({ preventScroll: true });
  }, [anchor]);

  useDismiss(menuRef, open, () => onClose());

  if (!anchor) return null;

  const onMenuKey = (e: KeyboardEvent) => {
    if (e.key !== 'ArrowDown' && e.key !== 'ArrowUp') return;
    e.preventDefault();
    const items = Array.from(menuRef.current?.querySelectorAll<HTMLButtonElement>('.task-menu__item') ?? []);
    if (items.length === 0) return;
    const at = items.indexOf(document.activeElement as HTMLButtonElement);
    let next: number;
    if (at < 0) next = 0;
    else if (e.key === 'ArrowDown') next = (at + 1) % items.length;
    else next = (at - 1 + items.length) % items.length;
    items[next]!.focus();
  };

  const place = pos ?? { left: anchor.x, top: anchor.y };
  return createPortal(
    <div
      ref={menuRef}
      class="task-menu"
      role="menu"
      aria-label="改期"
      tabIndex={-1}
      style={{ left: `${place.left}px`, top: `${place.top}px` }}
      onKeyDown={onMenuKey}
      onContextMenu={(e) => e.preventDefault()}
    >
      {RESCHEDULE_ITEMS.map((item) => [
        item.choice === 'clear' ? <div key="sep" class="task-menu__sep" role="separator" /> : null,
        <button
          key={item.choice}
          type="button"
          role="menuitem"
          data-choice={item.choice}
          class={item.choice === 'clear' ? 'task-menu__item task-menu__item--muted' : 'task-menu__item'}
          onClick={(e) => {
            e.stopPropagation();
            onPick(item.choice);
          }}
        >
          {item.label}
        </button>,
      ])}
    </div>,
    document.body,
  );
}
