// Every page of the main window at one size, light and dark, with data: the normal size, or the
// 420 px mini window as a user switches to it, by the mini-mode tab. The pictures go to
// build/screenshots/<size>-*.png for a person to look at. On the way the test checks what a
// picture alone would let slip: nothing sticks out of the window, the tab covers no control, the
// month grid's overflow count stays clear of the day number, the quadrant titles are shown whole,
// the chart's texts stay apart, and no check box stays white in the dark theme. The day is a full
// one: tasks wait in Today's 待排 row under the + button, a day of the month holds some 180 tasks
// (a count of three digits) and the month's solar terms have tasks. Each size is a test file of
// its own (normal_size.test.mjs, mini.test.mjs), so that each ends well inside the runner's
// time-out of a file on a busy machine.
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { freshHome, startApp, waitFor } from './harness.mjs';
import { addDays, at, dayStart } from './dates.mjs';
import { insertFocusSessions, insertTasks, seed } from './db.mjs';
import { contentOverlaps } from './layout.mjs';
import { KEY, page } from './page.mjs';

// The evening of the day: Today shows both its plan and its review entries from 18:00.
{
  let offset = 19 - new Date().getUTCHours();
  if (offset > 12) offset -= 24;
  if (offset < -11) offset += 24;
  process.env.TZ = offset === 0 ? 'Etc/UTC' : `Etc/GMT${offset > 0 ? '-' : '+'}${Math.abs(offset)}`;
}

const SECTIONS = ['appearance', 'interaction', 'reminders', 'data', 'agent', 'about'];

/** The tests of every page in the window of `size`: 'normal' or 'mini'. */
export function everyPageAt(size) {
  describe(size === 'mini' ? 'every page in the mini window' : 'every page at the normal size', () => {
    let app;
    let s;
    let home;
    let dbPath;

    before(async () => {
      home = freshHome();
      app = await startApp({ home });
      s = app.session;
      dbPath = join(home.appDir, 'mirv.db');
    });
    after(async () => {
      await app?.close();
    });

    const { count, text, noToast, press, screenshot, bothThemes, paneShown } = page(() => s);

    /** The scrolling box in view: the page's content, or the editor's body. */
    const SCROLLER = `[...document.querySelectorAll('.app__content, .edit__body')].find((el) => el.offsetParent !== null)`;

    /**
     * What a narrow window breaks, read from the laid-out page: controls past the window's edges or
     * cut by their box, quadrant titles and hints cut, task cards too narrow for their title, meta
     * items running past their card, a month cell's overflow count over its day number, and texts
     * of the chart drawn over each other.
     */
    const layoutFaults = () =>
      s.exec(`
        const W = document.documentElement.clientWidth;
        const faults = [];
        const shown = (el) => {
          const r = el.getBoundingClientRect();
          if (r.width === 0 || r.height === 0 || el.closest('[aria-hidden="true"]')) return false;
          const cs = getComputedStyle(el);
          return cs.visibility !== 'hidden' && cs.display !== 'none';
        };
        const name = (el) => (typeof el.className === 'string' && el.className) || el.tagName;
        const meet = (a, b) => a.left < b.right - 0.5 && b.left < a.right - 0.5 && a.top < b.bottom - 0.5 && b.top < a.bottom - 0.5;
        const clipped = (el) => {
          for (let p = el.parentElement; p; p = p.parentElement) {
            const cs = getComputedStyle(p);
            if (cs.overflowX !== 'visible' && p.scrollWidth > p.clientWidth + 1) {
              const pr = p.getBoundingClientRect();
              const r = el.getBoundingClientRect();
              if (r.right > pr.right + 1 || r.left < pr.left - 1) return true;
            }
          }
          return false;
        };
        for (const el of document.querySelectorAll('button, input, select, textarea, a, .seg, h1, .task-card, .card, .row-item, .setting-row')) {
          if (!shown(el)) continue;
          const r = el.getBoundingClientRect();
          if (r.left < -1 || r.right > W + 1) faults.push('off the edge: ' + name(el) + ' ' + Math.round(r.left) + '…' + Math.round(r.right));
          else if (clipped(el)) faults.push('cut by its box: ' + name(el));
        }
        for (const el of document.querySelectorAll('.quad__title, .quad__hint')) {
          if (shown(el) && el.scrollWidth > el.clientWidth + 1) faults.push('cut: ' + name(el) + ' ' + el.textContent);
        }
        for (const el of document.querySelectorAll('.task-card__title')) {
          if (shown(el) && el.clientWidth < 120) faults.push('title too narrow (' + el.clientWidth + ' px): ' + el.textContent);
        }
        for (const el of document.querySelectorAll('.task-card__meta > *')) {
          if (!shown(el)) continue;
          const body = el.closest('.task-card__body').getBoundingClientRect();
          if (el.getBoundingClientRect().right > body.right + 1) faults.push('past its card: ' + name(el) + ' ' + el.textContent);
        }
        for (const more of document.querySelectorAll('.monthgrid__more')) {
          const num = more.closest('.monthgrid__cell').querySelector('.monthgrid__num');
          if (shown(more) && meet(more.getBoundingClientRect(), num.getBoundingClientRect())) faults.push('count over the day: ' + more.textContent);
        }
        for (const svg of document.querySelectorAll('.qcanvas')) {
          if (!shown(svg)) continue;
          const texts = [...svg.querySelectorAll('text')].filter((t) => t.textContent !== '' && t.getBoundingClientRect().width > 0);
          for (let i = 0; i < texts.length; i++) {
            for (let j = i + 1; j < texts.length; j++) {
              if (meet(texts[i].getBoundingClientRect(), texts[j].getBoundingClientRect())) faults.push('chart texts meet: ' + texts[i].textContent + ' / ' + texts[j].textContent);
            }
          }
        }
        return faults.slice(0, 8);`);

    /** Check boxes drawn light in the dark theme (the engine's own box stays white). */
    const lightBoxes = () =>
      s.exec(`
        const lum = (c) => {
          const m = c.match(/[\\d.]+/g);
          if (!m) return 1;
          const [r, g, b, a = 1] = m.map(Number);
          return a === 0 ? 0 : (0.2126 * r + 0.7152 * g + 0.0722 * b) / 255;
        };
        return [...document.querySelectorAll('input[type=checkbox]')]
          .filter((el) => el.getBoundingClientRect().width > 0 && getComputedStyle(el).opacity !== '0')
          .filter((el) => getComputedStyle(el).appearance !== 'none' || lum(getComputedStyle(el).backgroundColor) > 0.5)
          .map((el) => el.closest('label')?.textContent || el.getAttribute('aria-label') || el.className);`);

    /** Controls under the mini-mode tab: its box must cover nothing one can press or read. */
    const underToggle = () =>
      s.exec(`
        const t = document.querySelector('.mini-toggle');
        if (!t) return [];
        const r = t.getBoundingClientRect();
        const hits = [];
        for (const x of [r.left + 1, r.left + r.width / 2, r.right - 1]) {
          for (const y of [r.top + 2, r.top + r.height / 2, r.bottom - 2]) {
            // What lies right under the tab (what lies above it, a menu say, is not covered).
            const stack = document.elementsFromPoint(x, y);
            const below = stack.slice(stack.findIndex((el) => el === t || t.contains(el)) + 1).find((el) => !t.contains(el));
            const hit = below?.closest('button, input, .task-card, .timeline__chip, .monthgrid__cell, .chip-btn, .qchip, .row-item, .setting-row');
            if (hit && !hit.closest('.tabbar') && stack.some((el) => el === t || t.contains(el))) hits.push(hit.className || hit.tagName);
          }
        }
        return [...new Set(hits)];`);

    /** Whether the page in view scrolls (at its top it is then not at its end). */
    const scrollable = () => s.exec(`const c = ${SCROLLER}; return !!c && c.scrollHeight - c.clientHeight > 40;`);

    const seen = [];
    /**
     * The window as it stands, in both themes; `inDark` runs while the dark theme is on, `inEach`
     * in each theme (with its name).
     */
    const snap = (name, inDark = async () => undefined, inEach = async () => undefined) =>
      bothThemes(`${size}-${name}`, async (file, mode) => {
        await screenshot(file);
        await inEach(mode);
        if (mode === 'dark') await inDark();
      });
    /**
     * The page from its top in both themes, and again scrolled to its end when it is longer; then
     * what the window shows is checked for the faults above. With `here`, the page as it is
     * scrolled now, alone. In the 420 px window nothing of the page covers anything else, in
     * either theme, at its top and at its end.
     */
    const shoot = async (name, { ends = true, here = false } = {}) => {
      if (here) ends = false;
      else await s.exec(`document.activeElement?.blur(); const c = ${SCROLLER}; if (c) c.scrollTop = 0; return true;`);
      const mini = size === 'mini';
      const overlaps = [];
      /** The overlaps of the window as it stands, in the theme shown. */
      const check = async (mode, opts, prefix = '') => {
        if (mini) for (const f of await contentOverlaps(s, opts)) overlaps.push(`${prefix}${mode}: ${f}`);
      };
      const scrolling = await scrollable();
      let light = [];
      await snap(
        name,
        async () => {
          light = await lightBoxes();
        },
        (mode) => check(mode, { scrolling }),
      );
      const more =
        ends && (await s.exec(`const c = ${SCROLLER}; if (!c) return false; c.scrollTop = c.scrollHeight; return c.scrollTop > 40;`));
      if (more) {
        await snap(`${name}-end`, undefined, (mode) => check(mode, {}, 'at the end, '));
        await s.exec(`const c = ${SCROLLER}; if (c) c.scrollTop = 0; return true;`);
      }
      seen.push({
        size,
        name,
        faults: await layoutFaults(),
        covered: await underToggle(),
        lightInDark: light,
        overlaps: [...new Set(overlaps)],
      });
    };

    const openTab = async (pane) => {
      await s.click(`.tabbar [data-tab="${pane}"]`);
      await waitFor(async () => paneShown(pane), {
        what: `pane ${pane}`,
      });
    };
    const openMine = async () => {
      await openTab('mine');
      if ((await count('[data-pane="mine"] .settings__back')) > 0) await s.click('[data-pane="mine"] .settings__back');
      await waitFor(async () => (await count('[data-pane="mine"] [data-settings-entry]')) === 6, { what: 'mine home' });
    };

    /** Tasks, focus time and anniversaries for every page, written into mirv.db; answers the tasks' ids by title. */
    const fill = (db) => {
      const now = Date.now();
      const today = dayStart(now);
      const cat = db
        .prepare('SELECT id FROM categories ORDER BY sort, id')
        .all()
        .map((r) => r.id);
      const ids = insertTasks(
        db,
        [
          {
            title: '交季度房租和物业费',
            dueAt: at(addDays(today, -2), 10),
            priority: 0,
            categoryId: cat[1],
            note: '记得要收据，物业在三楼',
          },
          { title: '回复设计评审的意见', dueAt: at(addDays(today, -1), 18), priority: 1, categoryId: cat[0], tags: ['工作'] },
          { title: '晨跑 5 公里', dueAt: today, isAllDay: 1, priority: 2, categoryId: cat[3], repeatRule: 'd:1::0' },
          {
            title: '产品周会',
            dueAt: at(today, 11),
            startAt: at(today, 10),
            priority: 1,
            categoryId: cat[0],
            tags: ['会议', '工作', '季度', '评审'],
          },
          {
            title: '准备季度汇报材料（数据、图表和结论页）',
            dueAt: at(today, 23, 30),
            priority: 0,
            categoryId: cat[0],
            note: '数据截至上周五，图表用新模板',
          },
          { title: '整理数据', dueAt: at(today, 20), parent: '准备季度汇报材料（数据、图表和结论页）' },
          { title: '画图表', dueAt: at(today, 21), parent: '准备季度汇报材料（数据、图表和结论页）', done: 1, doneAt: now - 3_600_000 },
          { title: '午饭后散步', dueAt: at(today, 13, 30), startAt: at(today, 13), priority: 3, categoryId: cat[3] },
          { title: '给妈妈打电话', dueAt: at(addDays(today, 1), 20), priority: 2, categoryId: cat[1] },
          { title: '读完《置身事内》第三章', dueAt: addDays(today, 3), isAllDay: 1, priority: 3, categoryId: cat[2], tags: ['读书'] },
          { title: '体检预约', dueAt: at(addDays(today, 5), 9, 30), priority: 2, categoryId: cat[3] },
          { title: '续签租房合同', dueAt: addDays(today, 5), isAllDay: 1, priority: 1, categoryId: cat[1] },
          { title: '买猫粮', dueAt: addDays(today, 5), isAllDay: 1, priority: 3, categoryId: cat[1] },
          { title: '修自行车', dueAt: addDays(today, 5), isAllDay: 1, priority: 3 },
          { title: '报名周末的摄影课', dueAt: addDays(today, 5), isAllDay: 1, priority: 2, categoryId: cat[2] },
          { title: '清理下载文件夹', priority: 3 },
          { title: '学一首新歌', priority: 2, categoryId: cat[2] },
          { title: '提交报销单', dueAt: at(today, 9), priority: 2, done: 1, doneAt: now - 2 * 3_600_000, categoryId: cat[0] },
          { title: '换床单', dueAt: at(addDays(today, -3), 9), done: 1, doneAt: at(addDays(today, -3), 10) },
          {
            title: '写周报',
            dueAt: at(addDays(today, -5), 17),
            priority: 1,
            done: 1,
            doneAt: at(addDays(today, -5), 16),
            categoryId: cat[0],
          },
          // Waiting in the 待排 row with the two of today above: a day without a time, and a time
          // without a start.
          { title: '取快递', dueAt: today, isAllDay: 1, priority: 3, categoryId: cat[1] },
          { title: '给房东发消息确认维修时间', dueAt: at(today, 21), priority: 1, categoryId: cat[1] },
        ],
        { now },
      );
      insertFocusSessions(
        db,
        [
          [0, 50],
          [-1, 25],
          [-2, 100],
          [-4, 75],
          [-6, 25],
        ].map(([d, minutes]) => ({ startedAt: at(addDays(today, d), 9), minutes })),
      );
      const anniv = db.prepare(
        'INSERT INTO anniversaries (title, date, yearly, remind_days, created_at, reminder_id, calendar_type, lunar_leap) VALUES (?, ?, ?, 3, ?, -1, 0, 0)',
      );
      anniv.run('结婚纪念日', new Date(2019, 4, 20).getTime(), 1, now + 1);
      anniv.run('考试', addDays(today, 12), 0, now + 2);
      return ids;
    };

    /**
     * The month's crowded days, once the month grid shows which of its days carry a solar term:
     * the first term's day holds 179 tasks (a count of +178 where the cell shows one chip, in the
     * 420 px window), the day beside it 180 (+178 beside two chips), the second term's day three.
     * They are done: the quadrant chart and Today's lists stay as they were.
     */
    const crowd = (terms) => (db) => {
      const [first, second] = terms;
      const beside = new Date(addDays(first, 1)).getMonth() === new Date(first).getMonth() ? addDays(first, 1) : addDays(first, -1);
      const many = (day, n, title) =>
        Array.from({ length: n }, (_, i) => ({
          title: `${title} ${i + 1}`,
          dueAt: at(day, 8 + Math.floor(i / 30), (i % 30) * 2),
          priority: 3,
          done: 1,
          doneAt: Math.min(at(day, 20), Date.now() - 60_000),
        }));
      insertTasks(db, [
        ...many(first, 179, '归档旧邮件'),
        ...many(beside, 180, '整理相册'),
        ...['节气那天吃饺子', '给爸妈打电话', '写年终总结的提纲'].map((title, i) => ({
          title,
          dueAt: at(second, 19 + i),
          done: 1,
          doneAt: Math.min(at(second, 19 + i), Date.now() - 60_000),
        })),
      ]);
    };
    /** The overflow counts of the month grid's cells, by day. */
    const monthCounts = () =>
      s.exec(
        'return Object.fromEntries([...document.querySelectorAll("[data-pane=calendar] .monthgrid__more")].map((m) => [m.closest(".monthgrid__cell").dataset.day, m.textContent]))',
      );

    let ids;

    test('onboarding at the normal size, then the pages with data', async () => {
      await s.window('index.html');
      await s.waitText('欢迎使用 岚 Mirv');
      if (size === 'normal') await shoot('onboarding', { ends: false });
      await waitFor(
        async () => {
          if (!(await s.exec('return !!document.querySelector(".onboarding")'))) return true;
          await s.click('.onboarding__next');
          return false;
        },
        { what: 'the onboarding finished' },
      );
      await waitFor(async () => s.exec('return !!document.querySelector(".tabbar")'), { what: 'tab shell' });
      // The other panes are drawn when first shown.
      await waitFor(async () => (await count('[data-pane="today"] [data-quickadd]')) === 1, { what: 'Today drawn' });
      ids = await seed(s, dbPath, fill, { shown: async () => (await count('[data-pane="today"] .task-card')) >= 6, what: 'seeded cards' });
      // The month's solar terms, as the grid draws them, get their tasks.
      await openTab('calendar');
      const terms = await s.exec(
        'return [...document.querySelectorAll("[data-pane=calendar] .monthgrid__cell:not(.monthgrid__cell--outside)")].filter((c) => c.dataset.jieqi !== "").map((c) => Number(c.dataset.day))',
      );
      assert.equal(terms.length, 2, 'two solar terms a month');
      await seed(s, dbPath, crowd(terms), {
        shown: async () => Object.values(await monthCounts()).includes('+178'),
        what: 'the crowded days in the month',
      });
      await openTab('today');
    });

    /** Every page and overlay, in the window's current size. */
    const everyPage = async () => {
      await noToast();
      await openTab('today');
      await waitFor(async () => (await count('[data-pane="today"] .timeline__chip--tray')) === 4, { what: 'the 待排 row' });
      await shoot('today');
      // The timeline's note scrolled to the + button's height: the button stands beside it.
      await s.exec(
        `const c = document.querySelector('.app__content');
         const note = document.querySelector('[data-pane=today] .timeline__note').getBoundingClientRect();
         c.scrollTop += note.bottom - document.querySelector('.fab').getBoundingClientRect().bottom; return true;`,
      );
      await shoot('today-note', { here: true });
      // A day without tasks: its timeline is empty down to the note under it.
      await s.exec('document.querySelectorAll("[data-pane=today] .daystrip__day")[6].click(); return true;');
      await waitFor(async () => (await text('[data-pane="today"] .timeline .card__label')) !== '今日时间线', { what: 'an empty day' });
      await shoot('today-empty-day', { ends: false });
      await s.exec('document.querySelectorAll("[data-pane=today] .daystrip__day")[0].click(); return true;');
      await waitFor(async () => (await text('[data-pane="today"] .timeline .card__label')) === '今日时间线', { what: 'today again' });

      // Selection mode: Ctrl-click two cards.
      const two = await s.exec(
        'return [...document.querySelectorAll("[data-pane=today] .task-card")].slice(1, 3).map((c) => c.dataset.taskId)',
      );
      for (const id of two) {
        await s.exec(
          'document.querySelector(arguments[0]).dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true, ctrlKey: true }))',
          [`[data-pane="today"] .task-card[data-task-id="${id}"]`],
        );
      }
      await waitFor(async () => (await count('[data-pane="today"] .task-card--selected')) === 2, { what: 'selection' });
      await s.exec(
        `const c = document.querySelector('.app__content'); const el = document.querySelector('[data-pane=today] .task-card--selected');
         c.scrollTop = el.getBoundingClientRect().top - c.getBoundingClientRect().top + c.scrollTop - 120; return true;`,
      );
      await snap('today-selection');
      await press(KEY.ESCAPE);
      await waitFor(async () => (await count('.selbar')) === 0, { what: 'selection cleared' });

      // The reschedule menu of a card, opened at its right end beside the mini-mode tab.
      await s.exec(
        `const el = document.querySelector('[data-pane=today] .task-card');
         const c = document.querySelector('.app__content');
         c.scrollTop += el.getBoundingClientRect().top - document.querySelector('.mini-toggle').getBoundingClientRect().top;
         const r = el.getBoundingClientRect();
         el.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: r.right - 8, clientY: r.top + 12 })); return true;`,
      );
      await waitFor(async () => (await count('.task-menu')) === 1, { what: 'task menu' });
      await shoot('today-menu', { here: true });
      await press(KEY.ESCAPE);
      await waitFor(async () => (await count('.task-menu')) === 0, { what: 'menu closed' });

      await s.click('[data-pane="today"] .plan-entry:not(.plan-entry--review)');
      await waitFor(async () => (await count('.plan-flow')) === 1, { what: 'plan flow' });
      await shoot('plan', { ends: false });
      await press(KEY.ESCAPE);
      await waitFor(async () => (await count('.plan-flow')) === 0, { what: 'plan closed' });

      await s.click('[data-pane="today"] [data-review-entry]');
      await waitFor(async () => (await count('.review-item')) > 0, { what: 'review flow' });
      await shoot('review', { ends: false });
      await press(KEY.ESCAPE);
      await waitFor(async () => (await count('.review-flow')) === 0, { what: 'review closed' });

      await press('k', { hold: KEY.CONTROL });
      await waitFor(async () => (await count('.palette')) === 1, { what: 'palette' });
      const input = await s.find('.palette__input');
      await s.cmd('POST', `/element/${input}/value`, { text: '季度' });
      await waitFor(async () => (await count('.palette__item')) > 1, { what: 'palette items' });
      await shoot('palette', { ends: false });
      await press(KEY.ESCAPE);
      await waitFor(async () => (await count('.palette')) === 0, { what: 'palette closed' });

      // The editor of a task with tags, a note and subtasks, and its delete confirmation. The
      // closed flows made the page reload its cards: a click that met a card on its way out is
      // made again on the new one.
      const card = `[data-pane="today"] .task-card[data-task-id="${ids['准备季度汇报材料（数据、图表和结论页）']}"] .task-card__meta`;
      await waitFor(
        async () => {
          if ((await count('[data-page-host="edit"] .edit__delete')) === 1) return true;
          await s.exec('document.querySelector(arguments[0])?.scrollIntoView({ block: "center" }); return true;', [card]);
          await s.click(card).catch(() => null);
          return false;
        },
        { interval: 500, what: 'editor' },
      );
      await shoot('editor');
      await s.exec('document.querySelector(".edit__delete").scrollIntoView({ block: "center" }); return true;');
      await s.click('.edit__delete');
      await waitFor(async () => (await count('.modal')) === 1, { what: 'delete confirmation' });
      await shoot('editor-confirm', { ends: false });
      await s.click('.modal__btn:not(.modal__btn--danger)');
      await s.click('[data-page-host="edit"] .edit__head-btn');
      await waitFor(async () => (await count('[data-page-host="edit"]')) === 0, { what: 'editor closed' });

      await openTab('calendar');
      // The crowded days, counted whole: +178 beside two chips (at the normal size) or one (in
      // the 420 px window), and the terms' days with their chips.
      await waitFor(async () => Object.values(await monthCounts()).includes('+178'), { what: 'a count of three digits' });
      const busy = await s.exec(
        'return [...document.querySelectorAll("[data-pane=calendar] .monthgrid__more")].find((m) => m.textContent === "+178").closest(".monthgrid__cell").dataset.day',
      );
      const termChips = await s.exec(
        'return [...document.querySelectorAll("[data-pane=calendar] .monthgrid__cell")].filter((c) => c.dataset.jieqi !== "" && c.style.opacity !== "0.5").map((c) => c.querySelectorAll(".monthgrid__chip").length)',
      );
      assert.deepEqual(termChips, size === 'mini' ? [1, 1] : [2, 2]);
      await s.click(`[data-pane="calendar"] .monthgrid__cell[data-day="${busy}"]`);
      await shoot('calendar');

      await openTab('list');
      await shoot('list');
      await s.click('[data-pane="list"] [data-list-row="ccat:1"]');
      await waitFor(async () => (await count('[data-pane="list"] [data-list-open="ccat:1"] .task-card')) > 0, { what: 'category open' });
      await shoot('list-open');
      await s.click('[data-pane="list"] [data-list-row="ccat:1"]');

      await openTab('quadrant');
      await waitFor(async () => (await count('[data-pane="quadrant"] .qcanvas__dots:not([data-dot-count="0"])')) > 0, { what: 'chart' });
      await shoot('quadrant-chart', { ends: false });
      await s.click('[data-pane="quadrant"] [data-curve="done"]');
      await waitFor(async () => (await text('[data-pane="quadrant"] .qcanvas__bandtitle')) === '节奏 · 过去 7 天完成量', {
        what: 'done curve',
      });
      await shoot('quadrant-done', { ends: false });
      await s.click('[data-pane="quadrant"] [data-curve="load"]');
      await s.click('[data-pane="quadrant"] [data-quad-axis]');
      await waitFor(async () => (await count('[data-pane="quadrant"] .quad__cell')) === 4, { what: 'quadrant lists' });
      await shoot('quadrant-lists');
      await s.click('[data-pane="quadrant"] [data-quad-axis]');

      await openMine();
      await shoot('mine');
      await s.click('[data-mine-stat="all"]');
      await waitFor(async () => (await count('.sheet .task-card')) > 0, { what: 'sheet' });
      await shoot('mine-sheet', { ends: false });
      await press(KEY.ESCAPE);
      await waitFor(async () => (await count('.sheet')) === 0, { what: 'sheet closed' });
      await s.click('[data-mine-entry="categories"]');
      await waitFor(async () => (await count('[data-category-card]')) === 1, { what: 'content view' });
      await shoot('mine-content');
      await s.click('[data-anniv-add]');
      await waitFor(async () => (await count('[data-anniv-form]')) === 1, { what: 'anniversary form' });
      await s.exec('document.querySelector("[data-anniv-form]").scrollIntoView({ block: "start" }); return true;');
      await snap('mine-anniversary-form');
      await openMine();
      await s.click('[data-mine-entry="sync"]');
      await waitFor(async () => (await count('[data-mine-file]')) === 1, { what: 'data view' });
      await shoot('mine-data');
      await openMine();
      await s.click('[data-mine-entry="views"]');
      await waitFor(async () => (await count('[data-pane="mine"] button[data-mine-view]')) > 0, { what: 'views view' });
      await shoot('mine-views', { ends: false });
      await s.click('[data-pane="mine"] button[data-mine-view="focus"]');
      await waitFor(async () => (await count('[data-focus-clock]')) === 1, { what: 'focus page' });
      await s.click('[data-focus-preset="custom"]');
      await waitFor(async () => (await count('[data-focus-custom]')) === 1, { what: 'custom minutes' });
      await shoot('focus');
      await s.click('[data-focus-preset="25"]');
      await openMine();
      await s.click('.mine__edit');
      await waitFor(async () => (await count('[data-mine-edit]')) === 8, { what: 'edit view' });
      await shoot('mine-edit');
      await s.click('.mine__done');
      await waitFor(async () => (await count('[data-pane="mine"] [data-settings-entry]')) === 6, { what: 'mine home' });
      await s.click('[data-mine-entry="stats"]');
      await waitFor(async () => paneShown('stats'), {
        what: 'stats',
      });
      await waitFor(async () => (await count('[data-pane="stats"] [data-stats-done]')) === 1, { what: 'stats drawn' });
      await shoot('stats');

      for (const id of SECTIONS) {
        await openMine();
        await s.click(`[data-pane="mine"] [data-settings-entry="${id}"]`);
        await waitFor(async () => (await count(`[data-page-host="settings"] [data-settings-section="${id}"]`)) === 1, {
          what: `section ${id}`,
        });
        if (id === 'agent') await waitFor(async () => (await count('#agent-port:not(:disabled)')) === 1, { what: 'agent status' });
        await noToast();
        await shoot(`settings-${id}`);
        if (id === 'about') {
          await s.click('[data-legal-entry="privacy"]');
          await waitFor(async () => (await count('.legal__body')) === 1, { what: 'legal viewer' });
          await shoot('legal', { ends: false });
          await press(KEY.ESCAPE);
          await waitFor(async () => (await count('.legal')) === 0, { what: 'viewer closed' });
        }
        await s.click('[data-page-host="settings"] .settings__back');
        await waitFor(async () => (await count('[data-page-host="settings"]')) === 0, { what: 'settings closed' });
      }
      await openTab('today');
    };

    if (size === 'normal') {
      test('every page at the normal size', async () => {
        await everyPage();
      });
    } else {
      test('every page in the mini window', async () => {
        await s.click('.mini-toggle');
        await waitFor(async () => (await s.exec('return window.innerWidth')) === 420, { what: 'mini width' });
        await everyPage();
      });
      test('onboarding in the mini window', async () => {
        // A first start in a window left narrow: both marks of a finished onboarding go, the page
        // starts again.
        rmSync(join(home.appDir, 'onboarding.done'), { force: true });
        await s.exec('localStorage.removeItem("mirv.onboardingDone"); location.reload(); return true;');
        await waitFor(async () => s.exec('return !!document.querySelector(".onboarding")').catch(() => false), {
          what: 'onboarding again',
        });
        await waitFor(async () => (await s.exec('return window.innerWidth')) === 420, { what: 'still narrow' });
        await shoot('onboarding', { ends: false });
      });
    }

    test('nothing sticks out, is cut, lies under the mini-mode tab or stays light in the dark', () => {
      const bad = seen.filter((v) => v.faults.length > 0 || v.covered.length > 0 || v.lightInDark.length > 0 || v.overlaps.length > 0);
      assert.deepEqual(bad, []);
    });
  });
}
