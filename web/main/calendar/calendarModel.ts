// The month grid as data: the 42 days of a month (Monday first), moving between months, the
// days that carry tasks, and what each day cell shows (number style, dot, solar term, focus
// heat, accessible label). Pure functions of their arguments and the local time zone.
import {
  addDays,
  isSameDay,
  monthGrid,
  monthStart,
  nextMonthStart,
  relativeDayLabel,
  startOfDay,
  weekdayLabel,
  WEEKDAY_CHARS,
} from '../../data/dates';
import type { Task } from '../../data/task';
import { focusHeatLevel, focusMinutesOn } from '../../data/focusDays';
import { solarTermOf } from '../../data/lunar';

/** The weekday header of the grid, Monday first. */
export const weekdayChars: readonly string[] = WEEKDAY_CHARS;

/** The 42 local day starts of the anchor's month grid, from the Monday on or before the 1st. */
export function monthGridDays(anchor: number): number[] {
  return monthGrid(anchor);
}

/** Whether the day lies in the year and month of the anchor. */
export function isInMonth(day: number, anchor: number): boolean {
  const a = new Date(anchor);
  const d = new Date(day);
  return a.getFullYear() === d.getFullYear() && a.getMonth() === d.getMonth();
}

/** "‹": the last day of the previous month. */
export function prevMonthAnchor(anchor: number): number {
  return addDays(monthStart(anchor), -1);
}

/** "›": the second day of the next month. */
export function nextMonthAnchor(anchor: number): number {
  return addDays(nextMonthStart(anchor), 1);
}

/** The anchor after choosing `day`: unchanged inside the shown month, else the day itself. */
export function anchorAfterSelect(anchor: number, day: number): number {
  return isInMonth(day, anchor) ? anchor : day;
}

/** Local day start of every task's due instant, each day once, in the order of the tasks. */
export function markedDays(tasks: readonly Pick<Task, 'dueAt'>[]): number[] {
  const seen = new Set<number>();
  const days: number[] = [];
  for (const t of tasks) {
    if (!(typeof t.dueAt === 'number' && Number.isFinite(t.dueAt) && t.dueAt > 0)) continue;
    const d = startOfDay(t.dueAt);
    if (seen.has(d)) continue;
    seen.add(d);
    days.push(d);
  }
  return days;
}

/** The first day loaded for a month grid and the day after its last cell. */
export function gridSpan(anchor: number): { from: number; to: number } {
  const cells = monthGridDays(anchor);
  return { from: cells[0], to: startOfDay(addDays(cells[cells.length - 1], 1)) };
}

export interface DayCellView {
  day: number;
  selected: boolean;
  outside: boolean;
  today: boolean;
  /** Modifier of the day number: selected, else out, else today, else none. */
  numMod: '' | 'selected' | 'out' | 'today';
  /** Colour of the task dot: on-brand when selected, brand when marked, else transparent. */
  dotColor: string;
  /** Solar term of a day of the shown month, or "". */
  jieqi: string;
  focusMinutes: number;
  focusLevel: 0 | 1 | 2 | 3;
  label: string;
}

export interface DayCellInput {
  selected: number;
  anchor: number;
  marked: ReadonlySet<number>;
  focusByDay?: ReadonlyMap<number, number>;
  now: number;
}

/** 3日, then the term, then the focus minutes: 3日 立春 专注 30 分钟. */
export function dayCellLabel(day: number, jieqi: string, level: number, minutes: number): string {
  let label = String(new Date(day).getDate()) + '日';
  if (jieqi !== '') label += ' ' + jieqi;
  if (level > 0) label += ' 专注 ' + String(Math.round(minutes)) + ' 分钟';
  return label;
}

export function dayCellView(day: number, input: DayCellInput): DayCellView {
  const selected = day === input.selected;
  const outside = !isInMonth(day, input.anchor);
  const today = isSameDay(day, input.now);
  const numMod = selected ? 'selected' : outside ? 'out' : today ? 'today' : '';
  const isMarked = input.marked.has(day);
  const dotColor = isMarked ? (selected ? 'var(--on-brand)' : 'var(--brand)') : 'transparent';
  let jieqi = '';
  if (!outside) {
    const d = new Date(day);
    jieqi = solarTermOf(d.getFullYear(), d.getMonth() + 1, d.getDate()) ?? '';
  }
  const focusMinutes = input.focusByDay ? focusMinutesOn(input.focusByDay, day) : 0;
  const focusLevel = focusHeatLevel(focusMinutes);
  return {
    day,
    selected,
    outside,
    today,
    numMod,
    dotColor,
    jieqi,
    focusMinutes,
    focusLevel,
    label: dayCellLabel(day, jieqi, focusLevel, focusMinutes),
  };
}

/** The heading over the day list: 今天 周三, 明天 周四, 2024年3月5日 周二. */
export function dayHeading(day: number, now: number): string {
  return relativeDayLabel(day, now) + ' ' + weekdayLabel(day);
}
