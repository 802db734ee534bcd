// The CSV export: one spreadsheet row per task, every task of the store, in list order.
// Also the two helpers the Markdown export shares with it (tag names per task, category label).
// Pure functions of the records handed in; dates and times in the machine's local time zone.
import { categoryNameOf, UNCATEGORIZED_ID, UNCATEGORIZED_LABEL } from '../data/categories';
import { formatDate, formatTime } from '../data/dates';
import { repeatShortLabel } from '../data/repeat';
import { priorityLabel, sortTasks, type Category, type Task, type TaskTagRow } from '../data/task';

export const CSV_HEADER = '任务ID,父任务ID,标题,备注,截止日期,截止时间,全天,优先级,分类,状态,完成时间,标签,重复规则,创建时间,更新时间';
export const CSV_BOM = '\uFEFF';
export const CSV_LINE_END = '\r\n';
export const TAG_SEPARATOR = ' | ';

/**
 * Leading characters that make a spreadsheet program read a cell as a formula: the four
 * formula signs, and tab and carriage return, which some programs skip before looking for one.
 */
const FORMULA_LEADS: ReadonlySet<string> = new Set(['=', '+', '-', '@', '\t', '\r']);
const NEEDS_QUOTES = /[",\n\r]/;

/** Task id → the names of its tag rows, in the order the rows arrive (a gone tag gives ""). */
export function tagNamesByTask(rows: readonly TaskTagRow[]): Map<number, string[]> {
  const byTask = new Map<number, string[]>();
  for (const row of rows) {
    const names = byTask.get(row.taskId);
    if (names) names.push(row.name);
    else byTask.set(row.taskId, [row.name]);
  }
  return byTask;
}

/** The category's name, or "未分类" for no category, a gone category or an empty name. */
export function categoryLabel(categories: readonly Category[], id: number): string {
  if (id === UNCATEGORIZED_ID) return UNCATEGORIZED_LABEL;
  return categoryNameOf(categories, id) || UNCATEGORIZED_LABEL;
}

/**
 * One cell: an apostrophe before a value that a spreadsheet would take for a formula, then
 * quotes (inner quotes doubled) when the value holds a quote, a comma or a line break.
 */
export function csvField(value: string): string {
  let v = value;
  if (v !== '' && FORMULA_LEADS.has(v[0])) v = "'" + v;
  if (NEEDS_QUOTES.test(v)) v = '"' + v.replace(/"/g, '""') + '"';
  return v;
}

function dateTime(t: number): string {
  return formatDate(t) + ' ' + formatTime(t);
}

function csvRow(task: Task, tags: Map<number, string[]>, categories: readonly Category[]): string {
  const dated = task.dueAt > 0;
  const values = [
    String(task.id),
    String(task.parentId),
    task.title,
    task.note,
    dated ? formatDate(task.dueAt) : '',
    dated && !task.isAllDay ? formatTime(task.dueAt) : '',
    task.isAllDay ? '是' : '否',
    priorityLabel(task.priority),
    categoryLabel(categories, task.categoryId),
    task.done ? '已完成' : '未完成',
    task.done && task.doneAt > 0 ? dateTime(task.doneAt) : '',
    (tags.get(task.id) ?? []).map((name) => '#' + name).join(TAG_SEPARATOR),
    repeatShortLabel(task.repeatRule),
    dateTime(task.createdAt),
    dateTime(task.updatedAt),
  ];
  return values.map(csvField).join(',');
}

/** The CSV text: byte-order mark, header, one row per task in list order, CRLF after each line. */
export function buildCsv(tasks: readonly Task[], taskTags: readonly TaskTagRow[], categories: readonly Category[]): string {
  const tags = tagNamesByTask(taskTags);
  const lines = [CSV_HEADER];
  for (const task of sortTasks(tasks)) lines.push(csvRow(task, tags, categories));
  return CSV_BOM + lines.join(CSV_LINE_END) + CSV_LINE_END;
}
