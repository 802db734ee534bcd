// mirv.db shared with other programs, on the real program with its agent server on: another
// program's SQLite connection that writes and closes while the program runs (the program's
// writes after it reach every reader and survive a SIGKILL); a store whose writer died inside a
// transaction (a hot journal), damaged elsewhere or only interrupted; a store another program
// holds through the start (reading it, or locking it through every try of the integrity check)
// and one whose write transaction holds off the program's writes; and mirv.db moved away and
// another made while the program runs. Screenshots of the page that waits for a held store
// (light and dark, and the 420 px window) go to build/screenshots/.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readdirSync, readFileSync, renameSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, test } from 'node:test';
import { backupName, ymd } from './support/dates.mjs';
import { insertTasks, rows, seed, write } from './support/db.mjs';
import { killApp, preparedHome, startApp, waitFor } from './support/harness.mjs';
import { page, todayReady } from './support/page.mjs';
import { startTrayHost, trayNextTask } from './support/stand_ins.mjs';
import {
  agentUp,
  backupText,
  callTool,
  choose,
  DAMAGED,
  enableAgent,
  holdStore,
  hotJournalStore,
  makeStore,
  quickAdd,
  toRollbackJournal,
  writeRefused,
} from './support/stores.mjs';

const onDisplay = !!process.env.DISPLAY && !!process.env.DBUS_SESSION_BUS_ADDRESS;
const EMPTY = '新建空的数据库…';
const RECOVER = '用这份备份恢复';
const HELD = '另一个程序正在使用数据库文件，正在等它用完';
const BUSY_WORDS = '另一个程序正在使用数据库文件，改动没有保存，请稍后重试';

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
 * The program started on a prepared per-user folder whose mirv.db `lay(file, appDir)` laid out
 * (awaited), with its agent server on: {home, file, laid (what `lay` answered), agent, app, s, close}.
 */
async function startWithAgent(lay) {
  const home = preparedHome();
  const file = join(home.appDir, 'mirv.db');
  const laid = await lay(file, home.appDir);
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

        await trayNextTask(tray, '站会');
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

describe('a store another program holds', () => {
  // A viewer's read transaction keeps the switch to WAL from the file; an exclusive lock keeps
  // every try of the integrity check from it too.
  const holders = [
    { how: 'read', who: 'a reader (a shared lock)' },
    { how: 'exclusive', who: 'an exclusive lock' },
  ];
  for (const { how, who } of holders) {
    test(`held by ${who} through the start: the page says so and where, nothing is written, and once it lets go the page and the agent go on without a restart`, async () => {
      let holder;
      const { file, agent, app, s, close } = await startWithAgent(async (f) => {
        makeStore(f, 50);
        toRollbackJournal(f);
        holder = await holdStore(f, how);
      });
      try {
        const before = readFileSync(file);
        await s.window('index.html');
        await s.waitText(HELD, 90000);
        const text = await s.bodyText();
        assert.ok(text.includes(`文件位置：${file}。原因：另一个程序（例如备份工具、同步工具或数据库查看器）正在读取或写入它`), text);
        assert.ok(text.includes('不用重启'), text);
        assert.ok(!text.includes('请重启') && !text.includes('数据库初始化失败') && !text.includes('损坏'), text);
        assert.equal(await s.exec('return document.querySelector("[data-quickadd]")'), null);
        await waitFor(
          () => app.log().includes(`[agent] waiting for ${file}: another program is using it; the server starts once it lets go`),
          {
            what: "the agent's wait",
          },
        );
        if (how === 'read') await page(s).bothThemesAndNarrow('store-held');
        assert.deepEqual(readFileSync(file), before);
        assert.equal(existsSync(file + '-wal'), false);

        assert.deepEqual(await holder.letGo(), { code: 0, signal: null });
        await todayReady(s);
        assert.match(await quickAdd(s, '让开之后'), /^已添加/);
        await agentUp(agent);
        const created = await callTool(agent, 'create_task', { title: '让开之后代理写的' });
        assert.equal(created.error, false, created.text);
        assert.ok(!app.log().includes('[agent] serve error'), app.log());
        assert.equal(app.log().split(`[agent] waiting for ${file}`).length, 2, app.log());
        await app.close({ keepHome: true });
        assert.equal(rows(file, "SELECT count(*) AS n FROM tasks WHERE title IN ('让开之后', '让开之后代理写的')")[0].n, 2);
        assert.deepEqual([...readFileSync(file).subarray(18, 20)], [2, 2]);
      } finally {
        await holder?.letGo();
        await close();
      }
    });
  }

  test("another program's write transaction: a quick add and the agent's write say why, nothing of them is written, and the next go through once it lets go", async () => {
    const { file, agent, app, s, close } = await startWithAgent((f) => makeStore(f, 3));
    let holder;
    try {
      await todayReady(s);
      await agentUp(agent);
      holder = await holdStore(file, 'write');
      assert.equal(await quickAdd(s, '被挡住的'), `添加失败：${BUSY_WORDS}`);
      const refused = await callTool(agent, 'create_task', { title: '被挡住的代理' });
      assert.equal(refused.error, true);
      assert.ok(refused.text.includes(BUSY_WORDS), refused.text);
      assert.deepEqual(await holder.letGo(), { code: 0, signal: null });

      assert.match(await quickAdd(s, '让开之后'), /^已添加/);
      assert.equal((await callTool(agent, 'create_task', { title: '让开之后代理写的' })).error, false);
      await app.close({ keepHome: true });
      const titles = rows(file, 'SELECT title FROM tasks').map((r) => r.title);
      assert.ok(titles.includes('让开之后') && titles.includes('让开之后代理写的'), JSON.stringify(titles));
      assert.ok(!titles.includes('被挡住的') && !titles.includes('被挡住的代理'), JSON.stringify(titles));
    } finally {
      await holder?.letGo();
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

  test("and another put in its place: the agent's category id read before is refused in words until it reads the categories again; nothing is written meanwhile", async () => {
    const { home, file, agent, close } = await startWithAgent((f) => makeStore(f));
    const moved = join(home.appDir, 'moved-away.db');
    try {
      await agentUp(agent);
      const listed = await callTool(agent, 'list_categories');
      assert.equal(listed.error, false, listed.text);
      const study = JSON.parse(listed.text).find((c) => c.name === '学习');
      assert.ok(study, listed.text);
      const made = await callTool(agent, 'create_task', { title: '代理读到的分类', category_id: study.id });
      assert.equal(made.error, false, made.text);

      // Another store, whose category of that id is another one, renamed into mirv.db's place.
      for (const part of ['', '-wal', '-shm']) if (existsSync(file + part)) renameSync(file + part, moved + part);
      makeStore(file + '.new');
      write(file + '.new', (db) => {
        db.prepare("UPDATE categories SET name = '别的库的分类' WHERE id = ?").run(study.id);
        db.prepare("INSERT INTO tasks (id, title, category_id) VALUES (1, '别的库的任务', 1)").run();
      });
      renameSync(file + '.new', file);

      const refused = await waitFor(
        async () => {
          const r = await callTool(agent, 'create_task', { title: '旧分类的任务', category_id: study.id });
          // Refused for the file moved away until the agent's connections have followed the store.
          assert.ok(r.error, r.text);
          return r.text.includes('list_categories') ? r : false;
        },
        { timeout: 15000, what: "the agent's write with the old category refused" },
      );
      assert.match(refused.text, /数据库文件已被移走或替换/);
      // The task read from the file now there, filed under the category read before: refused too.
      const listedTasks = await callTool(agent, 'list_tasks', { status: 'all' });
      assert.equal(listedTasks.error, false, listedTasks.text);
      const updated = await callTool(agent, 'update_task', { id: 1, category_id: study.id });
      assert.equal(updated.error, true, updated.text);
      assert.match(updated.text, /list_categories/);
      assert.deepEqual(rows(file, 'SELECT id, title, category_id AS c FROM tasks'), [{ id: 1, title: '别的库的任务', c: 1 }]);

      // Read again from the file now there: it goes, into that file.
      assert.equal((await callTool(agent, 'list_categories')).error, false);
      const after = await callTool(agent, 'create_task', { title: '重新读过分类', category_id: study.id });
      assert.equal(after.error, false, after.text);
      assert.deepEqual(rows(file, 'SELECT title, category_id AS c FROM tasks ORDER BY id'), [
        { title: '别的库的任务', c: 1 },
        { title: '重新读过分类', c: study.id },
      ]);
      const inMoved = rows(moved, 'SELECT title FROM tasks ORDER BY id').map((r) => r.title);
      assert.deepEqual(inMoved, ['代理读到的分类']);
    } finally {
      await close();
    }
  });
});
