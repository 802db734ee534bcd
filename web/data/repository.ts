// TaskRepository: the one class through which the pages read and write mirv.db. Each method
// sends fixed SQL with bound values and maps the rows into records.
import * as categories from './categories';
import { runInTransaction, scalar, selectByIds, type DatabaseHandle } from './db';
import { batchFailed, type BatchStatement } from './driver';
import { addDays, endOfDay, startOfDay } from './dates';
import { isOverdue } from './overdue';
import { PRIORITY_WEIGHT_SQL } from './quadrant';
import * as records from './records';
import * as tags from './tags';
import { queryPaletteTasks, type PaletteTask } from './paletteSearch';
import { queryPeriodFigures } from './periodFigures';
import type { PeriodFigures } from './stats';
import { countStatement, groupStatement, type TaskGroup } from './taskGroups';
import {
  bindValues,
  CategoryCode,
  columnList,
  placeholders,
  rowToTask,
  SEARCH_LIMIT,
  sortTasks,
  TASK_COLUMNS,
  TASK_COLUMNS_WITH_ID,
  toBool,
  toFlag,
  toNumber,
  toText,
  UPDATE_COLUMNS,
  type Anniversary,
  type Category,
  type ColumnBinding,
  type FocusSession,
  type ReviewLog,
  type Row,
  type SearchPage,
  type Subscription,
  type Tag,
  type Task,
  type TaskTagRow,
} from './task';

export interface ChildStat {
  parentId: number;
  total: number;
  done: number;
}

export interface TaskSummary {
  total: number;
  done: number;
  overdue: number;
  today: number;
  noDate: number;
}

export interface CategoryCodeCount {
  category: string;
  total: number;
  done: number;
}

/** Ids per DELETE statement: far below SQLite's limit on bound values. */
export const DELETE_ID_BATCH = 500;

const INSERT_SQL = `INSERT INTO tasks (${columnList(TASK_COLUMNS)}) VALUES (${placeholders(1, TASK_COLUMNS.length)})`;
/**
 * The full write under the record's own id. A stored row keeps its older `category` text (the
 * agent server writes and filters on it; the pages never change it), so undoing, rescheduling
 * or rolling back an import leaves it as it was; a row made anew takes the record's text.
 */
const UPSERT_BINDINGS: readonly ColumnBinding[] = [
  ...TASK_COLUMNS_WITH_ID,
  { column: 'category', value: (t) => (typeof t.category === 'string' ? t.category : CategoryCode.WORK) },
];
const UPSERT_SQL =
  `INSERT INTO tasks (${columnList(UPSERT_BINDINGS)}) VALUES (${placeholders(1, UPSERT_BINDINGS.length)}) ` +
  'ON CONFLICT(id) DO UPDATE SET ' +
  TASK_COLUMNS.map((b) => `${b.column} = excluded.${b.column}`).join(', ');
/** A new row under the record's own id (the insert half of the full write). */
const INSERT_FULL_SQL = `INSERT INTO tasks (${columnList(UPSERT_BINDINGS)}) VALUES (${placeholders(1, UPSERT_BINDINGS.length)})`;
/** The stored row with the record's id takes every field but its `category` text (the update half). */
const UPDATE_FULL_SQL = 'UPDATE tasks SET ' + TASK_COLUMNS.map((b, i) => `${b.column} = $${i + 2}`).join(', ') + ' WHERE id = $1';

/** One whole-record write: a new row under the record's id, or the stored row with that id. */
export interface FullWrite {
  task: Task;
  exists: boolean;
}

/** The statement of one full write: the same row `upsertFull` leaves, without its conflict check. */
function fullWriteStatement(w: FullWrite): BatchStatement {
  return w.exists
    ? { query: UPDATE_FULL_SQL, values: [w.task.id, ...bindValues(w.task, TASK_COLUMNS)] }
    : { query: INSERT_FULL_SQL, values: bindValues(w.task, UPSERT_BINDINGS) };
}

const UPDATE_SQL = 'UPDATE tasks SET ' + UPDATE_COLUMNS.map((b, i) => `${b.column} = $${i + 2}`).join(', ') + ' WHERE id = $1';

// About the task queries: `parent_id = 0` holds for nearly every row, yet SQLite takes an
// equality on an indexed column for selective and would read through idx_tasks_parent and
// sort. Written `+parent_id = 0` it is only checked per row, and the index of the selective
// term (due time, start time, done and due, category) serves the read and often its order.
// The indexes are QUERY_INDEXES of migrations.ts. A LIMIT cuts ties of due time by id.

function tasksOf(rows: Row[]): Task[] {
  return rows.map(rowToTask);
}

function byDueThenId(a: Task, b: Task): number {
  return a.dueAt - b.dueAt || a.id - b.id;
}

/** A task as the quadrant chart reads it: what it places, counts and names in its tooltip. */
export type ChartTask = Pick<
  Task,
  'id' | 'title' | 'dueAt' | 'startAt' | 'isAllDay' | 'priority' | 'categoryId' | 'done' | 'doneAt' | 'parentId'
>;

/** The chart's rows from their JSON text (arrays in the order of the query's fields), by id. */
export function chartTasksOf(text: unknown): ChartTask[] {
  let list: unknown;
  try {
    list = typeof text === 'string' ? JSON.parse(text) : [];
  } catch {
    list = [];
  }
  if (!Array.isArray(list)) return [];
  const tasks: ChartTask[] = [];
  for (const r of list) {
    if (!Array.isArray(r)) continue;
    tasks.push({
      id: toNumber(r[0]),
      title: toText(r[1]),
      dueAt: toNumber(r[2]),
      startAt: toNumber(r[3]),
      isAllDay: toBool(r[4]),
      priority: toNumber(r[5]),
      categoryId: toNumber(r[6]),
      done: toBool(r[7]),
      doneAt: toNumber(r[8]),
      parentId: toNumber(r[9]),
    });
  }
  return tasks.sort((a, b) => a.id - b.id);
}

/** The escape character of the search patterns (their statements say ESCAPE '\'). */
export const LIKE_ESCAPE = '\\';

/**
 * A LIKE pattern that finds `text` anywhere in a column. The text's own "%", "_" and escape
 * characters are escaped, so that a search for "50%" finds "50%" and not every "50".
 */
export function containsPattern(text: string): string {
  return '%' + text.replace(/[\\%_]/g, (ch) => LIKE_ESCAPE + ch) + '%';
}

export class TaskRepository {
  readonly db: DatabaseHandle;

  constructor(db: DatabaseHandle) {
    this.db = db;
  }

  // ---- tasks ----

  async queryById(id: number): Promise<Task | null> {
    const rows = await this.db.select('SELECT * FROM tasks WHERE id = $1', [id]);
    return rows.length > 0 ? rowToTask(rows[0]) : null;
  }

  /** The rows with the given ids that exist, by id (ids in statements of at most DELETE_ID_BATCH). */
  async queryByIds(ids: readonly number[]): Promise<Task[]> {
    return tasksOf(
      await selectByIds(this.db, ids, DELETE_ID_BATCH, (marks) => `SELECT * FROM tasks WHERE id IN (${marks}) ORDER BY id ASC`),
    );
  }

  /**
   * What a month grid shows of its days: per day (`bounds[i]` to `bounds[i + 1]`, local
   * midnights) the number of top-level tasks due that day, and the first `per` of them by due
   * time (ties by id), in day order. The rows of a day beyond those are counted, not read.
   */
  async queryDayHeads(bounds: readonly number[], per: number): Promise<{ counts: number[]; heads: Task[] }> {
    const days = bounds.slice(0, -1).map((from, i) => [from, bounds[i + 1]]);
    const counts = days.map(() => 0);
    if (days.length === 0) return { counts, heads: [] };
    const rows = await this.db.select(
      `WITH days(i, s, e) AS (SELECT CAST(key AS INTEGER), json_extract(value, '$[0]'), json_extract(value, '$[1]') FROM json_each($1))
       SELECT * FROM (
         SELECT tasks.*, days.i AS day_index,
                ROW_NUMBER() OVER (PARTITION BY days.i ORDER BY tasks.due_at ASC, tasks.id ASC) AS day_rank,
                COUNT(*) OVER (PARTITION BY days.i) AS day_count
         FROM days CROSS JOIN tasks ON tasks.due_at >= days.s AND tasks.due_at < days.e AND +tasks.parent_id = 0)
       WHERE day_rank <= $2 ORDER BY day_index ASC, day_rank ASC`,
      [JSON.stringify(days), Math.max(1, Math.floor(per))],
    );
    const heads: Task[] = [];
    for (const r of rows) {
      const i = toNumber(r.day_index);
      if (i >= 0 && i < counts.length) counts[i] = toNumber(r.day_count);
      if (toNumber(r.day_rank) <= per) heads.push(rowToTask(r));
    }
    return { counts, heads };
  }

  /** At most `limit` rows of the group from `offset` on, in the group's order. */
  async queryGroup(group: TaskGroup, limit: number, offset = 0): Promise<Task[]> {
    if (!(limit > 0)) return [];
    const s = groupStatement(group, Number.isFinite(limit) ? limit : -1 >>> 1, offset);
    return tasksOf(await this.db.select(s.query, s.values));
  }

  /** The number of rows of each group, counted in one statement. */
  async countGroups(groups: readonly TaskGroup[]): Promise<number[]> {
    if (groups.length === 0) return [];
    const s = countStatement(groups);
    const rows = await this.db.select(s.query, s.values);
    const row = rows[0] ?? {};
    return groups.map((_g, i) => toNumber(row['c' + String(i)]));
  }

  /**
   * The command palette's tasks for a query: the recently changed ones for an empty query, else
   * the best title matches, at most `limit` (see paletteSearch.ts); a page or two of rows read.
   */
  queryPaletteTasks(query: string, limit: number): Promise<PaletteTask[]> {
    return queryPaletteTasks(this.db, query, limit);
  }

  async queryAllForExport(): Promise<Task[]> {
    return tasksOf(await this.db.select('SELECT * FROM tasks ORDER BY id ASC'));
  }

  /**
   * What the quadrant chart draws and counts, by id: every undone top-level task, and every task
   * (subtasks included) marked done at or after `doneSince`; the chart model gives the same points
   * and curves for these rows as for all rows. Only the fields the chart shows are read, and the
   * rows come as one JSON text: carried as rows of objects through the SQL bridge, tens of
   * thousands of them would cost seconds. "+parent_id" keeps the first part on the index of
   * `done`, which holds far fewer undone rows than the index of `parent_id` holds top-level ones.
   *
   * With `ids`, only those of the given rows (each looked up by its id): after a write, the rows
   * it wrote as the chart holds them now (one missing from the answer no longer belongs).
   */
  async queryChartTasks(doneSince: number, ids?: readonly number[]): Promise<ChartTask[]> {
    const fields = 'id, title, due_at, start_at, is_all_day, priority, category_id, done, done_at, parent_id';
    const statement = ids
      ? // CROSS JOIN: the ids lead, each row is looked up by its id (the terms would pick an index).
        `SELECT json_group_array(json_array(${fields})) AS rows FROM (
         SELECT ${fields.replace(/(\w+)/g, 'tasks.$1')} FROM json_each($2) AS w CROSS JOIN tasks ON tasks.id = w.value
         WHERE (tasks.done = 0 AND tasks.parent_id = 0) OR (tasks.done = 1 AND tasks.done_at >= $1)
         ORDER BY tasks.id)`
      : `SELECT json_group_array(json_array(${fields})) AS rows FROM (
         SELECT ${fields} FROM tasks WHERE done = 0 AND +parent_id = 0
         UNION ALL
         SELECT ${fields} FROM tasks WHERE done = 1 AND done_at >= $1)`;
    if (ids && ids.length === 0) return [];
    const rows = await this.db.select(statement, ids ? [doneSince, JSON.stringify([...ids])] : [doneSince]);
    return chartTasksOf(rows.length > 0 ? rows[0].rows : null);
  }

  /** Inserts the record under a new id (its own `id` is not used); answers the id or 0. */
  async insert(task: Task): Promise<number> {
    const res = await this.db.execute(INSERT_SQL, bindValues(task, TASK_COLUMNS));
    const id = toNumber(res.lastInsertId);
    return id > 0 ? id : 0;
  }

  async setDone(id: number, done: boolean, now: number): Promise<boolean> {
    const res = await this.db.execute('UPDATE tasks SET done = $2, done_at = $3, updated_at = $4 WHERE id = $1', [
      id,
      toFlag(done),
      done ? now : 0,
      now,
    ]);
    return res.rowsAffected > 0;
  }

  async setReminderId(id: number, reminderId: number): Promise<boolean> {
    const res = await this.db.execute('UPDATE tasks SET reminder_id = $2 WHERE id = $1', [id, reminderId]);
    return res.rowsAffected > 0;
  }

  /** The follow-up interval of an existing task, which `update` leaves as it is. */
  async setNagMinutes(id: number, nagMinutes: number): Promise<boolean> {
    const res = await this.db.execute('UPDATE tasks SET nag_minutes = $2 WHERE id = $1', [id, nagMinutes]);
    return res.rowsAffected > 0;
  }

  /** Writes the whole record under its own id, replacing a row with that id. */
  async upsertFull(task: Task): Promise<boolean> {
    const res = await this.db.execute(UPSERT_SQL, bindValues(task, UPSERT_BINDINGS));
    return res.rowsAffected > 0;
  }

  /**
   * Many whole-record writes sent together (the import's): a plain INSERT for a record that is
   * new, an UPDATE for one whose row exists, each leaving the row `upsertFull` would. One answer
   * per record, in order: true when its row was written. A statement that fails rejects the
   * whole call with its error (as `upsertFull` rejects).
   */
  async writeFullBatch(writes: readonly FullWrite[]): Promise<boolean[]> {
    const answers = await this.db.batch(writes.map(fullWriteStatement));
    return answers.map((a) => {
      if (batchFailed(a)) throw a.error;
      return a.rowsAffected > 0;
    });
  }

  /** Deletes the rows, DELETE_ID_BATCH ids per statement; true when every statement ran. */
  async deleteTasksByIds(ids: readonly number[]): Promise<boolean> {
    for (let i = 0; i < ids.length; i += DELETE_ID_BATCH) {
      const batch = ids.slice(i, i + DELETE_ID_BATCH);
      await this.db.execute('DELETE FROM tasks WHERE id IN (' + placeholders(1, batch.length) + ')', [...batch]);
    }
    return true;
  }

  deleteByIds(ids: readonly number[]): Promise<boolean> {
    return this.deleteTasksByIds(ids);
  }

  // ---- tags and categories (first part) ----

  listTags(): Promise<Tag[]> {
    return tags.listTags(this.db);
  }

  loadAllTaskTagsRaw(): Promise<TaskTagRow[]> {
    return tags.loadAllTaskTagsRaw(this.db);
  }

  countTags(): Promise<number> {
    return tags.countTags(this.db);
  }

  ensureTag(name: string, createdAt: number): Promise<Tag | null> {
    return tags.ensureTag(this.db, name, createdAt);
  }

  addTaskTag(taskId: number, tagId: number, now: number): Promise<boolean> {
    return tags.addTaskTag(this.db, taskId, tagId, now);
  }

  addTaskTagBatch(links: readonly tags.TaskTagLink[], now: number): Promise<boolean[]> {
    return tags.addTaskTagBatch(this.db, links, now);
  }

  copyTaskTags(fromTaskId: number, toTaskId: number, now: number): Promise<boolean> {
    return tags.copyTaskTags(this.db, fromTaskId, toTaskId, now);
  }

  listCategories(): Promise<Category[]> {
    return categories.listCategories(this.db);
  }

  countByCategoryId(): Promise<categories.CategoryCount[]> {
    return categories.countByCategoryId(this.db);
  }

  async queryByCategoryId(categoryId: number): Promise<Task[]> {
    const rows = await this.db.select('SELECT * FROM tasks WHERE category_id = $1 AND parent_id = 0', [categoryId]);
    return sortTasks(tasksOf(rows));
  }

  async queryBlocksByStart(from: number, to: number): Promise<Task[]> {
    const rows = await this.db.select(
      'SELECT * FROM tasks WHERE start_at >= $1 AND start_at < $2 AND +parent_id = 0 ORDER BY start_at ASC',
      [from, to],
    );
    return sortTasks(tasksOf(rows));
  }

  createCategory(name: string, color: string, now: number): Promise<Category | null> {
    return categories.createCategory(this.db, name, color, now);
  }

  ensureCategory(name: string, color: string, now: number): Promise<Category | null> {
    return categories.ensureCategory(this.db, name, color, now);
  }

  renameCategory(id: number, name: string): Promise<boolean> {
    return categories.renameCategory(this.db, id, name);
  }

  deleteCategory(id: number): Promise<boolean> {
    return categories.deleteCategory(this.db, id);
  }

  /**
   * Runs `fn` inside one transaction ("BEGIN IMMEDIATE" … "COMMIT", rolled back when it fails).
   * `fn` gets a repository bound to the transaction and must do its work through it; other
   * statements of the page wait until the transaction has ended.
   */
  withTx<T>(fn: (tx: TaskRepository) => Promise<T>): Promise<T> {
    return runInTransaction(this.db, (handle) => fn(new TaskRepository(handle)));
  }

  /**
   * Runs `fn` with a repository whose reads all see the store at one instant (see
   * `DatabaseHandle.readSnapshot`): what it reads belongs together whatever the page, the agent
   * or another writer change meanwhile, and their writes are not held back. For reads only.
   */
  readSnapshot<T>(fn: (snapshot: TaskRepository) => Promise<T>): Promise<T> {
    return this.db.readSnapshot((handle) => fn(new TaskRepository(handle)));
  }

  async cancelReminder(_reminderId: number): Promise<void> {
    /* reminders are found by the scheduler; nothing is registered ahead of time */
  }

  // ---- task queries ----

  async queryRange(from: number, to: number): Promise<Task[]> {
    const rows = await this.db.select(
      'SELECT * FROM tasks WHERE due_at >= $1 AND due_at < $2 AND +parent_id = 0 ORDER BY due_at ASC, id ASC',
      [from, to],
    );
    return tasksOf(rows).sort(byDueThenId);
  }

  async queryOverdue(now: number): Promise<Task[]> {
    const rows = await this.db.select(
      'SELECT * FROM tasks WHERE done = 0 AND due_at > 0 AND due_at < $1 AND +parent_id = 0 ORDER BY due_at ASC',
      [startOfDay(now)],
    );
    return sortTasks(tasksOf(rows));
  }

  /** The first `limit` undone top-level tasks due in [from, to), by due time, then id. */
  async queryOpenDueHead(from: number, to: number, limit: number): Promise<Task[]> {
    const rows = await this.db.select(
      'SELECT * FROM tasks WHERE done = 0 AND due_at >= $1 AND due_at < $2 AND +parent_id = 0 ORDER BY due_at ASC, id ASC LIMIT $3',
      [from, to, Math.max(0, Math.floor(limit))],
    );
    return tasksOf(rows);
  }

  /**
   * The first `limit` undone top-level tasks of days before `now`'s (by due time, then id), and
   * how many there are in all; one statement.
   */
  async queryOverdueHead(now: number, limit: number): Promise<{ total: number; head: Task[] }> {
    // The count from the index alone; the rows in due order, read only as far as the limit.
    const where = 'done = 0 AND due_at > 0 AND due_at < $1 AND +parent_id = 0';
    const rows = await this.db.select(
      `SELECT *, (SELECT COUNT(*) FROM tasks WHERE ${where}) AS overdue_total FROM tasks WHERE ${where}
       ORDER BY due_at ASC, id ASC LIMIT $2`,
      [startOfDay(now), Math.max(0, Math.floor(limit))],
    );
    return { total: toNumber(rows[0]?.overdue_total), head: tasksOf(rows) };
  }

  /**
   * Every undone top-level task that is overdue at now by the overdue rule: those of earlier days
   * and today's timed ones whose instant has passed; sorted like a list.
   */
  async queryOverdueAt(now: number): Promise<Task[]> {
    const rows = await this.db.select(
      'SELECT * FROM tasks WHERE done = 0 AND due_at > 0 AND due_at < $1 AND +parent_id = 0 ORDER BY due_at ASC',
      [now],
    );
    return sortTasks(tasksOf(rows).filter((t) => isOverdue(t, now)));
  }

  /**
   * The tasks the tray chooses its next task from (see `pickTrayNextTask`): the first undone
   * timed top-level task due from `now` to the end of its day, and the last one due before `now`
   * (one of today's that has passed, else the latest overdue one). At most two rows.
   */
  async queryTrayCandidates(now: number): Promise<Task[]> {
    const rows = await this.db.select(
      `SELECT * FROM (SELECT * FROM tasks WHERE done = 0 AND due_at >= $1 AND due_at < $2 AND is_all_day <> 1 AND +parent_id = 0
         ORDER BY due_at ASC, id ASC LIMIT 1)
       UNION ALL
       SELECT * FROM (SELECT * FROM tasks WHERE done = 0 AND due_at > 0 AND due_at < $1 AND is_all_day <> 1 AND +parent_id = 0
         ORDER BY due_at DESC, id ASC LIMIT 1)`,
      [now, endOfDay(now)],
    );
    return tasksOf(rows);
  }

  async queryNoDate(): Promise<Task[]> {
    return sortTasks(tasksOf(await this.db.select('SELECT * FROM tasks WHERE done = 0 AND due_at = 0 AND +parent_id = 0')));
  }

  async queryByCategory(category: string): Promise<Task[]> {
    const rows = await this.db.select('SELECT * FROM tasks WHERE category = $1 AND parent_id = 0', [category]);
    return sortTasks(tasksOf(rows));
  }

  async queryByKeyword(text: string): Promise<Task[]> {
    const pattern = containsPattern(text);
    const rows = await this.db.select(
      "SELECT * FROM tasks WHERE +parent_id = 0 AND (title LIKE $1 ESCAPE '\\' OR note LIKE $2 ESCAPE '\\') ORDER BY due_at ASC, id ASC LIMIT 100",
      [pattern, pattern],
    );
    return sortTasks(tasksOf(rows));
  }

  /** Top-level tasks holding every token in the title or the note, at most 100 (`searchByTokens`). */
  async queryByTokens(tokens: readonly string[]): Promise<Task[]> {
    return (await this.searchByTokens(tokens)).tasks;
  }

  /**
   * The first `limit` top-level tasks by due time holding every token in the title or the note,
   * in list order, and whether more hold them (one row more is read to tell). Each token is
   * matched literally: its "%" and "_" are no wildcards. No index finds a text inside a title:
   * the rows are read in the order of the due index, so a common word stops after the limit's
   * matches without a sort (the unary `+` keeps the engine off the index of `parent_id`, which
   * nearly every row matches); a rare word reads every row, out of stored order.
   */
  async searchByTokens(tokens: readonly string[], limit = SEARCH_LIMIT): Promise<SearchPage> {
    const n = Math.max(0, Math.floor(limit));
    if (tokens.length === 0 || n === 0) return { tasks: [], more: false };
    const conditions: string[] = [];
    const values: string[] = [];
    tokens.forEach((token, i) => {
      conditions.push(`(title LIKE $${2 * i + 1} ESCAPE '\\' OR note LIKE $${2 * i + 2} ESCAPE '\\')`);
      const pattern = containsPattern(token);
      values.push(pattern, pattern);
    });
    const rows = await this.db.select(
      'SELECT * FROM tasks WHERE +parent_id = 0 AND ' + conditions.join(' AND ') + ' ORDER BY due_at ASC, id ASC LIMIT ' + String(n + 1),
      values,
    );
    // The first by due time, then in list order.
    return { tasks: sortTasks(tasksOf(rows.slice(0, n))), more: rows.length > n };
  }

  queryByTagName(text: string): Promise<Task[]> {
    return tags.queryByTagName(this.db, text);
  }

  /** The first `limit` top-level tasks carrying the tag, undated first, and whether more carry it. */
  searchByTagName(text: string, limit = SEARCH_LIMIT): Promise<SearchPage> {
    return tags.searchByTagName(this.db, text, limit);
  }

  async queryChildren(parentId: number): Promise<Task[]> {
    return tasksOf(await this.db.select('SELECT * FROM tasks WHERE parent_id = $1 ORDER BY id ASC', [parentId]));
  }

  async queryChildStats(): Promise<ChildStat[]> {
    const rows = await this.db.select(
      'SELECT parent_id AS parent_id, COUNT(*) AS total, SUM(CASE WHEN done = 1 THEN 1 ELSE 0 END) AS done_cnt FROM tasks WHERE parent_id > 0 GROUP BY parent_id',
    );
    return rows.map((r) => ({ parentId: toNumber(r.parent_id), total: toNumber(r.total), done: toNumber(r.done_cnt) }));
  }

  /** `queryChildStats` for the given parents only (ids in statements of at most DELETE_ID_BATCH). */
  async queryChildStatsOf(parentIds: readonly number[]): Promise<ChildStat[]> {
    const rows = await selectByIds(
      this.db,
      parentIds,
      DELETE_ID_BATCH,
      (marks) =>
        `SELECT parent_id AS parent_id, COUNT(*) AS total, SUM(CASE WHEN done = 1 THEN 1 ELSE 0 END) AS done_cnt FROM tasks WHERE parent_id IN (${marks}) GROUP BY parent_id`,
    );
    return rows.map((r) => ({ parentId: toNumber(r.parent_id), total: toNumber(r.total), done: toNumber(r.done_cnt) }));
  }

  /**
   * The undone top-level tasks in due order (undated first, ties by id), at most `limit`: the
   * head of the list the focus page offers.
   */
  async queryOpenTopLevel(limit: number): Promise<Task[]> {
    const rows = await this.db.select('SELECT * FROM tasks WHERE done = 0 AND +parent_id = 0 ORDER BY due_at ASC, id ASC LIMIT $1', [
      Math.max(0, Math.floor(limit)),
    ]);
    return tasksOf(rows);
  }

  /**
   * Per span [from, to), in their order, how many tasks and the sum of their priority weights:
   * with `done` the tasks (subtasks included) done in it, with `due` the undone dated top-level
   * tasks due in it. Counted in one statement.
   */
  async sumSpans(what: 'done' | 'due', spans: ReadonlyArray<readonly [number, number]>): Promise<Array<{ count: number; weight: number }>> {
    if (spans.length === 0) return [];
    const where =
      what === 'done'
        ? 'done = 1 AND done_at >= s.lo AND done_at < s.hi'
        : // One lower bound (a due above 0 and in the span): with two the range would start at the first.
          'done = 0 AND due_at >= MAX(s.lo, 1) AND due_at < s.hi AND +parent_id = 0';
    const rows = await this.db.select(
      `WITH s(i, lo, hi) AS (SELECT CAST(key AS INTEGER), json_extract(value, '$[0]'), json_extract(value, '$[1]') FROM json_each($1))
       SELECT s.i AS i, (SELECT json_array(COUNT(*), TOTAL(${PRIORITY_WEIGHT_SQL})) FROM tasks WHERE ${where}) AS sums FROM s ORDER BY s.i`,
      [JSON.stringify(spans)],
    );
    const sums = spans.map(() => ({ count: 0, weight: 0 }));
    for (const row of rows) {
      const i = toNumber(row.i);
      const pair: unknown = typeof row.sums === 'string' ? JSON.parse(row.sums) : null;
      if (i >= 0 && i < sums.length && Array.isArray(pair)) sums[i] = { count: toNumber(pair[0]), weight: toNumber(pair[1]) };
    }
    return sums;
  }

  /** Every undone top-level task and every task (subtasks included) done at or after `doneSince`, by id. */
  async queryOpenOrDoneSince(doneSince: number): Promise<Task[]> {
    const rows = await this.db.select(
      `SELECT * FROM tasks WHERE done = 0 AND +parent_id = 0
       UNION ALL
       SELECT * FROM tasks WHERE done = 1 AND done_at >= $1
       ORDER BY id ASC`,
      [doneSince],
    );
    return tasksOf(rows);
  }

  /**
   * Every task the numbers of the period [start, end) can count, by id: the undone top-level
   * tasks (the quadrant counts), the undone tasks due before `end`, and the done tasks that
   * were done in the period or, due before `end`, were done only after it began. Any other task
   * counts nowhere in the period (a done task without a done instant counts as done all
   * along): the statistics of these rows are those of all rows.
   */
  async queryPeriodTasks(start: number, end: number): Promise<Task[]> {
    const rows = await this.db.select(
      `SELECT * FROM tasks WHERE done = 0 AND (+parent_id = 0 OR (due_at > 0 AND due_at < $2))
       UNION ALL
       SELECT * FROM tasks WHERE done = 1 AND done_at >= $1 AND (done_at < $2 OR (due_at > 0 AND due_at < $2))
       ORDER BY id ASC`,
      [start, end],
    );
    return tasksOf(rows);
  }

  /**
   * The top-level tasks the evening review of `now`'s day lists, by id: those done that day and
   * the undone dated ones due before it ends (that day's and the overdue ones).
   */
  async queryReviewTasks(now: number): Promise<Task[]> {
    const rows = await this.db.select(
      `SELECT * FROM tasks WHERE done = 0 AND due_at > 0 AND due_at < $2 AND +parent_id = 0
       UNION ALL
       SELECT * FROM tasks WHERE done = 1 AND done_at >= $1 AND done_at < $2 AND +parent_id = 0
       ORDER BY id ASC`,
      [startOfDay(now), startOfDay(addDays(startOfDay(now), 1))],
    );
    return tasksOf(rows);
  }

  /** The statistics figures of the week or month around `now`, counted in one statement (see periodFigures.ts). */
  queryPeriodFigures(range: unknown, now: number): Promise<PeriodFigures> {
    return queryPeriodFigures(this.db, range, now);
  }

  async countByCategory(): Promise<CategoryCodeCount[]> {
    const rows = await this.db.select(
      'SELECT category AS category, COUNT(*) AS total, SUM(CASE WHEN done = 1 THEN 1 ELSE 0 END) AS done_cnt FROM tasks WHERE +parent_id = 0 GROUP BY category',
    );
    const seen = new Map<string, { total: number; done: number }>();
    for (const r of rows) {
      if (typeof r.category === 'string') seen.set(r.category, { total: toNumber(r.total), done: toNumber(r.done_cnt) });
    }
    return [CategoryCode.WORK, CategoryCode.LIFE, CategoryCode.STUDY, CategoryCode.HEALTH].map((category) => ({
      category,
      total: seen.get(category)?.total ?? 0,
      done: seen.get(category)?.done ?? 0,
    }));
  }

  async countSummary(now: number): Promise<TaskSummary> {
    const s = startOfDay(now);
    const e = endOfDay(now);
    const total = await this.scalar('SELECT COUNT(*) AS cnt FROM tasks WHERE parent_id = 0');
    const done = await this.scalar('SELECT COUNT(*) AS cnt FROM tasks WHERE done = 1 AND parent_id = 0');
    // Every task of an earlier day is overdue; of today's, the overdue rule picks the timed ones
    // whose instant has passed.
    const earlier = await this.scalar(
      'SELECT COUNT(*) AS cnt FROM tasks WHERE done = 0 AND due_at > 0 AND due_at < $1 AND +parent_id = 0',
      [s],
    );
    const passedToday = await this.db.select('SELECT * FROM tasks WHERE done = 0 AND due_at >= $1 AND due_at < $2 AND +parent_id = 0', [
      s,
      now,
    ]);
    const overdue = earlier + tasksOf(passedToday).filter((t) => isOverdue(t, now)).length;
    const today = await this.scalar(
      'SELECT COUNT(*) AS cnt FROM tasks WHERE done = 0 AND due_at >= $1 AND due_at < $2 AND +parent_id = 0',
      [s, e],
    );
    const noDate = await this.scalar('SELECT COUNT(*) AS cnt FROM tasks WHERE done = 0 AND due_at = 0 AND +parent_id = 0');
    return { total, done, overdue, today, noDate };
  }

  /** Writes an edit: every column but the reminder marker, the follow-up fields and `category`. */
  async update(task: Task): Promise<boolean> {
    if (!(task.id > 0)) return false;
    const res = await this.db.execute(UPDATE_SQL, [task.id, ...bindValues(task, UPDATE_COLUMNS)]);
    return res.rowsAffected > 0;
  }

  /**
   * Top-level tasks stored after `task` with its exact title and repeat rule, by id: the rows
   * among which a next instance made by an earlier completion of `task` would be.
   */
  async queryRepeatSuccessors(task: Pick<Task, 'id' | 'title' | 'repeatRule'>): Promise<Task[]> {
    const rows = await this.db.select(
      'SELECT * FROM tasks WHERE id > $1 AND +parent_id = 0 AND repeat_rule = $2 AND title = $3 ORDER BY id ASC LIMIT 100',
      [task.id, task.repeatRule, task.title],
    );
    return tasksOf(rows);
  }

  async deleteTask(id: number): Promise<boolean> {
    const res = await this.db.execute('DELETE FROM tasks WHERE id = $1', [id]);
    return res.rowsAffected > 0;
  }

  // ---- tags (second part) ----

  loadAllTaskTags(): Promise<TaskTagRow[]> {
    return tags.loadAllTaskTags(this.db);
  }

  /** The tag rows of the given tasks only. */
  loadTaskTagsOf(taskIds: readonly number[]): Promise<TaskTagRow[]> {
    return tags.loadTaskTagsOf(this.db, taskIds, DELETE_ID_BATCH);
  }

  listTagNames(taskId: number): Promise<string[]> {
    return tags.listTagNames(this.db, taskId);
  }

  setTaskTags(taskId: number, names: readonly string[], now: number): Promise<boolean> {
    return tags.setTaskTags(this.db, taskId, names, now);
  }

  clearTaskTags(taskIds: readonly number[]): Promise<boolean> {
    return tags.clearTaskTags(this.db, taskIds);
  }

  scalar(query: string, values: unknown[] = []): Promise<number> {
    return scalar(this.db, query, values);
  }

  // ---- anniversaries, subscriptions, focus sessions, review logs ----

  listAnniversaries(): Promise<Anniversary[]> {
    return records.listAnniversaries(this.db);
  }

  insertAnniversary(a: Anniversary): Promise<number> {
    return records.insertAnniversary(this.db, a);
  }

  updateAnniversary(a: Anniversary): Promise<boolean> {
    return records.updateAnniversary(this.db, a);
  }

  deleteAnniversary(id: number): Promise<boolean> {
    return records.deleteAnniversary(this.db, id);
  }

  countAnniversaries(): Promise<number> {
    return records.countAnniversaries(this.db);
  }

  listSubscriptions(): Promise<Subscription[]> {
    return records.listSubscriptions(this.db);
  }

  createSubscription(name: string, url: string, color: string): Promise<Subscription | null> {
    return records.createSubscription(this.db, name, url, color);
  }

  touchSubscription(id: number, lastSyncAt: number, etag: string): Promise<boolean> {
    return records.touchSubscription(this.db, id, lastSyncAt, etag);
  }

  deleteSubscription(id: number): Promise<boolean> {
    return records.deleteSubscription(this.db, id);
  }

  countSubscriptions(): Promise<number> {
    return records.countSubscriptions(this.db);
  }

  listFocusSessions(from: number, to: number): Promise<FocusSession[]> {
    return records.listFocusSessions(this.db, from, to);
  }

  insertFocusSession(s: FocusSession): Promise<number> {
    return records.insertFocusSession(this.db, s);
  }

  countFocusSessions(from: number, to: number): Promise<number> {
    return records.countFocusSessions(this.db, from, to);
  }

  insertReviewLog(r: ReviewLog): Promise<number> {
    return records.insertReviewLog(this.db, r);
  }

  latestReviewLog(day: number): Promise<ReviewLog | null> {
    return records.latestReviewLog(this.db, day);
  }

  listReviewLogs(from: number, to: number): Promise<ReviewLog[]> {
    return records.listReviewLogs(this.db, from, to);
  }
}

export function createTaskRepository(db: DatabaseHandle): TaskRepository {
  return new TaskRepository(db);
}
