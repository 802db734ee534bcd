// Six weeks of day cells: the day number with its task dot, the solar term, up to two task chips
// with the count of the rest, and the focus heat bar. A chip can be dragged onto another day;
// the grid accepts only the drags it started itself.
import type { JSX } from 'preact';
import { useLayoutEffect, useRef, useState, type MutableRef } from 'preact/hooks';
import type { Task } from '../../data/task';
import {
  CELL_CHIPS,
  cellPreview,
  DAY_CELL_DRAG_PREFIX,
  dayStartOrZero,
  isValidDayDrop,
  REPEAT_BLOCKED_TEXT,
  type CellChip,
  type DayDrag,
} from '../model/dayCellDrag';
import { dayCellView } from './calendarModel';

export const UNTITLED_CHIP = '（未命名）';

/**
 * Cells narrower than this (the 420 px window) have no room beside the day number for a count
 * of three digits: there the count and the solar term stand on a line of their own under the
 * chips, and a day that needs that line shows one chip.
 */
export const COMPACT_CELL_PX = 64;

/** Whether the grid's cells are narrower than COMPACT_CELL_PX, measured as the grid is laid out. */
function useCompact(ref: MutableRef<HTMLDivElement | null>): boolean {
  const [compact, setCompact] = useState(false);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    // A hidden pane measures 0: it keeps what it had until it is shown.
    const measure = () => {
      if (el.clientWidth > 0) setCompact(el.clientWidth / 7 < COMPACT_CELL_PX);
    };
    measure();
    if (typeof ResizeObserver === 'undefined') return;
    const watch = new ResizeObserver(measure);
    watch.observe(el);
    return () => watch.disconnect();
  }, []);
  return compact;
}

export interface MonthGridProps {
  /** The 42 day starts to draw, row by row. */
  cells: readonly number[];
  selected: number;
  /** Any instant of the shown month. */
  anchor: number;
  /** Days that get a dot. */
  marked: readonly number[];
  /** The tasks of the chips: a day's first ones by due time. */
  tasks?: readonly Task[];
  /** Per day, how many tasks it has (the rest beyond its chips is told as a count); absent: `tasks` are all of them. */
  counts?: ReadonlyMap<number, number>;
  onSelect: (day: number) => void;
  /** Without it no chip can be dragged and nothing can be dropped. */
  onDropTask?: (taskId: number, fromDay: number, toDay: number) => void;
  focusByDay?: ReadonlyMap<number, number>;
}

type DragEv = JSX.TargetedDragEvent<HTMLElement>;

export function MonthGrid({ cells, selected, anchor, marked, tasks, counts, onSelect, onDropTask, focusByDay }: MonthGridProps) {
  const [drag, setDragState] = useState<DayDrag | null>(null);
  const [over, setOverState] = useState(0);
  // Drag events can follow each other before the next drawing: the handlers read these.
  const dragRef = useRef<DayDrag | null>(null);
  const overRef = useRef(0);
  const setDrag = (d: DayDrag | null) => {
    dragRef.current = d;
    setDragState(d);
  };
  const setOver = (day: number) => {
    overRef.current = day;
    setOverState(day);
  };

  const gridRef = useRef<HTMLDivElement>(null);
  const compact = useCompact(gridRef);
  const now = Date.now();
  const markedSet = new Set(marked);
  const list = tasks ?? [];

  const onChipDragStart = (chip: CellChip, e: DragEv) => {
    if (!chip.draggable || !onDropTask) {
      e.preventDefault();
      return;
    }
    setDrag({ taskId: chip.taskId, fromDay: chip.day });
    setOver(0);
    if (e.dataTransfer) {
      e.dataTransfer.effectAllowed = 'move';
      e.dataTransfer.setData('text/plain', DAY_CELL_DRAG_PREFIX + String(chip.taskId));
    }
  };

  const onChipDragEnd = () => {
    setDrag(null);
    setOver(0);
  };

  const onCellOver = (day: number, e: DragEv) => {
    if (!isValidDayDrop(dragRef.current, day)) return;
    e.preventDefault();
    if (e.dataTransfer) e.dataTransfer.dropEffect = 'move';
    if (overRef.current !== day) setOver(day);
  };

  const onCellLeave = (day: number, e: DragEv) => {
    const to = e.relatedTarget;
    if (to instanceof Node && e.currentTarget.contains(to)) return;
    if (overRef.current === day) setOver(0);
  };

  const onCellDrop = (day: number, e: DragEv) => {
    e.preventDefault();
    const d = dragRef.current;
    setDrag(null);
    setOver(0);
    if (d && onDropTask && isValidDayDrop(d, day)) onDropTask(d.taskId, d.fromDay, dayStartOrZero(day));
  };

  return (
    <div ref={gridRef} class={compact ? 'monthgrid monthgrid--compact' : 'monthgrid'} role="group" aria-label="日期">
      {cells.map((day) => {
        const v = dayCellView(day, { selected, anchor, marked: markedSet, focusByDay, now });
        const chips = cellPreview(list, day);
        const total = counts ? Math.max(counts.get(day) ?? 0, chips.shown.length) : chips.shown.length + chips.extra;
        // A compact cell with more tasks than chips, or with a solar term, gives its second
        // chip's line to the count and the term.
        const foot = compact && (total > CELL_CHIPS || v.jieqi !== '');
        const shown = foot ? chips.shown.slice(0, 1) : chips.shown;
        const preview = { shown, extra: total - shown.length };
        const more =
          preview.extra > 0 ? (
            <span class="monthgrid__more" title={`还有 ${preview.extra} 条`}>
              {'+' + String(preview.extra)}
            </span>
          ) : null;
        const term =
          v.jieqi !== '' ? (
            <span class="monthgrid__jieqi" aria-hidden="true">
              {v.jieqi}
            </span>
          ) : null;
        let cellClass = 'monthgrid__cell';
        if (over === day) cellClass += ' monthgrid__cell--over';
        if (v.outside) cellClass += ' monthgrid__cell--outside';
        return (
          <div
            key={day}
            class={cellClass}
            role="button"
            tabIndex={0}
            aria-label={v.label}
            aria-pressed={v.selected ? 'true' : 'false'}
            aria-current={v.today ? 'date' : undefined}
            data-day={String(day)}
            data-jieqi={v.jieqi}
            data-focus-level={String(v.focusLevel)}
            style={{ opacity: v.outside ? 0.5 : 1 }}
            onClick={() => onSelect(day)}
            onKeyDown={(e) => {
              if (e.key !== 'Enter' && e.key !== ' ') return;
              e.preventDefault();
              onSelect(day);
            }}
            onDragEnter={(e) => onCellOver(day, e)}
            onDragOver={(e) => onCellOver(day, e)}
            onDragLeave={(e) => onCellLeave(day, e)}
            onDrop={(e) => onCellDrop(day, e)}
          >
            {/* The number shares the top row with the overflow count and, under the count, the
                solar term, side by side, so that neither covers the number's ring, and the two
                chips keep the rest of the cell's height. A compact cell has no room for them
                there: they take a line of their own under the chips. */}
            <span class="monthgrid__top">
              <span class={v.numMod === '' ? 'monthgrid__num' : `monthgrid__num monthgrid__num--${v.numMod}`} aria-hidden="true">
                {new Date(day).getDate()}
                <span class="monthgrid__dot" style={{ backgroundColor: v.dotColor }} />
              </span>
              {!compact && (more || term) ? (
                <span class="monthgrid__side">
                  {more}
                  {term}
                </span>
              ) : null}
            </span>
            <div class="monthgrid__chips">
              {preview.shown.map((chip) => {
                let chipClass = 'monthgrid__chip';
                if (chip.done) chipClass += ' monthgrid__chip--done';
                if (drag !== null && drag.taskId === chip.taskId) chipClass += ' monthgrid__chip--dragging';
                const canDrag = chip.draggable && !!onDropTask;
                if (!canDrag) chipClass += ' monthgrid__chip--fixed';
                const text = chip.title.trim() === '' ? UNTITLED_CHIP : chip.title;
                return (
                  <div
                    key={chip.taskId}
                    class={chipClass}
                    draggable={canDrag}
                    title={chip.repeatBlocked ? REPEAT_BLOCKED_TEXT : chip.title}
                    data-chip-task={String(chip.taskId)}
                    onDragStart={(e) => onChipDragStart(chip, e)}
                    onDragEnd={onChipDragEnd}
                  >
                    {text}
                  </div>
                );
              })}
            </div>
            {foot ? (
              <span class="monthgrid__foot">
                {term}
                {more}
              </span>
            ) : null}
            {v.focusLevel > 0 ? <span class={`monthgrid__focus monthgrid__focus--${v.focusLevel}`} aria-hidden="true" /> : null}
          </div>
        );
      })}
    </div>
  );
}
