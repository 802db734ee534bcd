// Anniversaries, calendar subscriptions, focus sessions and review logs: plain reads and
// writes of their tables.
import { scalar, type DatabaseHandle } from './db';
import {
  rowToAnniversary,
  rowToFocusSession,
  rowToReviewLog,
  rowToSubscription,
  toFlag,
  toNumber,
  type Anniversary,
  type FocusSession,
  type ReviewLog,
  type Subscription,
} from './task';

export type { Anniversary, FocusSession, ReviewLog, Subscription } from './task';

function newId(lastInsertId: unknown): number {
  const id = toNumber(lastInsertId);
  return id > 0 ? id : 0;
}

// ---- anniversaries ------------------------------------------------------------------------

export async function listAnniversaries(db: DatabaseHandle): Promise<Anniversary[]> {
  return (await db.select('SELECT * FROM anniversaries ORDER BY created_at ASC, id ASC')).map(rowToAnniversary);
}

export async function insertAnniversary(db: DatabaseHandle, a: Anniversary): Promise<number> {
  const res = await db.execute(
    'INSERT INTO anniversaries (title, date, yearly, remind_days, created_at, reminder_id, calendar_type, lunar_leap) VALUES ($1, $2, $3, $4, $5, $6, $7, $8)',
    [a.title, a.date, toFlag(a.yearly), a.remindDays, a.createdAt, a.reminderId, a.calendarType, a.lunarLeap],
  );
  return newId(res.lastInsertId);
}

/** Rewrites every column but created_at and reminder_id. */
export async function updateAnniversary(db: DatabaseHandle, a: Anniversary): Promise<boolean> {
  if (!(a.id > 0)) return false;
  const res = await db.execute(
    'UPDATE anniversaries SET title = $2, date = $3, yearly = $4, remind_days = $5, calendar_type = $6, lunar_leap = $7 WHERE id = $1',
    [a.id, a.title, a.date, toFlag(a.yearly), a.remindDays, a.calendarType, a.lunarLeap],
  );
  return res.rowsAffected > 0;
}

export async function deleteAnniversary(db: DatabaseHandle, id: number): Promise<boolean> {
  if (!(id > 0)) return false;
  const res = await db.execute('DELETE FROM anniversaries WHERE id = $1', [id]);
  return res.rowsAffected > 0;
}

export function countAnniversaries(db: DatabaseHandle): Promise<number> {
  return scalar(db, 'SELECT COUNT(*) AS cnt FROM anniversaries');
}

// ---- subscriptions ------------------------------------------------------------------------

export async function listSubscriptions(db: DatabaseHandle): Promise<Subscription[]> {
  return (await db.select('SELECT * FROM subscriptions ORDER BY id ASC')).map(rowToSubscription);
}

export async function createSubscription(db: DatabaseHandle, name: string, url: string, color: string): Promise<Subscription | null> {
  const res = await db.execute('INSERT INTO subscriptions (name, url, color, last_sync_at, etag) VALUES ($1, $2, $3, 0, $4)', [
    name,
    url,
    color,
    '',
  ]);
  const id = newId(res.lastInsertId);
  if (id <= 0) return null;
  return { id, name, url, color, lastSyncAt: 0, etag: '' };
}

export async function touchSubscription(db: DatabaseHandle, id: number, lastSyncAt: number, etag: string): Promise<boolean> {
  if (!(id > 0)) return false;
  const res = await db.execute('UPDATE subscriptions SET last_sync_at = $2, etag = $3 WHERE id = $1', [id, lastSyncAt, etag]);
  return res.rowsAffected > 0;
}

export async function deleteSubscription(db: DatabaseHandle, id: number): Promise<boolean> {
  if (!(id > 0)) return false;
  const res = await db.execute('DELETE FROM subscriptions WHERE id = $1', [id]);
  return res.rowsAffected > 0;
}

export function countSubscriptions(db: DatabaseHandle): Promise<number> {
  return scalar(db, 'SELECT COUNT(*) AS cnt FROM subscriptions');
}

// ---- focus sessions -----------------------------------------------------------------------

export async function listFocusSessions(db: DatabaseHandle, from: number, to: number): Promise<FocusSession[]> {
  const rows = await db.select('SELECT * FROM focus_sessions WHERE started_at >= $1 AND started_at < $2 ORDER BY started_at ASC, id ASC', [
    from,
    to,
  ]);
  return rows.map(rowToFocusSession);
}

export async function insertFocusSession(db: DatabaseHandle, s: FocusSession): Promise<number> {
  const res = await db.execute(
    'INSERT INTO focus_sessions (task_id, kind, minutes, started_at, ended_at, created_at, completed) VALUES ($1, $2, $3, $4, $5, $6, $7)',
    [s.taskId, s.kind, s.minutes, s.startedAt, s.endedAt, s.createdAt, toFlag(s.completed)],
  );
  return newId(res.lastInsertId);
}

export function countFocusSessions(db: DatabaseHandle, from: number, to: number): Promise<number> {
  return scalar(db, 'SELECT COUNT(*) AS cnt FROM focus_sessions WHERE completed = 1 AND started_at >= $1 AND started_at < $2', [from, to]);
}

// ---- review logs --------------------------------------------------------------------------

export async function insertReviewLog(db: DatabaseHandle, r: ReviewLog): Promise<number> {
  const res = await db.execute('INSERT INTO review_logs (day, note, created_at) VALUES ($1, $2, $3)', [r.day, r.note, r.createdAt]);
  return newId(res.lastInsertId);
}

export async function latestReviewLog(db: DatabaseHandle, day: number): Promise<ReviewLog | null> {
  const rows = await db.select('SELECT * FROM review_logs WHERE day = $1 ORDER BY id DESC LIMIT 1', [day]);
  return rows.length > 0 ? rowToReviewLog(rows[0]) : null;
}

export async function listReviewLogs(db: DatabaseHandle, from: number, to: number): Promise<ReviewLog[]> {
  const rows = await db.select('SELECT * FROM review_logs WHERE day >= $1 AND day < $2 ORDER BY day ASC, id ASC', [from, to]);
  return rows.map(rowToReviewLog);
}
