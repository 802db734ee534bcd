// The list mode of the quadrant page: four cells of task cards. A task is moved to another
// quadrant by dragging its grip onto that cell, or from the keyboard (and by a click) through
// the grip's menu of the other three quadrants.
import type { ComponentChildren, JSX } from 'preact';
import { createPortal } from 'preact/compat';
import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { QUADRANTS, type QuadrantGroup, type QuadrantKey } from '../../data/quadrant';
import type { Task } from '../../data/task';
import { useDismiss } from '../../ui/dismiss';
import { useLayer } from '../../ui/layer';
import { MoreRow, outOfReach, placeMenuInWindow } from '../cards';
import { dragText, quadrantTitle } from './quadrantMove';

export const QUADRANT_COLORS: Readonly<Record<QuadrantKey, string>> = {
  q1: 'var(--danger)',
  q2: 'var(--warning)',
  q3: 'var(--brand)',
  q4: 'var(--text-tertiary)',
};

export interface QuadrantGridProps {
  /** The four quadrants: each with its count and the cards shown of it. */
  groups: ReadonlyArray<QuadrantGroup & { total: number }>;
  card: (task: Task) => ComponentChildren;
  onMove: (id: number, target: QuadrantKey) => void;
  /** Shows more cards of the quadrant ("显示更多"). */
  onMore: (key: QuadrantKey) => void;
}

interface MenuState {
  id: number;
  from: QuadrantKey;
  x: number;
  y: number;
}

export function QuadrantGrid({ groups, card, onMove, onMore }: QuadrantGridProps) {
  const [dragged, setDragged] = useState<{ id: number; from: QuadrantKey } | null>(null);
  const [over, setOver] = useState<QuadrantKey | null>(null);
  const [menu, setMenu] = useState<MenuState | null>(null);

  const endDrag = () => {
    setDragged(null);
    setOver(null);
  };

  const accepts = (key: QuadrantKey) => dragged !== null && dragged.from !== key;

  const onDragOver = (e: JSX.TargetedDragEvent<HTMLElement>, key: QuadrantKey) => {
    if (!accepts(key)) return;
    e.preventDefault();
    if (e.dataTransfer) e.dataTransfer.dropEffect = 'move';
    if (over !== key) setOver(key);
  };

  const onDragLeave = (e: JSX.TargetedDragEvent<HTMLElement>, key: QuadrantKey) => {
    const to = e.relatedTarget;
    if (to instanceof Node && e.currentTarget.contains(to)) return;
    if (over === key) setOver(null);
  };

  const onDrop = (e: JSX.TargetedDragEvent<HTMLElement>, key: QuadrantKey) => {
    e.preventDefault();
    const d = dragged;
    endDrag();
    if (d && d.from !== key) onMove(d.id, key);
  };

  const openMenu = (el: HTMLElement, id: number, from: QuadrantKey) => {
    if (menu?.id === id) {
      setMenu(null);
      return;
    }
    const r = el.getBoundingClientRect();
    setMenu({ id, from, x: r.left, y: r.bottom + 4 });
  };

  return (
    <div class="quad" data-dragging={dragged ? '1' : undefined}>
      {groups.map((g) => {
        let cls = 'quad__cell';
        if (accepts(g.key)) cls += ' quad__cell--target';
        if (over === g.key) cls += ' quad__cell--over';
        return (
          <section
            key={g.key}
            class={cls}
            data-quad={g.key}
            aria-labelledby={'quad-title-' + g.key}
            onDragEnter={(e) => onDragOver(e, g.key)}
            onDragOver={(e) => onDragOver(e, g.key)}
            onDragLeave={(e) => onDragLeave(e, g.key)}
            onDrop={(e) => onDrop(e, g.key)}
          >
            <div class="quad__head">
              <span class="quad__dot" aria-hidden="true" style={{ background: QUADRANT_COLORS[g.key] }} />
              <span class="quad__title" id={'quad-title-' + g.key}>
                {g.title}
              </span>
              <span class="quad__hint">{g.hint}</span>
              <span class="quad__count" aria-label={String(g.total) + ' 项'}>
                {g.total}
              </span>
            </div>
            <div class="quad__list" data-scroll-box="">
              {g.total === 0 ? (
                <div class="quad__empty">空</div>
              ) : (
                g.tasks.map((t) => (
                  <div
                    key={t.id}
                    class={dragged?.id === t.id ? 'quad__item quad__item--dragging' : 'quad__item'}
                    data-quad-item={String(t.id)}
                  >
                    <span
                      class="quad__grip"
                      role="button"
                      tabIndex={0}
                      draggable={true}
                      aria-label={'移动「' + (t.title === '' ? '（未命名）' : t.title) + '」到其他象限'}
                      aria-haspopup="menu"
                      aria-expanded={menu?.id === t.id}
                      title="拖到其他象限，或点按选择"
                      data-quad-grip={String(t.id)}
                      onDragStart={(e) => {
                        setMenu(null);
                        setDragged({ id: t.id, from: g.key });
                        if (e.dataTransfer) {
                          e.dataTransfer.effectAllowed = 'move';
                          e.dataTransfer.setData('text/plain', dragText(t.id));
                        }
                      }}
                      onDragEnd={endDrag}
                      onClick={(e) => openMenu(e.currentTarget, t.id, g.key)}
                      onKeyDown={(e) => {
                        if (e.key !== 'Enter' && e.key !== ' ' && e.key !== 'ArrowDown') return;
                        if (outOfReach(e.currentTarget)) return;
                        e.preventDefault();
                        openMenu(e.currentTarget, t.id, g.key);
                      }}
                    >
                      <svg viewBox="0 0 10 16" aria-hidden="true">
                        <circle cx="3" cy="3" r="1.4" />
                        <circle cx="7" cy="3" r="1.4" />
                        <circle cx="3" cy="8" r="1.4" />
                        <circle cx="7" cy="8" r="1.4" />
                        <circle cx="3" cy="13" r="1.4" />
                        <circle cx="7" cy="13" r="1.4" />
                      </svg>
                    </span>
                    <div class="quad__card">{card(t)}</div>
                  </div>
                ))
              )}
              {/* Each list scrolls in its cell: more cards come as its end comes into view. */}
              <MoreRow left={g.total - g.tasks.length} class="quad__more" auto onMore={() => onMore(g.key)} />
            </div>
          </section>
        );
      })}
      {menu ? (
        <MoveMenu
          state={menu}
          onPick={(key) => {
            setMenu(null);
            onMove(menu.id, key);
          }}
          onClose={() => setMenu(null)}
        />
      ) : null}
    </div>
  );
}

interface MoveMenuProps {
  state: MenuState;
  onPick: (key: QuadrantKey) => void;
  onClose: () => void;
}

/** The pop-up of a grip: the three other quadrants. Escape or a press elsewhere closes it. */
function MoveMenu({ state, onPick, onClose }: MoveMenuProps) {
  const ref = useRef<HTMLDivElement>(null);
  const [pos, setPos] = useState({ left: state.x, top: state.y });

  // The open menu keeps the keyboard (see ui/layer): Tab and Shift+Tab go round its items, the
  // page under it is inert, and the focus goes back to the grip when it closes by a key.
  useLayer(true, ref, { initial: () => ref.current?.querySelector<HTMLElement>('.task-menu__item') ?? null });

  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    setPos(placeMenuInWindow(state.x, state.y, el.offsetWidth || 180, el.offsetHeight || 140));
    el.querySelector<HTMLButtonElement>('.task-menu__item')?.focus();
  }, [state.id]);

  useDismiss(
    ref,
    true,
    () => onClose(),
    (target) => target.closest('.quad__grip') !== null, // the grip toggles
  );

  const onMenuKey = (e: JSX.TargetedKeyboardEvent<HTMLDivElement>) => {
    if (e.key !== 'ArrowDown' && e.key !== 'ArrowUp') return;
    e.preventDefault();
    const items = Array.from(ref.current?.querySelectorAll<HTMLButtonElement>('.task-menu__item') ?? []);
    if (items.length === 0) return;
    const at = items.indexOf(document.activeElement as HTMLButtonElement);
    const down = e.key === 'ArrowDown';
    const next = at < 0 ? 0 : (at + (down ? 1 : items.length - 1)) % items.length;
    items[next]!.focus();
  };

  return createPortal(
    <div
      ref={ref}
      class="task-menu quad-move"
      role="menu"
      aria-label="移到其他象限"
      style={{ left: `${pos.left}px`, top: `${pos.top}px` }}
      onKeyDown={onMenuKey}
    >
      {QUADRANTS.filter((q) => q.key !== state.from).map((q) => (
        <button
          key={q.key}
          type="button"
          role="menuitem"
          class="task-menu__item quad-move__item"
          data-move-to={q.key}
          onClick={(e) => {
            e.stopPropagation();
            onPick(q.key);
          }}
        >
          <span class="quad__dot" aria-hidden="true" style={{ background: QUADRANT_COLORS[q.key] }} />
          {'移到「' + quadrantTitle(q.key) + '」'}
        </button>
      ))}
    </div>,
    document.body,
  );
}
