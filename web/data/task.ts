// The task record every page holds, its defaults and list order, the small labels, and the
// row mapping between the database and the records of every table the repository reads.

export type Row = Record<string, unknown>;

export const Priority = { P0: 0, P1: 1, P2: 2, P3: 3 } as const;
export type Priority = (typeof Priority)[keyof typeof Priority];

export const CategoryCode = { WORK: 'work', LIFE: 'life', STUDY: 'study', HEALTH: 'health' } as const;
export type CategoryCode = (typeof CategoryCode)[keyof typeof CategoryCode];

export const REMIND_NONE = -1;

/** The most tasks a search of the list page gives. */
export const SEARCH_LIMIT = 100;

/** A search's first tasks (at most its limit) and whether more tasks match than it gives. */
export interface SearchPage {
  tasks: Task[];
  more: boolean;
}

export interface Task {
  id: number;
  title: string;
  note: string;
  dueAt: number;
  startAt: number;
  isAllDay: boolean;
  remindMinutes: number;
  priority: number;
  category: string;
  categoryId: number;
  done: boolean;
  doneAt: number;
  createdAt: number;
  updatedAt: number;
  reminderId: number;
  parentId: number;
  repeatRule: string;
  nagMinutes: number;
  nagId2: number;
  nagId3: number;
}

export interface Tag {
  id: number;
  name: string;
  nameKey: string;
  color: string;
  createdAt: number;
}

export interface TaskTagRow {
  taskId: number;
  tagId: number;
  name: string;
  color: string;
}

export interface Category {
  id: number;
  name: string;
  color: string;
  sort: number;
  createdAt: number;
}

export interface Anniversary {
  id: number;
  title: string;
  date: number;
  yearly: boolean;
  remindDays: number;
  createdAt: number;
  reminderId: number;
  calendarType: number;
  lunarLeap: number;
}

export interface Subscription {
  id: number;
  name: string;
  url: string;
  color: string;
  lastSyncAt: number;
  etag: string;
}

export interface FocusSession {
  id: number;
  taskId: number;
  kind: string;
  minutes: number;
  startedAt: number;
  endedAt: number;
  createdAt: number;
  completed: boolean;
}

export interface ReviewLog {
  id: number;
  day: number;
  note: string;
  createdAt: number;
}

// ---- model rules ------------------------------------------------------------------------

export function defaultTask(now: number): Task {
  return {
    id: 0,
    title: '',
    note: '',
    dueAt: 0,
    startAt: 0,
    isAllDay: false,
    remindMinutes: REMIND_NONE,
    priority: Priority.P2,
    category: CategoryCode.WORK,
    categoryId: 0,
    done: false,
    doneAt: 0,
    createdAt: now,
    updatedAt: now,
    reminderId: -1,
    parentId: 0,
    repeatRule: '',
    nagMinutes: 0,
    nagId2: -1,
    nagId3: -1,
  };
}

function cmp(a: number, b: number): number {
  return a < b ? -1 : a > b ? 1 : 0;
}

/** Undone first, all-day first, due ascending (undated first), priority, id. */
export function compareTasks(a: Task, b: Task): number {
  if (a.done !== b.done) return a.done ? 1 : -1;
  if (a.isAllDay !== b.isAllDay) return a.isAllDay ? -1 : 1;
  return cmp(a.dueAt, b.dueAt) || cmp(a.priority, b.priority) || cmp(a.id, b.id);
}

/** A sorted copy; the argument keeps its order. */
export function sortTasks(tasks: readonly Task[]): Task[] {
  return [...tasks].sort(compareTasks);
}

export function priorityLabel(priority: number): string {
  switch (priority) {
    case 0:
      return '紧急';
    case 1:
      return '高';
    case 3:
      return '低';
    default:
      return '普通';
  }
}

export function remindLabel(minutes: number): string {
  switch (minutes) {
    case 0:
      return '准时';
    case 5:
      return '提前5分钟';
    case 15:
      return '提前15分钟';
    case 30:
      return '提前30分钟';
    case 60:
      return '提前60分钟';
    default:
      return '不提醒';
  }
}

/** The start when it lies strictly between 0 and the due, else 0. */
export function normalizeStartAt(start: number, due: number): number {
  if (typeof start !== 'number' || !Number.isFinite(start)) return 0;
  if (start > 0 && due > 0 && start < due) return start;
  return 0;
}

// ---- converters ---------------------------------------------------------------------------

export function toNumber(value: unknown): number {
  if (typeof value === 'number') return value;
  if (typeof value === 'string') {
    if (value.trim() === '') return 0;
    const n = Number(value);
    return Number.isFinite(n) ? n : 0;
  }
  return 0;
}

export function toText(value: unknown): string {
  return typeof value === 'string' ? value : '';
}

export function toBool(value: unknown): boolean {
  return toNumber(value) === 1;
}

export function toFlag(value: boolean): 0 | 1 {
  return value === true ? 1 : 0;
}

// ---- column bindings ----------------------------------------------------------------------

export interface ColumnBinding {
  column: string;
  value: (task: Task) => unknown;
}

function bind(column: string, key: keyof Task): ColumnBinding {
  return { column, value: (t) => t[key] };
}

function flag(column: string, key: 'isAllDay' | 'done'): ColumnBinding {
  return { column, value: (t) => toFlag(t[key]) };
}

export const TASK_COLUMNS: readonly ColumnBinding[] = [
  bind('title', 'title'),
  bind('note', 'note'),
  bind('due_at', 'dueAt'),
  flag('is_all_day', 'isAllDay'),
  bind('remind_minutes', 'remindMinutes'),
  bind('priority', 'priority'),
  bind('category_id', 'categoryId'),
  flag('done', 'done'),
  bind('done_at', 'doneAt'),
  bind('created_at', 'createdAt'),
  bind('updated_at', 'updatedAt'),
  bind('reminder_id', 'reminderId'),
  bind('parent_id', 'parentId'),
  bind('repeat_rule', 'repeatRule'),
  bind('nag_minutes', 'nagMinutes'),
  bind('nag_id2', 'nagId2'),
  bind('nag_id3', 'nagId3'),
  bind('start_at', 'startAt'),
];

export const TASK_COLUMNS_WITH_ID: readonly ColumnBinding[] = [bind('id', 'id'), ...TASK_COLUMNS];

export const UPDATE_SKIP_COLUMNS: readonly string[] = ['reminder_id', 'nag_minutes', 'nag_id2', 'nag_id3'];

export const UPDATE_COLUMNS: readonly ColumnBinding[] = TASK_COLUMNS.filter((b) => !UPDATE_SKIP_COLUMNS.includes(b.column));

export function columnList(bindings: readonly ColumnBinding[]): string {
  return bindings.map((b) => b.column).join(', ');
}

/** "$first,$first+1,…" with `count` entries; "" for a count of 0. */
export function placeholders(first: number, count: number): string {
  const parts: string[] = [];
  for (let i = 0; i < count; i++) parts.push('$' + String(first + i));
  return parts.join(',');
}

/** One value per binding, in order; a missing value is sent as NULL. */
export function bindValues(task: Task, bindings: readonly ColumnBinding[]): unknown[] {
  return bindings.map((b) => {
    const v = b.value(task);
    return v === undefined ? null : v;
  });
}

// ---- row mappers --------------------------------------------------------------------------

export function rowToTask(row: Row): Task {
  return {
    id: toNumber(row.id),
    title: toText(row.title),
    note: toText(row.note),
    dueAt: toNumber(row.due_at),
    startAt: toNumber(row.start_at),
    isAllDay: toBool(row.is_all_day),
    remindMinutes: toNumber(row.remind_minutes),
    priority: toNumber(row.priority),
    category: toText(row.category),
    categoryId: toNumber(row.category_id),
    done: toBool(row.done),
    doneAt: toNumber(row.done_at),
    createdAt: toNumber(row.created_at),
    updatedAt: toNumber(row.updated_at),
    reminderId: toNumber(row.reminder_id),
    parentId: toNumber(row.parent_id),
    repeatRule: toText(row.repeat_rule),
    nagMinutes: toNumber(row.nag_minutes),
    nagId2: toNumber(row.nag_id2),
    nagId3: toNumber(row.nag_id3),
  };
}

export function rowToTag(row: Row): Tag {
  return {
    id: toNumber(row.id),
    name: toText(row.name),
    nameKey: toText(row.name_key),
    color: toText(row.color),
    createdAt: toNumber(row.created_at),
  };
}

export function rowToTaskTag(row: Row): TaskTagRow {
  return {
    taskId: toNumber(row.task_id),
    tagId: toNumber(row.tag_id),
    name: toText(row.name),
    color: toText(row.color),
  };
}

export function rowToCategory(row: Row): Category {
  return {
    id: toNumber(row.id),
    name: toText(row.name),
    color: toText(row.color),
    sort: toNumber(row.sort),
    createdAt: toNumber(row.created_at),
  };
}

export function rowToAnniversary(row: Row): Anniversary {
  return {
    id: toNumber(row.id),
    title: toText(row.title),
    date: toNumber(row.date),
    yearly: toBool(row.yearly),
    remindDays: toNumber(row.remind_days),
    createdAt: toNumber(row.created_at),
    reminderId: toNumber(row.reminder_id),
    calendarType: toNumber(row.calendar_type),
    lunarLeap: toNumber(row.lunar_leap),
  };
}

export function rowToFocusSession(row: Row): FocusSession {
  return {
    id: toNumber(row.id),
    taskId: toNumber(row.task_id),
    kind: toText(row.kind),
    minutes: toNumber(row.minutes),
    startedAt: toNumber(row.started_at),
    endedAt: toNumber(row.ended_at),
    createdAt: toNumber(row.created_at),
    completed: toBool(row.completed),
  };
}

export function rowToReviewLog(row: Row): ReviewLog {
  return {
    id: toNumber(row.id),
    day: toNumber(row.day),
    note: toText(row.note),
    createdAt: toNumber(row.created_at),
  };
}

export function rowToSubscription(row: Row): Subscription {
  return {
    id: toNumber(row.id),
    name: toText(row.name),
    url: toText(row.url),
    color: toText(row.color),
    lastSyncAt: toNumber(row.last_sync_at),
    etag: toText(row.etag),
  };
}
