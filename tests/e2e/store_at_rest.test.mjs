// mirv.db changed by others while the program rests (nothing runs on it, so it has let go of the
// file): an earlier copy of its own store put back is simply the file, read again without a word,
// and its ids still act on it; another store put there is said to be another, with nothing of the
// old store in it and the ids read from the old one refused in words; a task another program
// inserts is shown without a word; and a copy that pauses half way leaves, once complete, the new
// content shown and no word of damage or of a missing file. Whichever way the file came (copied
// over in place, as cp does it, or renamed into place, as a file manager or a sync tool does it),
// a later edit lands in it and it stays sound.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { closeSync, openSync, readFileSync, renameSync, statSync, writeFileSync, writeSync } from 'node:fs';
import { join } from 'node:path';
import { afterEach, describe, test } from 'node:test';
import { at, dayStart } from './support/dates.mjs';
import { insertTasks, rows, seed, write } from './support/db.mjs';
import { ROOT, startPreparedApp, waitFor } from './support/harness.mjs';
import { page, todayReady } from './support/page.mjs';
import { DAMAGED, makeStore, programRests, quickAdd, storeIdentity } from './support/stores.mjs';

const REPLACED_NOTICE = '数据库文件已被移走或替换';
const GONE_TEXT = '数据库文件已被移走或删除';
const WIDGET_OTHER_FILE = '数据库文件已被移走或替换，小组件上的这条任务来自之前的文件，没有改动它';
/** Any word the pages say of the store file (a notice, a refusal, a screen of their own). */
const STORE_WORDS = '数据库文件';

/** Ways a person's file goes into mirv.db's place, by name. */
const puts = {
  // cp over it: the same file, its bytes written anew.
  'copied over it in place': (file, bytes) => {
    const before = statSync(file).ino;
    writeFileSync(file, bytes);
    assert.equal(statSync(file).ino, before, 'the copy made a new file');
  },
  // Written beside it under a name of its own, then renamed over it in whole.
  'renamed into place': (file, bytes) => {
    writeFileSync(file + '.part', bytes);
    renameSync(file + '.part', file);
  },
};

/** Another program's insert of a task, by name: each runs in a process of its own and closes the file. */
const otherPrograms = {
  'the sqlite3 command line': (file, title, dueAt) => {
    const now = Date.now();
    const r = spawnSync(
      'sqlite3',
      [file, `INSERT INTO tasks (title, due_at, created_at, updated_at) VALUES ('${title}', ${dueAt}, ${now}, ${now});`],
      { encoding: 'utf8' },
    );
    assert.equal(r.status, 0, r.stderr);
  },
  "a script on Node's better-sqlite3": (file, title, dueAt) => {
    const r = spawnSync(
      process.execPath,
      [
        '--input-type=module',
        '-e',
        `import Database from 'better-sqlite3';
         const [file, title, dueAt] = process.argv.slice(1);
         const db = new Database(file);
         const now = Date.now();
         db.prepare('INSERT INTO tasks (title, due_at, created_at, updated_at) VALUES (?, ?, ?, ?)').run(title, Number(dueAt), now, now);
         db.close();`,
        file,
        title,
        String(dueAt),
      ],
      { cwd: ROOT, encoding: 'utf8' },
    );
    assert.equal(r.status, 0, r.stderr);
  },
};

/** `n` tasks due on no day (not on Today), with notes that fill pages. */
const undated = (n) => Array.from({ length: n }, (_, i) => ({ title: `没有日期的任务 ${i + 1}`, note: 'n'.repeat(200) }));

describe('mirv.db changed by others while the program rests', () => {
  let app;
  afterEach(async () => {
    await app?.close();
    app = undefined;
  });

  /**
   * The program showing two cards of today of its own store (`more` tasks besides, due on no
   * day), at rest on a store whose header names its identity: {s, home, dbPath, today, shown, ...page}.
   */
  async function started({ more = 0 } = {}) {
    app = await startPreparedApp();
    const s = app.session;
    const home = app.home;
    const dbPath = join(home.appDir, 'mirv.db');
    await todayReady(s);
    const p = page(() => s);
    const today = dayStart(Date.now());
    const cardTitles = () => p.texts('.tabpane[data-pane="today"] .task-card__title');
    /** Waits until Today shows the cards of these titles, in any order. */
    const shown = (want, what) => waitFor(async () => (await cardTitles()).sort().join('|') === [...want].sort().join('|'), { what });
    await seed(
      s,
      dbPath,
      (db) => {
        insertTasks(db, [
          { id: 1, title: '买牛奶', dueAt: at(today, 23, 0) },
          { id: 2, title: '写报告', dueAt: at(today, 23, 30) },
        ]);
        insertTasks(db, undated(more));
      },
      { changes: () => p.count('.tabpane[data-pane="today"] .task-card'), what: 'the two cards' },
    );
    await waitFor(async () => (await cardTitles()).join('|') === '买牛奶|写报告', { what: 'the two cards' });
    // A write of the program's own: the store is the program's, and its header names it.
    assert.match(await quickAdd(s, '程序自己加的'), /^已添加/);
    await programRests(home, dbPath);
    await waitFor(() => storeIdentity(dbPath) !== 0, { what: "the store's identity in its header" });
    return { s, home, dbPath, today, shown, ...p };
  }

  /**
   * The bytes a test puts over mirv.db and the cards of today they hold: another store (two tasks
   * of today, `more` undated ones besides, under ids 1 and 2 with `ids`, and `identity` in its
   * header), or with `c.another` false a copy of the program's own store taken now, a task of
   * today added after it (so the copy is earlier), the program at rest again: {bytes, want}.
   */
  async function theCopy({ s, home, dbPath, today, count }, c, { ids = false, identity = 0, more = 0 } = {}) {
    if (c.another) {
      const other = join(home.dir, 'other.db');
      makeStore(other);
      write(other, (db) => {
        insertTasks(db, [
          { ...(ids ? { id: 1 } : {}), title: '交房租', dueAt: at(today, 23, 0) },
          { ...(ids ? { id: 2 } : {}), title: '别的库第二条', dueAt: at(today, 23, 30) },
          ...undated(more),
        ]);
        if (identity) db.pragma(`application_id = ${identity}`);
      });
      return { bytes: readFileSync(other), want: ['交房租', '别的库第二条'] };
    }
    const bytes = readFileSync(dbPath);
    await seed(s, dbPath, (db) => insertTasks(db, [{ title: '复制之后加的', dueAt: at(today, 22, 0) }]), {
      changes: () => count('.tabpane[data-pane="today"] .task-card'),
      what: 'the card added after the copy',
    });
    await programRests(home, dbPath);
    return { bytes, want: ['买牛奶', '写报告', '程序自己加的'] };
  }

  /** Counts the page's word of a change of the file (mirv://store-file) from now on: `heard()` answers how many came. */
  async function countStoreFileWord(s) {
    const r = await s.run(
      `window.__storeFileWords = 0; await mirv.listen('mirv://store-file', () => window.__storeFileWords++); return 1;`,
    );
    assert.ok(r.ok, JSON.stringify(r));
    return () => s.exec('return window.__storeFileWords');
  }

  /** The number of the file the page's connection is on now, as `load` names it. */
  const fileNumber = async (s, dbPath) => {
    const r = await s.invoke('plugin:sql|load', { db: 'sqlite:' + dbPath, identify: true });
    assert.ok(r.ok, JSON.stringify(r));
    return r.ok.file;
  };

  const titlesOf = (file) => rows(file, 'SELECT title FROM tasks ORDER BY id').map((r) => r.title);
  const sound = (file) => assert.deepEqual(rows(file, 'PRAGMA integrity_check'), [{ integrity_check: 'ok' }]);

  // ---- a file put in its place ---------------------------------------------------------------

  const placed = [
    { what: 'an earlier copy of its own store', another: false, how: 'copied over it in place' },
    { what: 'an earlier copy of its own store', another: false, how: 'renamed into place' },
    { what: 'another store without an identity', another: true, identity: 0, how: 'copied over it in place' },
    { what: 'another store with an identity of its own', another: true, identity: 0x1e3c5a78, how: 'copied over it in place' },
    { what: 'another store with an identity of its own', another: true, identity: 0x1e3c5a78, how: 'renamed into place' },
  ];
  for (const c of placed) {
    const said = c.another
      ? 'the page says it is another store and shows it, an id read before is refused in words, nothing of the old store is in it'
      : 'it is simply the file: shown without a word, an id read before acts on it';
    test(`${c.what}, ${c.how}: ${said}; a later edit lands in it, and it stays sound`, async () => {
      const { s, home, dbPath, today, shown, count, texts, toastSeen } = await started();
      const before = await fileNumber(s, dbPath);
      const { bytes, want } = await theCopy({ s, home, dbPath, today, count }, c, {
        ids: true,
        identity: c.identity,
      });
      assert.equal(storeIdentity(bytes), c.another ? c.identity : storeIdentity(dbPath));
      const heard = await countStoreFileWord(s);

      await programRests(home, dbPath);
      puts[c.how](dbPath, bytes);
      await waitFor(async () => (await heard()) >= 1, { what: 'the word of the change of the file' });
      await shown(want, 'the file now there shown');
      if (c.another) {
        await waitFor(async () => (await texts('.store-notice__text')).includes(REPLACED_NOTICE), { what: 'the notice of another store' });
      } else {
        assert.equal(await count('.store-notice'), 0);
        const body = await s.bodyText();
        assert.ok(!body.includes(STORE_WORDS), body);
      }

      // The widget's check mark on task 1, read from the file before: it acts on the same store,
      // and is refused in words on another one.
      await s.run(`await mirv.emit('mirv://widget-toggle', { taskId: 1, file: args.file }); return 1;`, { file: before });
      if (c.another) {
        await toastSeen(WIDGET_OTHER_FILE);
        assert.deepEqual(rows(dbPath, 'SELECT id, done FROM tasks ORDER BY id'), [
          { id: 1, done: 0 },
          { id: 2, done: 0 },
        ]);
      } else {
        await waitFor(() => rows(dbPath, 'SELECT done FROM tasks WHERE id = 1')[0].done === 1, { what: '买牛奶 done in the copy' });
      }

      // A later edit lands in the file now there.
      assert.match(await quickAdd(s, '放回之后加的'), /^已添加/);
      await programRests(home, dbPath);
      const titles = titlesOf(dbPath);
      assert.deepEqual(titles, c.another ? [...want, '放回之后加的'] : ['买牛奶', '写报告', '程序自己加的', '放回之后加的']);
      sound(dbPath);
      if (!c.another) {
        assert.equal(storeIdentity(dbPath), storeIdentity(bytes));
        assert.equal(await count('.store-notice'), 0);
      }
    });
  }

  // ---- another program's write -----------------------------------------------------------------

  for (const [who, insert] of Object.entries(otherPrograms)) {
    test(`${who} inserts a task: the page shows it without a word; a later edit lands beside it, and the store stays sound`, async () => {
      const { s, home, dbPath, today, shown, count } = await started();
      const identity = storeIdentity(dbPath);
      const heard = await countStoreFileWord(s);
      await programRests(home, dbPath);
      insert(dbPath, '另一个程序加的', at(today, 22, 30));
      await shown(['另一个程序加的', '买牛奶', '写报告', '程序自己加的'], "the other program's task shown");
      assert.ok((await heard()) >= 1);
      assert.equal(await count('.store-notice'), 0);
      const body = await s.bodyText();
      assert.ok(!body.includes(STORE_WORDS), body);

      assert.match(await quickAdd(s, '之后加的'), /^已添加/);
      await programRests(home, dbPath);
      assert.deepEqual(titlesOf(dbPath), ['买牛奶', '写报告', '程序自己加的', '另一个程序加的', '之后加的']);
      assert.equal(storeIdentity(dbPath), identity);
      sound(dbPath);
    });
  }

  // ---- a copy that pauses half way -------------------------------------------------------------

  const halves = [
    { what: 'another store', another: true },
    { what: 'an earlier copy of its own store', another: false },
  ];
  for (const c of halves) {
    test(`${c.what} copied over it in place, pausing half way: once complete the page shows it, with no word of damage or of a missing file`, async () => {
      // Large enough that half of it lacks pages of its tasks.
      const { s, home, dbPath, today, shown, count } = await started({ more: 3000 });
      const { bytes, want } = await theCopy({ s, home, dbPath, today, count }, c, { more: 3000 });
      const heard = await countStoreFileWord(s);

      // As cp writes it: the file cut to nothing, then its bytes from the start; half of them,
      // and the rest once the program has heard of the half and judged it.
      await programRests(home, dbPath);
      const fd = openSync(dbPath, 'w');
      try {
        const half = Math.floor(bytes.length / 2);
        writeSync(fd, bytes, 0, half, 0);
        await waitFor(async () => (await heard()) >= 1, { what: 'the word of the half-written file' });
        await waitFor(
          async () => {
            const r = await s.invoke('store_status', { path: dbPath });
            return r.ok?.state === 'damaged' || (await s.bodyText()).includes(STORE_WORDS);
          },
          { what: 'the half-written file judged' },
        );
        writeSync(fd, bytes, half, bytes.length - half, half);
      } finally {
        closeSync(fd);
      }

      await shown(want, 'the complete file shown');
      await waitFor(
        async () => {
          const body = await s.bodyText();
          return !body.includes(DAMAGED) && !body.includes(GONE_TEXT);
        },
        { what: 'no word of damage or of a missing file' },
      );
      assert.equal((await s.invoke('store_status', { path: dbPath })).ok?.state, 'ok');
      assert.match(await quickAdd(s, '复制完之后加的'), /^已添加/);
      await programRests(home, dbPath);
      const titles = titlesOf(dbPath);
      assert.ok(titles.includes('复制完之后加的'), JSON.stringify(titles.slice(-5)));
      assert.ok(!titles.includes(c.another ? '买牛奶' : '复制之后加的'), JSON.stringify(titles.slice(-5)));
      sound(dbPath);
    });
  }
});
