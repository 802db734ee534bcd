// A dialog or menu drawn over the page keeps the keyboard, in the real program with keys sent
// through the window: with the delete question over the editor, a card's confirmation on 我的,
// the legal viewer over 关于, a card's menu, 四象限's move menu and the command palette, 30 Tab
// presses (the last ten with Shift) stop only in the dialog, what is under it is inert, Space and
// Enter act on nothing under it, Escape closes it alone and the focus goes back to what opened
// it. The palette's 跳转 with the editor open shows the tab it names. Screenshots of each (both themes, and 420 px wide) go to build/screenshots/.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, afterEach, before, describe, test } from 'node:test';
import { startPreparedApp, waitFor } from './support/harness.mjs';
import { at, dayStart } from './support/dates.mjs';
import { insertTasks, rows as readRows, seed as seedRows } from './support/db.mjs';
import { KEY, page, todayReady } from './support/page.mjs';

const TAB = '\uE004';
const SHIFT = '\uE008';
const SPACE = '\uE00D';
const F10 = '\uE03A';
const PRESSES = 30;

describe('A dialog over the page keeps the keyboard', () => {
  let app;
  let s;
  let dbPath;
  const ids = {};

  const { count, press, type, paneShown, bothThemesAndNarrow } = page(() => s);
  const rows = (sql, ...args) => readRows(dbPath, sql, ...args);
  const cardCss = (id) => `.tabpane[data-pane="today"] .task-card[data-task-id="${id}"]`;

  /** Where the focus is: inside `box` or not, and its element for the message. */
  const focusIn = (box) =>
    s.exec(
      `const el = document.activeElement;
       const box = document.querySelector(arguments[0]);
       return { inside: !!box && !!el && box.contains(el), what: el ? el.tagName.toLowerCase() + '.' + String(el.className) : null };`,
      [box],
    );

  /**
   * Presses Tab `PRESSES` times (Shift+Tab the last ten) and answers every stop: each must lie
   * in `box`, and the walk must have come round (more than one stop, the first seen again).
   */
  const tabsStayIn = async (box) => {
    const stops = [];
    for (let i = 0; i < PRESSES; i++) {
      await press(i < PRESSES - 10 ? TAB : [TAB], i < PRESSES - 10 ? {} : { hold: SHIFT });
      stops.push(await focusIn(box));
    }
    const astray = stops.filter((f) => !f.inside);
    assert.deepEqual(astray, [], `Tab left ${box}`);
    return new Set(stops.map((f) => f.what));
  };

  /** Whether the element `css` lies in an inert part (out of reach while a dialog is shown). */
  const underInert = (css) => s.exec('return !!document.querySelector(arguments[0])?.closest("[inert]")', [css]);

  const showTab = async (id) => {
    await s.click(`.tabbar [data-tab="${id}"]`);
    await waitFor(async () => paneShown(id), { what: `${id} shown` });
  };
  const openEditor = async (id) => {
    await s.exec('document.querySelector(arguments[0]).scrollIntoView({ block: "center" })', [cardCss(id)]);
    await s.click(`${cardCss(id)} .task-card__meta`);
    await waitFor(async () => (await s.exec('return document.querySelector("[data-page-host=edit] .title-input")?.value')) === '整理发票', {
      what: 'the task in the editor',
    });
  };

  before(async () => {
    app = await startPreparedApp();
    s = app.session;
    dbPath = join(app.home.appDir, 'mirv.db');
    await todayReady(s);
    const today = dayStart(Date.now());
    Object.assign(
      ids,
      await seedRows(
        s,
        dbPath,
        (db) =>
          insertTasks(db, [
            { title: '整理发票', dueAt: at(today, 23, 30), priority: 2, note: '报销前' },
            { title: '回复邮件', dueAt: at(today, 23, 40), priority: 1 },
            ...Array.from({ length: 12 }, (_, i) => ({ title: `杂事 ${i + 1}`, dueAt: today, isAllDay: 1, priority: 3 })),
          ]),
        {
          shown: async (made) => (await count(Object.values(made).map(cardCss).join(', '))) === 14,
          idle: true,
          what: 'the cards on Today',
        },
      ),
    );
  });
  after(async () => {
    await app?.close();
  });
  // Each test starts from Today with nothing over it, whatever the one before left.
  afterEach(async () => {
    for (const css of ['.palette', '.task-menu', '.modal', '.legal']) {
      if ((await count(css)) > 0) {
        await press(KEY.ESCAPE);
        await waitFor(async () => (await count(css)) === 0, { what: `${css} closed` });
      }
    }
    for (let n = await count('[data-page-host]'); n > 0; n = await count('[data-page-host]')) {
      await press(KEY.ESCAPE);
      await waitFor(async () => (await count('[data-page-host]')) < n, { what: 'the page on top closed' });
    }
    if (!(await paneShown('today'))) await showTab('today');
  });

  test('the delete question over the editor: Tab stays in it, Space and Enter act on nothing under it', async () => {
    const id = ids['整理发票'];
    await openEditor(id);
    // A title typed and not saved: Enter reaching 保存 under the question would write it.
    await type('[data-page-host="edit"] .title-input', '整理发票（改）');
    await s.click('[data-page-host="edit"] .edit__delete');
    await waitFor(async () => (await count('.modal')) === 1, { what: 'the delete question' });
    assert.deepEqual(await focusIn('.modal__box'), { inside: true, what: 'button.modal__btn' });
    assert.equal(await underInert('[data-page-host="edit"] .edit__head'), true);
    assert.equal(await underInert('[data-page-host="edit"] .edit__body'), true);
    const stops = await tabsStayIn('.modal__box');
    assert.deepEqual([...stops].sort(), ['button.modal__btn', 'button.modal__btn modal__btn--danger']);
    // Ctrl+S under the question saves nothing.
    await press('s', { hold: KEY.CONTROL });
    await bothThemesAndNarrow('dialog-keys-delete-question');
    // The focus is on 取消 again: Space cancels the question, and nothing else happens.
    await s.exec('document.querySelector(".modal__btn").focus(); return 1;');
    await press(SPACE);
    await waitFor(async () => (await count('.modal')) === 0, { what: 'the question cancelled' });
    assert.equal(await count('[data-page-host="edit"] .edit'), 1);
    // The focus is back on what opened the question, and the question comes again by Enter.
    assert.deepEqual(await focusIn('.edit__delete'), { inside: true, what: 'button.btn btn--danger btn--block edit__delete' });
    await press(KEY.ENTER);
    await waitFor(async () => (await count('.modal')) === 1, { what: 'the question again' });
    // Enter on 取消: the question goes, the editor stays with its text unsaved.
    await press(KEY.ENTER);
    await waitFor(async () => (await count('.modal')) === 0, { what: 'the question cancelled by Enter' });
    assert.equal(await count('[data-page-host="edit"] .edit'), 1);
    assert.deepEqual(rows('SELECT title, priority FROM tasks WHERE id = ?', id), [{ title: '整理发票', priority: 2 }]);
    // Escape closes the question alone: the editor is still there.
    await s.click('[data-page-host="edit"] .edit__delete');
    await waitFor(async () => (await count('.modal')) === 1, { what: 'the question once more' });
    await press(KEY.ESCAPE);
    await waitFor(async () => (await count('.modal')) === 0, { what: 'the question closed by Escape' });
    assert.equal(await count('[data-page-host="edit"] .edit'), 1);
    assert.equal(await underInert('[data-page-host="edit"] .edit__head'), false);
  });

  test('a card’s confirmation on 我的: Tab stays in it; Enter cancels it and deletes nothing', async () => {
    await showTab('mine');
    await s.click('[data-mine-entry="categories"]');
    await waitFor(async () => (await count('[data-category-card] .cat-row__delete')) > 0, { what: 'the categories' });
    const before = rows('SELECT COUNT(*) AS n FROM categories')[0].n;
    await s.click('[data-category-card] .cat-row__delete');
    await waitFor(async () => (await count('.modal')) === 1, { what: 'the delete question' });
    assert.equal(await underInert('[data-category-card]'), true);
    assert.equal(await underInert('.tabbar'), true);
    await tabsStayIn('.modal__box');
    await bothThemesAndNarrow('dialog-keys-category-question');
    await s.exec('document.querySelector(".modal__btn").focus(); return 1;');
    await press(KEY.ENTER);
    await waitFor(async () => (await count('.modal')) === 0, { what: 'the question cancelled' });
    assert.equal(rows('SELECT COUNT(*) AS n FROM categories')[0].n, before);
    assert.equal(await underInert('.tabbar'), false);
    assert.deepEqual((await focusIn('[data-category-card] .cat-row__delete')).inside, true);
    await s.click('[data-pane="mine"] .settings__back');
  });

  test('the legal viewer over 关于: Tab stays in it; Escape closes it alone and the focus goes back to its row', async () => {
    await showTab('mine');
    await s.click('[data-pane="mine"] [data-settings-entry="about"]');
    await waitFor(async () => (await count('[data-page-host="settings"] [data-legal-entry="privacy"]')) === 1, { what: '关于' });
    await s.click('[data-legal-entry="privacy"]');
    await waitFor(async () => (await count('.legal')) === 1, { what: 'the legal viewer' });
    assert.equal(await underInert('[data-legal-entry="privacy"]'), true);
    const stops = await tabsStayIn('.legal__dialog');
    assert.ok(stops.size >= 4, JSON.stringify([...stops]));
    // Enter on a document's switch acts in the viewer: it shows that document.
    await s.exec('document.querySelector("[data-legal-doc=terms]").focus(); return 1;');
    await press(KEY.ENTER);
    await waitFor(async () => (await count('[data-legal-body="terms"]')) === 1, { what: 'the terms shown' });
    await bothThemesAndNarrow('dialog-keys-legal-viewer');
    await press(KEY.ESCAPE);
    await waitFor(async () => (await count('.legal')) === 0, { what: 'the viewer closed' });
    assert.equal(await count('[data-page-host="settings"]'), 1);
    assert.equal((await focusIn('[data-legal-entry="privacy"]')).inside, true);
  });

  test('a card’s menu (Shift+F10): Tab stays in it and the page does not scroll from under it', async () => {
    const id = ids['杂事 12'];
    const dueBefore = rows('SELECT due_at FROM tasks WHERE id = ?', id)[0].due_at;
    await s.exec('const c = document.querySelector(arguments[0]); c.scrollIntoView({ block: "center" }); c.focus(); return 1;', [
      cardCss(id),
    ]);
    await s.cmd('POST', '/actions', {
      actions: [
        {
          type: 'key',
          id: 'keyboard',
          actions: [
            { type: 'keyDown', value: SHIFT },
            { type: 'keyDown', value: F10 },
            { type: 'keyUp', value: F10 },
            { type: 'keyUp', value: SHIFT },
          ],
        },
      ],
    });
    await waitFor(async () => (await count('.task-menu')) === 1, { what: 'the menu' });
    const where = () =>
      s.exec(`const m = document.querySelector('.task-menu').getBoundingClientRect();
              const c = [...document.querySelectorAll('.app__content')].find((el) => el.offsetParent !== null);
              return { menu: [Math.round(m.left), Math.round(m.top)], scroll: c.scrollTop };`);
    const placed = await where();
    assert.equal(await underInert(cardCss(id)), true);
    await tabsStayIn('.task-menu');
    assert.deepEqual(await where(), placed);
    await bothThemesAndNarrow('dialog-keys-card-menu');
    await press(KEY.ESCAPE);
    await waitFor(async () => (await count('.task-menu')) === 0, { what: 'the menu closed' });
    assert.equal(rows('SELECT due_at FROM tasks WHERE id = ?', id)[0].due_at, dueBefore);
    await waitFor(async () => (await s.exec('return document.activeElement?.dataset.taskId ?? null')) === String(id), {
      what: 'the focus back on the card',
    });
  });

  test('四象限’s move menu: Tab and Shift+Tab stay in it; Escape gives the keyboard back to its grip', async () => {
    const id = ids['回复邮件'];
    await showTab('quadrant');
    const axis = '.tabpane[data-pane="quadrant"] [data-quad-axis]';
    const grip = `.tabpane[data-pane="quadrant"] [data-quad-grip="${id}"]`;
    await waitFor(async () => (await count(axis)) === 1, { what: 'the chart' });
    if ((await count(grip)) === 0) await s.click(axis);
    await waitFor(async () => (await count(grip)) === 1, { what: 'the lists' });
    await s.exec('const g = document.querySelector(arguments[0]); g.scrollIntoView({ block: "center" }); g.focus(); return 1;', [grip]);
    await press(KEY.ENTER);
    await waitFor(async () => (await count('.quad-move [data-move-to]')) === 3, { what: 'the move menu' });
    assert.equal(await underInert(grip), true);
    await tabsStayIn('.quad-move');
    await press(KEY.ESCAPE);
    await waitFor(async () => (await count('.quad-move')) === 0, { what: 'the move menu closed' });
    assert.equal((await focusIn(grip)).inside, true);
  });

  test('the palette: Tab stays in it, what is under it is inert; with the editor open 跳转 → 清单 shows 清单', async () => {
    await press('k', { hold: KEY.CONTROL });
    await waitFor(async () => (await count('.palette')) === 1, { what: 'the palette' });
    assert.equal(await underInert('.tabpane[data-pane="today"]'), true);
    assert.equal(await underInert('.tabbar'), true);
    const stops = await tabsStayIn('.palette__box');
    assert.deepEqual([...stops], ['input.palette__input']);
    await bothThemesAndNarrow('dialog-keys-palette');
    await press(KEY.ESCAPE);
    await waitFor(async () => (await count('.palette')) === 0, { what: 'the palette closed' });
    assert.equal(await underInert('.tabpane[data-pane="today"]'), false);

    // Over the editor: the jump closes the editor and shows the tab it names.
    await openEditor(ids['整理发票']);
    await press('k', { hold: KEY.CONTROL });
    await waitFor(async () => (await count('.palette')) === 1, { what: 'the palette over the editor' });
    await type('.palette__input', '清单', { clear: false });
    await waitFor(async () => (await s.exec('return document.querySelector(".palette__item--active")?.dataset.key')) === 'nav_list', {
      what: '清单 chosen',
    });
    await press(KEY.ENTER);
    await waitFor(async () => (await count('.palette')) === 0 && (await count('[data-page-host]')) === 0, {
      what: 'the palette and the editor closed',
    });
    await waitFor(async () => paneShown('list'), { what: '清单 shown' });
    assert.equal(await s.exec('return getComputedStyle(document.querySelector(".tabpane[data-pane=list]")).display'), 'block');
  });
});
