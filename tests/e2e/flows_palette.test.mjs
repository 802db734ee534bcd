// The command palette, the plan-today flow and the daily review in the real program, driven by
// the keyboard and the mouse through WebDriver and checked in mirv.db. Screenshots of the three
// overlays (light and dark) go to build/screenshots/.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, beforeEach, describe, test } from 'node:test';
import { startPreparedApp, waitFor } from './support/harness.mjs';
import { dayStart, addDays, at } from './support/dates.mjs';
import { insertTasks, rows as readRows, seed as seedRows } from './support/db.mjs';
import { KEY, page, todayReady } from './support/page.mjs';

describe('palette, plan today and daily review', () => {
  let app;
  let s;
  let dbPath;

  const rows = (sql, ...args) => readRows(dbPath, sql, ...args);
  const byTitle = (title) => rows('SELECT * FROM tasks WHERE title = ? ORDER BY id', title);

  /** Rows written straight into the database (the later in the list, the less recently changed), then announced as an outside change. */
  const seed = async (tasks) => {
    const now = Date.now();
    await seedRows(
      s,
      dbPath,
      (db) =>
        insertTasks(
          db,
          tasks.map((t, i) => ({ createdAt: now - i * 1000, updatedAt: now - i * 1000, ...t })),
        ),
      {
        changes: () => count('.task-card'),
        what: 'seeded cards',
      },
    );
  };

  const { count, text, textIs, textsAre, countIs, toastSeen, type, press, backToTabs, pointer, clockTo, bothThemes } = page(() => s);

  const openPalette = async () => {
    await press('k', { hold: KEY.CONTROL });
    await waitFor(async () => s.exec('return document.activeElement?.classList.contains("palette__input") === true'), {
      what: 'palette field focused',
    });
  };
  /** Types into a field without emptying it first (emptying would take the focus away). */
  const typeInto = (css, line) => type(css, line, { clear: false });

  const shots = async (name) => {
    // The pointer rests at the top of the window, away from buttons that would show their hover.
    await pointer([{ type: 'pointerMove', origin: 'viewport', x: 540, y: 20 }]);
    await bothThemes(name);
  };

  const today = dayStart(Date.now());

  before(async () => {
    app = await startPreparedApp();
    s = app.session;
    dbPath = join(app.home.appDir, 'mirv.db');
    await todayReady(s);
    await seed([
      { title: '交季度房租', dueAt: at(addDays(today, -2), 10), priority: 0, tags: ['生活', '账单'] },
      { title: '回复设计评审的意见', dueAt: at(addDays(today, -1), 18), priority: 1, tags: ['工作'] },
      { title: '准备季度汇报材料', dueAt: at(today, 23, 30), priority: 1, tags: ['工作', '汇报'] },
      { title: '约牙医复诊', priority: 1 },
      { title: '晨跑 5 公里', dueAt: today, isAllDay: 1, repeatRule: 'd:1::0', done: 1, doneAt: at(today, 7, 20) },
      { title: '整理上周的报销单', dueAt: at(today, 9), done: 1, doneAt: at(today, 9, 40) },
      { title: '给妈妈打电话', dueAt: at(addDays(today, 2), 20) },
      { title: '读完《置身事内》第三章', dueAt: addDays(today, 3), isAllDay: 1, priority: 3 },
    ]);
  });
  after(async () => {
    await app?.close();
  });
  // Each test begins on the tabs with nothing over them, whatever a failed one left open (the
  // palette's own key would close a palette left open instead of opening it).
  beforeEach(async () => {
    if (s) await backToTabs();
  });

  test('Control+K opens the palette; part of a title and Enter open that task in the editor', async () => {
    await s.exec('document.activeElement?.blur()');
    await openPalette();
    // The root reads the tasks for the palette as it opens: their group comes once they are in.
    await textsAre('.palette__group', ['跳转', '动作', '最近任务']);
    await waitFor(async () => (await count('.palette__item')) === 5 + 4 + 5, { what: 'jumps, actions and five recent tasks' });
    await shots('palette-recent');

    await typeInto('.palette__input', '汇报');
    await waitFor(async () => (await count('.palette__item')) === 1, { what: 'one match' });
    await textIs('.palette__item--active .palette__label', '准备季度汇报材料');
    await shots('palette-search');
    await press(KEY.ENTER);
    await waitFor(async () => (await count('[data-page-host="edit"]')) === 1, { what: 'editor page pushed' });
    await countIs('.palette', 0);
    // The editor is the top page; Escape takes it off again.
    await press(KEY.ESCAPE);
    await waitFor(async () => (await count('[data-page-host="edit"]')) === 0, { what: 'editor closed' });
  });

  test('a query without matches says so; Escape closes only the palette', async () => {
    await openPalette();
    await typeInto('.palette__input', '没有这样的任务');
    await waitFor(async () => (await text('.palette__empty')) === '没有匹配的命令或任务', { what: 'empty text' });
    await shots('palette-empty');
    await press(KEY.ENTER);
    assert.equal(await count('.palette'), 1);
    await press(KEY.ESCAPE);
    await waitFor(async () => (await count('.palette')) === 0, { what: 'palette closed' });
  });

  test('plan today from the palette puts the picked tasks on today in mirv.db', async () => {
    await openPalette();
    await typeInto('.palette__input', '计划');
    await waitFor(async () => (await text('.palette__item--active .palette__label')) === '计划今天', { what: 'plan action' });
    await press(KEY.ENTER);
    await waitFor(async () => (await count('.plan-flow__task-title')) === 1, { what: 'plan flow card' });
    await textIs('.plan-flow__count', '还剩 4 条');
    await textIs('.plan-flow__task-title', '交季度房租');
    await textsAre('.plan-flow__btn', ['今天', '明天', '本周', '暂不安排']);
    await shots('plan-card');

    const picked = [];
    for (const choice of ['today', 'tomorrow', 'today', 'today']) {
      const title = await text('.plan-flow__task-title');
      if (choice === 'today') picked.push(title);
      await s.click(`[data-plan-choice="${choice}"]`);
      await waitFor(async () => (await text('.plan-flow__task-title')) !== title, { what: `next card after ${title}` });
    }
    await textIs('.plan-flow__done-text', '都安排好了');
    await textIs('.plan-flow__count', '还剩 0 条');
    await shots('plan-done');
    assert.deepEqual(picked, ['交季度房租', '准备季度汇报材料', '约牙医复诊']);
    // Moved onto today as all-day tasks; the one already due today keeps its time.
    const kept = { title: '准备季度汇报材料', due: at(today, 23, 30), allDay: 0, start: 0 };
    for (const title of picked) {
      const [row] = byTitle(title);
      const want = title === kept.title ? kept : { title, due: today, allDay: 1, start: 0 };
      assert.deepEqual({ title, due: row.due_at, allDay: row.is_all_day, start: row.start_at }, want);
    }
    assert.equal(byTitle('回复设计评审的意见')[0].due_at, addDays(today, 1));
    await s.click('.plan-flow__done-btn');
    await waitFor(async () => (await count('.plan-flow')) === 0, { what: 'plan flow closed' });
    // Nothing waits any more: the Today page's plan entry goes.
    await waitFor(async () => (await count('.tabpane[data-pane="today"] .plan-entry:not([data-review-entry])')) === 0, {
      what: 'plan entry gone',
    });
  });

  test('planning today from the Today entry keeps the times of timed tasks and their timeline blocks', async () => {
    const blocks = [8, 10, 13, 15].map((h, i) => ({ title: `时间块 ${i + 1}`, startAt: at(today, h), dueAt: at(today, h + 1) }));
    await seed(blocks);
    const ids = blocks.map((b) => byTitle(b.title)[0].id);
    const blockCount = () => count(ids.map((id) => `.tabpane[data-pane="today"] [data-timeline-block="${id}"]`).join(', '));
    await waitFor(async () => (await blockCount()) === 4, { what: 'four timeline blocks' });
    const entry = '.tabpane[data-pane="today"] .plan-entry:not([data-review-entry])';
    await waitFor(async () => (await text(`${entry} .plan-entry__text`)) === '计划今天 · 还有 4 条待安排', { what: 'plan entry of four' });
    await s.click(entry);
    await waitFor(async () => (await text('.plan-flow__count')) === '还剩 4 条', { what: 'plan flow of four' });
    for (let i = 0; i < 4; i++) {
      const title = await text('.plan-flow__task-title');
      await s.click('[data-plan-choice="today"]');
      await waitFor(async () => (await text('.plan-flow__task-title')) !== title, { what: `next card after ${title}` });
    }
    await textIs('.plan-flow__count', '还剩 0 条');
    await s.click('.plan-flow__done-btn');
    await waitFor(async () => (await count('.plan-flow')) === 0, { what: 'plan flow closed' });
    await waitFor(async () => (await count(entry)) === 0, { what: 'plan entry gone' });
    assert.equal(await blockCount(), 4);
    for (const b of blocks) {
      const [row] = byTitle(b.title);
      assert.deepEqual([row.due_at, row.start_at, row.is_all_day], [b.dueAt, b.startAt, 0], b.title);
    }
  });

  test('after 18:00 the review adds one task for tomorrow and one review log', async () => {
    // The page's clock moves to 20:00 today; the window regains focus and the Today page shows
    // its evening entry.
    await clockTo(at(today, 20));
    await s.click('[data-review-entry]');
    await waitFor(async () => (await count('[data-review-done]')) === 2, { what: 'review lists' });
    await textsAre('[data-review-done] .review-item__title', ['晨跑 5 公里', '整理上周的报销单']);
    // The three planned onto today and the four timeline blocks are still open.
    await textIs('[data-review-row="pending"] .review-row__label', '② 没做完的 · 7 条');
    await typeInto('[data-review-tomorrow="1"]', '给物业打电话问停车位');
    await s.exec('document.activeElement?.blur()');
    await shots('review-lists');

    const tasksBefore = rows('SELECT COUNT(*) AS n FROM tasks')[0].n;
    await s.click('[data-review-save]');
    await toastSeen('今日复盘已记录 · 明天 1 件事');
    await waitFor(async () => (await count('[data-review-flow]')) === 0, { what: 'review closed' });
    const logs = rows('SELECT * FROM review_logs');
    assert.equal(logs.length, 1);
    assert.equal(logs[0].day, today);
    assert.equal(logs[0].note, '明天三件事：给物业打电话问停车位');
    assert.equal(rows('SELECT COUNT(*) AS n FROM tasks')[0].n, tasksBefore + 1);
    const [made] = byTitle('给物业打电话问停车位');
    assert.deepEqual({ due: made.due_at, allDay: made.is_all_day, done: made.done }, { due: addDays(today, 1), allDay: 1, done: 0 });

    // Opened again, it shows the saved review above the lists.
    await waitFor(async () => (await text('[data-review-entry] .plan-entry__text')) === '今日已复盘 · 查看', { what: 'logged entry' });
    await s.click('[data-review-entry]');
    await waitFor(async () => (await text('[data-review-logged]')) === '今日已复盘 · 20:00 · 明天三件事：给物业打电话问停车位', {
      what: 'logged line',
    });
    await waitFor(async () => (await count('[data-review-done]')) === 2, { what: 'review lists' });
    await shots('review-logged');
    await press(KEY.ESCAPE);
    await waitFor(async () => (await count('[data-review-flow]')) === 0, { what: 'review closed by Escape' });
  });
});
