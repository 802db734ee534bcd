// Quick task actions: renaming and rescheduling in place, the snapshot of a deleted task tree
// and its restore for undo, and the small texts of the lists plus deleting a task with its
// subtasks.
import { addDays, startOfDay, weekdayIndex } from './dates';
import type { ChildStat, TaskRepository } from './repository';
import { TAG_SHOWN_ON_CARD } from './tags';
import type { Task, TaskTagRow } from './task';
import { collapseWhiteSpace } from './text';

// ---- renaming and rescheduling ------------------------------------------------------------

export const TITLE_EMPTY_MESSAGE = '标题不能为空';
export const RESCHEDULE_TARGETS = ['today', 'tomorrow', 'nextMonday'] as const;
export type RescheduleTarget = (typeof RESCHEDULE_TARGETS)[number];
export const DATE_CLEARED_MESSAGE = '已清除日期';

export function normalizeTitle(text: string): string {
  return collapseWhiteSpace(typeof text === 'string' ? text : '');
}

export function isTitleBlank(text: string): boolean {
  return normalizeTitle(text) === '';
}

export function isTitleChanged(text: string, current: string): boolean {
  const next = normalizeTitle(text);
  return next !== '' && next !== normalizeTitle(current);
}

export function retitledTask(task: Task, text: string, now: number): Task | null {
  if (!(task.id > 0) || !isTitleChanged(text, task.title)) return null;
  return { ...task, title: normalizeTitle(text), updatedAt: now };
}

export function todayStart(now: number): number {
  return startOfDay(now);
}

export function tomorrowStart(now: number): number {
  return startOfDay(addDays(startOfDay(now), 1));
}

/** The next Monday; on a Monday the one a week later. */
export function nextMondayStart(now: number): number {
  const d = startOfDay(now);
  const k = weekdayIndex(d);
  return startOfDay(addDays(d, k === 0 ? 7 : 7 - k));
}

export function rescheduleTargetDay(target: string, now: number): number {
  if (target === 'tomorrow') return tomorrowStart(now);
  if (target === 'nextMonday') return nextMondayStart(now);
  return todayStart(now);
}

export function rescheduleTargetLabel(target: string): string {
  if (target === 'tomorrow') return '明天';
  if (target === 'nextMonday') return '下周';
  return '今天';
}

export function rescheduledMessage(target: string): string {
  return '已改到' + rescheduleTargetLabel(target);
}

/** A copy moved to the day as an all-day task, or with its date cleared when day is unset. */
export function rescheduledTask(task: Task, day: number, now: number): Task {
  if (!(typeof day === 'number' && Number.isFinite(day) && day > 0)) {
    return { ...task, dueAt: 0, startAt: 0, isAllDay: false, updatedAt: now };
  }
  return { ...task, dueAt: startOfDay(day), isAllDay: true, startAt: 0, updatedAt: now };
}

// ---- undoing a deletion: the snapshot of a task tree and its restore ----------------------

export interface TagEntry {
  taskId: number;
  names: string[];
}

export interface DeleteSnapshot {
  rootId: number;
  title: string;
  tasks: Task[];
  tags: TagEntry[];
}

export interface SnapshotDeps {
  tasks: Pick<TaskRepository, 'queryById' | 'queryChildren' | 'upsertFull'>;
  tags: Pick<TaskRepository, 'listTagNames' | 'ensureTag' | 'addTaskTag'>;
}

/**
 * All descendants of a task, breadth first, children by ascending id. A task met twice (a
 * damaged database with a cycle in its parent links) is taken once and not walked again.
 */
async function descendantsOf(repo: Pick<TaskRepository, 'queryChildren'>, rootId: number): Promise<Task[]> {
  const tree: Task[] = [];
  const seen = new Set([rootId]);
  const queue = [rootId];
  while (queue.length > 0) {
    const id = queue.shift()!;
    for (const child of await repo.queryChildren(id)) {
      if (seen.has(child.id)) continue;
      seen.add(child.id);
      tree.push(child);
      queue.push(child.id);
    }
  }
  return tree;
}

export async function snapshotTaskTree(
  deps: Pick<SnapshotDeps, 'tasks'> & { tags: Pick<TaskRepository, 'listTagNames'> },
  id: number,
): Promise<DeleteSnapshot | null> {
  if (!(id > 0)) return null;
  const root = await deps.tasks.queryById(id);
  if (!root) return null;
  const tasks = [root, ...(await descendantsOf(deps.tasks, root.id))];
  const tags: TagEntry[] = [];
  for (const task of tasks) tags.push({ taskId: task.id, names: await deps.tags.listTagNames(task.id) });
  return { rootId: root.id, title: root.title, tasks, tags };
}

export async function snapshotTaskTrees(
  deps: Pick<SnapshotDeps, 'tasks'> & { tags: Pick<TaskRepository, 'listTagNames'> },
  ids: readonly number[],
): Promise<DeleteSnapshot | null> {
  const unique = [...new Set(ids.filter((id) => id > 0))];
  const tasks: Task[] = [];
  const tags: TagEntry[] = [];
  const seen = new Set<number>();
  const tagged = new Set<number>();
  let rootId = 0;
  let title = '';
  for (const id of unique) {
    if (seen.has(id)) continue;
    const s = await snapshotTaskTree(deps, id);
    if (!s) continue;
    if (rootId === 0) {
      rootId = s.rootId;
      title = s.title;
    }
    for (const task of s.tasks) {
      if (seen.has(task.id)) continue;
      seen.add(task.id);
      tasks.push(task);
    }
    for (const entry of s.tags) {
      if (tagged.has(entry.taskId)) continue;
      tagged.add(entry.taskId);
      tags.push(entry);
    }
  }
  return rootId === 0 ? null : { rootId, title, tasks, tags };
}

/** The task rows a deletion or restore of the snapshot writes: its tasks, and the parent of its root (whose subtask count moves). */
export function snapshotRows(snapshot: Pick<DeleteSnapshot, 'tasks'>): number[] {
  const ids = new Set<number>();
  for (const t of snapshot.tasks) {
    ids.add(t.id);
    if (t.parentId > 0) ids.add(t.parentId);
  }
  return [...ids];
}

/** Writes every row back under its id and links every tag it had, found or made by name. */
export async function restoreSnapshot(deps: SnapshotDeps, snapshot: DeleteSnapshot, now: number): Promise<void> {
  for (const task of snapshot.tasks) await deps.tasks.upsertFull(task);
  for (const entry of snapshot.tags) {
    for (const name of entry.names) {
      const tag = await deps.tags.ensureTag(name, now);
      if (tag) await deps.tags.addTaskTag(entry.taskId, tag.id, now);
    }
  }
}

export function deletedMessage(title: string): string {
  return '已删除「' + title + '」';
}

export function deletedCountMessage(count: number, title: string): string {
  return count <= 1 ? deletedMessage(title) : `已删除 ${count} 项任务`;
}

export function restoredMessage(title: string): string {
  return '已恢复「' + title + '」';
}

export function restoredCountMessage(count: number, title: string): string {
  return count <= 1 ? restoredMessage(title) : `已恢复 ${count} 项任务`;
}

// ---- list texts (tags, subtask progress, percent), and deleting a task tree ---------------

/** The tag rows of each task, so that a list of cards finds a card's tags without a search. */
export function tagRowsByTask(rows: readonly TaskTagRow[]): Map<number, TaskTagRow[]> {
  const map = new Map<number, TaskTagRow[]>();
  for (const row of rows) {
    const list = map.get(row.taskId);
    if (list) list.push(row);
    else map.set(row.taskId, [row]);
  }
  return map;
}

export function tagLine(rows: readonly TaskTagRow[], taskId: number): string {
  const names: string[] = [];
  let count = 0;
  for (const row of rows) {
    if (row.taskId !== taskId) continue;
    count++;
    if (names.length < TAG_SHOWN_ON_CARD) names.push(row.name);
  }
  if (names.length === 0) return '';
  const line = names.map((n) => '#' + n).join(' ');
  return count > TAG_SHOWN_ON_CARD ? line + ' \u2026' : line;
}

export function childProgressText(stats: readonly ChildStat[], taskId: number): string {
  const s = stats.find((x) => x.parentId === taskId);
  return s ? `${s.done}/${s.total}` : '';
}

export function percentText(done: number, total: number): string {
  if (!(total > 0)) return '0%';
  return String(Math.round((done * 100) / total)) + '%';
}

/**
 * Deletes the task with its whole tree of subtasks (deepest first, the task last), then the
 * tag links of every deleted row.
 */
export async function deleteTaskTree(
  repo: Pick<TaskRepository, 'queryChildren' | 'deleteTask' | 'clearTaskTags'>,
  id: number,
): Promise<void> {
  const descendants = (await descendantsOf(repo, id)).reverse();
  const removed: number[] = [];
  for (const child of descendants) {
    await repo.deleteTask(child.id);
    removed.push(child.id);
  }
  await repo.deleteTask(id);
  removed.push(id);
  await repo.clearTaskTags(removed);
}
