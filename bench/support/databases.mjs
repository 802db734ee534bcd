// @ts-check
// Databases for the benchmarks: a migrated empty mirv.db made by the program itself, and one
// filled with the tasks of a lived-in store.

import { copyFileSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import Database from 'better-sqlite3';
import { backupName } from '../../tests/e2e/support/dates.mjs';
import { freshHome, preparedHome, startApp, waitFor } from '../../tests/e2e/support/harness.mjs';

/** The web process may still be writing its caches a moment after the program ended. */
export const removeDir = (dir) => {
  try {
    rmSync(dir, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
  } catch {
    /* left in the temporary folder */
  }
};

const DAY = 86_400_000;

/**
 * A fresh per-user folder for one start. With a `database`: past onboarding, holding a copy of
 * it (without one, no mirv.db). With `backedUp`: the day's automatic backup is there already, as
 * on every start but the first of a day. `env` adds to the program's environment.
 */
export function benchHome(database, { backedUp = false, env = {} } = {}) {
  const home = freshHome();
  Object.assign(home.env, env);
  mkdirSync(home.appDir, { recursive: true });
  if (database) {
    writeFileSync(join(home.appDir, 'onboarding.done'), '1');
    copyFileSync(database, join(home.appDir, 'mirv.db'));
  }
  if (backedUp) {
    mkdirSync(join(home.appDir, 'auto-backups'), { recursive: true });
    writeFileSync(join(home.appDir, 'auto-backups', backupName(Date.now() - 60_000)), '{}');
  }
  return home;
}

/**
 * mulberry32: small, fast and without the short cycles of an LCG's low bits; `rand(n)` in 0..n-1.
 * @param {number} seed
 */
export function mulberry32(seed) {
  return (/** @type {number} */ n) => {
    seed = (seed + 0x6d2b79f5) | 0;
    let t = Math.imul(seed ^ (seed >>> 15), 1 | seed);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((((t ^ (t >>> 14)) >>> 0) / 4294967296) * n) | 0;
  };
}

/** Tasks of today in a spread store (see `spreadDatabase`). */
export const SPREAD_TODAY_TASKS = 40;

/**
 * A store of `count` tasks spread over two years: the same day's Today at any size
 * (SPREAD_TODAY_TASKS tasks from 08:00, one every 20 minutes), the rest a year back (nearly all
 * done) and a year ahead, one in ten undated.
 * @param {string} empty
 * @param {string} dir
 * @param {number} count
 */
export function spreadDatabase(empty, dir, count) {
  const rand = mulberry32(20250610);
  const sod = new Date(new Date().setHours(0, 0, 0, 0)).getTime();
  const due = (/** @type {number} */ i, /** @type {number} */ now) => {
    if (i < SPREAD_TODAY_TASKS) return sod + 8 * 3_600_000 + i * 20 * 60_000;
    if (rand(10) === 0) return 0;
    const at = now + (rand(730) - 365) * DAY + (rand(24 * 60) - 12 * 60) * 60_000;
    // Today's tasks are the same in every store.
    return at >= sod && at < sod + DAY ? at + 2 * DAY : at;
  };
  mkdirSync(dir, { recursive: true });
  return fullDatabase(empty, dir, { count, rand, due });
}

/** The benches' default random numbers: a small LCG, `rand(n)` in 0..n-1. */
function lcg(seed) {
  return (n) => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return seed % n;
  };
}

/** A migrated, empty mirv.db made by the program itself. */
export async function emptyDatabase(dir) {
  const home = preparedHome();
  const app = await startApp({ home });
  try {
    const s = app.session;
    await waitFor(async () => s.exec('return performance.getEntriesByName("today-list-painted").length === 1'), {
      timeout: 60000,
      what: 'first start',
    });
  } finally {
    await app.close({ keepHome: true });
  }
  const db = new Database(join(home.appDir, 'mirv.db'));
  db.pragma('wal_checkpoint(TRUNCATE)');
  db.close();
  const out = join(dir, 'empty.db');
  copyFileSync(join(home.appDir, 'mirv.db'), out);
  removeDir(home.dir);
  return out;
}

/**
 * `count` (10,000) tasks of a lived-in database: due dates over the past year and the next two months,
 * nearly all past ones done, some undated, one in ten a subtask, a fifth tagged. A bench may bring
 * its own random numbers, titles, notes and due instants (each drawn from `rand`: the title, the
 * note, then the due; a due of 0 is undated).
 */
export function fullDatabase(
  empty,
  dir,
  {
    count = 10_000,
    rand = lcg(20250610),
    title = (i) => `任务 ${i + 1} ${['整理', '回复', '准备', '检查', '预约'][rand(5)]}${['周报', '邮件', '材料', '账单', '体检'][rand(5)]}`,
    note = (i) => (rand(4) === 0 ? '备注 ' + i : ''),
    due = (/** @type {number} */ _i, /** @type {number} */ now) =>
      rand(20) === 0 ? 0 : now + (rand(425) - 365) * DAY + (rand(24 * 60) - 12 * 60) * 60_000,
  } = {},
) {
  const out = join(dir, 'full.db');
  copyFileSync(empty, out);
  const db = new Database(out);
  const now = Date.now();
  const insert = db.prepare(
    `INSERT INTO tasks (title, note, due_at, start_at, is_all_day, priority, category_id, done, done_at, created_at, updated_at, parent_id)
     VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)`,
  );
  const tagNames = ['工作', '家', '读书', '会议', '健康'];
  const link = db.prepare('INSERT OR IGNORE INTO task_tags (task_id, tag_id, created_at) VALUES (?, ?, ?)');
  db.transaction(() => {
    const tagIds = tagNames.map((name) =>
      Number(
        db.prepare("INSERT INTO tags (name, name_key, color, created_at) VALUES (?, ?, 'brand', ?)").run(name, name, now).lastInsertRowid,
      ),
    );
    const parents = [];
    for (let i = 0; i < count; i++) {
      const t = title(i);
      const n = note(i);
      const at = due(i, now);
      const undated = at === 0;
      const allDay = !undated && rand(3) === 0;
      const dueAt = allDay ? new Date(new Date(at).setHours(0, 0, 0, 0)).getTime() : at;
      const past = dueAt > 0 && dueAt < now - DAY;
      const done = past ? rand(100) < 97 : rand(10) === 0;
      const start = !allDay && dueAt > 0 && rand(4) === 0 ? dueAt - 3_600_000 : 0;
      const parent = parents.length > 0 && rand(10) === 0 ? parents[rand(parents.length)] : 0;
      const r = insert.run(
        t,
        n,
        dueAt,
        start,
        allDay ? 1 : 0,
        rand(4),
        rand(5),
        done ? 1 : 0,
        done ? Math.max(1, dueAt || now) : 0,
        now - rand(400) * DAY,
        now,
        parent,
      );
      const id = Number(r.lastInsertRowid);
      if (parent === 0 && rand(8) === 0) parents.push(id);
      if (rand(5) === 0) link.run(id, tagIds[rand(tagIds.length)], now);
    }
  })();
  db.pragma('wal_checkpoint(TRUNCATE)');
  db.close();
  return out;
}
