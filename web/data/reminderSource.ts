// The reminder scheduler's source over the tasks table: one SELECT for the reminders whose fire
// time lies within a day either side of now, one UPDATE for the delivered marker.
import type { DatabaseHandle, DatabaseOpener, Row } from './db';
import { CATCH_UP_MS, LOOKAHEAD_MS, type ReminderRow, type ReminderSource } from './reminder';

export const PENDING_LIMIT = 500;

// Reminders already delivered for their current fire time are left out in the database, so
// that the limit counts only what can still be delivered or waited for. The partial index on the
// fire time of open tasks with a reminder (idx_tasks_remind_at) answers the range in fire-time
// order, so the limit stops the read early: the statement names the index's expression as it
// stands and its condition (`done = 0 AND remind_minutes >= 0`). `done = 0` is wrapped in
// likely(): without statistics SQLite takes an equality on `done` for the most selective
// lookup and would read every open task through (done, due_at) and sort them; wrapped, it is
// a plain filter that still matches the index's condition.
export const PENDING_REMINDERS_SQL =
  'SELECT id, title, note, due_at, is_all_day, remind_minutes, done, reminder_id FROM tasks ' +
  'WHERE likely(done = 0) AND remind_minutes >= 0 AND due_at > 0 ' +
  'AND (due_at - remind_minutes * 60000) >= $2 AND (due_at - remind_minutes * 60000) <= $1 ' +
  'AND IFNULL(reminder_id, -1) <> (due_at - remind_minutes * 60000) ' +
  'ORDER BY (due_at - remind_minutes * 60000) ASC, id ASC LIMIT ' +
  String(PENDING_LIMIT);

export const MARKER_SQL = 'UPDATE tasks SET reminder_id = $2 WHERE id = $1';

export const READ_MARKER_SQL = 'SELECT reminder_id FROM tasks WHERE id = $1';

/** A finite number, or a text that converts as a whole to one; anything else gives `fallback`. */
function readNumber(value: unknown, fallback: number): number {
  if (typeof value === 'number') return Number.isFinite(value) ? value : fallback;
  if (typeof value === 'string' && value.trim() !== '') {
    const n = Number(value);
    return Number.isFinite(n) ? n : fallback;
  }
  return fallback;
}

function isTaskId(id: unknown): id is number {
  return typeof id === 'number' && Number.isFinite(id) && id > 0;
}

function readText(value: unknown): string {
  return typeof value === 'string' ? value : '';
}

export function rowToReminderRow(row: Row): ReminderRow {
  return {
    id: readNumber(row.id, 0),
    title: readText(row.title),
    note: readText(row.note),
    dueAt: readNumber(row.due_at, 0),
    isAllDay: readNumber(row.is_all_day, 0) === 1,
    remindMinutes: readNumber(row.remind_minutes, -1),
    done: readNumber(row.done, 0) === 1,
    reminderId: readNumber(row.reminder_id, -1),
  };
}

export class SqlReminderSource implements ReminderSource {
  private readonly open: DatabaseOpener;

  /** `open` gives the page's database handle. */
  constructor(open: DatabaseOpener) {
    this.open = open;
  }

  // The handle each answer of queryPendingRows was read with (see markFired).
  private readonly readWith = new WeakMap<ReminderRow[], DatabaseHandle>();

  async queryPendingRows(now: number): Promise<ReminderRow[]> {
    const db = await this.open();
    const rows = await db.select(PENDING_REMINDERS_SQL, [now + LOOKAHEAD_MS, now - CATCH_UP_MS]);
    const out = rows.map(rowToReminderRow);
    this.readWith.set(out, db);
    return out;
  }

  async markFired(taskId: number, fireAt: number, readFrom?: ReminderRow[]): Promise<boolean> {
    if (!isTaskId(taskId)) return false;
    if (!(typeof fireAt === 'number' && Number.isFinite(fireAt))) return false;
    const db = (readFrom && this.readWith.get(readFrom)) ?? (await this.open());
    const res = await db.execute(MARKER_SQL, [taskId, Math.floor(fireAt)]);
    return res.rowsAffected > 0;
  }

  async clearFired(taskId: number): Promise<boolean> {
    if (!isTaskId(taskId)) return false;
    const db = await this.open();
    const res = await db.execute(MARKER_SQL, [taskId, -1]);
    return res.rowsAffected > 0;
  }

  /** The task's stored delivered marker; -1 when the task is missing or has none. */
  async readMarker(taskId: number): Promise<number> {
    if (!isTaskId(taskId)) return -1;
    const db = await this.open();
    const rows = await db.select(READ_MARKER_SQL, [taskId]);
    return rows.length === 0 ? -1 : readNumber(rows[0].reminder_id, -1);
  }
}
