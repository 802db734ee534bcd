// The task editor in the real program: a task opened from Today is edited (title, due time,
// daily repeat, two tags, two subtasks) and saved, checked in mirv.db and on reopening; a save
// does not deliver a reminder a second time; delete through the confirmation removes the task,
// its subtasks and tag links. Screenshots of the editor (new and existing task, light and dark)
// go to build/screenshots/.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { startPreparedApp, waitEqual, waitFor } from './support/harness.mjs';
import { dayStart, at } from './support/dates.mjs';
import { insertTasks, rows as readRows, seed as seedRows } from './support/db.mjs';
import { page, todayReady } from './support/page.mjs';
import { startNotificationServer } from './support/stand_ins.mjs';

describe('Task editor', () => {
  let app;
  let s;
  let dbPath;
  let notifications;

  const rows = (sql, ...args) => readRows(dbPath, sql, ...args);
  const row = (id) => rows('SELECT * FROM tasks WHERE id = ?', id)[0];
  const tagsOf = (id) =>
    rows('SELECT g.name AS name FROM task_tags tt JOIN tags g ON g.id = tt.tag_id WHERE tt.task_id = ? ORDER BY g.name_key', id).map(
      (r) => r.name,
    );

  /**
   * A row written straight into the database and announced as an outside change; answers its id
   * once its card is on Today and the reload that brought it has ended (a subtask at once).
   */
  const seed = (task) =>
    seedRows(s, dbPath, (db) => insertTasks(db, [task])[task.title], {
      ...(task.parentId ? {} : { shown: async (id) => (await count(cardCss(id))) === 1, idle: true }),
      what: `card of ${task.title}`,
    });

  const cardCss = (id) => `.tabpane[data-pane="today"] .task-card[data-task-id="${id}"]`;
  const { count, text, texts, value, textIs, textsAre, valueIs, toastSeen, type, bothThemes } = page(() => s);

  /** The element of `css` whose text is `label` (a WebDriver element reference). */
  const byText = (css, label) =>
    waitFor(
      () => s.exec('return [...document.querySelectorAll(arguments[0])].find((e) => e.textContent === arguments[1]) || null', [css, label]),
      { what: `${css} reading ${label}` },
    );
  const clickText = async (css, label) => {
    const el = await byText(css, label);
    await s.cmd('POST', `/element/${Object.values(el)[0]}/click`, {});
  };
  /** The input of the date card's field labelled `label`. */
  const fieldCss = async (label) => {
    const id = await s.exec(
      'const l = [...document.querySelectorAll(".edit .field__label")].find((e) => e.textContent === arguments[0]); return l ? l.htmlFor : null',
      [label],
    );
    return `[id="${id}"]`;
  };
  /** Waits until the date card's field labelled `label` holds `want` (the editor reads its task as it opens). */
  const fieldIs = (label, want) => waitEqual(async () => value(await fieldCss(label)), want, { what: `the field ${label}` });
  const openFromToday = async (id) => {
    // Cards out of sight skip layout until they are scrolled to.
    await s.exec('document.querySelector(arguments[0]).scrollIntoView({ block: "center" })', [cardCss(id)]);
    await s.click(cardCss(id));
    await waitFor(async () => (await count('.edit .edit__stack')) === 1, { what: 'editor open' });
    await textIs('.edit__title', '编辑任务');
  };
  const editorClosed = () => waitFor(async () => (await count('.edit')) === 0, { what: 'editor closed' });

  /** Both themes of the editor, its body scrolled to the element of `scrollTo` (to its top without one). */
  const both = async (name, scrollTo = null) => {
    await s.exec('document.activeElement?.blur()');
    await s.exec(
      `const body = document.querySelector('.edit__body');
       const el = arguments[0] ? document.querySelector(arguments[0]) : null;
       body.scrollTop = el ? el.getBoundingClientRect().top - body.getBoundingClientRect().top + body.scrollTop - 16 : 0;`,
      [scrollTo],
    );
    await bothThemes(`editor-${name}`);
  };

  before(async () => {
    notifications = await startNotificationServer();
    app = await startPreparedApp();
    s = app.session;
    dbPath = join(app.home.appDir, 'mirv.db');
    await todayReady(s);
  });
  after(async () => {
    try {
      await app?.close();
    } finally {
      await notifications?.close();
    }
  });

  let editedId = 0;

  test('a task opened from Today is edited and saved; mirv.db holds exactly that', async () => {
    const today = dayStart(Date.now());
    const id = await seed({
      title: '季度复盘',
      note: '准备三页材料',
      dueAt: at(today, 16),
      startAt: at(today, 15),
      priority: 1,
      categoryId: 1,
    });
    editedId = id;
    await openFromToday(id);
    await valueIs('.title-input', '季度复盘');
    await fieldIs('时间', '16:00');

    await type('.title-input', '季度复盘会');
    await type(await fieldCss('时间'), '17:30');
    await clickText('.edit .chip-btn', '每天');
    await waitFor(async () => (await text('.edit__rule-label')) === '每天', { what: 'rule label' });
    await type('input[aria-label="标签"]', '工作', { enter: true });
    await type('input[aria-label="标签"]', '#复盘', { enter: true });
    await waitFor(async () => (await texts('.tag-row__name')).join(' ') === '#工作 #复盘', { what: 'two tags' });
    await type('input[aria-label="添加子任务"]', '整理数据', { enter: true });
    await waitFor(async () => (await count('.child-row')) === 1, { what: 'first subtask' });
    await type('input[aria-label="添加子任务"]', '写结论');
    await s.click('.edit__child-add .quickadd__btn');
    await waitFor(async () => (await count('.child-row')) === 2, { what: 'second subtask' });
    await s.click('.child-row__check');
    await waitFor(async () => (await text('section[aria-label="子任务"] .card__label')) === '子任务 · 1/2', { what: 'first subtask done' });

    await both('existing');
    await both('existing-choices', 'section[aria-label="优先级"]');
    await both('existing-subtasks', 'section[aria-label="标签"]');

    await s.click('[data-page-host="edit"] .edit__head-btn--primary');
    await editorClosed();
    const saved = row(id);
    assert.deepEqual(
      {
        title: saved.title,
        note: saved.note,
        due: saved.due_at,
        start: saved.start_at,
        allDay: saved.is_all_day,
        repeat: saved.repeat_rule,
        priority: saved.priority,
        category: saved.category_id,
        parent: saved.parent_id,
      },
      {
        title: '季度复盘会',
        note: '准备三页材料',
        due: at(today, 17, 30),
        // The block was 15:00–16:00; the later due keeps its start.
        start: at(today, 15),
        allDay: 0,
        repeat: 'd:1::0',
        priority: 1,
        category: 1,
        parent: 0,
      },
    );
    assert.deepEqual(tagsOf(id), ['复盘', '工作']);
    const children = rows('SELECT title, done, parent_id, due_at, category_id FROM tasks WHERE parent_id = ? ORDER BY id', id);
    assert.deepEqual(
      children.map((c) => [c.title, c.done, c.due_at, c.category_id]),
      [
        // Subtasks take the page's due as it stood, unsaved.
        ['整理数据', 1, at(today, 17, 30), 1],
        ['写结论', 0, at(today, 17, 30), 1],
      ],
    );
    assert.equal(rows('SELECT COUNT(*) AS n FROM tasks')[0].n, 3);
    // The card shows the edit.
    await waitFor(async () => (await text(`${cardCss(id)} .task-card__title`)) === '季度复盘会', { what: 'card retitled' });
  });

  test('reopening shows what was saved', async () => {
    await openFromToday(editedId);
    await valueIs('.title-input', '季度复盘会');
    await fieldIs('时间', '17:30');
    await fieldIs('开始时间', '15:00');
    await textIs('.edit__rule-label', '每天');
    await textsAre('.tag-row__name', ['#复盘', '#工作']);
    await textsAre('.child-row__title', ['整理数据', '写结论']);
    await textIs('section[aria-label="子任务"] .card__label', '子任务 · 1/2');
    // Every box that scrolls in the window (the editor's body, the tabs' scroller under it) draws
    // a scroll bar of its own, one that takes room: the toolkit's overlay bar, over such a box,
    // keeps redrawing the window while the pointer rests over the editor.
    const bars = await s.exec(
      `return [...document.querySelectorAll('*')]
         .filter((e) => /auto|scroll/.test(getComputedStyle(e).overflowY) && e.scrollHeight > e.clientHeight && e.getClientRects().length > 0)
         .map((e) => {
           const cs = getComputedStyle(e);
           const bar = e.offsetWidth - e.clientWidth - parseFloat(cs.borderLeftWidth) - parseFloat(cs.borderRightWidth);
           return { box: e.className, bar };
         });`,
    );
    for (const box of ['edit__body', 'app__content'])
      assert.ok(
        bars.some((b) => b.box === box),
        `${box} scrolls: ${JSON.stringify(bars)}`,
      );
    assert.deepEqual(
      bars.filter((b) => b.bar <= 0),
      [],
    );
    await s.click('[data-page-host="edit"] .edit__head-btn:not(.edit__head-btn--primary)');
    await editorClosed();
  });

  test('a reminder delivered before a save is not delivered again', async () => {
    const delivered = (title) =>
      notifications.request('list').then((r) => r.notifications.filter((n) => `${n.summary} ${n.body}`.includes(title)));
    const due = Date.now() + 3000;
    const id = await seed({ title: '给客户回电话', dueAt: due, remindMinutes: 0 });
    await waitFor(async () => (await delivered('给客户回电话')).length === 1, { what: 'first delivery' });
    await waitFor(() => row(id).reminder_id === due, { what: 'delivered marker' });

    await openFromToday(id);
    await clickText('.edit .chip-btn', '紧急');
    await s.click('[data-page-host="edit"] .edit__head-btn--primary');
    await editorClosed();
    assert.equal(row(id).priority, 0);
    assert.equal(row(id).reminder_id, due);

    // A later reminder shows that the scheduler has run its passes after the save.
    await seed({ title: '哨兵提醒', dueAt: Date.now() + 1000, remindMinutes: 0 });
    await waitFor(async () => (await delivered('哨兵提醒')).length === 1, { what: 'later reminder' });
    assert.equal((await delivered('给客户回电话')).length, 1);
    assert.equal(row(id).reminder_id, due);
  });

  test('a new task: screenshots, then the empty title is refused', async () => {
    await s.click('.tabpane[data-pane="today"] .fab');
    await waitFor(async () => (await text('.edit__title')) === '新建任务', { what: 'new task page' });
    assert.equal(await count('.edit__delete'), 0);
    assert.equal(await count('section[aria-label="子任务"]'), 0);
    await waitFor(() => s.exec('return document.activeElement?.classList.contains("title-input") === true'), {
      what: 'caret in the title',
    });
    await both('new');
    await s.click('[data-page-host="edit"] .edit__head-btn--primary');
    await waitFor(async () => (await text('.title-error')) === '标题不能为空', { what: 'title error' });
    await both('new-error');
    await clickText('.edit .chip-btn', '自定义…');
    await clickText('.edit .chip-btn', '周');
    await waitFor(async () => (await count('.repeat-editor__weekdays')) === 1, { what: 'weekday chips' });
    await s.click('.chip-btn[aria-label="周一"]');
    await s.click('.chip-btn[aria-label="周四"]');
    await both('new-repeat', 'section[aria-label="重复"]');
    await s.click('[data-page-host="edit"] .edit__head-btn:not(.edit__head-btn--primary)');
    await editorClosed();
  });

  test('delete through its confirmation removes the task, its subtasks and their tag links', async () => {
    const childIds = rows('SELECT id FROM tasks WHERE parent_id = ?', editedId).map((r) => r.id);
    assert.equal(childIds.length, 2);
    await openFromToday(editedId);
    await s.click('.edit__delete');
    await waitFor(async () => (await text('.modal__title')) === '删除任务', { what: 'confirmation' });
    assert.equal(await text('.modal__msg'), '删除后不可恢复，确定删除吗？');
    await both('delete-confirm');
    await s.click('.modal__btn--danger');
    await editorClosed();
    await toastSeen('已删除');
    for (const x of [editedId, ...childIds]) assert.equal(row(x), undefined);
    assert.equal(rows(`SELECT COUNT(*) AS n FROM task_tags WHERE task_id IN (${[editedId, ...childIds].join(',')})`)[0].n, 0);
    await waitFor(async () => (await count(cardCss(editedId))) === 0, { what: 'card gone' });
  });
});
