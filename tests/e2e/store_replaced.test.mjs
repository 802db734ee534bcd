// mirv.db replaced, moved away or put back while the program runs, as a sync tool or a file
// manager does it from outside (renames in the test process): the page drops the cards of the
// old file and shows the file now at the place with a notice, and nothing the person does on the
// old cards, nor an id the widget read from the old file, changes the new store. With nothing in
// the place the page says so and writes nothing, and it reads the file once it is back.
// Screenshots of the notice and of the moved-away screen (light and dark, and 420 px) go to
// build/screenshots/.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, renameSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { at, dayStart } from './support/dates.mjs';
import { insertTasks, rows as readRows, seed, write } from './support/db.mjs';
import { startPreparedApp, waitFor } from './support/harness.mjs';
import { page, todayReady } from './support/page.mjs';
import { makeStore } from './support/stores.mjs';

const REPLACED_NOTICE = '数据库文件已被移走或替换';
const GONE_TEXT = '数据库文件已被移走或删除';
const WIDGET_OTHER_FILE = '数据库文件已被移走或替换，小组件上的这条任务来自之前的文件，没有改动它';

/** Moves mirv.db away with its WAL and index (whatever of them is there), as a sync tool does. */
function moveAway(file, aside) {
  mkdirSync(aside, { recursive: true });
  for (const part of ['', '-wal', '-shm']) if (existsSync(file + part)) renameSync(file + part, join(aside, 'mirv.db' + part));
}

describe('mirv.db replaced while the program runs', () => {
  let app;
  let s;
  let dir;
  let dbPath;
  const { count, texts, text, toastSeen, bothThemesAndNarrow } = page(() => s);
  const cardCss = (id) => `.tabpane[data-pane="today"] .task-card[data-task-id="${id}"]`;
  const cardTitles = () => texts('.tabpane[data-pane="today"] .task-card__title');
  const tasksOf = (file) => readRows(file, 'SELECT id, title, note, done FROM tasks ORDER BY id');
  const today = () => dayStart(Date.now());

  before(async () => {
    app = await startPreparedApp();
    s = app.session;
    dir = app.home.appDir;
    dbPath = join(dir, 'mirv.db');
    await todayReady(s);
  });
  after(async () => {
    await app?.close();
  });

  test('a check box and a delete on the old cards change nothing in the store put in their place; the page shows that store', async () => {
    await seed(
      s,
      dbPath,
      (db) =>
        insertTasks(db, [
          { id: 1, title: '买牛奶', dueAt: at(today(), 23, 0) },
          { id: 2, title: '写报告', note: '写报告的备注', dueAt: at(today(), 23, 30) },
        ]),
      { changes: () => count('.tabpane[data-pane="today"] .task-card'), what: 'the two cards' },
    );
    await waitFor(async () => (await cardTitles()).join('|') === '买牛奶|写报告', { what: 'the two cards' });
    const oldFile = (await s.invoke('plugin:sql|load', { db: 'sqlite:' + dbPath, identify: true })).ok.file;

    // Another store with the same ids, made elsewhere.
    const other = join(app.home.dir, 'other.db');
    makeStore(other);
    write(other, (db) =>
      insertTasks(db, [
        { id: 1, title: '交房租', dueAt: at(today(), 23, 0) },
        { id: 2, title: '别的库第二条', note: '别的库的备注', dueAt: at(today(), 23, 30) },
      ]),
    );
    const theirs = tasksOf(other);

    // The person clicks the old cards the moment the program's word of the change reaches the
    // page: before the page has dropped them.
    const armed = await s.run(
      `await mirv.listen('mirv://store-file', () => {
         if (window.__clickedOld) return;
         const check = document.querySelector(args.check);
         const del = document.querySelector(args.del);
         window.__clickedOld = { check: !!check, del: !!del };
         check?.click();
         del?.click();
       });
       return true;`,
      { check: `${cardCss(1)} .task-card__check`, del: `${cardCss(2)} .task-card__del` },
    );
    assert.ok(armed.ok, JSON.stringify(armed));

    const callsBefore = (await s.pageCalls()).length;
    const aside = join(app.home.dir, 'aside');
    moveAway(dbPath, aside);
    renameSync(other, dbPath);

    const clicked = await waitFor(() => s.exec('return window.__clickedOld ?? null'), { what: 'the clicks on the old cards' });
    assert.deepEqual(clicked, { check: true, del: true });
    // The page drops the old cards and shows the store now at the place, and says what happened.
    await waitFor(async () => (await cardTitles()).join('|') === '交房租|别的库第二条', { what: 'the new store shown' });
    assert.equal(await text('.store-notice__text'), REPLACED_NOTICE);
    assert.ok((await text('.store-notice__detail')).includes(dbPath));
    // Let every answer of the refused writes come in before the stores are read.
    await s.waitPageIdle(callsBefore);
    assert.deepEqual(tasksOf(dbPath), theirs);
    assert.deepEqual(
      tasksOf(join(aside, 'mirv.db')).map((t) => [t.id, t.title, t.done]),
      [
        [1, '买牛奶', 0],
        [2, '写报告', 0],
      ],
    );

    // The widget's check mark on a row it read from the old file: refused in words.
    await s.run(`await mirv.emit('mirv://widget-toggle', { taskId: 1, file: args.file }); return 1;`, { file: oldFile });
    await toastSeen(WIDGET_OTHER_FILE);
    assert.deepEqual(tasksOf(dbPath), theirs);

    await bothThemesAndNarrow('store-replaced-notice');

    // The new store's own cards take writes as usual.
    await s.exec('document.querySelector(arguments[0]).scrollIntoView({ block: "center" })', [`${cardCss(1)} .task-card__check`]);
    await waitFor(async () => (await s.exec('return document.getAnimations().filter((a) => a.playState === "running").length')) === 0, {
      what: 'layout settled',
    });
    await s.click(`${cardCss(1)} .task-card__check`);
    await waitFor(() => tasksOf(dbPath)[0].done === 1, { what: '交房租 done in the new store' });
  });

  test('moved away with nothing in its place: the page says so and writes nothing; put back, it reads the file again', async () => {
    const aside = join(app.home.dir, 'aside-2');
    const before = tasksOf(dbPath);
    moveAway(dbPath, aside);
    await waitFor(async () => (await s.bodyText()).includes(GONE_TEXT), { what: 'the moved-away screen' });
    assert.equal(await count('.tabpane[data-pane="today"]'), 0);
    assert.ok((await s.bodyText()).includes(dbPath));
    assert.equal(existsSync(dbPath), false, 'a store was made in the place of the one moved away');
    await bothThemesAndNarrow('store-moved-away');

    for (const part of ['', '-wal', '-shm'])
      if (existsSync(join(aside, 'mirv.db' + part))) renameSync(join(aside, 'mirv.db' + part), dbPath + part);
    // (交房租 was completed above: Today shows the open one.)
    await waitFor(async () => (await text(`${cardCss(2)} .task-card__title`)) === '别的库第二条', { what: 'the store read again' });
    assert.equal(await text('.store-notice__text'), REPLACED_NOTICE);
    assert.deepEqual(tasksOf(dbPath), before);
  });
});
