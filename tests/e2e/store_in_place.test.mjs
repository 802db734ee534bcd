// Another store copied over mirv.db in place while the program rests (cp, rsync --inplace, a
// restore by hand: the same file, its bytes rewritten): a check box on an old card, clicked the
// moment the program tells of the change, changes nothing in the copy, and the page drops the old
// cards with its notice and shows the copy; with no action at all, a quit leaves the copy byte for
// byte as it was copied, and sound. Changes the program could not copy into its file before the
// copy landed (another program's read kept its log from the file, and that program died with it
// open) are set aside: the page tells of them by their path and what they hold, at every start
// until the person has said 知道了 (by the keyboard), and the start after says nothing.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterEach, describe, test } from 'node:test';
import { at, dayStart } from './support/dates.mjs';
import { insertTasks, rows as readRows, seed, write } from './support/db.mjs';
import { attachApp, BINARY, databaseReady, killApp, preparedHome, removeHome, startApp, waitFor } from './support/harness.mjs';
import { KEY, page, todayReady } from './support/page.mjs';
import { reservePort } from './support/ports.mjs';
import { exited } from './support/processes.mjs';
import { holdStore, makeStore, programRests, quickAdd, storeIdentity, walCommits } from './support/stores.mjs';

const REPLACED_NOTICE = '数据库文件已被移走或替换';
const LOGS_ASIDE_NOTICE = '数据库文件被替换之前的改动已另存';

/** Writes `bytes` over `file` in place: its inode stays, as `cp` leaves it. */
function copyOver(file, bytes) {
  const before = statSync(file).ino;
  writeFileSync(file, bytes);
  assert.equal(statSync(file).ino, before, 'the copy made a new file');
}

describe('another store copied over mirv.db in place while the program rests', () => {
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
   * own store, whose header names its identity, and another store with the same ids and an
   * identity of its own beside it.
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
    await waitFor(() => storeIdentity(dbPath) !== 0, { what: "the store's identity in its header" });
    const other = join(home.dir, 'other.db');
    makeStore(other);
    write(other, (db) => {
      insertTasks(db, [
        { id: 1, title: '交房租', dueAt: at(today, 23, 0) },
        { id: 2, title: '别的库第二条', dueAt: at(today, 23, 30) },
      ]);
      db.pragma('application_id = 512345678');
    });
    return {
      s,
      dbPath,
      cardTitles,
      other,
      copy: readFileSync(other),
      theirs: readRows(other, 'SELECT id, title, done FROM tasks ORDER BY id'),
    };
  }

  test('a check box on an old card, clicked as the change is told, changes nothing in the copy; the page drops the old cards with its notice', async () => {
    const { s, dbPath, cardTitles, copy, theirs } = await started();
    const { text } = page(() => s);
    // The person clicks the old card the moment the program's word of the change reaches the
    // page: before the page has dropped it.
    const check = '.tabpane[data-pane="today"] .task-card[data-task-id="1"] .task-card__check';
    const armed = await s.run(
      `await mirv.listen('mirv://store-file', () => {
         if (window.__clickedOld !== undefined) return;
         const check = document.querySelector(args.check);
         window.__clickedOld = !!check;
         check?.click();
       });
       return true;`,
      { check },
    );
    assert.ok(armed.ok, JSON.stringify(armed));
    const callsBefore = (await s.pageCalls()).length;
    await programRests(home, dbPath);
    copyOver(dbPath, copy);
    assert.equal(await waitFor(() => s.exec('return window.__clickedOld ?? null'), { what: 'the click on the old card' }), true);
    await waitFor(async () => (await cardTitles()).join('|') === '交房租|别的库第二条', { what: 'the copy shown' });
    assert.equal(await text('.store-notice__text'), REPLACED_NOTICE);
    await s.waitPageIdle(callsBefore);
    assert.deepEqual(readRows(dbPath, 'SELECT id, title, done FROM tasks ORDER BY id'), theirs);
    // Nothing of the program's was left to go aside: it had let go of the file before the copy.
    assert.deepEqual(
      readdirSync(home.appDir).filter((n) => /^mirv-(replaced|damaged)-/.test(n)),
      [],
    );
  });

  test('with no action at all, a quit leaves the copy byte for byte as copied, and sound', async () => {
    const { dbPath, copy } = await started();
    await programRests(home, dbPath);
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

  test('copied with cp while another program, killed since, kept its log from the file, then a quit and a start: the log set aside is told by its path and count until 知道了', async () => {
    const { s, dbPath, other, copy } = await started();
    // Another program reads the store and holds its snapshot: the program's changes after it stay
    // in the log, which no close may copy into the file while that reader is there.
    const reader = await holdStore(dbPath, 'read');
    try {
      for (const title of ['复制前的任务一', '复制前的任务二', '复制前的任务三']) assert.match(await quickAdd(s, title), /^已添加/);
      await programRests(home, dbPath);
    } finally {
      // It dies with the file open: the log stays, with the changes the program acknowledged.
      await reader.kill();
    }
    assert.ok(walCommits(readFileSync(dbPath + '-wal')) >= 3, 'the log kept nothing');
    const before = readFileSync(dbPath);
    assert.equal(spawnSync('cp', [other, dbPath]).status, 0);
    proc.kill('SIGTERM');
    assert.deepEqual(await exited(proc, { timeout: 120000 }), { code: 0, signal: null });
    await app.close();
    app = undefined;
    assert.deepEqual(readFileSync(dbPath), copy);
    // (Under a name of its own: the name of logs found beside another file at an open.)
    const asideNames = readdirSync(home.appDir).filter((n) => /^mirv-(replaced|damaged)-\d{8}-\d{6}(-\d+)?\.db-wal$/.test(n));
    assert.equal(asideNames.length, 1, readdirSync(home.appDir).join(', '));
    const aside = join(home.appDir, asideNames[0]);
    const commits = walCommits(readFileSync(aside));
    assert.ok(commits >= 3, `${commits} transactions in ${aside}`);
    // What was acknowledged is in it: the file as it was, read through that log.
    const rebuilt = mkdtempSync(join(tmpdir(), 'mirv-aside-'));
    try {
      writeFileSync(join(rebuilt, 'mirv.db'), before);
      writeFileSync(join(rebuilt, 'mirv.db-wal'), readFileSync(aside));
      const titles = readRows(join(rebuilt, 'mirv.db'), "SELECT title FROM tasks WHERE title LIKE '复制前的任务%' ORDER BY id");
      assert.deepEqual(
        titles.map((r) => r.title),
        ['复制前的任务一', '复制前的任务二', '复制前的任务三'],
      );
    } finally {
      rmSync(rebuilt, { recursive: true, force: true });
    }

    // The next start tells of it: the log by its own path, and how many changes it holds.
    app = await startApp({ home });
    const t = app.session;
    const { count, texts, text, press } = page(() => t);
    await t.window('index.html');
    await todayReady(t);
    await waitFor(async () => (await count('[data-logs-aside]')) === 1, { what: 'the notice of the log set aside' });
    assert.equal(await text('[data-logs-aside] .store-notice__text'), LOGS_ASIDE_NOTICE);
    const lines = await texts('[data-logs-aside] .store-notice__logs li');
    assert.equal(lines.length, 1, JSON.stringify(lines));
    assert.ok(lines[0].startsWith(`${aside}（${commits} 次改动，`), lines[0]);
    assert.ok((await text('[data-logs-aside] .store-notice__detail')).includes(`文件位置：${dbPath}。`));
    // The copy is what the page shows.
    await waitFor(async () => (await texts('.tabpane[data-pane="today"] .task-card__title')).join('|') === '交房租|别的库第二条', {
      what: 'the copy shown',
    });
    await page(t).bothThemesAndNarrow('store-logs-aside');

    // 知道了 by the keyboard: the notice is the first stop of the window.
    await t.exec('document.activeElement?.blur(); window.scrollTo(0, 0);');
    let reached = false;
    for (let i = 0; i < 10 && !reached; i++) {
      await press(KEY.TAB);
      reached = await t.exec('return document.activeElement?.matches("[data-logs-aside] .store-notice__seen") === true');
    }
    assert.ok(reached, 'the button 知道了 reached by Tab');
    await page(t).screenshot('store-logs-aside-focused');
    const calls = (await t.pageCalls()).length;
    await press(KEY.ENTER);
    await t.waitPageCall('store_logs_seen', { after: calls });
    await waitFor(async () => (await count('[data-logs-aside]')) === 0, { what: 'the notice gone' });
    await app.close({ keepHome: true });
    app = undefined;

    // The start after says nothing of it; the log stays where it went.
    app = await startApp({ home });
    const u = app.session;
    await u.window('index.html');
    await todayReady(u);
    assert.equal(await page(u).count('[data-logs-aside]'), 0);
    assert.ok(!(await u.bodyText()).includes('改动已另存'));
    assert.deepEqual(
      readdirSync(home.appDir).filter((n) => n === asideNames[0]),
      asideNames,
    );
  });
});
