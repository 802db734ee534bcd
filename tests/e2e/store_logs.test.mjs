// The logs of a store never serve another file, on the real program: a damaged store in WAL mode
// whose WAL holds rows never copied into it (nothing copies into a damaged file) is replaced by
// hand between two starts, the file alone, as a person does with a file manager or a copy over
// it; the next start opens her file with her tasks, and the old WAL is kept beside a damaged name.
import assert from 'node:assert/strict';
import { copyFileSync, mkdtempSync, readdirSync, readFileSync, renameSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { describe, test } from 'node:test';
import Database from 'better-sqlite3';
import { dayStart } from './support/dates.mjs';
import { insertTasks, rows } from './support/db.mjs';
import { preparedHome, startApp } from './support/harness.mjs';
import { todayReady } from './support/page.mjs';
import { DAMAGED, damages, makeStore } from './support/stores.mjs';

/**
 * mirv.db of 3,000 tasks, forty more written into its WAL and never copied into the file (the
 * file and its WAL taken while the writer was still open, as a crash leaves them), then twenty
 * pages in the middle of the file overwritten with noise. Answers the WAL's bytes.
 */
function damagedWithRowsInWal(file) {
  const stage = mkdtempSync(join(tmpdir(), 'mirv-stage-'));
  try {
    const staged = join(stage, 'mirv.db');
    makeStore(staged, 3000);
    const db = new Database(staged);
    db.pragma('wal_autocheckpoint = 0');
    insertTasks(
      db,
      Array.from({ length: 40 }, (_, i) => ({ title: `旧库里的任务 ${i + 1}`, note: 'w'.repeat(200) })),
    );
    copyFileSync(staged, file);
    copyFileSync(staged + '-wal', file + '-wal');
    db.close();
  } finally {
    rmSync(stage, { recursive: true, force: true });
  }
  damages['twenty pages in the middle'](file);
  return readFileSync(file + '-wal');
}

/** Her own store, kept elsewhere: two tasks of today, all in the file. */
function herStore(folder) {
  const file = join(folder, 'mirv-她的备份.db');
  makeStore(file, 0);
  const db = new Database(file);
  const today = dayStart(Date.now());
  insertTasks(db, [
    { title: '她的任务一', dueAt: today, isAllDay: 1 },
    { title: '她的任务二', dueAt: today, isAllDay: 1 },
  ]);
  db.pragma('wal_checkpoint(TRUNCATE)');
  db.close();
  return file;
}

const ways = {
  // A file manager writes the new file under a name of its own and renames it into place.
  'renamed into place, as a file manager puts it': (file, hers) => {
    copyFileSync(hers, file + '.part');
    renameSync(file + '.part', file);
  },
  // cp over it: the same file, its bytes written anew.
  'copied over it in place': (file, hers) => copyFileSync(hers, file),
};

describe('a damaged store replaced by hand between two starts', () => {
  for (const [way, replace] of Object.entries(ways)) {
    test(`${way}: the next start opens her file with her tasks, the old WAL kept aside`, async () => {
      const home = preparedHome();
      const file = join(home.appDir, 'mirv.db');
      const wal = damagedWithRowsInWal(file);
      const kept = mkdtempSync(join(tmpdir(), 'mirv-hers-'));
      const hers = herStore(kept);

      let app = await startApp({ home });
      try {
        await app.session.window('index.html');
        await app.session.waitText(DAMAGED);
      } finally {
        await app.close({ keepHome: true });
      }
      // Nothing copied the WAL into the damaged file: it stays, as it was, under the store's name.
      assert.deepEqual(readFileSync(file + '-wal'), wal);

      replace(file, hers);
      app = await startApp({ home });
      try {
        const s = app.session;
        await s.window('index.html');
        await todayReady(s);
        await s.waitText('她的任务一');
        await s.waitText('她的任务二');
        assert.ok(!(await s.bodyText()).includes(DAMAGED));
        assert.deepEqual(
          rows(file, 'SELECT title FROM tasks ORDER BY id').map((r) => r.title),
          ['她的任务一', '她的任务二'],
        );
        const aside = readdirSync(home.appDir).filter((n) => /^mirv-damaged-\d{8}-\d{6}\.db-wal$/.test(n));
        assert.equal(aside.length, 1, readdirSync(home.appDir).join(', '));
        assert.deepEqual(readFileSync(join(home.appDir, aside[0])), wal);
        assert.ok(app.log().includes('belong to another file'), app.log());
      } finally {
        await app.close();
        rmSync(kept, { recursive: true, force: true });
      }
    });
  }
});
