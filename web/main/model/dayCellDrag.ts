// Moving a task to another day by dragging its chip between the day cells of a month grid:
// which tasks may be dragged, which drops are valid, which chips a cell shows, and the texts.
import { formatMonthDay, startOfDay } from '../../data/dates';
import type { Task } from '../../data/task';

export const CELL_CHIPS = 2;
export const DROP_REFUSED_TEXT = '这里放不了';
export const RESCHEDULE_FAILED_TEXT = '改期失败';
export const REPEAT_BLOCKED_TEXT = '重复任务请按系列修改';
/** Drag data of the month grid: this prefix and the task id. */
export const DAY_CELL_DRAG_PREFIX = 'mirv-task:';

export interface DayDrag {
  taskId: number;
  fromDay: number;
}

export interface CellChip {
  taskId: number;
  day: number;
  title: string;
  done: boolean;
  draggable: boolean;
  repeatBlocked: boolean;
}

export interface CellPreview {
  shown: CellChip[];
  extra: number;
}

function positive(x: unknown): x is number {
  return typeof x === 'number' && Number.isFinite(x) && x > 0;
}

export function dayStartOrZero(x: number): number {
  return positive(x) ? startOfDay(x) : 0;
}

export function canDragToDay(task: Pick<Task, 'id' | 'done' | 'repeatRule' | 'dueAt'>): boolean {
  return task.id > 0 && !task.done && task.repeatRule === '' && positive(task.dueAt);
}

export function isValidDayDrop(drag: DayDrag | null | undefined, day: number): boolean {
  if (!drag || !(drag.taskId > 0) || !positive(drag.fromDay)) return false;
  const target = dayStartOrZero(day);
  if (target === 0) return false;
  return target !== startOfDay(drag.fromDay);
}

export function dropTargetDay(drag: DayDrag | null | undefined, day: number): number {
  return isValidDayDrop(drag, day) ? dayStartOrZero(day) : 0;
}

export function dayDropToast(day: number): string {
  const s = dayStartOrZero(day);
  return s === 0 ? DROP_REFUSED_TEXT : '已改到 ' + formatMonthDay(s);
}

export function cellPreview(tasks: readonly Task[], day: number, limit = CELL_CHIPS): CellPreview {
  const s = dayStartOrZero(day);
  if (s === 0) return { shown: [], extra: 0 };
  const max = limit < 0 ? 0 : limit;
  const shown: CellChip[] = [];
  let count = 0;
  for (const task of tasks) {
    if (!positive(task.dueAt) || startOfDay(task.dueAt) !== s) continue;
    count++;
    if (shown.length < max) {
      shown.push({
        taskId: task.id,
        day: s,
        title: task.title,
        done: task.done,
        draggable: canDragToDay(task),
        repeatBlocked: task.repeatRule !== '',
      });
    }
  }
  return { shown, extra: Math.max(0, count - max) };
}
