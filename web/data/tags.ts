// Tags: the tag rules (names, keys, the limits, '#' tokens in free text) and the tag
// statements of the repository.
import { selectByIds, type DatabaseHandle } from './db';
import { batchFailed } from './driver';
import { logError } from './log';
import {
  placeholders,
  rowToTag,
  rowToTask,
  rowToTaskTag,
  SEARCH_LIMIT,
  toNumber,
  toText,
  type SearchPage,
  type Tag,
  type Task,
  type TaskTagRow,
} from './task';
import { collapseWhiteSpace, isWhiteSpace } from './text';

export type { Tag, TaskTagRow } from './task';

export const TAG_MAX_PER_TASK = 5;
export const TAG_NAME_MAX = 20;
export const TAG_MAX_TOTAL = 200;
export const TAG_SHOWN_ON_CARD = 3;
export const TAG_DELETE_BATCH = 200;
/** Number sign, comma, fullwidth comma, ideographic comma, semicolon, fullwidth semicolon. */
export const TAG_FORBIDDEN_CHARS = '#,\uFF0C\u3001;\uFF1B';

const REPO_TAG = '[sqliteRepo]';

// ---- tag model ----------------------------------------------------------------------------

/** Leading '#' signs removed, white-space runs made one space, trimmed. */
export function normalizeTagName(text: string): string {
  let s = typeof text === 'string' ? text : '';
  let i = 0;
  while (i < s.length && s[i] === '#') i++;
  s = s.slice(i);
  return collapseWhiteSpace(s);
}

/** The key under which two tag names are one tag. */
export function tagNameKey(text: string): string {
  return normalizeTagName(text).toLowerCase();
}

export function validTagName(name: string): boolean {
  if (typeof name !== 'string' || name.length < 1 || name.length > TAG_NAME_MAX) return false;
  for (const ch of name) if (TAG_FORBIDDEN_CHARS.includes(ch)) return false;
  return true;
}

/** Normalised, valid, distinct by key, at most TAG_MAX_PER_TASK, first spelling kept. */
export function normalizeTagNames(names: readonly string[]): string[] {
  const result: string[] = [];
  const keys = new Set<string>();
  for (const raw of names) {
    if (result.length >= TAG_MAX_PER_TASK) break;
    const name = normalizeTagName(raw);
    if (!validTagName(name)) continue;
    const key = name.toLowerCase();
    if (keys.has(key)) continue;
    keys.add(key);
    result.push(name);
  }
  return result;
}

interface Token {
  start: number;
  end: number;
  kept: boolean;
}

/** '#' followed by the longest run of characters that are neither white space nor '#'. */
function scanTokens(text: string): Token[] {
  const tokens: Token[] = [];
  let i = 0;
  while (i < text.length) {
    const next = text[i + 1];
    if (text[i] === '#' && next !== undefined && next !== '#' && !isWhiteSpace(next)) {
      let j = i + 1;
      while (j < text.length && text[j] !== '#' && !isWhiteSpace(text[j])) j++;
      tokens.push({ start: i, end: j, kept: i === 0 || text[i - 1] !== '#' });
      i = j;
    } else {
      i++;
    }
  }
  return tokens;
}

export function extractTags(text: string): string[] {
  const s = typeof text === 'string' ? text : '';
  return normalizeTagNames(
    scanTokens(s)
      .filter((t) => t.kept)
      .map((t) => s.slice(t.start, t.end)),
  );
}

export function stripTags(text: string): string {
  const s = typeof text === 'string' ? text : '';
  const keys = new Set(extractTags(s).map(tagNameKey));
  let out = '';
  let last = 0;
  for (const t of scanTokens(s)) {
    if (!t.kept || !keys.has(tagNameKey(s.slice(t.start, t.end)))) continue;
    out += s.slice(last, t.start) + ' ';
    last = t.end;
  }
  out += s.slice(last);
  return collapseWhiteSpace(out);
}

// ---- repository statements ----------------------------------------------------------------

const LINK_INSERT = 'INSERT OR IGNORE INTO task_tags (task_id, tag_id, created_at) VALUES ($1, $2, $3)';

export async function listTags(db: DatabaseHandle): Promise<Tag[]> {
  return (await db.select('SELECT * FROM tags ORDER BY id ASC')).map(rowToTag);
}

export async function loadAllTaskTagsRaw(db: DatabaseHandle): Promise<TaskTagRow[]> {
  const rows = await db.select(
    `SELECT tt.task_id AS task_id, tt.tag_id AS tag_id, t.name AS name, t.color AS color
     FROM task_tags tt LEFT JOIN tags t ON t.id = tt.tag_id`,
  );
  return rows.map(rowToTaskTag);
}

export async function countTags(db: DatabaseHandle): Promise<number> {
  const rows = await db.select('SELECT COUNT(*) AS n FROM tags');
  return rows.length > 0 ? toNumber(rows[0].n) : 0;
}

/** Finds the tag with the name's key, else creates it while fewer than TAG_MAX_TOTAL exist. */
export async function ensureTag(db: DatabaseHandle, name: string, createdAt: number): Promise<Tag | null> {
  const key = tagNameKey(name);
  const found = await db.select('SELECT * FROM tags WHERE name_key = $1', [key]);
  if (found.length > 0) return rowToTag(found[0]);
  if ((await countTags(db)) >= TAG_MAX_TOTAL) return null;
  const res = await db.execute("INSERT INTO tags (name, name_key, color, created_at) VALUES ($1, $2, 'brand', $3)", [name, key, createdAt]);
  const id = toNumber(res.lastInsertId);
  if (!(id > 0)) return null;
  return { id, name, nameKey: key, color: 'brand', createdAt };
}

export async function addTaskTag(db: DatabaseHandle, taskId: number, tagId: number, now: number): Promise<boolean> {
  const res = await db.execute(LINK_INSERT, [taskId, tagId, now]);
  return res.rowsAffected >= 0;
}

/** A link between a task and a tag, by their ids. */
export interface TaskTagLink {
  taskId: number;
  tagId: number;
}

/**
 * `addTaskTag` for many links, sent together; one answer per link, in order. A statement that
 * fails rejects the whole call with its error (as `addTaskTag` rejects).
 */
export async function addTaskTagBatch(db: DatabaseHandle, links: readonly TaskTagLink[], now: number): Promise<boolean[]> {
  const answers = await db.batch(links.map((l) => ({ query: LINK_INSERT, values: [l.taskId, l.tagId, now] })));
  return answers.map((a) => {
    if (batchFailed(a)) throw a.error;
    return a.rowsAffected >= 0;
  });
}

export async function copyTaskTags(db: DatabaseHandle, fromTaskId: number, toTaskId: number, now: number): Promise<boolean> {
  const res = await db.execute(
    'INSERT OR IGNORE INTO task_tags (task_id, tag_id, created_at) SELECT $2, tag_id, $3 FROM task_tags WHERE task_id = $1',
    [fromTaskId, toTaskId, now],
  );
  return res.rowsAffected >= 0;
}

export async function loadAllTaskTags(db: DatabaseHandle): Promise<TaskTagRow[]> {
  const rows = await db.select(
    `SELECT tt.task_id AS task_id, tt.tag_id AS tag_id, g.name AS name, g.color AS color
     FROM task_tags tt
     INNER JOIN tags g ON g.id = tt.tag_id
     INNER JOIN tasks k ON k.id = tt.task_id
     WHERE +k.parent_id = 0
     ORDER BY tt.task_id ASC, g.name_key ASC`,
  );
  return rows.map(rowToTaskTag);
}

/** The tag rows of the given tasks, in the order of `loadAllTaskTags`; ids in statements of at most `batch`. */
export async function loadTaskTagsOf(db: DatabaseHandle, taskIds: readonly number[], batch: number): Promise<TaskTagRow[]> {
  const rows = await selectByIds(
    db,
    taskIds,
    batch,
    (marks) =>
      `SELECT tt.task_id AS task_id, tt.tag_id AS tag_id, g.name AS name, g.color AS color
     FROM task_tags tt
     INNER JOIN tags g ON g.id = tt.tag_id
     WHERE tt.task_id IN (${marks})
     ORDER BY tt.task_id ASC, g.name_key ASC`,
  );
  return rows.map(rowToTaskTag);
}

export async function listTagNames(db: DatabaseHandle, taskId: number): Promise<string[]> {
  const rows = await db.select(
    'SELECT g.name AS name FROM task_tags tt INNER JOIN tags g ON g.id = tt.tag_id WHERE tt.task_id = $1 ORDER BY g.name_key ASC',
    [taskId],
  );
  return rows.map((r) => toText(r.name));
}

/** Replaces the task's links by the first five accepted names; false when a link was not written. */
export async function setTaskTags(db: DatabaseHandle, taskId: number, names: readonly string[], now: number): Promise<boolean> {
  if (!(taskId > 0)) return false;
  const ids: number[] = [];
  for (const name of normalizeTagNames(names)) {
    const tag = await ensureTag(db, name, now);
    if (tag) ids.push(tag.id);
  }
  await db.execute('DELETE FROM task_tags WHERE task_id = $1', [taskId]);
  let ok = true;
  for (const tagId of ids) {
    try {
      await db.execute(LINK_INSERT, [taskId, tagId, now]);
    } catch {
      ok = false;
      console.error(`${REPO_TAG} setTaskTags insert failed: taskId=${taskId} tagId=${tagId}`);
    }
  }
  return ok;
}

/** Removes the links of the given tasks, TAG_DELETE_BATCH ids per statement. */
export async function clearTaskTags(db: DatabaseHandle, taskIds: readonly number[]): Promise<boolean> {
  if (taskIds.length === 0) return true;
  let ok = true;
  for (let i = 0; i < taskIds.length; i += TAG_DELETE_BATCH) {
    const batch = taskIds.slice(i, i + TAG_DELETE_BATCH);
    try {
      await db.execute('DELETE FROM task_tags WHERE task_id IN (' + placeholders(1, batch.length) + ')', [...batch]);
    } catch (e) {
      ok = false;
      logError(REPO_TAG, 'clearTaskTags failed', e);
    }
  }
  return ok;
}

/** Top-level tasks carrying the tag with that name's key, at most 100, undated first. */
export async function queryByTagName(db: DatabaseHandle, text: string): Promise<Task[]> {
  return (await searchByTagName(db, text)).tasks;
}

/**
 * The first `limit` top-level tasks carrying the tag with that name's key, undated first, and
 * whether more carry it (one row more is read to tell).
 */
export async function searchByTagName(db: DatabaseHandle, text: string, limit = SEARCH_LIMIT): Promise<SearchPage> {
  const key = tagNameKey(text);
  const n = Math.max(0, Math.floor(limit));
  if (key === '' || n === 0) return { tasks: [], more: false };
  const rows = await db.select(
    `SELECT k.* FROM tasks k
     INNER JOIN task_tags tt ON tt.task_id = k.id
     INNER JOIN tags g ON g.id = tt.tag_id
     WHERE g.name_key = $1 AND +k.parent_id = 0
     ORDER BY k.due_at ASC, k.id ASC LIMIT ${String(n + 1)}`,
    [key],
  );
  return { tasks: rows.slice(0, n).map(rowToTask), more: rows.length > n };
}
