// The one row that stands for a task in every list of the main window. It does no I/O: every
// effect goes through the callbacks of the page that shows it.
import type { JSX } from 'preact';
import { memo } from 'preact/compat';
import { useEffect, useRef, useState } from 'preact/hooks';
import { dueLabel } from '../../data/dates';
import { isTitleBlank, isTitleChanged } from '../../data/edits';
import type { Task } from '../../data/task';
import { useComposition } from '../../ui/ime';
import { cardCountdown, isLate } from './cardRules';
import { priorityColor } from './colors';
import { hasSelectionModifier, outOfReach } from './keys';

/** Two clicks on the title within this window are a double click (rename). */
export const PENDING_OPEN_MS = 220;
export const LONG_PRESS_MS = 500;
export const TITLE_MAX = 2000;
/** A completion seen again within this time after its click still pops the check. */
const POP_WINDOW_MS = 1500;

export interface TaskCardCategory {
  name: string;
  color: string;
}

export interface TaskCardProps {
  task: Task;
  /** Short label of the repeat rule; empty when the task does not repeat. */
  repeatLabel: string;
  /** "done/total" of the subtasks; empty when there are none. */
  childProgress: string;
  /** The tag line ("#a #b #c …"); empty when there are none. */
  tags: string;
  category?: TaskCardCategory | null;
  onToggle: (id: number) => void;
  onOpen: (id: number) => void;
  onDelete: (id: number) => void;
  onMenu?: (id: number, x: number, y: number) => void;
  /** The page is in selection mode (its selection is not empty). */
  selectable?: boolean;
  selected?: boolean;
  onSelectToggle?: (id: number, shift: boolean) => void;
  /** Receives the edited text as typed; the root normalises and refuses empty titles. */
  onRename?: (id: number, title: string) => void;
  /**
   * The page's clock. A card is drawn again only when one of its inputs changes; a page that
   * passes its minute clock keeps the cards' time labels current.
   */
  clock?: number;
}

// The card that shows the done task may be another component than the one clicked (the task
// moved to another group): the click leaves its time here.
const completedAt = new Map<number, number>();

/** Whether the check of a task done at its click within the last moments pops. */
function popsNow(id: number, done: boolean, now: number): boolean {
  const at = completedAt.get(id);
  if (at === undefined) return false;
  if (now - at >= POP_WINDOW_MS) {
    completedAt.delete(id);
    return false;
  }
  return done;
}

type MouseEv = JSX.TargetedMouseEvent<HTMLElement>;

/** Inputs equal for drawing: the same values, the category by its name and colour. */
function sameInputs(a: TaskCardProps, b: TaskCardProps): boolean {
  const keys = new Set([...Object.keys(a), ...Object.keys(b)] as Array<keyof TaskCardProps>);
  for (const k of keys) {
    if (k === 'category') {
      const x = a.category ?? null;
      const y = b.category ?? null;
      if (x !== y && (x === null || y === null || x.name !== y.name || x.color !== y.color)) return false;
    } else if (!Object.is(a[k], b[k])) return false;
  }
  return true;
}

/**
 * The card, drawn again only when its inputs change: a page that passes callbacks of a stable
 * identity redraws just the cards whose task or details changed.
 */
export const TaskCard = memo(TaskCardView, sameInputs);

function TaskCardView(props: TaskCardProps) {
  const { task, repeatLabel, childProgress, tags, category, selectable, selected, onMenu, onSelectToggle, onRename } = props;
  const id = task.id;
  const editable = !!onRename && selectable !== true;
  const now = Date.now();

  const [editing, setEditing] = useState(false);
  const [editText, setEditText] = useState('');
  const pendingOpen = useRef<ReturnType<typeof setTimeout> | null>(null);
  const longPress = useRef<ReturnType<typeof setTimeout> | null>(null);
  const longFired = useRef(false);
  const skipBlur = useRef(false);
  const ime = useComposition();
  const editTextRef = useRef('');
  const rootRef = useRef<HTMLDivElement>(null);
  const inputRef = useRef<HTMLInputElement>(null);
  // The latest callbacks, for the timers.
  const latest = useRef(props);
  latest.current = props;

  const pop = popsNow(id, task.done, now);

  const cancelPendingOpen = () => {
    if (pendingOpen.current !== null) clearTimeout(pendingOpen.current);
    pendingOpen.current = null;
  };
  const cancelLongPress = () => {
    if (longPress.current !== null) clearTimeout(longPress.current);
    longPress.current = null;
  };

  useEffect(
    () => () => {
      cancelPendingOpen();
      cancelLongPress();
    },
    [],
  );

  useEffect(() => {
    if (!editing) return;
    const input = inputRef.current;
    if (!input) return;
    input.focus();
    input.select();
  }, [editing]);

  const selectionModifier = (e: { ctrlKey: boolean; metaKey: boolean; shiftKey: boolean }) => !!onSelectToggle && hasSelectionModifier(e);

  // ---- rename ----

  const startRename = () => {
    if (!editable) return;
    cancelPendingOpen();
    cancelLongPress();
    longFired.current = false;
    skipBlur.current = false;
    editTextRef.current = task.title;
    setEditText(task.title);
    setEditing(true);
  };

  const leaveEditing = () => {
    const hadFocus = typeof document !== 'undefined' && document.activeElement === inputRef.current;
    setEditing(false);
    // Keep the keyboard where it was: on the card, not on the page's body.
    if (hadFocus) queueMicrotask(() => rootRef.current?.focus());
  };

  const commit = () => {
    leaveEditing();
    const rename = latest.current.onRename;
    if (!rename) return;
    const text = editTextRef.current;
    if (isTitleChanged(text, task.title) || isTitleBlank(text)) rename(id, text);
  };

  const onEditorKey = (e: JSX.TargetedKeyboardEvent<HTMLInputElement>) => {
    e.stopPropagation();
    if (e.key === 'Enter') {
      if (ime.owns(e)) return;
      e.preventDefault();
      skipBlur.current = true;
      commit();
    } else if (e.key === 'Escape') {
      e.preventDefault();
      skipBlur.current = true;
      leaveEditing();
    }
  };

  const onEditorBlur = () => {
    if (skipBlur.current) {
      skipBlur.current = false;
      return;
    }
    commit();
  };

  const stop = (e: Event) => e.stopPropagation();

  // ---- pointer ----

  const onCardClick = (e: MouseEv) => {
    if (selectionModifier(e)) {
      e.preventDefault();
      onSelectToggle!(id, e.shiftKey);
      return;
    }
    if (longFired.current) {
      longFired.current = false;
      return;
    }
    latest.current.onOpen(id);
  };

  const onTitleClick = (e: MouseEv) => {
    if (!editable || selectionModifier(e)) return; // handled as a click on the card
    e.stopPropagation();
    if (longFired.current) {
      longFired.current = false;
      return;
    }
    if (pendingOpen.current !== null) {
      startRename();
      return;
    }
    pendingOpen.current = setTimeout(() => {
      pendingOpen.current = null;
      latest.current.onOpen(id);
    }, PENDING_OPEN_MS);
  };

  const onPress = (e: MouseEv) => {
    if (e.button !== 0) return;
    if (selectionModifier(e)) {
      // Shift would extend the page's text selection; the click selects tasks instead.
      if (e.shiftKey) e.preventDefault();
      return;
    }
    if (!onMenu) return;
    cancelLongPress();
    longFired.current = false;
    const x = e.clientX;
    const y = e.clientY;
    longPress.current = setTimeout(() => {
      longPress.current = null;
      longFired.current = true;
      latest.current.onMenu?.(id, x, y);
    }, LONG_PRESS_MS);
  };

  const onContextMenu = (e: MouseEv) => {
    if (!onMenu) return;
    e.preventDefault();
    cancelLongPress();
    onMenu(id, e.clientX, e.clientY);
  };

  const onCheck = (e: MouseEv) => {
    e.stopPropagation();
    // A long press on the check opened the menu; its release is not a completion.
    if (longFired.current) {
      longFired.current = false;
      return;
    }
    if (!task.done) completedAt.set(id, Date.now());
    latest.current.onToggle(id);
  };

  // The selection mark toggles the selection, whatever key is held: it is not the check.
  const onSelClick = (e: MouseEv) => {
    e.stopPropagation();
    if (longFired.current) {
      longFired.current = false;
      return;
    }
    latest.current.onSelectToggle?.(id, e.shiftKey);
  };

  const onDeleteClick = (e: MouseEv) => {
    e.stopPropagation();
    if (longFired.current) {
      longFired.current = false;
      return;
    }
    latest.current.onDelete(id);
  };

  // ---- keyboard on the focused card ----

  const onCardKey = (e: JSX.TargetedKeyboardEvent<HTMLDivElement>) => {
    if (e.target !== e.currentTarget || outOfReach(e.currentTarget)) return;
    if (e.key === 'Enter') {
      e.preventDefault();
      if (selectionModifier(e)) onSelectToggle!(id, e.shiftKey);
      else latest.current.onOpen(id);
    } else if (e.key === 'F2' && editable) {
      e.preventDefault();
      startRename();
    } else if (onMenu && (e.key === 'ContextMenu' || (e.key === 'F10' && e.shiftKey))) {
      e.preventDefault();
      const r = e.currentTarget.getBoundingClientRect();
      onMenu(id, r.left + 48, r.top + r.height / 2);
    }
  };

  // ---- what is shown ----

  const late = isLate(task, now);
  const countdown = cardCountdown(task, now);
  const due = dueLabel(task, now);
  const title = task.title;

  let cls = 'task-card';
  if (selectable) cls += ' task-card--selecting';
  if (selectable && selected) cls += ' task-card--selected';
  if (task.done) cls += ' task-card--done';

  return (
    <div
      ref={rootRef}
      class={cls}
      role="group"
      aria-label={title}
      tabIndex={0}
      data-task-id={String(id)}
      onClick={onCardClick}
      onMouseDown={onPress}
      onMouseUp={cancelLongPress}
      onMouseLeave={cancelLongPress}
      onContextMenu={onContextMenu}
      onKeyDown={onCardKey}
    >
      {selectable ? (
        <button
          type="button"
          class={selected ? 'task-card__sel task-card__sel--on' : 'task-card__sel'}
          aria-pressed={selected ? 'true' : 'false'}
          aria-label={selected ? '取消选择' : '选择'}
          onClick={onSelClick}
        >
          {selected ? '✓' : ''}
        </button>
      ) : null}
      <button
        type="button"
        class={task.done ? 'task-card__check task-card__check--done' + (pop ? ' task-card__check--pop' : '') : 'task-card__check'}
        aria-label={task.done ? '取消完成' : '完成'}
        onClick={onCheck}
      >
        {task.done ? '✓' : ''}
      </button>
      <span
        class="task-card__bar"
        aria-hidden="true"
        style={{ background: priorityColor(task.priority), opacity: task.priority === 3 ? 0.4 : 1 }}
      />
      <div class="task-card__body">
        {editing ? (
          <div class="task-card__editor" onClick={stop} onMouseDown={stop} onMouseUp={stop} onDblClick={stop} onContextMenu={stop}>
            <input
              ref={inputRef}
              class="task-card__title-input"
              type="text"
              maxLength={TITLE_MAX}
              aria-label="任务标题"
              value={editText}
              onInput={(e) => {
                editTextRef.current = e.currentTarget.value;
                setEditText(e.currentTarget.value);
              }}
              onKeyDown={onEditorKey}
              {...ime.handlers}
              onBlur={onEditorBlur}
            />
          </div>
        ) : (
          <div
            class={'task-card__title' + (task.done ? ' task-card__title--done' : '') + (editable ? ' task-card__title--editable' : '')}
            title={editable ? title + '（双击改名）' : title}
            onClick={onTitleClick}
          >
            {title}
          </div>
        )}
        <div class="task-card__meta">
          {due !== '' ? <span class={late ? 'task-card__time task-card__time--overdue' : 'task-card__time'}>{due}</span> : null}
          {countdown ? (
            <span class={countdown.late ? 'task-card__time task-card__time--overdue' : 'task-card__time'}>{countdown.text}</span>
          ) : null}
          {category ? (
            <span class="cat-chip">
              <span class="dot" style={{ background: category.color, width: '6px', height: '6px' }} />
              {category.name}
            </span>
          ) : null}
          {tags !== '' ? <span class="tag-chip">{tags}</span> : null}
          {childProgress !== '' ? <span class="task-card__time">{'☑ ' + childProgress}</span> : null}
          {repeatLabel !== '' ? <span class="task-card__time">{'↻ ' + repeatLabel}</span> : null}
        </div>
        {task.note !== '' ? <div class="task-card__note">{task.note}</div> : null}
      </div>
      <button type="button" class="task-card__del" aria-label="删除" title="删除" onClick={onDeleteClick}>
        ✕
      </button>
    </div>
  );
}
