// The backup importer. First half: the root check (is this text a backup at all?) and the row
// rules that repair or reject each record; all pure functions of the record and the import's
// `now`. Second half: `importJson`, which merges a document into the store through the
// `ImportPort` (newer `updatedAt` wins per task id, categories and tags matched by name key,
// subtasks re-attached to their top-most document ancestor), and undoes its own task writes
// when too many of them fail.
import { UNCATEGORIZED_ID, categoryColorAt, validCategoryName } from '../data/categories';
import { logError } from '../data/log';
import { parseRepeatRule } from '../data/repeat';
import { normalizeTagName, tagNameKey, validTagName } from '../data/tags';
import type { FullWrite } from '../data/repository';
import type { TaskTagLink } from '../data/tags';
import { defaultTask, type Category, type Tag, type Task, type TaskTagRow } from '../data/task';
import { trimWhiteSpace } from '../data/text';
import { BACKUP_FORMAT, type ExportData } from './backupDocument';
import { BackupTextReader, StreamedList, type ListKey, type ListSink, type ReadRoot } from './backupReader';
import { emptyImportCounts, emptyLeftOut, type BackupHolds, type ImportCounts, type ImportResult } from './types';

const TAG = '[Importer]';

export const REMIND_VALUES: readonly number[] = [-1, 0, 5, 15, 30, 60];
export const REMIND_FALLBACK = -1;
export const NOTE_MAX = 2000;
export const PRIORITY_DEFAULT = 2;
export const LEGACY_CATEGORIES: readonly string[] = ['work', 'life', 'study', 'health'];
export const LEGACY_CATEGORY_DEFAULT = 'work';
export const IMPORTED_TAG_COLOR = 'brand';
export const IMPORTED_REMINDER_ID = -1;
export const CATEGORY_COLOR_PATTERN = /^#[0-9A-Fa-f]{6}$/;
/** A run of this many failed task writes forces the rollback. */
export const ROLLBACK_STREAK = 20;
/** A share of failed task writes (or links) above this forces the rollback. */
export const ROLLBACK_SHARE = 0.05;
/** At least this many failed links (and a share above ROLLBACK_SHARE) force the rollback. */
export const ROLLBACK_LINKS = 20;
/** Longest walk up a chain of document parents. */
export const PARENT_WALK_MAX = 32;
/** Task writes and links sent together at most per call. */
export const WRITE_BATCH = 1000;
/**
 * Calls of writes or links sent before the oldest of them has answered: the page builds and
 * sends the next batch while the database runs the one before.
 */
export const BATCHES_IN_FLIGHT = 3;

/**
 * The repository operations the import uses. `withTx` runs the work inside one transaction and
 * hands it the port bound to that transaction: everything the work does must go through that
 * port (statements through any other handle wait for the transaction to end).
 */
export interface ImportPort {
  queryAllForExport(): Promise<Task[]>;
  listTags(): Promise<Tag[]>;
  loadAllTaskTagsRaw(): Promise<TaskTagRow[]>;
  countTags(): Promise<number>;
  ensureTag(name: string, createdAt: number): Promise<Tag | null>;
  upsertFull(task: Task): Promise<boolean>;
  /**
   * Whole-record writes sent together: INSERT for a new record, UPDATE for a stored one; one
   * answer per write, in order. Without it the import writes through `upsertFull`.
   */
  writeFullBatch?(writes: readonly FullWrite[]): Promise<boolean[]>;
  deleteByIds(ids: readonly number[]): Promise<boolean>;
  addTaskTag(taskId: number, tagId: number, createdAt: number): Promise<boolean>;
  /** `addTaskTag` for many links sent together; without it the import links one by one. */
  addTaskTagBatch?(links: readonly TaskTagLink[], createdAt: number): Promise<boolean[]>;
  listCategories(): Promise<Category[]>;
  ensureCategory(name: string, color: string, createdAt: number): Promise<Category | null>;
  withTx<T>(work: (tx: ImportPort) => Promise<T>): Promise<T>;
  cancelReminder?(reminderId: number): Promise<void>;
}

/** A root that passed the check; `categories` is an empty list when the document has none. */
export interface AcceptedRoot {
  format: string;
  version: number;
  exportedAt: unknown;
  appVersion: unknown;
  tasks: unknown[];
  tags: unknown[];
  taskTags: unknown[];
  categories: unknown[];
}

export interface ValidatedTag {
  id: unknown;
  name: string;
  color: string;
  createdAt: unknown;
}

export interface ValidatedLink {
  taskId: number;
  tagId: number;
}

export interface BackupCategory {
  id: number;
  name: string;
  color: string;
  sort: number;
}

export interface ValidatedBackup {
  tasks: Task[];
  tags: ValidatedTag[];
  taskTags: ValidatedLink[];
  categories: BackupCategory[];
  skipped: number;
  /** The rows the row rules refused, per list (`skipped` is their sum). */
  refused: Record<ListKey, number>;
  /** The ids of the tasks whose due date lay before 1970: taken without a due date. */
  undated: ReadonlySet<number>;
}

/**
 * What a backup's valid rows come to in a store that holds nothing else: its tasks (by id), its
 * tags and categories (by the name key under which the store makes them one), and its links (by
 * task and tag). A restore that holds fewer of any lost a record of the backup on the way.
 */
export type { BackupHolds };

export interface WriteTally {
  add: number;
  upd: number;
  skip: number;
  fail: number;
  streak: number;
}

export interface RollbackResult {
  ok: boolean;
  touched: boolean;
}

export interface TagMerge {
  map: Map<number, number>;
  dropped: number;
}

type JsonObject = Record<string, unknown>;

function isObject(v: unknown): v is JsonObject {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

function field(row: unknown, key: string): unknown {
  return isObject(row) ? row[key] : undefined;
}

function isFiniteNumber(v: unknown): v is number {
  return typeof v === 'number' && Number.isFinite(v);
}

/**
 * A whole number the page can hold exactly. Ids at or above 2^53 would be rounded on the way
 * through a double and land on another row, so they count as unusable.
 */
function isSafeWhole(v: unknown): v is number {
  return typeof v === 'number' && Number.isSafeInteger(v);
}

function isRowId(v: unknown): v is number {
  return isSafeWhole(v) && v > 0;
}

/** The first NOTE_MAX code units; a high surrogate left alone at the cut is dropped too. */
function cutNote(note: string): string {
  if (note.length <= NOTE_MAX) return note;
  const cut = note.slice(0, NOTE_MAX);
  const last = cut.charCodeAt(cut.length - 1);
  return last >= 0xd800 && last <= 0xdbff ? cut.slice(0, -1) : cut;
}

// ---- validation ------------------------------------------------------------------------

/** Why a root was refused: not JSON or not an object, format, version, lists. */
export type RootCode = 'E1' | 'E2' | 'E3' | 'E4';

/**
 * How a text that is not JSON ("E1") ended, where that tells more: nothing but blanks, or cut
 * short inside its root object (the JSON so far was sound).
 */
export type TextEnd = 'empty' | 'cut';

/** A refused root: its code, and for "E1" how the text ended where that tells more. */
export type RootRefusal = { code: RootCode; end?: TextEnd };

/** The outcome of the root check: the accepted root, or the code of the refusal. */
export type RootCheck = { root: AcceptedRoot } | { code: RootCode };

/** The root check of a backup text. Only a text that is not JSON leaves a log line. */
export function parseRoot(text: string): RootCheck {
  let root: unknown;
  try {
    root = JSON.parse(text);
  } catch (e) {
    logError(TAG, 'json parse failed', e);
    return { code: 'E1' };
  }
  return checkRoot(root);
}

/** The root check of a parsed root value. */
function checkRoot(root: unknown): RootCheck {
  if (root === null || typeof root !== 'object') return { code: 'E1' };
  const r = root as JsonObject;
  if (typeof r.format !== 'string' || r.format !== BACKUP_FORMAT) return { code: 'E2' };
  if (!isFiniteNumber(r.version) || r.version > 1) return { code: 'E3' };
  if (!Array.isArray(r.tasks) || !Array.isArray(r.tags) || !Array.isArray(r.taskTags)) return { code: 'E4' };
  return {
    root: {
      format: r.format,
      version: r.version,
      exportedAt: r.exportedAt,
      appVersion: r.appVersion,
      tasks: r.tasks,
      tags: r.tags,
      taskTags: r.taskTags,
      categories: Array.isArray(r.categories) ? r.categories : [],
    },
  };
}

export function validateRows(root: AcceptedRoot, now: number): ValidatedBackup {
  const rows = rowCollector(now);
  feedRows(root, rows);
  return rows.result();
}

/** The rows of an accepted root, list by list, as a backup read in pieces hands them over. */
function feedRows(root: AcceptedRoot, sink: ListSink): void {
  for (const row of root.tasks) sink.element('tasks', row);
  for (const row of root.categories) sink.element('categories', row);
  for (const row of root.tags) sink.element('tags', row);
  for (const row of root.taskTags) sink.element('taskTags', row);
}

/** A tag row as the merge takes it, or null when its name cannot be a tag's. */
function toValidatedTag(row: unknown): ValidatedTag | null {
  const raw = field(row, 'name');
  const name = typeof raw === 'string' ? normalizeTagName(raw) : '';
  if (!validTagName(name)) return null;
  return { id: field(row, 'id'), name, color: IMPORTED_TAG_COLOR, createdAt: field(row, 'createdAt') };
}

function toValidatedLink(row: unknown): ValidatedLink | null {
  const taskId = field(row, 'taskId');
  const tagId = field(row, 'tagId');
  return isLinkId(taskId) && isLinkId(tagId) ? { taskId, tagId } : null;
}

/** Where the rows that pass the row rules go, by list; `reset` starts a list again. */
interface RowTaker {
  reset(key: ListKey): void;
  task(task: Task): void;
  tag(tag: ValidatedTag): void;
  link(link: ValidatedLink): void;
  category(category: BackupCategory): void;
}

/**
 * The row rules applied one row at a time, per list in document order (a list that starts
 * again, as a duplicate key makes it, starts from nothing): the rows that pass go to `take`;
 * per list, how many were rejected, and which tasks lost a due date before 1970.
 */
function checkedRows(now: number, take: RowTaker) {
  const refused: Record<ListKey, number> = { tasks: 0, tags: 0, taskTags: 0, categories: 0 };
  const undated = new Set<number>();
  const sink: ListSink = {
    reset(key) {
      refused[key] = 0;
      if (key === 'tasks') undated.clear();
      take.reset(key);
    },
    element(key, row) {
      if (key === 'tasks') {
        const task = toTask(row, now);
        if (!task) refused.tasks++;
        else {
          if (task.dueAt === 0 && (field(row, 'dueAt') as number) < 0) undated.add(task.id);
          take.task(task);
        }
      } else if (key === 'categories') {
        const category = toBackupCategory(row);
        if (category) take.category(category);
        else refused.categories++;
      } else if (key === 'tags') {
        const tag = toValidatedTag(row);
        if (tag) take.tag(tag);
        else refused.tags++;
      } else {
        const link = toValidatedLink(row);
        if (link) take.link(link);
        else refused.taskTags++;
      }
    },
  };
  return { sink, refused, undated };
}

/** The row rules over a document's rows, keeping the validated rows (see checkedRows). */
function rowCollector(now: number): ListSink & { result(): ValidatedBackup } {
  const lists = { tasks: [] as Task[], tags: [] as ValidatedTag[], taskTags: [] as ValidatedLink[], categories: [] as BackupCategory[] };
  const rows = checkedRows(now, {
    reset: (key) => void (lists[key].length = 0),
    task: (t) => void lists.tasks.push(t),
    tag: (t) => void lists.tags.push(t),
    link: (l) => void lists.taskTags.push(l),
    category: (c) => void lists.categories.push(c),
  });
  return {
    ...rows.sink,
    result(): ValidatedBackup {
      const r = rows.refused;
      const skipped = r.tasks + r.categories + r.tags + r.taskTags;
      return { ...lists, skipped, refused: { ...r }, undated: new Set(rows.undated) };
    },
  };
}

/**
 * Counts what valid rows come to in an empty store (see BackupHolds), keeping only the ids and
 * name keys that tell one record from another.
 */
class HoldsCounter implements RowTaker {
  private readonly taskIds = new Set<number>();
  /** Document tag id → the tag's name key (a later row with the id takes its place, as the merge does). */
  private readonly tagKeys = new Map<number, string>();
  private readonly categoryKeys = new Set<string>();
  /** Links as "taskId/tagId" of the document's ids. */
  private readonly links = new Set<string>();

  reset(key: ListKey): void {
    if (key === 'tasks') this.taskIds.clear();
    else if (key === 'tags') this.tagKeys.clear();
    else if (key === 'categories') this.categoryKeys.clear();
    else this.links.clear();
  }
  task(t: Task): void {
    this.taskIds.add(t.id);
  }
  tag(t: ValidatedTag): void {
    if (isRowId(t.id)) this.tagKeys.set(t.id, tagNameKey(t.name));
  }
  link(l: ValidatedLink): void {
    this.links.add(`${l.taskId}/${l.tagId}`);
  }
  category(c: BackupCategory): void {
    const key = tagNameKey(c.name);
    if (key !== '') this.categoryKeys.add(key);
  }
  result(): BackupHolds {
    // Two document tags of one name are one tag of the store, and their links to a task one link.
    const links = new Set<string>();
    for (const l of this.links) {
      const [taskId, tagId] = l.split('/');
      const key = this.tagKeys.get(Number(tagId));
      links.add(key === undefined ? l : `${taskId}#${key}`);
    }
    return { tasks: this.taskIds.size, tags: new Set(this.tagKeys.values()).size, links: links.size, categories: this.categoryKeys.size };
  }
}

/** What the validated rows of a backup come to in an empty store (see BackupHolds). */
export function holdsOf(valid: ValidatedBackup): BackupHolds {
  const counter = new HoldsCounter();
  for (const t of valid.tasks) counter.task(t);
  for (const t of valid.tags) counter.tag(t);
  for (const l of valid.taskTags) counter.link(l);
  for (const c of valid.categories) counter.category(c);
  return counter.result();
}

/** A backup read and checked: its validated rows and the number of its task rows, or the root's code. */
export type ReadBackup = { valid: ValidatedBackup; total: number } | { code: RootCode };

/** The root check and the row rules of a backup text in hand. */
export function readBackupText(text: string, now: number): ReadBackup {
  const check = parseRoot(text);
  if ('code' in check) return check;
  return { valid: validateRows(check.root, now), total: check.root.tasks.length };
}

/**
 * The root check of a text that arrives in pieces, the elements of its lists handed to `sink`
 * as soon as each is complete: the root's members (of an accepted root; its lists as
 * StreamedList), or the refusal's code. A failure of the pieces themselves (the read) is passed
 * on; reading stops at the first place the text cannot be JSON, or once the root is known not
 * to be an object.
 */
async function readPieces(chunks: AsyncIterable<string>, sink: ListSink): Promise<{ members: Map<string, unknown> } | RootRefusal> {
  const reader = new BackupTextReader(sink);
  let syntax: { error: unknown } | null = null;
  for await (const chunk of chunks) {
    try {
      reader.push(chunk);
    } catch (e) {
      syntax = { error: e };
      break;
    }
    if (reader.settled) break;
  }
  let root: ReadRoot | null = null;
  let end: TextEnd | undefined;
  if (!syntax) {
    // Sound so far: a text that ends here was empty, or cut short inside its object.
    end = reader.blank ? 'empty' : reader.objectOpen ? 'cut' : undefined;
    try {
      root = reader.end();
    } catch (e) {
      syntax = { error: e };
    }
  }
  if (syntax || !root) {
    logError(TAG, 'json parse failed', syntax?.error);
    return end ? { code: 'E1', end } : { code: 'E1' };
  }
  if ('value' in root) {
    // Not an object (a list among them): refused by the root check, whatever it holds (an
    // object is handed over member by member).
    const check = checkRoot(root.value);
    return 'code' in check ? check : { code: 'E1' };
  }
  const m = root.members;
  const format = m.get('format');
  const version = m.get('version');
  if (typeof format !== 'string' || format !== BACKUP_FORMAT) return { code: 'E2' };
  if (!isFiniteNumber(version) || version > 1) return { code: 'E3' };
  if (!(m.get('tasks') instanceof StreamedList) || !(m.get('tags') instanceof StreamedList) || !(m.get('taskTags') instanceof StreamedList))
    return { code: 'E4' };
  // A `categories` that is missing or not a list handed over nothing.
  return { members: m };
}

/**
 * readBackupText for a text that arrives in pieces (a file as it is read): every row is checked
 * as soon as it is complete, and only the validated rows are kept, never the text nor the parsed
 * document. The outcome is that of readBackupText on the whole text.
 */
export async function readBackupChunks(chunks: AsyncIterable<string>, now: number): Promise<ReadBackup> {
  const rows = rowCollector(now);
  const read = await readPieces(chunks, rows);
  // The code alone, as the whole text's root check answers it.
  if ('code' in read) return { code: read.code };
  return { valid: rows.result(), total: (read.members.get('tasks') as StreamedList).length };
}

/** What a backup holds, counted as it is read (see countBackupChunks). */
export interface BackupCount {
  holds: BackupHolds;
  /** The document's `exportedAt` when it is a finite number above 0, else 0. */
  exportedAt: number;
  /** Rows the row rules refused, all lists together. */
  refused: number;
}

/**
 * What a backup that arrives in pieces comes to in an empty store (see BackupHolds), read as
 * an import reads it, keeping only the ids and name keys that tell its records apart: never
 * the text nor its rows. Or the root check's code (with how a text that is not JSON ended, where
 * that tells more), or "E6" when no task row is valid while a row was refused (the import would
 * refuse it).
 */
export async function countBackupChunks(chunks: AsyncIterable<string>, now: number): Promise<BackupCount | RootRefusal | { code: 'E6' }> {
  const counter = new HoldsCounter();
  const rows = checkedRows(now, counter);
  const read = await readPieces(chunks, rows.sink);
  if ('code' in read) return read;
  const r = rows.refused;
  const refused = r.tasks + r.tags + r.taskTags + r.categories;
  const holds = counter.result();
  if (holds.tasks === 0 && refused > 0) return { code: 'E6' };
  const exported = read.members.get('exportedAt');
  return { holds, exportedAt: isFiniteNumber(exported) && exported > 0 ? exported : 0, refused };
}

/** The root check and the row rules of a backup text: its validated rows, or the root's code. */
export function validate(text: string, now: number): { valid: ValidatedBackup } | { code: RootCode } {
  const check = parseRoot(text);
  return 'code' in check ? check : { valid: validateRows(check.root, now) };
}

/**
 * The task for a document row, or null. Any text is taken as a title (trimmed): the store
 * holds titles of every length, blank ones included, and a backup of it must come back whole.
 */
export function toTask(row: unknown, now: number): Task | null {
  if (!isObject(row)) return null;
  const { id, title, isAllDay, done, dueAt } = row;
  if (!isRowId(id)) return null;
  if (typeof title !== 'string') return null;
  if (typeof isAllDay !== 'boolean' || typeof done !== 'boolean') return null;
  if (!isFiniteNumber(dueAt)) return null;

  const t = defaultTask(now);
  t.id = id;
  t.title = trimWhiteSpace(title);
  t.note = typeof row.note === 'string' ? cutNote(row.note) : '';
  t.dueAt = dueAt < 0 ? 0 : dueAt;
  const startAt = row.startAt;
  t.startAt = isFiniteNumber(startAt) && startAt > 0 && startAt < t.dueAt ? startAt : 0;
  t.isAllDay = isAllDay;
  t.remindMinutes = normalizeRemind(row.remindMinutes);
  t.priority = normalizePriority(row.priority);
  t.category = normalizeCategory(row.category);
  t.categoryId = validCategoryId(row.categoryId);
  t.done = done;
  t.doneAt = done ? validStamp(row.doneAt, now) : 0;
  t.createdAt = validStamp(row.createdAt, now);
  t.updatedAt = validStamp(row.updatedAt, now);
  t.parentId = validParentId(row.parentId, id);
  t.repeatRule = validRepeatRule(row.repeatRule);
  t.reminderId = IMPORTED_REMINDER_ID;
  return t;
}

export function toBackupCategory(row: unknown): BackupCategory | null {
  if (!isObject(row)) return null;
  const { id, name, color, sort } = row;
  if (!isRowId(id) || typeof name !== 'string' || !validCategoryName(name)) return null;
  return {
    id,
    name: trimWhiteSpace(name),
    color: typeof color === 'string' && CATEGORY_COLOR_PATTERN.test(color) ? color : '',
    sort: isFiniteNumber(sort) ? sort : 0,
  };
}

export function normalizeRemind(v: unknown): number {
  return isFiniteNumber(v) && REMIND_VALUES.includes(v) ? v + 0 : REMIND_FALLBACK;
}

export function normalizePriority(v: unknown): number {
  return typeof v === 'number' && Number.isInteger(v) && v >= 0 && v <= 3 ? v + 0 : PRIORITY_DEFAULT;
}

export function normalizeCategory(v: unknown): string {
  return typeof v === 'string' && LEGACY_CATEGORIES.includes(v) ? v : LEGACY_CATEGORY_DEFAULT;
}

export function validCategoryId(v: unknown): number {
  return isSafeWhole(v) && v >= 0 ? v + 0 : UNCATEGORIZED_ID;
}

export function validStamp(v: unknown, now: number): number {
  return isFiniteNumber(v) && v > 0 ? v : now;
}

export function validParentId(v: unknown, ownId: number): number {
  return isSafeWhole(v) && v >= 0 && v !== ownId ? v + 0 : 0;
}

export function validRepeatRule(v: unknown): string {
  return typeof v === 'string' && v !== '' && parseRepeatRule(v) !== null ? v : '';
}

// ---- merge -----------------------------------------------------------------------------

/**
 * Merges one backup text into the store. Runs inside the caller's transaction; a database
 * failure of the port is passed on (the caller's transaction then undoes everything).
 */
export async function importJson(port: ImportPort, text: string, now: number, appVersion: string): Promise<ImportResult> {
  const started = Date.now();
  return importRead(port, readBackupText(text, now), now, appVersion, started);
}

/**
 * Merges a backup already read and checked (readBackupText, readBackupChunks) into the store;
 * `started` is when its reading began (the result's `ms` counts from there).
 */
export async function importRead(
  port: ImportPort,
  read: ReadBackup,
  now: number,
  appVersion: string,
  started = Date.now(),
): Promise<ImportResult> {
  void appVersion; // the version of the writing program is not needed to read a document
  const counts = emptyImportCounts();
  const leftOut = emptyLeftOut();
  const finish = (status: ImportResult['status'], errorCode: string, total: number): ImportResult => ({
    status,
    errorCode,
    total,
    counts: { ...counts },
    ms: Math.max(0, Date.now() - started),
    leftOut: { ...leftOut },
  });

  if ('code' in read) return finish('bad-format', read.code, 0);
  const { valid, total } = read;
  counts.skipped = valid.skipped;
  counts.skippedInvalid = valid.skipped;
  leftOut.tasks = valid.refused.tasks;
  leftOut.categories = valid.refused.categories;
  leftOut.tags = valid.refused.tags;
  leftOut.links = valid.refused.taskTags;
  if (valid.tasks.length === 0 && valid.skipped > 0) return finish('bad-format', 'E6', total);

  const storedTasks = await port.queryAllForExport();
  const storedTags = await port.listTags();
  const storedLinks = await port.loadAllTaskTagsRaw();
  let snapshot: ExportData;
  let storedCategories: ExportData['categories'];
  try {
    storedCategories = await port.listCategories();
    snapshot = {
      tasks: storedTasks.map((t) => ({ ...t })),
      tags: storedTags,
      taskTags: storedLinks,
      categories: storedCategories,
    };
  } catch (e) {
    logError(TAG, 'snapshot build failed', e);
    return finish('failed', '', total);
  }

  const stored = new Map<number, Task>(storedTasks.map((t) => [t.id, t]));
  const known = new Set<number>([...stored.keys(), ...valid.tasks.map((t) => t.id)]);

  // The tasks taken in changed (counted once written: a task the store keeps as it was is not).
  const subtasks = valid.tasks.filter((t) => t.parentId > 0);
  fixParentIds(valid.tasks, known);
  const orphaned = new Set(subtasks.filter((t) => t.parentId === 0).map((t) => t.id));

  const categoryMap = await mergeCategories(port, valid.categories, now);
  leftOut.categories += valid.categories.filter((c) => !categoryMap.has(c.id)).length;
  const uncategorized = new Set<number>();
  for (const t of valid.tasks) {
    const local = categoryMap.get(t.categoryId);
    if (local === undefined && t.categoryId !== UNCATEGORIZED_ID) uncategorized.add(t.id);
    t.categoryId = local ?? UNCATEGORIZED_ID;
  }
  const categoriesAdded = categoryMap.size > 0 ? (await port.listCategories()).length > storedCategories.length : false;

  const tagsBefore = await port.countTags();
  const tagMerge = await mergeTags(port, valid.tags, now);
  counts.skipped += tagMerge.dropped;
  counts.skippedInvalid += tagMerge.dropped;
  leftOut.tags += tagMerge.dropped;
  const tagsAfter = await port.countTags();
  counts.tagsAdded = tagsAfter - tagsBefore > 0 ? tagsAfter - tagsBefore : 0;

  const written: number[] = [];
  const tally = await writeTasks(port, valid.tasks, stored, written);
  counts.added = tally.add;
  counts.updated = tally.upd;
  counts.skipped += tally.skip;
  leftOut.tasksFailed = tally.fail;
  const writtenIds = new Set(written);
  const amongWritten = (ids: ReadonlySet<number>) => [...writtenIds].filter((id) => ids.has(id)).length;
  leftOut.undated = amongWritten(valid.undated);
  leftOut.uncategorized = amongWritten(uncategorized);
  leftOut.orphaned = amongWritten(orphaned);

  let failedLinks = 0;
  // A link the store held already counts as added, and changes nothing.
  const held = new Set(storedLinks.map((l) => `${l.taskId}/${l.tagId}`));
  let linksMade = 0;
  const links: TaskTagLink[] = [];
  for (const link of valid.taskTags) {
    const tagId = tagMerge.map.get(link.tagId);
    if (tagId === undefined || !stored.has(link.taskId)) {
      leftOut.linksUnplaced++;
      continue;
    }
    links.push({ taskId: link.taskId, tagId });
  }
  const linkCalls = inFlight(BATCHES_IN_FLIGHT);
  for (let i = 0; i < links.length; i += WRITE_BATCH) {
    const batch = links.slice(i, i + WRITE_BATCH);
    await linkCalls.send(
      () => addLinks(port, batch, now),
      (answers) => {
        answers.forEach((ok, j) => {
          if (!ok) {
            failedLinks++;
            return;
          }
          counts.linksAdded++;
          const key = `${batch[j]!.taskId}/${batch[j]!.tagId}`;
          if (!held.has(key)) {
            held.add(key);
            linksMade++;
          }
        });
      },
    );
  }
  await linkCalls.drain();
  leftOut.linksFailed = failedLinks;
  if (failedLinks > 0) console.warn(`${TAG} taskTags failed lines=${failedLinks}`);

  if (rollbackDue(tally, counts.linksAdded, failedLinks)) {
    console.error(`${TAG} write failed lines=${tally.fail} links=${failedLinks}, rollback`);
    const rb = await rollback(snapshot, written, port);
    const status = rb.ok ? 'failed-rolled-back' : !rb.touched && tally.add + tally.upd === 0 ? 'failed-clean' : 'failed';
    return finish(status, '', total);
  }

  console.info(
    `${TAG} add=${tally.add} upd=${tally.upd} skip=${counts.skipped} tags=${counts.tagsAdded} links=${counts.linksAdded} ms=${Date.now() - started}`,
  );
  const changed = tally.add + tally.upd > 0 || counts.tagsAdded > 0 || categoriesAdded || linksMade > 0;
  return { ...finish('ok', '', total), changed };
}

/** The decision of the import, taken once after every task and link was attempted. */
export function rollbackDue(tally: WriteTally, linksAdded: number, failedLinks: number): boolean {
  const attempted = tally.add + tally.upd + tally.fail;
  const share = attempted > 0 ? tally.fail / attempted : 0;
  const linksAttempted = linksAdded + failedLinks;
  const linkShare = linksAttempted > 0 ? failedLinks / linksAttempted : 0;
  if (tally.fail > 0 && (tally.streak >= ROLLBACK_STREAK || share > ROLLBACK_SHARE)) return true;
  return failedLinks >= ROLLBACK_LINKS && linkShare > ROLLBACK_SHARE;
}

/** New parents for the document's subtasks, all decided from the parent ids as they stand. */
export function fixParentIds(tasks: Task[], known: ReadonlySet<number>): void {
  const byId = new Map<number, Task>();
  for (const t of tasks) byId.set(t.id, t);
  const decided: [Task, number][] = [];
  for (const t of tasks) {
    if (!(t.parentId > 0)) continue;
    let parent: number;
    if (t.parentId === t.id) parent = 0;
    else if (!known.has(t.parentId)) parent = 0;
    else if (byId.has(t.parentId)) parent = resolveTopParent(t.parentId, byId, known);
    else parent = t.parentId;
    decided.push([t, parent]);
  }
  for (const [t, parent] of decided) t.parentId = parent;
}

/** The top-most ancestor reached through document tasks, or 0 (cycle, unknown id, too long). */
export function resolveTopParent(parentId: number, byId: ReadonlyMap<number, Task>, known: ReadonlySet<number>): number {
  const seen = new Set<number>();
  let current = parentId;
  for (let step = 0; step < PARENT_WALK_MAX; step++) {
    if (seen.has(current)) return 0;
    seen.add(current);
    const t = byId.get(current);
    if (!t) return known.has(current) ? current : 0;
    if (!(t.parentId > 0)) return current;
    current = t.parentId;
  }
  return 0;
}

/** Document category id → local category id. */
export async function mergeCategories(port: ImportPort, categories: readonly BackupCategory[], now: number): Promise<Map<number, number>> {
  const map = new Map<number, number>();
  for (let i = 0; i < categories.length; i++) {
    const c = categories[i];
    const color = c.color !== '' ? c.color : categoryColorAt(i);
    const local = await port.ensureCategory(c.name, color, now);
    if (local) map.set(c.id, local.id);
  }
  return map;
}

/** Document tag id → local tag id, and the number of rows that could not be placed. */
export async function mergeTags(port: ImportPort, tags: readonly ValidatedTag[], now: number): Promise<TagMerge> {
  const map = new Map<number, number>();
  let dropped = 0;
  for (const row of tags) {
    if (!isRowId(row.id)) {
      dropped++;
      continue;
    }
    const tag = await port.ensureTag(row.name, validStamp(row.createdAt, now));
    if (!tag) {
      dropped++;
      continue;
    }
    map.set(row.id, tag.id);
  }
  return { map, dropped };
}

/**
 * Writes the document tasks that are newer than the stored ones, up to WRITE_BATCH of them
 * sent together (a new record as an INSERT, a stored one as an UPDATE) and up to
 * BATCHES_IN_FLIGHT batches unanswered. `stored` is updated with every row written; the ids
 * written are appended to `written` (for the rollback). A record whose id an earlier record
 * not yet answered has is decided only once that one was written.
 */
export async function writeTasks(
  port: ImportPort,
  tasks: readonly Task[],
  stored: Map<number, Task>,
  written: number[] = [],
): Promise<WriteTally> {
  const tally: WriteTally = { add: 0, upd: 0, skip: 0, fail: 0, streak: 0 };
  let run = 0;
  let pending: { task: Task; old: Task | undefined }[] = [];
  // The ids of the records queued or sent and not yet answered.
  const unanswered = new Set<number>();
  const calls = inFlight(BATCHES_IN_FLIGHT);
  const settle = (sending: readonly { task: Task; old: Task | undefined }[], answers: readonly boolean[]): void => {
    sending.forEach(({ task, old }, i) => {
      unanswered.delete(task.id);
      if (answers[i]) {
        if (old) tally.upd++;
        else tally.add++;
        stored.set(task.id, task);
        written.push(task.id);
        run = 0;
      } else {
        tally.fail++;
        run++;
        if (run > tally.streak) tally.streak = run;
      }
    });
  };
  const flush = async (): Promise<void> => {
    if (pending.length === 0) return;
    const sending = pending;
    pending = [];
    // The reminder of a stored row goes before the row is replaced.
    for (const { old } of sending) {
      if (!old || !(old.reminderId > 0) || !port.cancelReminder) continue;
      try {
        await port.cancelReminder(old.reminderId);
      } catch (e) {
        logError(TAG, `cancel stale reminder failed id=${old.reminderId}`, e);
      }
    }
    const writes = sending.map(({ task, old }) => ({ task, exists: old !== undefined }));
    await calls.send(
      () => writeFull(port, writes),
      (answers) => settle(sending, answers),
    );
  };
  for (const t of tasks) {
    if (unanswered.has(t.id)) {
      await flush();
      await calls.drain();
    }
    const old = stored.get(t.id);
    if (old && t.updatedAt <= old.updatedAt) {
      tally.skip++;
      continue;
    }
    pending.push({ task: t, old });
    unanswered.add(t.id);
    if (pending.length >= WRITE_BATCH) await flush();
  }
  await flush();
  await calls.drain();
  return tally;
}

/** Calls sent in order with at most `depth` of them unanswered, their answers handled in order. */
interface InFlight {
  /** Starts the call (after the oldest one answered when `depth` are unanswered). */
  send<T>(call: () => Promise<T>, handle: (answer: T) => void): Promise<void>;
  /** Waits for every call sent; the first failure is passed on once all have settled. */
  drain(): Promise<void>;
}

function inFlight(depth: number): InFlight {
  const calls: Promise<void>[] = [];
  let last: Promise<void> = Promise.resolve();
  // A failure waits for the calls sent after it (they are already on their way) before it is
  // passed on, so that nothing of the import is still running when its caller goes on.
  const oldest = async (): Promise<void> => {
    const first = calls.shift();
    if (!first) return;
    try {
      await first;
    } catch (e) {
      await Promise.allSettled(calls.splice(0));
      throw e;
    }
  };
  return {
    async send(call, handle) {
      while (calls.length >= depth) await oldest();
      const before = last;
      const answered = call().then(async (answer) => {
        await before;
        handle(answer);
      });
      last = answered;
      answered.catch(() => undefined);
      calls.push(answered);
    },
    async drain() {
      while (calls.length > 0) await oldest();
    },
  };
}

/** The writes through the port's batch, or one by one through `upsertFull` when it has none. */
export async function writeFull(port: ImportPort, writes: readonly FullWrite[]): Promise<boolean[]> {
  if (port.writeFullBatch) return port.writeFullBatch(writes);
  const answers: boolean[] = [];
  for (const w of writes) answers.push(await port.upsertFull(w.task));
  return answers;
}

/** The links through the port's batch, or one by one when it has none. */
export async function addLinks(port: ImportPort, links: readonly TaskTagLink[], now: number): Promise<boolean[]> {
  if (port.addTaskTagBatch) return port.addTaskTagBatch(links, now);
  const answers: boolean[] = [];
  for (const l of links) answers.push(await port.addTaskTag(l.taskId, l.tagId, now));
  return answers;
}

/**
 * Undoes the import's task writes: the tasks it added are deleted and the stored tasks it
 * replaced are written back exactly as the snapshot holds them (reminder and follow-up
 * settings included). Tasks the import did not write are not touched. Categories, tags and
 * links the import created stay.
 */
export async function rollback(snapshot: ExportData, written: readonly number[], port: ImportPort): Promise<RollbackResult> {
  const writtenIds = new Set(written);
  const before = new Set(snapshot.tasks.map((t) => t.id));
  const added = [...writtenIds].filter((id) => !before.has(id));
  let ok = true;
  let touched = false;
  if (added.length > 0) {
    ok = await port.deleteByIds(added);
    if (ok) touched = true;
  }
  for (const t of snapshot.tasks) {
    if (!writtenIds.has(t.id)) continue;
    if (await port.upsertFull({ ...t })) touched = true;
    else ok = false;
  }
  if (!ok) console.error(`${TAG} rollback incomplete`);
  return { ok, touched };
}

/** A link id: a finite number above 0 that a double holds exactly (fractions pass here). */
function isLinkId(v: unknown): v is number {
  return isFiniteNumber(v) && v > 0 && v <= Number.MAX_SAFE_INTEGER;
}

export type { ImportCounts };
