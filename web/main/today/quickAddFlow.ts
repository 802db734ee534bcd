// Quick add of the Today page: one line of text becomes a task on the parsed day and time (or
// on the selected day), with its "#" tags; the preview shows what the line will make.
import type { RepoFacade } from '../../data/bootstrap';
import { formatDate } from '../../data/dates';
import { parseQuickAdd } from '../../data/quickAdd';
import { writeFailureText } from '../../data/store';
import { extractTags, stripTags } from '../../data/tags';
import { CategoryCode, defaultTask, type Task } from '../../data/task';
import { trimWhiteSpace } from '../../data/text';
import { logWarn } from '../../ui/logHelpers';
import { quickAddBlock } from '../model/timeBlocks';

export const TAGS_WITHOUT_TITLE_TEXT = '标签后缺少任务标题';
export const ADD_FAILED_TEXT = '添加失败';
export const TAGS_NOT_STORED_TEXT = '有标签未保存';

export interface QuickAddPreview {
  /** The date chip; empty when nothing but tags was typed. */
  hint: string;
  tags: string[];
  /** The line names a day that does not exist: the chip says so, and Enter adds nothing. */
  refused: boolean;
}

export type QuickAddOutcome =
  | { kind: 'ignored' }
  | { kind: 'refused'; toast: string }
  | { kind: 'failed'; toast: string }
  | { kind: 'added'; id: number; toast: string; task: Task };

/** The preview of a non-empty line; null for an empty one. */
export function quickAddPreview(text: string, selectedDay: number, now: number): QuickAddPreview | null {
  const line = trimWhiteSpace(text);
  if (line === '') return null;
  const tags = extractTags(line);
  const rest = stripTags(line);
  if (rest === '') return { hint: '', tags, refused: false };
  const parsed = parseQuickAdd(rest, now);
  if (parsed.missingDate !== '') return { hint: parsed.missingDate, tags, refused: true };
  return { hint: parsed.matched ? parsed.hint : formatDate(selectedDay), tags, refused: false };
}

/** The task a line makes, and the hint of the toast; null for a line without a title. */
export function quickAddDraft(
  line: string,
  selectedDay: number,
  blockMinutes: number,
  now: number,
): { task: Task; hint: string; tags: string[] } | { missingDate: string } | null {
  const tags = extractTags(line);
  const rest = stripTags(line);
  if (rest === '') return null;
  const parsed = parseQuickAdd(rest, now);
  if (parsed.missingDate !== '') return { missingDate: parsed.missingDate };
  const due = parsed.matched ? parsed.dueAt : selectedDay;
  const allDay = parsed.matched ? parsed.isAllDay : true;
  const block = quickAddBlock(due, allDay, blockMinutes);
  const task: Task = {
    ...defaultTask(now),
    title: parsed.title,
    dueAt: block.dueAt,
    startAt: block.startAt,
    isAllDay: block.isAllDay,
    category: CategoryCode.WORK,
  };
  return { task, hint: parsed.matched ? parsed.hint : formatDate(selectedDay), tags };
}

/**
 * Writes a quick add: the task, then its tags. The toast counts only the tags that the database
 * holds afterwards, and says so when some of them were not stored.
 */
export async function runQuickAdd(
  repo: Pick<RepoFacade, 'tasks' | 'tags'>,
  text: string,
  selectedDay: number,
  blockMinutes: number,
  now: number,
): Promise<QuickAddOutcome> {
  const line = trimWhiteSpace(text);
  if (line === '') return { kind: 'ignored' };
  const draft = quickAddDraft(line, selectedDay, blockMinutes, now);
  if (!draft) return { kind: 'refused', toast: TAGS_WITHOUT_TITLE_TEXT };
  // A day that does not exist is refused; the line stays in the field to be corrected.
  if ('missingDate' in draft) return { kind: 'refused', toast: draft.missingDate + '，未添加' };
  let id: number;
  try {
    id = await repo.tasks.insert(draft.task);
  } catch (e) {
    logWarn('[TodayTab]', 'quick add insert failed', e);
    // A store that cannot be written says why ("添加失败：数据库文件只读，改动无法保存").
    return { kind: 'failed', toast: writeFailureText(ADD_FAILED_TEXT, e) };
  }
  if (!(id > 0)) return { kind: 'failed', toast: ADD_FAILED_TEXT };
  let stored = 0;
  if (draft.tags.length > 0) stored = await storeTags(repo, id, draft.tags, now);
  let toast = '已添加 · ' + draft.hint;
  if (stored > 0) toast += ' · ' + String(stored) + ' 个标签';
  if (stored < draft.tags.length) toast += ' · ' + TAGS_NOT_STORED_TEXT;
  return { kind: 'added', id, toast, task: { ...draft.task, id } };
}

/** Links the tags and answers how many the task has now. */
async function storeTags(repo: Pick<RepoFacade, 'tags'>, id: number, names: readonly string[], now: number): Promise<number> {
  let ok = false;
  try {
    ok = await repo.tags.setTaskTags(id, names, now);
  } catch (e) {
    logWarn('[TodayTab]', 'quick add tags failed', e);
  }
  // A name may be skipped although the write reports success (the tag limit), and a failed
  // write may have stored some links: the database says how many there are.
  try {
    return Math.min(names.length, (await repo.tags.listTagNames(id)).length);
  } catch (e) {
    logWarn('[TodayTab]', 'quick add tag check failed', e);
    return ok ? names.length : 0;
  }
}
