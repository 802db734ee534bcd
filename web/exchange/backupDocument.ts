// The backup document: the one JSON text in which the whole task store leaves the program
// and comes back (file export, automatic backups, the WebDAV copy). Gathering its lists from
// the repository, building the object with its fixed key orders, and the compact text.
import type { Category, Tag, Task, TaskTagRow } from '../data/task';
import type { TaskRepository } from '../data/repository';
import { EXPORT_PAGE_ROWS, exportLinkPage, exportTaskPage, type TaskTagKey } from '../data/exportPages';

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

/**
 * The repository reads an export needs, by facet (one repository behind all of them). Through
 * `readSnapshot` every read of one export sees the store at one instant; with its database
 * handle the tasks facet also lets a backup read the store a page at a time.
 */
export interface ExportSource {
  tasks: Pick<TaskRepository, 'queryAllForExport'> &
    Partial<Pick<TaskRepository, 'db'>> & {
      /** Runs `fn` over the store at one instant (see `TaskRepository.readSnapshot`). */
      readSnapshot<T>(fn: (snapshot: SnapshotReads) => Promise<T>): Promise<T>;
    };
  tags: Pick<TaskRepository, 'listTags' | 'loadAllTaskTagsRaw'>;
  categories: Pick<TaskRepository, 'listCategories'>;
}

/** The reads of an export on the one repository of a snapshot. */
export type SnapshotReads = Pick<TaskRepository, 'queryAllForExport' | 'listTags' | 'loadAllTaskTagsRaw' | 'listCategories'> &
  Partial<Pick<TaskRepository, 'db'>>;

/** Every facet on the one repository of a snapshot (read inside it: no snapshot of its own). */
function sourceOf(repo: SnapshotReads): ExportSource {
  const tasks: ExportSource['tasks'] = {
    queryAllForExport: () => repo.queryAllForExport(),
    readSnapshot: (fn) => fn(repo),
    ...(repo.db ? { db: repo.db } : {}),
  };
  return { tasks, tags: repo, categories: repo };
}

/**
 * Runs `read` over the store at one instant: inside the repository's read snapshot (its own
 * read connection: the page's and the agent's writes go on meanwhile and show in none of the
 * reads).
 */
export function atOneInstant<T>(repo: ExportSource, read: (source: ExportSource) => Promise<T>): Promise<T> {
  return repo.tasks.readSnapshot((snapshot) => read(sourceOf(snapshot)));
}

/** The four reads, one after the other, of the store at one instant; any failure reaches the caller. */
export function gatherExportData(repo: ExportSource): Promise<ExportData> {
  return atOneInstant(repo, async (source) => {
    const tasks = await source.tasks.queryAllForExport();
    const tags = await source.tags.listTags();
    const taskTags = await source.tags.loadAllTaskTagsRaw();
    const categories = await source.categories.listCategories();
    return { tasks, tags, taskTags, categories };
  });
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

function tagRecord(g: Tag): BackupTag {
  return { id: g.id, name: g.name, color: g.color, createdAt: g.createdAt };
}

function linkRecord(l: BackupLink): BackupLink {
  return { taskId: l.taskId, tagId: l.tagId };
}

function categoryRecord(c: Category): BackupCategoryRecord {
  return { id: c.id, name: c.name, color: c.color, sort: c.sort };
}

function byId(a: Task, b: Task): number {
  return a.id - b.id;
}

function bySortThenId(a: Category, b: Category): number {
  return a.sort - b.sort || a.id - b.id;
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
  return {
    format: BACKUP_FORMAT,
    version: BACKUP_VERSION,
    exportedAt,
    appVersion,
    tasks: [...tasks].sort(byId).map(taskRecord),
    tags: tags.map(tagRecord),
    taskTags: taskTags.map(linkRecord),
    categories: [...categories].sort(bySortThenId).map(categoryRecord),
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

// The text of a document in parts, each part written from records as serializeBackupDocument
// writes them: the head up to the first list, the records of a list joined by commas, and the
// punctuation between the lists.

function headText(exportedAt: number, appVersion: string): string {
  const head = JSON.stringify({ format: BACKUP_FORMAT, version: BACKUP_VERSION, exportedAt, appVersion });
  return head.slice(0, -1) + ',"tasks":[';
}

function records<T>(rows: readonly T[], record: (row: T) => unknown): string {
  return rows.map((row) => JSON.stringify(record(row))).join(',');
}

const TAGS_OPEN = '],"tags":[';
const LINKS_OPEN = '],"taskTags":[';
const CATEGORIES_OPEN = '],"categories":[';
const DOCUMENT_CLOSE = ']}';

/**
 * The text `serializeBackupDocument(buildBackupDocument(...))` gives, written record by record:
 * no object of the whole document is made, so only the records and the text are held.
 */
export function backupDocumentText(data: ExportData, exportedAt: number, appVersion: string): string {
  return [
    headText(exportedAt, appVersion),
    records([...data.tasks].sort(byId), taskRecord),
    TAGS_OPEN,
    records(data.tags, tagRecord),
    LINKS_OPEN,
    records(data.taskTags, linkRecord),
    CATEGORIES_OPEN,
    records([...data.categories].sort(bySortThenId), categoryRecord),
    DOCUMENT_CLOSE,
  ].join('');
}

/** The reads of a backup written in slices: the short lists whole, the long ones a page at a time. */
export interface BackupPages {
  tags(): Promise<Tag[]>;
  categories(): Promise<Category[]>;
  /** The next tasks by id after `afterId` (MIN_SAFE_INTEGER: from the first); an empty page ends them. */
  taskPage(afterId: number): Promise<Task[]>;
  /** The next links after `after` (null: from the first); an empty page ends them. */
  linkPage(after: TaskTagKey | null): Promise<TaskTagKey[]>;
}

/**
 * The pages of the repository: read from the database a page at a time when the repository
 * offers its database handle, else cut from the whole-store reads.
 */
export function backupPagesOf(repo: ExportSource): BackupPages {
  const db = repo.tasks.db;
  if (db) {
    return {
      tags: () => repo.tags.listTags(),
      categories: () => repo.categories.listCategories(),
      taskPage: (afterId) => exportTaskPage(db, afterId),
      linkPage: (after) => exportLinkPage(db, after),
    };
  }
  // Without the handle: the whole-store reads once, cut into pages.
  let data: Promise<ExportData> | null = null;
  const all = () => (data ??= gatherExportData(repo).then((d) => ({ ...d, tasks: [...d.tasks].sort(byId) })));
  let linksTaken = 0;
  const from = <T>(rows: readonly T[], start: number) => (start < 0 ? [] : rows.slice(start, start + EXPORT_PAGE_ROWS));
  return {
    tags: async () => (await all()).tags,
    categories: async () => (await all()).categories,
    taskPage: async (afterId) => {
      const { tasks } = await all();
      return from(
        tasks,
        tasks.findIndex((t) => t.id > afterId),
      );
    },
    // Links need not be unique here: the pages follow one another by position.
    linkPage: async (last) => {
      const links = (await all()).taskTags;
      if (last === null) linksTaken = 0;
      const page = from(links, linksTaken).map(linkRecord);
      linksTaken += page.length;
      return page;
    },
  };
}

/**
 * The backup document of the store as its text in slices, in order: the very text of
 * backupDocumentText, made a page of records at a time, so that only one page of rows and its
 * slice are held while the slices are written and dropped. The store is read as the slices are
 * taken: for a document of one instant, take them all inside one read snapshot (see
 * `atOneInstant`). Null, without a slice, when the store holds no task, tag, link nor category.
 */
export async function backupDocumentSlices(
  pages: BackupPages,
  exportedAt: number,
  appVersion: string,
): Promise<AsyncIterable<string> | null> {
  const tags = await pages.tags();
  const categories = await pages.categories();
  const firstTasks = await pages.taskPage(Number.MIN_SAFE_INTEGER);
  const firstLinks = await pages.linkPage(null);
  if (tags.length === 0 && categories.length === 0 && firstTasks.length === 0 && firstLinks.length === 0) return null;
  return (async function* () {
    yield headText(exportedAt, appVersion);
    let separator = '';
    for (let page = firstTasks; page.length > 0; page = await pages.taskPage(page[page.length - 1].id)) {
      yield separator + records(page, taskRecord);
      separator = ',';
    }
    yield TAGS_OPEN + records(tags, tagRecord) + LINKS_OPEN;
    separator = '';
    for (let page = firstLinks; page.length > 0; page = await pages.linkPage(page[page.length - 1])) {
      yield separator + records(page, linkRecord);
      separator = ',';
    }
    yield CATEGORIES_OPEN + records([...categories].sort(bySortThenId), categoryRecord) + DOCUMENT_CLOSE;
  })();
}
