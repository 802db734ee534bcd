// Another store copied over mirv.db in place while the program runs (cp, rsync --inplace, a
// restore by hand: the same file, its bytes rewritten): a check box on an old card changes
// nothing in the copy, the page drops the old cards with its notice and shows the copy; with no
// action at all, a quit leaves the copy byte for byte as it was copied, and sound.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterEach, describe, test } from 'node:test';
import { at, dayStart } from './support/dates.mjs';
import { insertTasks, rows as readRows, seed, write } from './support/db.mjs';
import { attachApp, BINARY, databaseReady, killApp, preparedHome, removeHome, waitFor } from './support/harness.mjs';
import { page, todayReady } from './support/page.mjs';
import { reservePort } from './support/ports.mjs';
import { exited } from './support/processes.mjs';
import { makeStore } from './support/stores.mjs';

const REPLACED_NOTICE = '数据库文件已被移走或替换';
const LOGS_ASIDE_NOTICE = '数据库文件被替换之前的改动已另存';

/** Writes `bytes` over `file` in place: its inode stays, as `cp` leaves it. */
function copyOver(file, bytes) {
  const before = statSync(file).ino;
  writeFileSync(file, bytes);
  assert.equal(statSync(file).ino, before, 'the copy made a new file');
}

describe('another store copied over mirv.db in place while the program runs', () => {
  let app;
  let home;
  let proc;
  let held;
  afterEach(async () => {
    await app?.close();
    proc?.kill('SIGKILL');
    await held?.release();
    if (home) {
      await killApp(home);
      await removeHome(home);
    }
    app = home = proc = held = undefined;
  });

  /**
   * The program (started here, so that its quit is the test's to see) showing two cards of its
   * own store, and another store with the same ids beside it.
   */
  async function started() {
    home = preparedHome();
    held = await reservePort();
    const target = `127.0.0.1:${held.port}`;
    proc = spawn(BINARY, [], { env: { ...home.env, WEBKIT_INSPECTOR_SERVER: target }, stdio: ['ignore', 'ignore', 'ignore'] });
    app = await attachApp(home.env, target);
    const s = app.session;
    const dbPath = join(home.appDir, 'mirv.db');
    await waitFor(() => databaseReady(dbPath), { what: 'database' });
    await todayReady(s);
    const today = dayStart(Date.now());
    const { count, texts } = page(() => s);
    await seed(
      s,
      dbPath,
      (db) =>
        insertTasks(db, [
          { id: 1, title: '买牛奶', dueAt: at(today, 23, 0) },
          { id: 2, title: '写报告', dueAt: at(today, 23, 30) },
        ]),
      { changes: () => count('.tabpane[data-pane="today"] .task-card'), what: 'the two cards' },
    );
    const cardTitles = () => texts('.tabpane[data-pane="today"] .task-card__title');
    await waitFor(async () => (await cardTitles()).join('|') === '买牛奶|写报告', { what: 'the two cards' });
    const other = join(home.dir, 'other.db');
    makeStore(other);
    write(other, (db) =>
      insertTasks(db, [
        { id: 1, title: '交房租', dueAt: at(today, 23, 0) },
        { id: 2, title: '别的库第二条', dueAt: at(today, 23, 30) },
      ]),
    );
    return { s, dbPath, cardTitles, copy: readFileSync(other), theirs: readRows(other, 'SELECT id, title, done FROM tasks ORDER BY id') };
  }

  test('a check box on an old card changes nothing in the copy; the page drops the old cards with its notice', async () => {
    const { s, dbPath, cardTitles, copy, theirs } = await started();
    const { text } = page(() => s);
    const callsBefore = (await s.pageCalls()).length;
    const check = '.tabpane[data-pane="today"] .task-card[data-task-id="1"] .task-card__check';
    await s.exec('document.querySelector(arguments[0]).scrollIntoView({ block: "center" })', [check]);
    await waitFor(async () => (await s.exec('return document.getAnimations().filter((a) => a.playState === "running").length')) === 0, {
      what: 'layout settled',
    });
    copyOver(dbPath, copy);
    await s.click(check);
    await waitFor(async () => (await cardTitles()).join('|') === '交房租|别的库第二条', { what: 'the copy shown' });
    assert.ok([REPLACED_NOTICE, LOGS_ASIDE_NOTICE].includes(await text('.store-notice__text')));
    await s.waitPageIdle(callsBefore);
    assert.deepEqual(readRows(dbPath, 'SELECT id, title, done FROM tasks ORDER BY id'), theirs);
    // The old file's log went aside under a name of its own, and the page says where.
    const aside = () => readdirSync(home.appDir).find((n) => /^mirv-replaced-\d{8}-\d{6}(-\d+)?\.db-wal$/.test(n));
    await waitFor(() => aside() !== undefined, { what: 'the old log set aside' });
    await waitFor(async () => (await text('.store-notice__text')) === LOGS_ASIDE_NOTICE, { what: 'the notice of the changes set aside' });
    assert.ok((await text('.store-notice__detail')).includes(aside()), await text('.store-notice__detail'));
  });

  test('with no action at all, a quit leaves the copy byte for byte as copied, and sound', async () => {
    const { dbPath, copy } = await started();
    copyOver(dbPath, copy);
    proc.kill('SIGTERM');
    assert.deepEqual(await exited(proc, { timeout: 120000 }), { code: 0, signal: null });
    assert.deepEqual(readFileSync(dbPath), copy);
    assert.deepEqual(readRows(dbPath, 'PRAGMA integrity_check'), [{ integrity_check: 'ok' }]);
    assert.deepEqual(
      readRows(dbPath, 'SELECT title FROM tasks ORDER BY id').map((r) => r.title),
      ['交房租', '别的库第二条'],
    );
  });
});
