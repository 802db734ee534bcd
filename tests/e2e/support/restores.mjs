// The damaged stores, backups, markers and recovery screen of the restore's end-to-end tests:
// a damaged mirv.db beside its automatic backups, the marker a commit writes, and the waits and
// reads of what the recovery screen and the notice above the pages say.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { backupName } from './dates.mjs';
import { rows } from './db.mjs';
import { preparedHome, waitFor } from './harness.mjs';
import { page, todayReady } from './page.mjs';
import { DAMAGED, damages, makeStore } from './stores.mjs';

export const RESTORE_REFUSAL = '数据库正在从备份恢复，改动没有保存，请稍后重试';
export const RECOVER = '用这份备份恢复';
export const PICK = '选择备份文件…';
export const EMPTY = '新建空的数据库…';
export const STAGED = 'mirv-restoring.db';
export const MARKER = 'mirv-restoring.json';

// ---- stores and backups ---------------------------------------------------------------------

/** A migrated mirv.db of `rows` tasks, damaged in twenty pages in the middle; answers its bytes. */
export function damagedStore(file, rows) {
  makeStore(file, rows);
  damages['twenty pages in the middle'](file);
  return readFileSync(file);
}

/** A backup task record with id `id`, titled `title`, written at `at`. */
export function backupTask(id, title, at, over = {}) {
  return {
    id,
    title,
    note: '',
    dueAt: 0,
    isAllDay: false,
    remindMinutes: -1,
    priority: 2,
    category: 'work',
    categoryId: 1,
    done: false,
    doneAt: 0,
    createdAt: at,
    updatedAt: at,
    parentId: 0,
    repeatRule: '',
    ...over,
  };
}

/** A backup document of the given lists (one category, 工作, unless given), exported at `at`. */
export function documentText(
  at,
  { tasks = [], tags = [], taskTags = [], categories = [{ id: 1, name: '工作', color: '#A93B2F', sort: 1 }] },
) {
  return JSON.stringify({ format: 'mirv-backup', version: 1, exportedAt: at, appVersion: '0.31.1', tasks, tags, taskTags, categories });
}

/** A backup document of `rows` tasks with ids 1…rows titled `${prefix} i`, exported at `at`. */
export function backupText(rows, prefix, at) {
  return documentText(at, { tasks: Array.from({ length: rows }, (_, i) => backupTask(i + 1, `${prefix} ${i + 1}`, at)) });
}

export function writeBackup(appDir, at, text) {
  mkdirSync(join(appDir, 'auto-backups'), { recursive: true });
  writeFileSync(join(appDir, 'auto-backups', backupName(at)), text);
}

/**
 * `home` with the day's automatic backup already written (one of a minute ago): a start of the
 * program finds none due and writes nothing into the backup folder, so that a test reading that
 * folder (or the notes of writes under way) meets only what it put there. Answers `home`.
 */
export function dayBackedUp(home) {
  const at = Date.now() - 60_000;
  writeBackup(home.appDir, at, documentText(at, {}));
  return home;
}

/**
 * A per-user folder past onboarding whose mirv.db of `rows` tasks is damaged, with an automatic
 * backup of an hour ago holding `backupRows` tasks titled `${prefix} i` (none without a number):
 * {home, file, damaged, at}.
 */
export function damagedHome(rows, backupRows = null, prefix = '备份') {
  const home = preparedHome();
  const file = join(home.appDir, 'mirv.db');
  const damaged = damagedStore(file, rows);
  const at = Date.now() - 3_600_000;
  if (backupRows !== null) writeBackup(home.appDir, at, backupText(backupRows, prefix, at));
  return { home, file, damaged, at };
}

export const asideNames = (dir) => readdirSync(dir).filter((n) => /^mirv-damaged-\d{8}-\d{6}(-\d+)?\.db$/.test(n));

/** The marker a commit writes for mirv.db (with its logs) and the staged store of `tasks` tasks in `dir`, naming `aside`. */
export function markerFor(dir, aside, tasks) {
  const st = statSync(join(dir, 'mirv.db'));
  const companions = {};
  for (const suffix of ['-wal', '-shm', '-journal']) {
    if (!existsSync(join(dir, `mirv.db${suffix}`))) continue;
    const c = statSync(join(dir, `mirv.db${suffix}`));
    companions[suffix] = { device: c.dev, inode: c.ino };
  }
  return JSON.stringify({
    staged: STAGED,
    aside,
    damaged: { device: st.dev, inode: st.ino, size: st.size },
    companions,
    stagedSize: statSync(join(dir, STAGED)).size,
    stagedTasks: tasks,
  });
}

/** Writes the marker as a commit does: the user's own file, private. */
export const writeMarker = (dir, text) => writeFileSync(join(dir, MARKER), text, { mode: 0o600 });

/** The one name a marker settling did not trust was set aside under ("unreadable" or "refused"). */
export function setAsideMarker(dir, kind) {
  const names = readdirSync(dir).filter((n) => new RegExp(`^mirv-restoring-${kind}-\\d{8}-\\d{6}(-\\d+)?\\.json$`).test(n));
  assert.equal(names.length, 1, names.join(', '));
  return names[0];
}

/** The damaged file is kept beside the store, once and as it was. */
export function keptAside(appDir, damaged) {
  const aside = asideNames(appDir);
  assert.equal(aside.length, 1);
  assert.deepEqual(readFileSync(join(appDir, aside[0])), damaged);
}

/** The store holds the tasks of backupText(count, prefix), in order and nothing else. */
export function holdsBackup(file, count, prefix) {
  const titles = rows(file, 'SELECT title FROM tasks ORDER BY id').map((r) => r.title);
  assert.deepEqual(
    titles,
    Array.from({ length: count }, (_, i) => `${prefix} ${i + 1}`),
  );
}

// ---- the page -------------------------------------------------------------------------------

/** Waits for the damaged store's notice with its offer of a backup. */
export async function offerShown(s) {
  await s.window('index.html');
  await s.waitText(DAMAGED);
  await waitFor(async () => (await page(s).text('.store-recovery__backup')) !== null, { what: 'the offer of a backup' });
}

/** Waits for Today and the notice above the pages whose main line is `main`: {p, detail}. */
export async function todayNotice(s, main) {
  await todayReady(s);
  const p = page(s);
  await waitFor(async () => (await p.text('.store-notice__text')) === main, { what: 'the notice' });
  return { p, detail: await p.text('.store-notice__detail') };
}

/** The backups on offer once every automatic one was read: [what, how many tasks, chosen]. */
export async function offers(s) {
  await waitFor(async () => (await page(s).count('.store-recovery__searching')) === 0, { what: 'every backup read' });
  return s.exec(`return [...document.querySelectorAll('.store-recovery__offer')].map((o) => [
    o.querySelector('.store-recovery__backup').textContent,
    o.querySelector('.store-recovery__count').textContent,
    o.querySelector('input[type=radio]').checked,
  ])`);
}

/** What the recovery screen says the start did not finish of a restore, once it says it. */
export const settledSaid = (s) => waitFor(() => page(s).text('.store-recovery__settled'), { what: 'what the start did not finish' });

/** Waits for the offer of a backup; answers what the screen says the start did not finish of a restore. */
export async function offerSaying(s) {
  await offerShown(s);
  return settledSaid(s);
}

/** Waits for the offer and for every backup to be read; the offers' [how many tasks, chosen] are `want`. */
export async function offeredCounts(s, want) {
  await offerShown(s);
  assert.deepEqual(
    (await offers(s)).map((o) => o.slice(1)),
    want,
  );
}
