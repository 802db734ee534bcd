// mirv.db from the test's side: rows read through a connection of the test's own, and rows
// written as another writer would (the agent server, an import) and announced to the page as an
// outside change, after which the test waits until the page shows them.

import assert from 'node:assert/strict';
import Database from 'better-sqlite3';
import { waitFor } from './harness.mjs';

/** The rows a query answers, read through a read-only connection opened for it. */
export function rows(path, sql, ...args) {
  const db = new Database(path, { readonly: true });
  try {
    db.pragma('busy_timeout = 5000');
    return db.prepare(sql).all(...args);
  } finally {
    db.close();
  }
}

/** Runs `fn(db)` on a writing connection opened for it (it waits out the page's writes); answers what `fn` answers. */
export function write(path, fn) {
  const db = new Database(path);
  try {
    db.pragma('busy_timeout = 5000');
    return fn(db);
  } finally {
    db.close();
  }
}

/**
 * Inserts tasks, in order: each `{title, ...}` names its columns in camel case (`id`, `note`,
 * `dueAt`, `startAt`, `isAllDay`, `remindMinutes`, `priority`, `categoryId`, `done`, `doneAt`,
 * `createdAt`, `updatedAt`, `parentId`, `repeatRule`) and gets the column's default for what it
 * leaves out (the times default to `now`). `parent` makes it a subtask of the task of that title
 * inserted before it; `tags` links it to tags by name, made when missing. Answers the ids by title.
 */
export function insertTasks(db, tasks, { now = Date.now() } = {}) {
  const ins = db.prepare(
    `INSERT INTO tasks (id, title, note, due_at, start_at, is_all_day, remind_minutes, priority, category_id, done, done_at, created_at, updated_at, parent_id, repeat_rule)
     VALUES (@id, @title, @note, @dueAt, @startAt, @isAllDay, @remindMinutes, @priority, @categoryId, @done, @doneAt, @createdAt, @updatedAt, @parentId, @repeatRule)`,
  );
  const tag = db.prepare("INSERT OR IGNORE INTO tags (name, name_key, color, created_at) VALUES (?, ?, 'brand', ?)");
  const tagId = db.prepare('SELECT id FROM tags WHERE name_key = ?');
  const link = db.prepare('INSERT OR IGNORE INTO task_tags (task_id, tag_id, created_at) VALUES (?, ?, ?)');
  const ids = {};
  for (const { parent, tags = [], ...t } of tasks) {
    const r = ins.run({
      id: null,
      note: '',
      dueAt: 0,
      startAt: 0,
      isAllDay: 0,
      remindMinutes: -1,
      priority: 2,
      categoryId: 0,
      done: 0,
      doneAt: 0,
      createdAt: now,
      updatedAt: now,
      parentId: parent ? ids[parent] : 0,
      repeatRule: '',
      ...t,
    });
    ids[t.title] = Number(r.lastInsertRowid);
    for (const name of tags) {
      tag.run(name, name.toLowerCase(), now);
      link.run(ids[t.title], tagId.get(name.toLowerCase()).id, now);
    }
  }
  return ids;
}

/** Focus sessions of work: each `{startedAt, minutes, completed = 1}`. */
export function insertFocusSessions(db, sessions) {
  const ins = db.prepare(
    "INSERT INTO focus_sessions (task_id, kind, minutes, started_at, ended_at, created_at, completed) VALUES (0, 'work', ?, ?, ?, ?, ?)",
  );
  for (const f of sessions) ins.run(f.minutes, f.startedAt, f.startedAt + f.minutes * 60_000, f.startedAt, f.completed ?? 1);
}

/** Tells the pages that the data changed outside them, as the agent server does after a write. */
export async function announce(session) {
  const r = await session.run(`await mirv.emit('mirv://agent-data-changed', null); return 1;`);
  assert.ok(r.ok, JSON.stringify(r));
}

/**
 * Rows written straight into the database at `path` by `fill(db)`, announced to the page of
 * `session` as an outside change; then waits until the page shows them: until `shown(result)`
 * holds, or with `changes`, until what `changes()` reads differs from what it read before the
 * announcement (neither: no wait). With `idle` it also waits until the page has answered every
 * call it made from the announcement on (the reload that showed the rows has ended, so nothing
 * of it redraws the page later). Answers what `fill` answered.
 */
export async function seed(session, path, fill, { shown, changes, idle = false, what = 'the seeded rows shown' } = {}) {
  // What the page shows is read before the write: the program hears another program's write by
  // itself, and may show the rows before the announcement.
  const before = changes ? await changes() : undefined;
  const calls = idle ? (await session.pageCalls()).length : 0;
  const result = write(path, fill);
  await announce(session);
  if (shown) await waitFor(() => shown(result), { what });
  if (changes) await waitFor(async () => (await changes()) !== before, { what });
  if (idle) await session.waitPageIdle(calls);
  return result;
}
