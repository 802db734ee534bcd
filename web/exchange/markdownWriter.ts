// The Markdown export: a readable checklist of every task, in sections by local due day (the
// undated ones last) and, inside a section, in groups by category. Pure function of the records
// handed in and the export instant; dates and times in the machine's local time zone.
import { sortCategories, UNCATEGORIZED_ID } from '../data/categories';
import { formatDate, formatMonthDay, formatTime, isSameDay, startOfDay, weekdayLabel } from '../data/dates';
import { Priority, priorityLabel, sortTasks, type Category, type Task, type TaskTagRow } from '../data/task';
import { categoryLabel, tagNamesByTask } from './csvWriter';

export const MARKDOWN_TITLE = '# 岚 Mirv 任务清单';
export const MARKDOWN_HINT = '> 提示：本文件为明文，请妥善保管。';
export const NO_DATE_HEADING = '## 无日期';

const EDGE_SPACE = /^[ \n\r\t]+|[ \n\r\t]+$/g;
const INNER_SPACE = /[ \n\r\t]+/g;
const MARKUP = /[*_[\]<>|]/g;
const LEADING_BLOCK_SIGN = /^[#\-+]/;

/**
 * Text made safe for one Markdown line: white space collapsed to single blanks (so several lines
 * become one), backticks turned into apostrophes, emphasis, link, tag and table signs escaped,
 * and a leading heading or list sign escaped.
 */
export function escapeMarkdown(text: string): string {
  let s = text.replace(EDGE_SPACE, '').replace(INNER_SPACE, ' ');
  s = s.replace(/`/g, "'");
  s = s.replace(MARKUP, '\\$&');
  if (LEADING_BLOCK_SIGN.test(s)) s = '\\' + s;
  return s;
}

function dateTime(t: number): string {
  return formatDate(t) + ' ' + formatTime(t);
}

function taskLine(task: Task, tags: readonly string[]): string {
  const dated = task.dueAt > 0;
  let line = task.done ? '- [x] ' : '- [ ] ';
  if (dated) line += task.isAllDay ? '全天 ' : formatTime(task.dueAt) + ' ';
  line += escapeMarkdown(task.title);
  if (task.done && task.doneAt > 0) {
    const sameDay = dated && isSameDay(task.dueAt, task.doneAt);
    line += ' 已完成 ' + (sameDay ? formatTime(task.doneAt) : formatMonthDay(task.doneAt) + ' ' + formatTime(task.doneAt));
  }
  if (tags.length > 0) line += ' ' + tags.map((name) => '`#' + escapeMarkdown(name) + '`').join(' ');
  if (task.priority !== Priority.P2) line += ' · ' + priorityLabel(task.priority);
  return line;
}

/** One section's lines after its heading: its tasks in category groups, each closed by an empty line. */
function sectionBody(tasks: readonly Task[], categories: readonly Category[], tags: Map<number, string[]>, lines: string[]): void {
  const known = new Set(categories.map((c) => c.id));
  const groups = new Map<number, Task[]>();
  for (const task of sortTasks(tasks)) {
    const id = task.categoryId === UNCATEGORIZED_ID || known.has(task.categoryId) ? task.categoryId : UNCATEGORIZED_ID;
    const group = groups.get(id);
    if (group) group.push(task);
    else groups.set(id, [task]);
  }
  const ids = sortCategories(categories)
    .map((c) => c.id)
    .filter((id) => id !== UNCATEGORIZED_ID);
  const order = [...new Set(ids), UNCATEGORIZED_ID];
  for (const id of order) {
    const group = groups.get(id);
    if (!group) continue;
    lines.push('### ' + categoryLabel(categories, id));
    for (const task of group) {
      lines.push(taskLine(task, tags.get(task.id) ?? []));
      const note = escapeMarkdown(task.note);
      if (note !== '') lines.push('  > ' + note);
    }
    lines.push('');
  }
}

/** The Markdown text: title, export stamp and summary, then the day sections; LF line ends. */
export function buildMarkdown(
  tasks: readonly Task[],
  taskTags: readonly TaskTagRow[],
  exportedAt: number,
  categories: readonly Category[],
): string {
  const done = tasks.filter((t) => t.done).length;
  const tagCount = new Set(taskTags.map((row) => row.tagId)).size;
  const lines = [
    MARKDOWN_TITLE,
    '',
    '> 导出时间：' + dateTime(exportedAt),
    `> 汇总：共 ${tasks.length} 条（未完成 ${tasks.length - done} · 已完成 ${done}）· 标签 ${tagCount} 个`,
    MARKDOWN_HINT,
    '',
  ];

  const tags = tagNamesByTask(taskTags);
  const byDay = new Map<number, Task[]>();
  const undated: Task[] = [];
  for (const task of tasks) {
    if (!(task.dueAt > 0)) {
      undated.push(task);
      continue;
    }
    const day = startOfDay(task.dueAt);
    const list = byDay.get(day);
    if (list) list.push(task);
    else byDay.set(day, [task]);
  }
  for (const day of [...byDay.keys()].sort((a, b) => a - b)) {
    lines.push('## ' + formatDate(day) + ' ' + weekdayLabel(day), '');
    sectionBody(byDay.get(day)!, categories, tags, lines);
  }
  if (undated.length > 0) {
    lines.push(NO_DATE_HEADING, '');
    sectionBody(undated, categories, tags, lines);
  }
  // The preamble and every group end with an empty line, so the text ends with one LF.
  return lines.join('\n');
}
