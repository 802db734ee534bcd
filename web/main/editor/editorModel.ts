// The task editor's form: what the page holds while a task is edited, how each field changes
// it (the due and its start move together so that a start always stays before its due), and
// the record that a save writes. Pure functions of their arguments and the local time zone.
import { draftDayStart, moveStartToDate, refitStart, startAtClock, startForSave, startOfDay } from '../../data/dates';
import { REMIND_NONE, type Task } from '../../data/task';
import { trimWhiteSpace } from '../../data/text';
import { dateFromField, parseTimeField, withFieldTime } from '../cards/fields';
import type { RepeatDraft } from './repeatDraft';

export const PRIORITY_CHOICES: readonly number[] = [0, 1, 2, 3];
export const REMIND_CHOICES: readonly number[] = [-1, 0, 5, 15, 30, 60];
export const NAG_CHOICES: readonly number[] = [0, 5, 10, 30];

/** The chip text of a follow-up interval; any value not offered reads "关闭". */
export function nagLabel(minutes: number): string {
  return minutes === 5 || minutes === 10 || minutes === 30 ? `${minutes} 分钟` : '关闭';
}

export interface EditForm {
  title: string;
  note: string;
  /** Due instant; 0 = no date. */
  due: number;
  /** Start of the time block; 0 = none. */
  start: number;
  allDay: boolean;
  /** Reminder lead in minutes: −1 none, 0 on time. */
  lead: number;
  /** Follow-up interval in minutes; 0 = off. */
  nag: number;
  priority: number;
  categoryId: number;
  parentId: number;
  /** The repeat rule text; "" = no repeat. */
  rule: string;
  /** The custom repeat editor while it is open. */
  repeatDraft: RepeatDraft | null;
  /** Tag names in the order added. */
  tags: string[];
}

/** A new task on the proposed day (today when `draftDay` is 0): all-day, priority 2, nothing else set. */
export function newForm(draftDay: number, now: number): EditForm {
  return {
    title: '',
    note: '',
    due: draftDayStart(draftDay, now),
    start: 0,
    allDay: true,
    lead: REMIND_NONE,
    nag: 0,
    priority: 2,
    categoryId: 0,
    parentId: 0,
    rule: '',
    repeatDraft: null,
    tags: [],
  };
}

/** The form of a stored task and its tag names. */
export function formFromTask(task: Task, tags: readonly string[]): EditForm {
  return {
    title: task.title,
    note: task.note,
    due: task.dueAt,
    start: task.startAt,
    allDay: task.isAllDay,
    lead: task.remindMinutes,
    nag: task.nagMinutes,
    priority: task.priority,
    categoryId: task.categoryId,
    parentId: task.parentId,
    rule: task.repeatRule,
    repeatDraft: null,
    tags: [...tags],
  };
}

export function hasDue(form: Pick<EditForm, 'due'>): boolean {
  return form.due > 0;
}

/** The due moves; the start follows it (same lead time, or its clock time before the new due). */
function moveDue(form: EditForm, due: number): EditForm {
  return { ...form, due, start: refitStart(form.start, form.due, due) };
}

/** "日期": empty clears the due (and all-day); a date keeps the due's clock time (midnight while all-day). */
export function setDueDate(form: EditForm, text: string, now: number): EditForm {
  if (text === '') return { ...moveDue(form, 0), allDay: false };
  let due = dateFromField(text, form.due > 0 ? form.due : now);
  if (!(due > 0)) return form;
  if (form.allDay) due = startOfDay(due);
  return moveDue(form, due);
}

/** "时间": only with a due and all-day off; a value that is not a time changes nothing. */
export function setDueTime(form: EditForm, text: string): EditForm {
  if (timeFieldsDisabled(form) || !parseTimeField(text)) return form;
  return moveDue(form, withFieldTime(form.due, text));
}

/** "设为全天" moves the due to its midnight and drops the start; "关闭全天" changes nothing else. */
export function setAllDay(form: EditForm, on: boolean): EditForm {
  if (!on) return { ...form, allDay: false };
  const moved = form.due > 0 ? moveDue(form, startOfDay(form.due)) : form;
  return { ...moved, allDay: true, start: 0 };
}

/** The start fields and the due's time field are off without a due and while all-day is on. */
export function timeFieldsDisabled(form: Pick<EditForm, 'due' | 'allDay'>): boolean {
  return !(form.due > 0) || form.allDay;
}

/** "开始": empty clears the start; a date takes the start's clock time (the due's without a start). */
export function setStartDate(form: EditForm, text: string): EditForm {
  if (timeFieldsDisabled(form)) return form;
  if (text === '') return { ...form, start: 0 };
  const day = dateFromField(text, form.due);
  if (!(day > 0)) return form;
  const start = moveStartToDate(form.start, form.due, day);
  return start > 0 ? { ...form, start } : form;
}

/** "开始时间": the clock time on the start's own earlier day, else on the due's day (or the day before). */
export function setStartTime(form: EditForm, text: string): EditForm {
  if (timeFieldsDisabled(form)) return form;
  const time = parseTimeField(text);
  if (!time) return form;
  const start = startAtClock(form.start, form.due, time.hour, time.minute);
  return start > 0 ? { ...form, start } : form;
}

export function clearStart(form: EditForm): EditForm {
  return { ...form, start: 0 };
}

/** "清除日期": no due, start, all-day, reminder, follow-up or repeat; the repeat editor closes. */
export function clearDate(form: EditForm): EditForm {
  return { ...form, due: 0, start: 0, allDay: false, lead: REMIND_NONE, nag: 0, rule: '', repeatDraft: null };
}

/**
 * The start as a save stores it (`startForSave`), which the start fields show: the form's own
 * start while it lies before a timed due, else for a timed due the default block of
 * `blockMinutes` before it; none for an all-day or undated task.
 */
export function shownStart(form: Pick<EditForm, 'due' | 'start' | 'allDay'>, blockMinutes: number): number {
  return startForSave(form.start, form.due, form.allDay, blockMinutes);
}

/** The form whose start is the shown one: the start fields edit what they show. */
export function withShownStart(form: EditForm, blockMinutes: number): EditForm {
  const start = shownStart(form, blockMinutes);
  return start > 0 && start !== form.start ? { ...form, start } : form;
}

/** The warning that the start is not before the due (such a start is dropped when saving). */
export function startHintShown(form: Pick<EditForm, 'due' | 'start'>): boolean {
  return form.start > 0 && form.due > 0 && form.start >= form.due;
}

/** Follow-up chips work only with a due and a reminder. */
export function nagEnabled(form: Pick<EditForm, 'due' | 'lead'>): boolean {
  return form.due > 0 && form.lead !== REMIND_NONE;
}

/** The title as saved: white space trimmed at both ends. */
export function savedTitle(form: Pick<EditForm, 'title'>): string {
  return trimWhiteSpace(form.title);
}

/**
 * The record a save writes: `base` (the stored row, or the defaults of a new task) with the
 * form's fields. Without a due there is no all-day, reminder, follow-up or repeat; a timed task
 * without a start gets a block of `blockMinutes` before its due.
 */
export function recordForSave(base: Task, form: EditForm, now: number, blockMinutes: number): Task {
  const dated = form.due > 0;
  return {
    ...base,
    title: savedTitle(form),
    note: form.note,
    dueAt: form.due,
    startAt: startForSave(form.start, form.due, form.allDay, blockMinutes),
    isAllDay: dated ? form.allDay : false,
    remindMinutes: dated ? form.lead : REMIND_NONE,
    repeatRule: dated ? form.rule : '',
    nagMinutes: dated && form.lead !== REMIND_NONE ? form.nag : 0,
    priority: form.priority,
    categoryId: form.categoryId,
    parentId: form.parentId,
    updatedAt: now,
  };
}
