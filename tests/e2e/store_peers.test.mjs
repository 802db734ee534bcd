// mirv.db shared with other programs, on the real program with its agent server on: another
// program's SQLite connection that writes and closes while the program runs (the program's
// writes after it reach every reader and survive a SIGKILL); a store whose writer died inside a
// transaction (a hot journal), damaged elsewhere or only interrupted; a store another program
// keeps locked through every try of the integrity check; and mirv.db moved away and another
// made while the program runs. Screenshots of the held-back store's notice (light and dark, and
// the 420 px window) go to build/screenshots/.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, readFileSync, renameSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, test } from 'node:test';
import Database from 'better-sqlite3';
import { backupName, ymd } from './support/dates.mjs';
import { insertTasks, rows, seed } from './support/db.mjs';
import { killApp, preparedHome, ROOT, startApp, waitFor } from './support/harness.mjs';
import { exited } from './support/processes.mjs';
import { page, todayReady } from './support/page.mjs';
import { startTrayHost } from './support/stand_ins.mjs';
import {
  agentUp,
  backupText,
  callTool,
  choose,
  DAMAGED,
  enableAgent,
  hotJournalStore,
  makeStore,
  quickAdd,
  writeRefused,
} from './support/stores.mjs';

const onDisplay = !!process.env.DISPLAY && !!process.env.DBUS_SESSION_BUS_ADDRESS;
const EMPTY = '新建空的数据库…';
const RECOVER = '用这份备份恢复';
const UNCHECKED = '数据库文件未能完成检查，暂不打开';

/** Waits until a new connection of the test's own (another program) reads what `check` wants. */
const seenOutside = (file, sql, check, what) =>
  waitFor(
    () => {
      try {
        return check(rows(file, sql));
      } catch {
        return false;
      }
    },
    { timeout: 15000, what },
  );

/**
 * The program started on a prepared per-user folder whose mirv.db `lay(file, appDir)` laid out,
 * with its agent server on: {home, file, laid (what `lay` answered), agent, app, s, close}.
 */
async function startWithAgent(lay) {
  const home = preparedHome();
  const file = join(home.appDir, 'mirv.db');
  const laid = lay(file, home.appDir);
  const agent = await enableAgent(home.appDir);
  let app;
  try {
    app = await startApp({ home });
  } catch (e) {
    await agent.release();
    throw e;
  }
  const close = async (options) => {
    await app.close(options);
    if (!options?.keepHome) await agent.release();
  };
  return { home, file, laid, agent, app, s: app.session, close };
}

const asideNames = (dir) => readdirSync(dir).filter((n) => /^mirv-damaged-\d{8}-\d{6}(-\d+)?\.db$/.test(n));

describe(
  'another program writes to mirv.db and closes it while the program runs',
  { skip: !onDisplay && 'needs xvfb-run and dbus-run-session' },
  () => {
    test("the tray's 完成这条, a quick add and an agent's task reach every new connection, and survive a SIGKILL", async () => {
      const tray = await startTrayHost();
      const { home, file, agent, s, close } = await startWithAgent((f) => makeStore(f));
      try {
        await todayReady(s);
        // Both of the program's openers are on the file: the page's and the agent's pool.
        await agentUp(agent);
        assert.equal((await callTool(agent, 'create_task', { title: '代理先写的' })).error, false);

        // Another program's connection writes a repeating task due a minute ago and closes.
        const now = Date.now();
        const { 站会: id } = await seed(s, file, (db) =>
          insertTasks(db, [{ title: '站会', dueAt: now - 60_000, repeatRule: 'd:1::0' }], { now }),
        );
        // It did not take itself for the last user of the file: the program's log is still there.
        assert.ok(existsSync(file + '-wal') && existsSync(file + '-shm'), 'the WAL was removed under the program');

        await waitFor(async () => (await tray.request('item')).tooltip?.title.startsWith('下一条：站会 · '), {
          what: "the tray's next task",
        });
        await tray.request('click', { label: '完成这条' });
        const series = (r) => r.length === 2 && r[0].id === id && r[0].done === 1 && r[1].done === 0 && r[1].due_at > r[0].due_at;
        const seriesSql = "SELECT id, done, due_at FROM tasks WHERE title = '站会' ORDER BY id";
        await seenOutside(file, seriesSql, series, 'the completion and the next instance, from outside');
        assert.match(await quickAdd(s, '外面写过之后'), /^已添加/);
        await seenOutside(file, "SELECT 1 FROM tasks WHERE title = '外面写过之后'", (r) => r.length === 1, 'the quick add, from outside');
        assert.equal((await callTool(agent, 'create_task', { title: '代理后写的' })).error, false);
        await seenOutside(file, "SELECT 1 FROM tasks WHERE title = '代理后写的'", (r) => r.length === 1, "the agent's task, from outside");

        // Killed: everything acknowledged is in the store for the next reader.
        await killApp(home);
        assert.ok(series(rows(file, seriesSql)), JSON.stringify(rows(file, seriesSql)));
        const titles = rows(file, 'SELECT title FROM tasks').map((r) => r.title);
        for (const t of ['代理先写的', '外面写过之后', '代理后写的']) assert.ok(titles.includes(t), `${t} lost after the kill`);
      } finally {
        await close();
        await tray.close();
      }
    });
  },
);

describe('a store whose writer died inside a transaction (a hot journal)', () => {
  const cases = [
    { name: 'damaged elsewhere, at schema 1, then an empty store', version: 1, out: 'empty' },
    { name: 'damaged elsewhere, at the current schema, then an empty store', version: 5, out: 'empty' },
    { name: 'damaged elsewhere, at the current schema, then the automatic backup', version: 5, out: 'backup' },
  ];
  for (const c of cases) {
    test(`${c.name}: named at the start, nothing writes to it or its journal, and the agent answers once the way out is taken`, async () => {
      const started = await startWithAgent((f, appDir) => {
        if (c.out === 'backup') {
          const at = Date.now() - 3_600_000;
          mkdirSync(join(appDir, 'auto-backups'));
          writeFileSync(join(appDir, 'auto-backups', backupName(at)), backupText('备份里的任务', at));
        }
        return hotJournalStore(f, { version: c.version, damaged: true });
      });
      const { home, file, laid: before, agent, app, s, close } = started;
      try {
        await s.window('index.html');
        await s.waitText(DAMAGED);
        assert.ok((await s.bodyText()).includes(`文件位置：${file}。文件保持原样，没有做任何改动。`));
        assert.equal(await s.exec('return document.querySelector("[data-quickadd]")'), null);
        // A quick add as the page's repository sends it is refused.
        await writeRefused(s, file);
        // The agent waits for the way out instead of opening it.
        await waitFor(() => app.log().includes(`[agent] waiting for ${file}: the database is damaged`), { what: "the agent's wait" });
        assert.ok(!app.log().includes('[agent] serve error'), app.log());
        assert.deepEqual(readFileSync(file), before.bytes);
        assert.deepEqual(readFileSync(file + '-journal'), before.journal);
        assert.equal(existsSync(file + '-wal'), false);

        if (c.out === 'empty') {
          await choose(s, EMPTY);
          await choose(s, '确定新建');
          await page(s).toastSeen(/^已新建空的数据库；损坏的文件已保留为 mirv-damaged-\d{8}-\d{6}\.db$/);
        } else {
          await choose(s, RECOVER);
          await page(s).toastSeen(/^已用自动备份恢复（新增 1.*）；损坏的文件已保留为 mirv-damaged-/, { timeout: 60000 });
        }
        await todayReady(s);
        // The damaged file and its journal are kept beside the new store as they were.
        const aside = asideNames(home.appDir);
        assert.equal(aside.length, 1);
        assert.deepEqual(readFileSync(join(home.appDir, aside[0])), before.bytes);
        assert.deepEqual(readFileSync(join(home.appDir, aside[0] + '-journal')), before.journal);
        // The agent starts on the usable store, and writes there.
        await agentUp(agent);
        const created = await callTool(agent, 'create_task', { title: '新库里代理写的' });
        assert.equal(created.error, false, created.text);
        assert.match(await quickAdd(s, '新库里的'), /^已添加/);
        await app.close({ keepHome: true });
        assert.equal(rows(file, "SELECT count(*) AS n FROM tasks WHERE title IN ('新库里代理写的', '新库里的')")[0].n, 2);
      } finally {
        await close();
      }
    });
  }

  test('only interrupted (a power cut): the store opens as before, rolled back to its rows before the transaction', async () => {
    const { file, agent, app, s, close } = await startWithAgent((f) => hotJournalStore(f));
    try {
      await todayReady(s);
      assert.match(await quickAdd(s, '断电之后'), /^已添加/);
      await agentUp(agent);
      await app.close({ keepHome: true });
      assert.equal(rows(file, 'SELECT count(*) AS n FROM tasks')[0].n, 3001);
      assert.equal(rows(file, "SELECT count(*) AS n FROM tasks WHERE note LIKE 'y%'")[0].n, 0);
      assert.equal(existsSync(file + '-journal'), false);
      assert.deepEqual([...readFileSync(file).subarray(18, 20)], [2, 2]);
    } finally {
      await close();
    }
  });
});

describe('a store whose integrity check could not run', () => {
  test('another program holds its lock through every try of the check: held back in words, nothing written, and checked again at the next start', async () => {
    let holder;
    const { home, file, agent, app, s, close } = await startWithAgent((f) => {
      makeStore(f, 50);
      const db = new Database(f);
      db.pragma('journal_mode = DELETE');
      db.close();
      // Another program takes the file's exclusive lock, and keeps it until its input ends.
      holder = spawn(
        process.execPath,
        [
          '--input-type=module',
          '-e',
          `import Database from 'better-sqlite3';
           const db = new Database(process.argv[1]);
           db.exec('BEGIN EXCLUSIVE');
           console.log('held');
           process.stdin.on('data', () => {});
           process.stdin.on('end', () => { db.exec('COMMIT'); db.close(); });`,
          f,
        ],
        { cwd: ROOT, stdio: ['pipe', 'pipe', 'inherit'] },
      );
      return null;
    });
    try {
      await new Promise((resolve) => holder.stdout.once('data', resolve));
      const before = readFileSync(file);
      await s.window('index.html');
      // Each try of the check waits the 5 s a lock is waited for; the page waits for the check.
      await s.waitText(UNCHECKED, 90000);
      const text = await s.bodyText();
      assert.ok(text.includes(`文件位置：${file}。原因：打开前的完整性检查没能进行`), text);
      assert.ok(!text.includes('损坏'), text);
      assert.equal(await s.exec('return document.querySelector("[data-quickadd]")'), null);
      await waitFor(() => app.log().includes(`[agent] waiting for ${file}: its integrity check could not run`), {
        what: "the agent's wait",
      });
      await page(s).bothThemesAndNarrow('store-unchecked');
      holder.stdin.end();
      assert.deepEqual(await exited(holder), { code: 0, signal: null });
      assert.deepEqual(readFileSync(file), before);
      await app.close({ keepHome: true });

      // The next start checks again, and the store opens as before.
      const again = await startApp({ home });
      try {
        await todayReady(again.session);
        assert.match(await quickAdd(again.session, '检查过了'), /^已添加/);
        await agentUp(agent);
      } finally {
        await again.close({ keepHome: true });
      }
      assert.equal(rows(file, "SELECT count(*) AS n FROM tasks WHERE title = '检查过了'")[0].n, 1);
    } finally {
      holder?.stdin.end();
      await close();
    }
  });
});

describe('mirv.db moved away while the program runs', () => {
  test("and a new one made: the page's next write and the agent's land in the new one, Today shows the agent's task, nothing lands in the moved file", async () => {
    const { home, file, agent, app, s, close } = await startWithAgent((f) => makeStore(f));
    const moved = join(home.appDir, 'moved-away.db');
    try {
      await todayReady(s);
      await agentUp(agent);
      assert.match(await quickAdd(s, '移走之前'), /^已添加/);
      assert.equal((await callTool(agent, 'create_task', { title: '移走之前代理写的' })).error, false);

      // The store and its companions go elsewhere; another program puts a new store in its place
      // (made beside it, then renamed in whole).
      for (const part of ['', '-wal', '-shm']) if (existsSync(file + part)) renameSync(file + part, moved + part);
      makeStore(file + '.new');
      renameSync(file + '.new', file);
      // The page drops what it showed of the moved file and shows the new one, saying so.
      await s.waitText('数据库文件已被移走或替换');
      await todayReady(s);

      assert.match(await quickAdd(s, '移走之后'), /^已添加/);
      const created = await callTool(agent, 'create_task', { title: '代理在新库里', due_date: ymd(Date.now()) });
      assert.equal(created.error, false, created.text);
      await s.waitText('代理在新库里');
      await seenOutside(
        file,
        "SELECT title FROM tasks WHERE title IN ('移走之后', '代理在新库里') ORDER BY title",
        (r) => r.length === 2,
        'both writes in the new store',
      );
      await app.close({ keepHome: true });
      const inMoved = rows(moved, 'SELECT title FROM tasks').map((r) => r.title);
      assert.ok(inMoved.includes('移走之前') && inMoved.includes('移走之前代理写的'), JSON.stringify(inMoved));
      assert.ok(!inMoved.includes('移走之后') && !inMoved.includes('代理在新库里'), JSON.stringify(inMoved));
      assert.equal(rows(file, "SELECT count(*) AS n FROM tasks WHERE title LIKE '移走之前%'")[0].n, 0);
    } finally {
      await close();
    }
  });
});
