// A bottom sheet listing a titled set of tasks as task cards over a dimming mask. It keeps no
// state: what it shows and what its actions do come from its inputs.
import { useLayoutEffect, useRef } from 'preact/hooks';
import { categoryBrief } from '../../data/categories';
import { childProgressText, tagLine } from '../../data/edits';
import { repeatShortLabel } from '../../data/repeat';
import type { ChildStat } from '../../data/repository';
import { compareInSheet } from '../../data/taskGroups';
import type { Category, Task, TaskTagRow } from '../../data/task';
import { MoreRow, outOfReach, TaskCard } from '../cards';

export const SHEET_EMPTY_TEXT = '这里还没有任务';

/** Overlays that may stand above the sheet and take their own Escape. */
export const ABOVE_SHEET = '.task-menu, .modal, .palette, .plan-flow, .review-flow, .legal';

/** Whether the element sits in a pane or page the shell has put out of view (inert, or not displayed). */
function outOfView(el: HTMLElement | null): boolean {
  if (el && outOfReach(el)) return true;
  for (let n = el; n; n = n.parentElement) if (n.style.display === 'none') return true;
  return false;
}

/** Undone tasks first (dated before undated), then done ones, newest completion first (the order the sheet's rows are read in). */
export function sheetOrder(tasks: readonly Task[]): Task[] {
  return [...tasks].sort(compareInSheet);
}

export function withoutTask(tasks: readonly Task[], id: number): Task[] {
  return tasks.filter((t) => t.id !== id);
}

export interface TaskSheetProps {
  open: boolean;
  title: string;
  hint: string;
  tasks: readonly Task[];
  /** How many tasks the sheet's set holds (`tasks` are the first of them); absent: `tasks` are all. */
  total?: number;
  /** Reads the next cards: asked for as the end of the list comes into view, and by its "显示更多". */
  onMore?: () => void;
  childStats: readonly ChildStat[];
  taskTags: readonly TaskTagRow[];
  categories: readonly Category[];
  onToggle: (id: number) => void;
  onOpen: (id: number) => void;
  onDelete: (id: number) => void;
  onMenu: (id: number, x: number, y: number) => void;
  onRename: (id: number, title: string) => void;
  onClose: () => void;
}

export function TaskSheet(props: TaskSheetProps) {
  const { open, title, hint, tasks, childStats, taskTags, categories } = props;
  const total = props.total ?? tasks.length;
  const left = total - tasks.length;
  const latest = useRef(props);
  latest.current = props;

  const closeRef = useRef<HTMLButtonElement>(null);
  const maskRef = useRef<HTMLDivElement>(null);

  // Escape closes the sheet; caught before the root's own Escape handling. The listener goes on
  // in the commit that draws the sheet, so an Escape before the next paint finds it.
  useLayoutEffect(() => {
    if (!open) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape') return;
      // A card's inline rename and an overlay above the sheet take their own Escape; a sheet
      // whose pane is out of view leaves it to the page in view.
      if (e.target instanceof HTMLInputElement && e.target.closest('.sheet')) return;
      if (document.querySelector(ABOVE_SHEET) || outOfView(maskRef.current)) return;
      e.preventDefault();
      e.stopImmediatePropagation();
      latest.current.onClose();
    };
    window.addEventListener('keydown', onKey, true);
    const before = document.activeElement as HTMLElement | null;
    closeRef.current?.focus();
    return () => {
      window.removeEventListener('keydown', onKey, true);
      if (before && before.isConnected) before.focus({ preventScroll: true });
    };
  }, [open]);

  if (!open) return null;
  return (
    <div ref={maskRef} class="sheet-mask" role="presentation" onClick={() => props.onClose()}>
      <div class="sheet" role="dialog" aria-modal="true" aria-label={title} onClick={(e) => e.stopPropagation()}>
        <div class="sheet__head">
          <div>
            <div class="sheet__title">
              {title}
              <span class="sheet__count" data-sheet-count="">
                {total}
              </span>
            </div>
            <div class="sheet__hint">{hint}</div>
          </div>
          <button ref={closeRef} type="button" class="sheet__close" aria-label="关闭" onClick={() => props.onClose()}>
            ✕
          </button>
        </div>
        <div class="sheet__body" data-scroll-box="">
          {tasks.length === 0 ? (
            <div class="sheet__empty">{SHEET_EMPTY_TEXT}</div>
          ) : (
            tasks.map((t) => (
              <TaskCard
                key={`${t.id}-${t.done ? 1 : 0}-${t.priority}`}
                task={t}
                repeatLabel={repeatShortLabel(t.repeatRule)}
                childProgress={childProgressText(childStats, t.id)}
                tags={tagLine(taskTags, t.id)}
                category={categoryBrief(categories, t.categoryId)}
                onToggle={(id) => latest.current.onToggle(id)}
                onDelete={(id) => latest.current.onDelete(id)}
                onMenu={(id, x, y) => latest.current.onMenu(id, x, y)}
                onRename={(id, text) => latest.current.onRename(id, text)}
                onOpen={(id) => {
                  latest.current.onClose();
                  latest.current.onOpen(id);
                }}
              />
            ))
          )}
          {/* The sheet scrolls on its own: more cards come as its end comes into view. */}
          {props.onMore ? <MoreRow left={left} data-sheet-more="" auto onMore={() => latest.current.onMore?.()} /> : null}
        </div>
      </div>
    </div>
  );
}
