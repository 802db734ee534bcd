// What is not shown cannot be reached, in the real program: Tab pressed through the window, with
// Today shown and with the editor or the settings page over the tabs (四象限 shown once before),
// stops only in what is shown; a key pressed on a Today card that the editor has just covered acts
// on nothing, and the card has the focus again once the editor is gone. Screenshots of the editor
// over Today (both themes, and 420 px wide) go to build/screenshots/: the tabs it covers look as
// they did.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, afterEach, before, describe, test } from 'node:test';
import { startPreparedApp, waitFor } from './support/harness.mjs';
import { at, dayStart } from './support/dates.mjs';
import { insertTasks, rows as readRows, seed as seedRows } from './support/db.mjs';
import { KEY, page, todayReady } from './support/page.mjs';

const TAB = '\uE004';
const SHIFT = '\uE008';
const F10 = '\uE03A';
/** More than the stops of any page here: a walk that has not come round by then is a fault. */
const MOST_STOPS = 400;

describe('Focus order', () => {
  let app;
  let s;
  let dbPath;
  const ids = {};

  const { count, press, paneShown, bothThemesAndNarrow } = page(() => s);
  const rows = (sql, ...args) => readRows(dbPath, sql, ...args);
  const cardCss = (id) => `.tabpane[data-pane="today"] .task-card[data-task-id="${id}"]`;

  /**
   * Where the focus is: the pane, the stacked page or the window control holding it, and whether
   * anything above it is inert or a hidden pane. Null when nothing in the page has the focus.
   */
  const focusAt = () =>
    s.exec(`
      const el = document.activeElement;
      if (!el || el === document.body || el === document.documentElement) return null;
      const host = el.closest('[data-page-host]');
      return {
        what: el.tagName.toLowerCase() + (el.className && typeof el.className === 'string' ? '.' + el.className.trim().split(/\\s+/).join('.') : '') +
          (el.getAttribute('aria-label') ? '[' + el.getAttribute('aria-label') + ']' : ''),
        pane: el.closest('.tabpane')?.dataset.pane ?? null,
        inShell: !!el.closest('[data-shell-host]'),
        tabbar: !!el.closest('.tabbar'),
        page: host ? host.dataset.pageHost : null,
        pageShown: host ? getComputedStyle(host).display !== 'none' : null,
        window: !!el.closest('.mini-toggle'),
        hidden: !!el.closest('.tabpane--hidden, [inert], [aria-hidden="true"]'),
      };`);

  /**
   * Presses Tab from the start of the page until the focus comes round to its first stop again
   * (the walk passes out of the page once, at its end): answers every stop on the way.
   */
  const walk = async () => {
    await s.exec('document.activeElement?.blur(); window.getSelection()?.removeAllRanges(); return 1;');
    const stops = [];
    let first = null;
    for (let i = 0; i < MOST_STOPS; i++) {
      await press(TAB);
      const at = await focusAt();
      if (at === null) continue;
      const key = JSON.stringify(at) + (await s.exec('return [...document.querySelectorAll("*")].indexOf(document.activeElement)'));
      if (key === first) return stops;
      first ??= key;
      stops.push(at);
    }
    assert.fail(`Tab did not come round in ${MOST_STOPS} presses: ${JSON.stringify(stops.slice(0, 20))}…`);
  };

  const showTab = async (id) => {
    await s.click(`.tabbar [data-tab="${id}"]`);
    await waitFor(async () => paneShown(id), { what: `${id} shown` });
  };

  const openEditorFromToday = async (id) => {
    await s.exec('document.querySelector(arguments[0]).scrollIntoView({ block: "center" })', [cardCss(id)]);
    await s.click(`${cardCss(id)} .task-card__meta`);
    await waitFor(async () => (await count('[data-page-host="edit"] .edit .edit__stack')) === 1, { what: 'editor open' });
    await waitFor(async () => (await s.exec('return document.querySelector(".edit .title-input")?.value')) === '整理发票', {
      what: 'the task in the editor',
    });
  };
  const closeEditor = async () => {
    await s.click('[data-page-host="edit"] .edit__head-btn');
    await waitFor(async () => (await count('[data-page-host="edit"]')) === 0, { what: 'editor closed' });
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
            { title: '整理发票', dueAt: at(today, 23, 30), priority: 0, note: '报销前' },
            { title: '回复邮件', dueAt: at(today, 23, 40), priority: 1, tags: ['工作'] },
            { title: '买菜', dueAt: today, isAllDay: 1, priority: 3 },
          ]),
        {
          shown: async (made) => (await count(Object.values(made).map(cardCss).join(', '))) === 3,
          idle: true,
          what: 'the three cards on Today',
        },
      ),
    );
    // 四象限 shown once: its page is made, and stays under the others, hidden.
    await showTab('quadrant');
    await waitFor(
      async () =>
        Number(await s.exec('return document.querySelector(".tabpane[data-pane=quadrant] .qcanvas__dots")?.dataset.dotCount ?? 0')) > 0,
      {
        what: 'the tasks on 四象限',
      },
    );
    await showTab('today');
  });
  after(async () => {
    await app?.close();
  });
  // Each test starts from Today with nothing over it, whatever the one before left.
  afterEach(async () => {
    if ((await count('.task-menu')) > 0) {
      await press(KEY.ESCAPE);
      await waitFor(async () => (await count('.task-menu')) === 0, { what: 'the menu closed' });
    }
    for (let n = await count('[data-page-host]'); n > 0; n = await count('[data-page-host]')) {
      await press(KEY.ESCAPE);
      await waitFor(async () => (await count('[data-page-host]')) < n, { what: 'the page on top closed' });
    }
    if (!(await paneShown('today'))) await showTab('today');
  });

  test('with Today shown, Tab stops in Today, the tab bar and the window’s own button only', async () => {
    /** Walks with Today shown and finds no stop elsewhere; answers how many the hidden 四象限 pane holds. */
    const onlyToday = async () => {
      const stops = await walk();
      const astray = stops.filter((f) => f.hidden || f.page !== null || !(f.pane === 'today' || f.tabbar || f.window));
      assert.deepEqual(astray, []);
      // The walk went through Today's cards and the tab bar.
      assert.ok(
        stops.some((f) => f.pane === 'today' && f.what.startsWith('div.task-card')),
        JSON.stringify(stops),
      );
      assert.ok(stops.some((f) => f.tabbar));
    };
    // The hidden 四象限 pane has stops of its own, in its chart and then in its lists of task
    // cards (each card a stop): the walk must pass them by.
    const quadStops = '.tabpane[data-pane="quadrant"] :is(button, input, [tabindex="0"])';
    assert.ok((await count(quadStops)) > 0);
    await onlyToday();
    await showTab('quadrant');
    await s.click('.tabpane[data-pane="quadrant"] [data-quad-axis]');
    await waitFor(async () => (await count(`.tabpane[data-pane="quadrant"] [data-quad-item="${ids['买菜']}"] .task-card`)) === 1, {
      what: 'the lists of 四象限',
    });
    await showTab('today');
    await onlyToday();
  });

  test('with the editor over Today, every Tab stop is in the editor (or the window’s own button)', async () => {
    await openEditorFromToday(ids['整理发票']);
    const stops = await walk();
    const astray = stops.filter((f) => f.hidden || f.inShell || !((f.page === 'edit' && f.pageShown) || f.window));
    assert.deepEqual(astray, []);
    assert.ok(stops.filter((f) => f.page === 'edit').length > 10, JSON.stringify(stops));

    // Covered parts draw as before: the editor over Today, light and dark, and 420 px wide.
    await s.exec('document.activeElement?.blur(); document.querySelector(".edit__body").scrollTop = 0; return 1;');
    await bothThemesAndNarrow('focus-order-editor-over-today');
    await closeEditor();
  });

  test('with the settings page over the tabs, every Tab stop is in the settings page', async () => {
    await showTab('mine');
    await waitFor(async () => (await count('[data-pane="mine"] [data-settings-entry]')) > 0, { what: 'settings entries' });
    await s.click('[data-pane="mine"] [data-settings-entry="interaction"]');
    await waitFor(async () => (await count('[data-page-host="settings"] [data-settings-section="interaction"]')) === 1, {
      what: 'the settings page',
    });
    const stops = await walk();
    const astray = stops.filter((f) => f.hidden || f.inShell || !((f.page === 'settings' && f.pageShown) || f.window));
    assert.deepEqual(astray, []);
    assert.ok(
      stops.some((f) => f.page === 'settings'),
      JSON.stringify(stops),
    );
    await s.click('[data-page-host="settings"] .settings__back');
    await waitFor(async () => (await count('[data-page-host="settings"]')) === 0, { what: 'settings closed' });
    await showTab('today');
  });

  test('a Today card the editor covered takes neither Enter nor Shift+F10', async () => {
    const id = ids['整理发票'];
    const dueBefore = rows('SELECT due_at FROM tasks WHERE id = ?', id)[0].due_at;
    // The card has the focus and Enter opens the editor over it.
    await s.exec(
      'document.querySelector(arguments[0]).scrollIntoView({ block: "center" }); document.querySelector(arguments[0]).focus(); return 1;',
      [cardCss(id)],
    );
    assert.equal(await s.exec('return document.activeElement?.dataset.taskId ?? null'), String(id));
    await press(KEY.ENTER);
    await waitFor(async () => (await count('[data-page-host="edit"] .edit .edit__stack')) === 1, { what: 'editor open' });
    // The same keys again, then Escape: only the editor is there to close. A second editor or the
    // card's menu would take the Escape and stay, the first editor under it.
    await press([KEY.ENTER]);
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
            { type: 'keyDown', value: KEY.ESCAPE },
            { type: 'keyUp', value: KEY.ESCAPE },
          ],
        },
      ],
    });
    await waitFor(async () => (await count('[data-page-host]')) === 0, { what: 'the editor closed by the one Escape' });
    assert.equal(await count('.task-menu'), 0);
    assert.equal(rows('SELECT due_at FROM tasks WHERE id = ?', id)[0].due_at, dueBefore);
    // The card that opened the editor has the focus again.
    await waitFor(async () => (await s.exec('return document.activeElement?.dataset.taskId ?? null')) === String(id), {
      what: 'the focus back on the card',
    });
  });
});
