// The list and quadrant pages in the real program: a search shows exactly the matching cards (a
// "%" in it is no wildcard), a category added from the row lands in mirv.db, a task moved between
// quadrants (through the grip's menu and by dragging) has its priority and due changed in
// mirv.db, and the chart draws one dot per open task with its curve. Screenshots of both pages
// (empty and with data, light and dark) go to build/screenshots/.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { startPreparedApp, waitEqual, waitFor } from './support/harness.mjs';
import { dayStart, addDays, at } from './support/dates.mjs';
import { insertTasks, rows as readRows, seed as seedRows } from './support/db.mjs';
import { KEY, page } from './support/page.mjs';

const DAY = 86_400_000;

describe('list and quadrant pages', () => {
  let app;
  let s;
  let dbPath;

  const rows = (sql, ...args) => readRows(dbPath, sql, ...args);
  const row = (id) => rows('SELECT * FROM tasks WHERE id = ?', id)[0];

  const { count, text, textIs, textsAre, countIs, valueIs, toastSeen, type, bothThemes, paneShown } = page(() => s);

  const openTab = async (pane) => {
    await s.click(`.tabbar [data-tab="${pane}"]`);
    await waitFor(async () => paneShown(pane), {
      what: `pane ${pane}`,
    });
  };

  /** Clicks an element after scrolling it into the middle of its scrolling list (clicks do not scroll inner lists). */
  const clickInView = async (css) => {
    await waitFor(() => s.find(css), { what: `element ${css}` });
    await s.exec('document.querySelector(arguments[0]).scrollIntoView({ block: "center" })', [css]);
    await s.click(css);
  };

  const shotBoth = async (name) => {
    await s.exec('document.activeElement?.blur(); document.querySelector(".app__content").scrollTop = 0; return true;');
    await bothThemes(name);
  };

  /** Rows written straight into the database, then announced as an outside change. */
  const seed = (tasks, ready) => seedRows(s, dbPath, (db) => insertTasks(db, tasks), { shown: ready, what: 'seeded rows on the page' });

  const LIST = '.tabpane[data-pane="list"]';
  const QUAD = '.tabpane[data-pane="quadrant"]';
  /** Types the text into the search box through the keyboard; the empty text with the clear button. */
  const search = async (value) => {
    if (value === '') {
      await s.click(`${LIST} .list-search__clear`);
      await waitFor(
        async () => (await s.exec('return document.querySelector(arguments[0]).value', [`${LIST} [data-list-search]`])) === value,
        {
          what: 'typed search',
        },
      );
    } else {
      await type(`${LIST} [data-list-search]`, value);
    }
  };
  const resultIds = () =>
    s.exec('return [...document.querySelectorAll(arguments[0])].map((c) => Number(c.dataset.taskId)).sort((a, b) => a - b)', [
      `${LIST} [data-list-results] .task-card`,
    ]);
  const MORE = `${LIST} [data-list-results] .list-more`;
  /**
   * As a person reads on: once `had` cards are drawn, the list is scrolled until the "more" row
   * under them is in view, then `want` cards come.
   */
  const readOn = async (had, want) => {
    await waitFor(async () => (await resultIds()).length === had && (await count(MORE)) === 1, { what: `${had} cards and the more row` });
    await s.exec('document.querySelector(arguments[0]).scrollIntoView({ block: "end" }); return true;', [MORE]);
    await waitFor(async () => (await resultIds()).length === want, { what: `${want} cards once the more row is in view` });
  };

  let ids = {};
  const today = dayStart(Date.now());

  before(async () => {
    app = await startPreparedApp();
    s = app.session;
    dbPath = join(app.home.appDir, 'mirv.db');
    await waitFor(async () => s.exec('return !!document.querySelector(".tabbar")'), { what: 'shell' });
  });
  after(async () => {
    await app?.close();
  });

  test('empty pages: the seeded categories at 0/0, the smart views, the empty chart', async () => {
    await openTab('list');
    await waitFor(async () => (await count(`${LIST} .row-item`)) === 8, { what: 'category and smart rows' });
    await textsAre(`${LIST} .row-item .row-item__name`, ['工作', '生活', '学习', '健康', '未分类', '已逾期', '今天到期', '无日期']);
    await textsAre(`${LIST} .list-cat .row-item__count:not(.row-item__chevron)`, ['0/0', '0/0', '0/0', '0/0', '0/0']);
    await shotBoth('list-empty');
    await search('不存在的词');
    await waitFor(async () => (await text(`${LIST} .empty__main`)) === '没有匹配的任务', { what: 'no match' });
    await shotBoth('list-nomatch');
    await search('');
    await waitFor(async () => (await count(`${LIST} .list-sections`)) === 1, { what: 'sections back' });

    await openTab('quadrant');
    await waitFor(async () => (await text(`${QUAD} [data-quad-sub]`))?.endsWith('共 0 个点'), { what: 'empty chart' });
    // The heading says 0 points before the chart's model is read too: the chart comes after it.
    await textIs(`${QUAD} .qcanvas__emptytip`, '这条曲线还没有数据');
    await shotBoth('quadrant-chart-empty');
    await s.click(`${QUAD} [data-quad-axis]`);
    await waitFor(async () => (await count(`${QUAD} .quad__empty`)) === 4, { what: 'four empty quadrants' });
    await shotBoth('quadrant-lists-empty');
    await s.click(`${QUAD} [data-quad-axis]`);
    await waitFor(async () => (await count(`${QUAD} .qcanvas`)) === 1, { what: 'chart again' });
  });

  test('a search shows exactly the matching cards; "50%" finds only the literal text', async () => {
    await openTab('list');
    const now = Date.now();
    ids = await seed(
      [
        { title: '季度报告初稿', dueAt: at(addDays(today, -2), 10), priority: 0, categoryId: 1, note: '数据截至上周五' },
        { title: '回复设计评审', dueAt: at(today, 18), priority: 1, categoryId: 1, tags: ['工作'] },
        { title: '整理报销单', dueAt: today, isAllDay: 1, categoryId: 1, note: '附上发票' },
        { title: '年度报告定稿', dueAt: at(addDays(today, 9), 9), priority: 1, categoryId: 1, done: 1, doneAt: now - 3_600_000 },
        { title: '完成率提高到 50%', dueAt: at(addDays(today, 3), 17), categoryId: 3, tags: ['目标'] },
        { title: '买 500 元的书', priority: 3, categoryId: 3 },
        { title: '给妈妈打电话', dueAt: at(addDays(today, 1), 20), categoryId: 2 },
        { title: '晨跑 5 公里', dueAt: today, isAllDay: 1, categoryId: 4, repeatRule: 'd:1::0' },
        { title: '体检预约', dueAt: at(addDays(today, 5), 9, 30), priority: 0, categoryId: 4 },
        { title: '读完《置身事内》', priority: 2, categoryId: 3, tags: ['读书'] },
        { title: '报告：子任务不出现在清单', parent: '季度报告初稿' },
        { title: '清理下载文件夹', priority: 3 },
      ],
      // Overdue: the task of two days ago, and 回复设计评审 once its 18:00 has passed (not the all-day tasks of today).
      async () => (await text(`${LIST} [data-list-row="overdue"] .row-item__count`)) === (Date.now() > at(today, 18) ? '2' : '1'),
    );
    await search('报告');
    const want = [ids['季度报告初稿'], ids['年度报告定稿']].sort((a, b) => a - b);
    await waitFor(async () => JSON.stringify(await resultIds()) === JSON.stringify(want), { what: 'cards of 报告' });
    // The database agrees: the top-level tasks whose title or note holds 报告.
    const inDb = rows("SELECT id FROM tasks WHERE parent_id = 0 AND (instr(title, '报告') > 0 OR instr(note, '报告') > 0) ORDER BY id").map(
      (r) => r.id,
    );
    assert.deepEqual(inDb, want);
    await shotBoth('list-search');

    await search('50%');
    await waitFor(async () => JSON.stringify(await resultIds()) === JSON.stringify([ids['完成率提高到 50%']]), { what: 'cards of 50%' });
    await search('报告 上周');
    await waitFor(async () => JSON.stringify(await resultIds()) === JSON.stringify([ids['季度报告初稿']]), { what: 'two tokens' });
    await search('#读书');
    await waitFor(async () => JSON.stringify(await resultIds()) === JSON.stringify([ids['读完《置身事内》']]), { what: 'tag search' });
    // The clear button empties the box and brings the sections back.
    await s.click(`${LIST} .list-search__clear`);
    await waitFor(async () => (await count(`${LIST} .list-sections`)) === 1, { what: 'sections back' });
    await valueIs(`${LIST} [data-list-search]`, '');
  });

  test('a hidden pane keeps no focus: the search field loses it when its tab goes, and cannot take it while hidden', async () => {
    const focusedInList = () => s.exec('const a = document.activeElement; return !!a && !!a.closest(arguments[0])', [LIST]);
    await s.exec('document.querySelector(arguments[0]).focus(); return true', [`${LIST} [data-list-search]`]);
    assert.equal(await focusedInList(), true);
    // A tab switch that does not move the focus itself (as the palette's or a flow's does).
    await s.exec('document.querySelector(\'.tabbar [data-tab="today"]\').click(); return true');
    await waitFor(async () => !(await paneShown('list')), { what: 'list hidden' });
    await waitFor(async () => !(await focusedInList()), { what: 'focus left the hidden pane' });
    await s.exec('document.querySelector(arguments[0]).focus(); return true', [`${LIST} [data-list-search]`]);
    assert.equal(await focusedInList(), false);
    await openTab('list');
  });

  test('a category row opens with its tasks; screenshots with data', async () => {
    await s.click(`${LIST} [data-list-row="ccat:1"]`);
    await waitFor(async () => (await count(`${LIST} [data-list-open="ccat:1"] .task-card`)) === 4, { what: 'work tasks' });
    await textIs(`${LIST} [data-list-row="ccat:1"] .row-item__count`, '1/4');
    await shotBoth('list-tasks');
    await s.click(`${LIST} [data-list-row="ccat:1"]`);
    await waitFor(async () => (await count(`${LIST} [data-list-open]`)) === 0, { what: 'row closed' });
  });

  test('a category added from the row is in mirv.db and listed at 0/0', async () => {
    await s.click(`${LIST} .list-search__add`);
    const input = await waitFor(() => s.find(`${LIST} .add-cat input`), { what: 'add row' });
    await shotBoth('list-addcat');
    await s.cmd('POST', `/element/${input}/value`, { text: '  旅行计划 ' });
    await s.cmd('POST', `/element/${input}/value`, { text: KEY.ENTER });
    const cat = await waitFor(() => rows("SELECT * FROM categories WHERE name = '旅行计划'")[0], { what: 'category row' });
    assert.equal(cat.color, '#7A5F8A');
    assert.equal(cat.sort, 5);
    await waitFor(async () => (await count(`${LIST} .add-cat`)) === 0, { what: 'row hidden' });
    await waitFor(async () => (await text(`${LIST} [data-list-row="ccat:${cat.id}"] .row-item__name`)) === '旅行计划', { what: 'new row' });
    await textIs(`${LIST} [data-list-row="ccat:${cat.id}"] .row-item__count`, '0/0');
  });

  test('the chart draws a dot per open top-level task and the curve', async () => {
    await openTab('quadrant');
    const open = rows('SELECT id FROM tasks WHERE done = 0 AND parent_id = 0').map((r) => r.id);
    const DOTS = `${QUAD} .qcanvas__dots`;
    // The dots are painted on one bitmap, which keeps their number (none of these few covers another).
    await waitFor(
      async () => Number(await s.exec('return document.querySelector(arguments[0])?.dataset.dotCount', [DOTS])) === open.length,
      {
        what: 'dots',
      },
    );
    await textIs(`${QUAD} [data-quad-sub]`, `X 轴 = 距截止（越右越急） · Y 轴 = 优先级 P0–P3 · 共 ${open.length} 个点`);
    await waitFor(
      async () =>
        /^M44,\d+(\.\d+)? C/.test(
          await s.exec('return document.querySelector(arguments[0])?.getAttribute("d")', [`${QUAD} path.qcanvas__curve`]),
        ),
      {
        what: 'the curve',
      },
    );
    await countIs(`${QUAD} .qcanvas__overdue`, 1);
    // The chart is drawn to scale: its labels grow as the window narrows.
    const c = Number(await s.exec('return document.querySelector(".qcanvas").dataset.qcomp'));
    assert.ok(c >= 1 && c <= 2.8, String(c));
    // From the keyboard: Home chooses the first dot along the due axis, the right arrow the next;
    // every open task is reached, the chosen one shows its tooltip, and Enter opens it.
    const press = (key) =>
      s.exec(
        'document.querySelector(arguments[0]).dispatchEvent(new KeyboardEvent("keydown", { key: arguments[1], bubbles: true })); return 1;',
        [DOTS, key],
      );
    await s.exec('document.querySelector(arguments[0]).focus(); return 1;', [DOTS]);
    await press('Home');
    const reached = [];
    for (let i = 0; i < open.length; i++) {
      if (i > 0) await press('ArrowRight');
      reached.push(
        Number(
          await waitFor(() => s.exec('return document.querySelector(arguments[0]).dataset.chosenDot', [DOTS]), { what: 'a dot chosen' }),
        ),
      );
      if (reached.at(-1) === ids['体检预约']) break;
    }
    assert.equal(reached.at(-1), ids['体检预约'], `the dots reached: ${reached}`);
    assert.equal(new Set(reached).size, reached.length);
    await waitFor(async () => (await text(`${QUAD} .qcanvas__tiptitle`)) === '体检预约', { what: 'tooltip' });
    // The pictures with the chosen dot outlined and its tooltip (the focus kept).
    await s.exec('document.querySelector(".app__content").scrollTop = 0; return true;');
    await bothThemes('quadrant-chart');
    await press('Enter');
    await waitFor(async () => (await s.exec('return document.querySelector(".edit .title-input")?.value')) === '体检预约', {
      what: 'the task opened',
    });
    await s.click('[data-page-host="edit"] .edit__head-btn');
    await waitFor(async () => (await count('[data-page-host="edit"]')) === 0, { what: 'editor closed' });
    await s.exec('document.querySelector(arguments[0]).blur(); return 1;', [DOTS]);
    await s.click(`${QUAD} [data-curve="burndown"]`);
    await waitFor(async () => (await text(`${QUAD} .qcanvas__bandtitle`)) === '燃尽 · 未来 14 天剩余工作量', { what: 'burndown' });
    await waitEqual(() => s.exec('return localStorage.getItem("mirv.quadrant.curve")'), 'burndown', { what: 'the curve kept' });
    await s.click(`${QUAD} [data-curve="load"]`);
  });

  test('moving a task between quadrants changes its priority and due in mirv.db', async () => {
    await s.click(`${QUAD} [data-quad-axis]`);
    await waitEqual(() => s.exec('return localStorage.getItem("mirv.quadrant.axis")'), '0', { what: 'the lists kept' });
    const undated = ids['清理下载文件夹'];
    await waitFor(async () => (await count(`${QUAD} [data-quad="q4"] [data-quad-item="${undated}"]`)) === 1, { what: 'task in q4' });
    await shotBoth('quadrant-lists');

    // Through the grip's menu: into 重要且紧急 — P1, due today.
    await clickInView(`${QUAD} [data-quad-grip="${undated}"]`);
    await waitFor(async () => (await count('.quad-move [data-move-to]')) === 3, { what: 'move menu' });
    await s.click('.quad-move [data-move-to="q1"]');
    await toastSeen('已移到「重要且紧急」');
    await waitFor(() => row(undated).priority === 1, { what: 'priority in mirv.db' });
    assert.equal(row(undated).due_at, today);
    assert.equal(row(undated).is_all_day, 1);
    await waitFor(async () => (await count(`${QUAD} [data-quad="q1"] [data-quad-item="${undated}"]`)) === 1, { what: 'task in q1' });

    // By dragging: 回复设计评审 (P1, due today) into 不重要不紧急 — P2, due after the next 24 hours.
    const reply = ids['回复设计评审'];
    const r = await s.run(
      `const grip = document.querySelector('[data-quad-grip="' + args.id + '"]');
       const cell = document.querySelector('.tabpane[data-pane="quadrant"] [data-quad="q4"]');
       const dt = new DataTransfer();
       const fire = (el, type) => el.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: dt }));
       fire(grip, 'dragstart');
       await new Promise((res) => requestAnimationFrame(() => requestAnimationFrame(res)));
       fire(cell, 'dragenter');
       const accepted = !fire(cell, 'dragover');
       fire(cell, 'drop');
       fire(grip, 'dragend');
       return { accepted, data: dt.getData('text/plain') };`,
      { id: reply },
    );
    assert.deepEqual(r.ok, { accepted: true, data: `mirv-quadrant:${reply}` });
    await toastSeen('已移到「不重要不紧急」');
    await waitFor(() => row(reply).priority === 2, { what: 'priority in mirv.db' });
    const due = row(reply).due_at;
    assert.ok(due - Date.now() > DAY, `due ${due} lies more than 24 h ahead`);
    assert.equal(due, dayStart(due));
    assert.ok(due <= addDays(today, 3));
    await waitFor(async () => (await count(`${QUAD} [data-quad="q4"] [data-quad-item="${reply}"]`)) === 1, { what: 'task in q4' });

    // A repeating task keeps its day.
    const run = ids['晨跑 5 公里'];
    await clickInView(`${QUAD} [data-quad-grip="${run}"]`);
    await s.click('.quad-move [data-move-to="q4"]');
    await toastSeen('重复任务请按系列修改');
    assert.equal(row(run).due_at, today);
  });

  test('a search finding many draws a screenful of cards and the rest as the list is scrolled to its end', async () => {
    await openTab('list');
    const many = Array.from({ length: 70 }, (_, i) => ({ title: `批量归档 ${i + 1}`, done: 1, doneAt: Date.now() - 60_000 }));
    await seed(many, async () => true);
    await search('批量归档');
    await waitFor(async () => (await resultIds()).length === 30, { what: 'the first 30 cards' });
    await textIs(`${LIST} [data-list-results] .list-more`, '显示更多 · 还有 40 项');
    await s.exec(
      'const box = document.querySelector(".app__content"); box.scrollTop = box.scrollHeight - box.clientHeight - 400; return true;',
    );
    await bothThemes('list-search-more');
    await readOn(30, 60);
    await readOn(60, 70);
    await countIs(MORE, 0);
    await search('');
  });

  test('in a window taller than the first cards, the list draws on to its end without a scroll', async () => {
    await openTab('list');
    const before = await s.exec('return [window.innerWidth, window.innerHeight]');
    const setHeight = (height) =>
      s.run(`await mirv.invoke('plugin:window|set_size', { value: { type: 'Logical', width: args.width, height: args.height } });`, {
        width: before[0],
        height,
      });
    try {
      // Tall enough that the more row under the first 30 cards, and under the next, stays in view
      // (the cards of the search above, 70 of them, by another text: a text searched before
      // keeps the cards it had drawn).
      await search('量归档');
      await waitFor(async () => (await resultIds()).length === 30, { what: 'the first 30 cards' });
      const cards = await s.exec('return Math.ceil(document.querySelector(arguments[0]).getBoundingClientRect().height)', [
        `${LIST} [data-list-results]`,
      ]);
      const tall = before[1] + 2 * cards + 400;
      await search('');
      await setHeight(tall);
      await waitFor(async () => (await s.exec('return window.innerHeight')) === tall, { what: `a window ${tall} px tall` });
      await search('量归档');
      await waitFor(async () => (await resultIds()).length === 70, { what: 'all 70 cards, unscrolled' });
      assert.equal(await s.exec('return document.querySelector(".app__content").scrollTop'), 0);
      await countIs(MORE, 0);
    } finally {
      await search('');
      await setHeight(before[1]);
      await waitFor(async () => (await s.exec('return window.innerHeight')) === before[1], { what: 'the window back to its size' });
    }
  });

  test('a search finding 600 shows its first 100 and says that more match and to narrow the search', async () => {
    await openTab('list');
    const due = at(addDays(today, 30), 9);
    const many = Array.from({ length: 600 }, (_, i) => ({ title: `年度盘点 ${i + 1}`, dueAt: due + i * 60_000, priority: 3 }));
    await seed(many, async () => true);
    await search('年度盘点');
    await waitFor(async () => (await resultIds()).length === 30, { what: 'the first 30 cards' });
    await textIs(`${LIST} [data-list-results] .list-more`, '显示更多 · 已显示 30 项，匹配的超过 100 项');
    await readOn(30, 60);
    await readOn(60, 90);
    await readOn(90, 100);
    // The first 100 by due time, and after the 100th card the limit said as it is.
    await textsAre(
      `${LIST} [data-list-results] .task-card__title`,
      many.slice(0, 100).map((t) => t.title),
    );
    await countIs(MORE, 0);
    await textIs(`${LIST} [data-list-limit]`, '只显示前 100 项，还有更多匹配的任务，请缩小搜索范围');
    assert.equal(rows("SELECT COUNT(*) AS n FROM tasks WHERE title LIKE '年度盘点%'")[0].n, 600);
    await s.exec('const box = document.querySelector(".app__content"); box.scrollTop = box.scrollHeight; return true;');
    await bothThemes('list-search-limit');
    // A narrower search finds one, and says nothing of a limit.
    await search('年度盘点 600');
    await waitFor(async () => (await resultIds()).length === 1, { what: 'one card' });
    await countIs(`${LIST} [data-list-limit]`, 0);
    await search('');
  });
});
