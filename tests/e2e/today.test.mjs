// The Today page in the real program: quick add, completion, the reschedule menu, delete with
// undo, a drop on the timeline and the move at midnight, checked on the page and in mirv.db.
// Screenshots of the page (empty, with tasks, with a selection; light and dark) go to
// build/screenshots/.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { startPreparedApp, waitEqual, waitFor } from './support/harness.mjs';
import { dayStart, addDays, at, ymd } from './support/dates.mjs';
import { insertTasks, rows as readRows, seed as seedRows } from './support/db.mjs';
import { KEY, page, todayReady } from './support/page.mjs';

const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';

describe('Today page', () => {
  let app;
  let s;
  let dbPath;

  const rows = (sql, ...args) => readRows(dbPath, sql, ...args);
  const row = (id) => rows('SELECT * FROM tasks WHERE id = ?', id)[0];
  const idOf = (title) => rows('SELECT id FROM tasks WHERE title = ? ORDER BY id DESC', title)[0]?.id;

  /** Rows written straight into the database, then announced as an outside change. */
  const seed = (tasks) => seedRows(s, dbPath, (db) => insertTasks(db, tasks), { changes: () => count('.task-card'), what: 'seeded cards' });

  const cardCss = (id) => `.tabpane[data-pane="today"] .task-card[data-task-id="${id}"]`;
  const { count, text, textIs, countIs, valueIs, toastSeen, noToast, type, pointer, clockTo, theme, screenshot, bothThemes } = page(
    () => s,
  );

  /** Types into the quick-add field through the WebDriver keyboard and presses Enter. */
  const quickAdd = (line) => type('[data-quickadd="1"]', line, { enter: true });

  /** The element, scrolled into the middle of the window (pointer actions do not scroll). */
  const inView = async (css) => {
    await s.exec('document.querySelector(arguments[0]).scrollIntoView({ block: "center" })', [css]);
    return s.find(css);
  };
  const hover = async (css) => pointer([{ type: 'pointerMove', origin: { [ELEMENT]: await inView(css) }, x: 0, y: 0 }]);

  /** Scrolls the page so that the element stands at the top of the window (or the page ends). */
  const scrollTo = (css, margin = 8) =>
    s.exec(
      `const c = document.querySelector('.app__content');
       const el = document.querySelector(arguments[0]);
       c.scrollTop = el ? el.getBoundingClientRect().top - c.getBoundingClientRect().top + c.scrollTop - arguments[1] : c.scrollHeight;`,
      [css, margin],
    );

  /** The window into today-`name`.png, scrolled to its top unless `top` is false. */
  const shot = async (name, { top = true } = {}) => {
    if (top) await s.exec('document.querySelectorAll(".app__content").forEach((el) => (el.scrollTop = 0))');
    await screenshot(`today-${name}`);
  };

  before(async () => {
    app = await startPreparedApp();
    s = app.session;
    dbPath = join(app.home.appDir, 'mirv.db');
    await todayReady(s);
  });
  after(async () => {
    await app?.close();
  });

  test('an empty day shows its empty state', async () => {
    await waitFor(async () => (await text('.tabpane[data-pane="today"] .empty__main')) === '今天没有安排', { what: 'empty state' });
    await s.exec('document.activeElement?.blur()');
    await bothThemes('empty', (file) => shot(file));
  });

  test('quick add files 明天下午3点 开会 under tomorrow as a 15:00–16:00 block', async () => {
    await quickAdd('明天下午3点 开会');
    await toastSeen('已添加 · 明天 15:00');
    const tomorrow = addDays(dayStart(Date.now()), 1);
    const group = `.tabpane[data-pane="today"] section.day-group:has(#group-${tomorrow})`;
    await waitFor(async () => (await text(`${group} .task-card__title`)) === '开会', { what: 'card under tomorrow' });
    assert.equal(await text(`${group} .task-card .task-card__time`), '15:00–16:00');
    await valueIs('[data-quickadd]', '');
    const id = idOf('开会');
    assert.deepEqual(
      { start: row(id).start_at, due: row(id).due_at, allDay: row(id).is_all_day },
      { start: at(tomorrow, 15), due: at(tomorrow, 16), allDay: 0 },
    );
  });

  test('quick add refuses 2月30日: the chip says so, nothing is stored and the line stays', async () => {
    const cardsBefore = await count('.tabpane[data-pane="today"] .task-card');
    const tasksBefore = rows('SELECT COUNT(*) AS n FROM tasks')[0].n;
    await quickAdd('2月30日 交房租');
    await toastSeen(/^(\d{4}年)?2月没有30日，未添加$/);
    await waitFor(async () => /^(\d{4}年)?2月没有30日$/.test(await text('.tabpane[data-pane="today"] .qchip--refused')), {
      what: 'the refused chip',
    });
    assert.equal(await s.exec('return document.querySelector("[data-quickadd]").value'), '2月30日 交房租');
    await s.exec('document.activeElement?.blur()');
    await bothThemes('quickadd-refused', (file) => shot(file));
    assert.equal(rows('SELECT COUNT(*) AS n FROM tasks')[0].n, tasksBefore);
    assert.equal(await count('.tabpane[data-pane="today"] .task-card'), cardsBefore);
    // Control+A, then Backspace: the line is typed away.
    const input = await s.find('[data-quickadd="1"]');
    await s.cmd('POST', `/element/${input}/value`, { text: KEY.CONTROL + 'a' + KEY.NULL + KEY.BACKSPACE });
    await waitFor(async () => (await count('.tabpane[data-pane="today"] .quickadd__preview')) === 0, { what: 'preview gone' });
  });

  test('the check box completes a task in mirv.db', async () => {
    const id = idOf('开会');
    await waitFor(async () => (await count(cardCss(id))) === 1, { what: 'card' });
    await inView(`${cardCss(id)} .task-card__check`);
    // The quick-add preview is still folding away and moving the list: click once it stands.
    await waitFor(async () => (await s.exec('return document.getAnimations().filter((a) => a.playState === "running").length')) === 0, {
      what: 'layout settled',
    });
    await s.click(`${cardCss(id)} .task-card__check`);
    await waitFor(() => row(id).done === 1, { what: 'done in mirv.db' });
    await waitFor(async () => (await count(`${cardCss(id)} .task-card__check--done`)) === 1, { what: 'card done' });
    assert.ok(row(id).done_at > 0);
  });

  test('the reschedule menu moves a task to next week', async () => {
    await quickAdd('整理报销单');
    await toastSeen(`已添加 · ${ymd(Date.now())}`);
    const id = await waitFor(() => idOf('整理报销单'), { what: 'row' });
    await waitFor(async () => (await count(cardCss(id))) === 1, { what: 'card' });
    const card = await inView(`${cardCss(id)} .task-card__meta`);
    // A long press (WebKitWebDriver turns a right button release into a plain click, which a
    // real right click is not): the button is held 600 ms, longer than the 500 ms it takes.
    await pointer([
      { type: 'pointerMove', origin: { [ELEMENT]: card }, x: 0, y: 0 },
      { type: 'pointerDown', button: 0 },
      { type: 'pause', duration: 600 },
      { type: 'pointerUp', button: 0 },
    ]);
    await waitFor(async () => (await count('.task-menu')) === 1, { what: 'menu' });
    assert.deepEqual(await s.exec('return [...document.querySelectorAll(".task-menu__item")].map((b) => b.textContent)'), [
      '今天',
      '明天',
      '下周',
      '清除日期',
      '自定义…',
    ]);
    await s.click('.task-menu__item[data-choice="nextMonday"]');
    await toastSeen('已改到下周');
    const today = dayStart(Date.now());
    const weekday = (new Date(today).getDay() + 6) % 7;
    const monday = dayStart(addDays(today, weekday === 0 ? 7 : 7 - weekday));
    await waitFor(() => row(id).due_at === monday, { what: 'moved in mirv.db' });
    assert.equal(row(id).is_all_day, 1);
    await countIs('.task-menu', 0);
    // The release of the long press neither opened the task nor renamed it.
    assert.equal(await count('[data-page-host]'), 0);
    assert.equal(await count('.task-card__title-input'), 0);
  });

  test('delete takes the task away and undo brings it back', async () => {
    await quickAdd('取快递');
    await toastSeen(`已添加 · ${ymd(Date.now())}`);
    const id = await waitFor(() => idOf('取快递'), { what: 'row' });
    await waitFor(async () => (await count(cardCss(id))) === 1, { what: 'card' });
    await hover(cardCss(id));
    await s.click(`${cardCss(id)} .task-card__del`);
    await toastSeen('已删除「取快递」');
    await waitFor(() => row(id) === undefined, { what: 'row deleted' });
    await waitFor(async () => (await count(cardCss(id))) === 0, { what: 'card gone' });
    await s.click('.toast__action');
    await toastSeen('已恢复「取快递」');
    await waitFor(() => row(id)?.title === '取快递', { what: 'row restored' });
    await waitFor(async () => (await count(cardCss(id))) === 1, { what: 'card back' });
  });

  test('a task dropped on the 14:00 slot becomes a block at 14:00', async () => {
    await quickAdd('写周报 #工作');
    await toastSeen(`已添加 · ${ymd(Date.now())} · 1 个标签`);
    const id = await waitFor(() => idOf('写周报'), { what: 'row' });
    await waitFor(async () => (await count(`[data-timeline-chip="${id}"]`)) === 1, { what: 'tray chip' });
    // WebDriver cannot drag natively here: the page gets the events a drag would send.
    const r = await s.run(
      `const chip = document.querySelector('[data-timeline-chip="' + args.id + '"]');
       const slot = document.querySelector('[data-timeline-hour="14"]');
       const dt = new DataTransfer();
       const fire = (el, type) => el.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: dt }));
       fire(chip, 'dragstart');
       fire(slot, 'dragenter');
       const accepted = !fire(slot, 'dragover');
       fire(slot, 'drop');
       fire(chip, 'dragend');
       return { accepted, data: dt.getData('text/plain') };`,
      { id },
    );
    assert.deepEqual(r.ok, { accepted: true, data: `mirv-timeblock:${id}` });
    await toastSeen('已排入 14:00–15:00');
    const today = dayStart(Date.now());
    await waitFor(() => row(id).start_at === at(today, 14), { what: 'block in mirv.db' });
    assert.equal(row(id).due_at, at(today, 15));
    assert.equal(row(id).is_all_day, 0);
    await waitFor(async () => (await count(`[data-timeline-hour="14"] [data-timeline-block="${id}"]`)) === 1, { what: 'block chip' });
  });

  test('screenshots with tasks and with a selection', async () => {
    const today = dayStart(Date.now());
    await seed([
      { title: '交季度房租', dueAt: at(addDays(today, -2), 10), priority: 0, categoryId: 2, note: '记得要收据' },
      { title: '回复设计评审的意见', dueAt: at(addDays(today, -1), 18), priority: 1, categoryId: 1, tags: ['工作'] },
      { title: '晨跑 5 公里', dueAt: today, isAllDay: 1, priority: 2, categoryId: 4, repeatRule: 'd:1::0' },
      { title: '产品周会', dueAt: at(today, 11), startAt: at(today, 10), priority: 1, categoryId: 1, tags: ['会议', '工作'] },
      { title: '准备季度汇报材料', dueAt: at(today, 23, 30), priority: 0, categoryId: 1, note: '数据截至上周五，图表用新模板' },
      { title: '子任务：整理数据', dueAt: at(today, 20), parent: '准备季度汇报材料' },
      { title: '子任务：画图表', dueAt: at(today, 21), parent: '准备季度汇报材料', done: 1, doneAt: Date.now() },
      { title: '给妈妈打电话', dueAt: at(addDays(today, 2), 20), priority: 2, categoryId: 2 },
      { title: '读完《置身事内》第三章', dueAt: addDays(today, 3), isAllDay: 1, priority: 3, categoryId: 3, tags: ['读书'] },
      { title: '体检预约', dueAt: at(addDays(today, 5), 9, 30), priority: 2, categoryId: 4 },
    ]);
    await noToast();
    await s.exec('document.activeElement?.blur()');
    await theme('light');
    await pointer([{ type: 'pointerMove', origin: 'viewport', x: 540, y: 20 }]);
    await shot('tasks-top-light');
    await scrollTo('.tabpane[data-pane="today"] .day-group__head');
    await bothThemes('tasks', (file) => shot(file, { top: false }));

    // Ctrl-click two cards to select them.
    const ids = await s.exec(
      'return [...document.querySelectorAll(".tabpane[data-pane=today] .task-card")].slice(1, 3).map((c) => c.dataset.taskId)',
    );
    for (const id of ids) {
      await s.exec(
        'document.querySelector(arguments[0]).dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true, ctrlKey: true }))',
        [cardCss(id)],
      );
    }
    await waitFor(async () => (await text('.selbar__count')) === '已选 2 项', { what: 'selection bar' });
    assert.equal(await count('.tabpane[data-pane="today"] .fab'), 0);
    assert.equal(await count('.tabpane[data-pane="today"] .task-card--selected'), 2);
    await scrollTo('.tabpane[data-pane="today"] .day-group__head', 56);
    await bothThemes('selection', (file) => shot(file, { top: false }));
    await s.click('.selact__btn:last-child');
    await waitFor(async () => (await count('.selbar')) === 0, { what: 'selection cleared' });
  });

  test('at midnight the strip moves on to the new day', async () => {
    const today = dayStart(Date.now());
    const tomorrow = addDays(today, 1);
    assert.equal(await s.exec('return document.querySelector(".daystrip__day").dataset.day'), String(today));
    // The page's clock is moved to a minute past the coming midnight; the window regains focus.
    await clockTo(at(tomorrow, 0, 1));
    await waitFor(async () => (await s.exec('return document.querySelector(".daystrip__day").dataset.day')) === String(tomorrow), {
      what: 'strip moved',
    });
    await waitEqual(() => s.exec('return document.querySelector(".daystrip__day--active")?.dataset.day'), String(tomorrow), {
      what: 'the new day chosen',
    });
    await textIs('.tabpane[data-pane="today"] .page-head__sub', ymd(tomorrow));
    assert.equal(await text('.tabpane[data-pane="today"] .timeline .card__label'), '今日时间线');
    // Quick add now files on the new day.
    await quickAdd('买牛奶');
    await toastSeen(`已添加 · ${ymd(tomorrow)}`);
    await waitFor(() => idOf('买牛奶'), { what: 'row' });
    assert.equal(row(idOf('买牛奶')).due_at, tomorrow);
  });
});
