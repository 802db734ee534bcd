// The export's reads a page at a time, for writers that hand each page on and drop it (the daily
// automatic backup of a large store): the tasks by id and the task-tag links by task and tag,
// each page starting after the last row of the one before. The rows and their order are those
// of the whole-store reads (queryAllForExport, loadAllTaskTagsRaw).
import type { DatabaseHandle } from './db';
import { rowToTask, toNumber, type Task } from './task';

/** Rows per page: a few hundred kilobytes through the SQL bridge. */
export const EXPORT_PAGE_ROWS = 1000;

export interface TaskTagKey {
  taskId: number;
  tagId: number;
}

/** The tasks with an id above `afterId`, by id, at most `limit`. */
export async function exportTaskPage(db: DatabaseHandle, afterId: number, limit = EXPORT_PAGE_ROWS): Promise<Task[]> {
  const rows = await db.select('SELECT * FROM tasks WHERE id > $1 ORDER BY id ASC LIMIT $2', [afterId, limit]);
  return rows.map(rowToTask);
}

/**
 * The links after `after` (from the first when null), by task and then tag, at most `limit`:
 * the order in which the whole-store read yields them (it reads the table's unique index).
 */
export async function exportLinkPage(db: DatabaseHandle, after: TaskTagKey | null, limit = EXPORT_PAGE_ROWS): Promise<TaskTagKey[]> {
  const rows = await db.select(
    'SELECT task_id, tag_id FROM task_tags WHERE (task_id, tag_id) > ($1, $2) ORDER BY task_id ASC, tag_id ASC LIMIT $3',
    [after ? after.taskId : Number.MIN_SAFE_INTEGER, after ? after.tagId : Number.MIN_SAFE_INTEGER, limit],
  );
  return rows.map((r) => ({ taskId: toNumber(r.task_id), tagId: toNumber(r.tag_id) }));
}
