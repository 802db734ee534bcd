// The backup document: the one JSON text in which the whole task store leaves the program
// and comes back (file export, automatic backups, the WebDAV copy). Gathering its lists from
// the repository, building the object with its fixed key orders, and the compact text.
import type { Category, Tag, Task, TaskTagRow } from '../data/task';
import type { TaskRepository } from '../data/repository';

export const BACKUP_FORMAT = 'mirv-backup';
export const BACKUP_VERSION = 1;

/** Everything an export reads: the repository's own records, unchanged. */
export interface ExportData {
  tasks: Task[];
  tags: Tag[];
  taskTags: TaskTagRow[];
  categories: Category[];
}

/**
 * A task as the document holds it: the task record without the reminder markers and the
 * follow-up reminder settings, its start only when it lies inside (0, due).
 */
export type BackupTask = Omit<Task, 'startAt' | 'reminderId' | 'nagMinutes' | 'nagId2' | 'nagId3'> & { startAt?: number };

export interface BackupTag {
  id: number;
  name: string;
  color: string;
  createdAt: number;
}

export interface BackupLink {
  taskId: number;
  tagId: number;
}

export interface BackupCategoryRecord {
  id: number;
  name: string;
  color: string;
  sort: number;
}

export interface BackupDocument {
  format: string;
  version: number;
  exportedAt: number;
  appVersion: string;
  tasks: BackupTask[];
  tags: BackupTag[];
  taskTags: BackupLink[];
  categories: BackupCategoryRecord[];
}

/** The repository reads an export needs, by facet (one repository behind all of them). */
export interface ExportSource {
  tasks: Pick<TaskRepository, 'queryAllForExport'>;
  tags: Pick<TaskRepository, 'listTags' | 'loadAllTaskTagsRaw'>;
  categories: Pick<TaskRepository, 'listCategories'>;
}

/** The four reads, one after the other; any failure reaches the caller. */
export async function gatherExportData(repo: ExportSource): Promise<ExportData> {
  const tasks = await repo.tasks.queryAllForExport();
  const tags = await repo.tags.listTags();
  const taskTags = await repo.tags.loadAllTaskTagsRaw();
  const categories = await repo.categories.listCategories();
  return { tasks, tags, taskTags, categories };
}

function taskRecord(t: Task): BackupTask {
  // startAt is written only for a start strictly inside (0, dueAt); the spread keeps its place.
  const withStart = t.startAt > 0 && t.dueAt > t.startAt;
  return {
    id: t.id,
    title: t.title,
    note: t.note,
    dueAt: t.dueAt,
    ...(withStart ? { startAt: t.startAt } : {}),
    isAllDay: t.isAllDay,
    remindMinutes: t.remindMinutes,
    priority: t.priority,
    category: t.category,
    categoryId: t.categoryId,
    done: t.done,
    doneAt: t.doneAt,
    createdAt: t.createdAt,
    updatedAt: t.updatedAt,
    parentId: t.parentId,
    repeatRule: t.repeatRule,
  };
}

/** The document object. The given lists are left as they are (sorting works on copies). */
export function buildBackupDocument(
  tasks: readonly Task[],
  tags: readonly Tag[],
  taskTags: readonly TaskTagRow[],
  exportedAt: number,
  appVersion: string,
  categories: readonly Category[],
): BackupDocument {
  const sortedTasks = [...tasks].sort((a, b) => a.id - b.id);
  const sortedCategories = [...categories].sort((a, b) => a.sort - b.sort || a.id - b.id);
  return {
    format: BACKUP_FORMAT,
    version: BACKUP_VERSION,
    exportedAt,
    appVersion,
    tasks: sortedTasks.map(taskRecord),
    tags: tags.map((g) => ({ id: g.id, name: g.name, color: g.color, createdAt: g.createdAt })),
    taskTags: taskTags.map((l) => ({ taskId: l.taskId, tagId: l.tagId })),
    categories: sortedCategories.map((c) => ({ id: c.id, name: c.name, color: c.color, sort: c.sort })),
  };
}

/**
 * Compact JSON on one line, keys in insertion order. Quotation marks, backslashes and control
 * characters are escaped and everything else is written as itself; a lone surrogate half is
 * written as a \u escape, so that the UTF-8 file keeps it instead of a replacement character.
 */
export function serializeBackupDocument(doc: BackupDocument): string {
  return JSON.stringify(doc);
}

/**
 * The text `serializeBackupDocument(buildBackupDocument(...))` gives, written record by record:
 * no object of the whole document is made, so only the records and the text are held (the
 * daily automatic backup of a large store).
 */
export function backupDocumentText(data: ExportData, exportedAt: number, appVersion: string): string {
  const head = JSON.stringify({ format: BACKUP_FORMAT, version: BACKUP_VERSION, exportedAt, appVersion });
  const parts: string[] = [head.slice(0, -1)];
  const list = <T>(key: string, rows: readonly T[], record: (row: T) => unknown): void => {
    parts.push(`,"${key}":[`);
    rows.forEach((row, i) => parts.push((i > 0 ? ',' : '') + JSON.stringify(record(row))));
    parts.push(']');
  };
  list(
    'tasks',
    [...data.tasks].sort((a, b) => a.id - b.id),
    taskRecord,
  );
  list('tags', data.tags, (g) => ({ id: g.id, name: g.name, color: g.color, createdAt: g.createdAt }));
  list('taskTags', data.taskTags, (l) => ({ taskId: l.taskId, tagId: l.tagId }));
  list(
    'categories',
    [...data.categories].sort((a, b) => a.sort - b.sort || a.id - b.id),
    (c) => ({
      id: c.id,
      name: c.name,
      color: c.color,
      sort: c.sort,
    }),
  );
  parts.push('}');
  return parts.join('');
}
