// One rule for what is overdue, on every page and the widget, and a new day reaching all of them
// without a write: tasks due today at 08:00 and 22:30, one all-day today and one all-day two days
// ago. At 20:00 Today's 已逾期 group, 清单, 我的, the quadrant chart's marker, 统计 and the widget
// count 2; with the clock moved to 09:00 the next day (and nothing written) each counts 4 once
// shown. Screenshots of every page before and after go to build/screenshots/daychange-*.png.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { startPreparedApp, waitFor } from './support/harness.mjs';
import { addDays, at, dayStart, ymd } from './support/dates.mjs';
import { insertTasks, rows, seed } from './support/db.mjs';
import { page, todayReady } from './support/page.mjs';

// A Wednesday ahead, so that the day two days before and the day after lie in its week (统计
// counts the week).
const WEDNESDAY = (() => {
  let d = addDays(dayStart(Date.now()), 1);
  while (new Date(d).getDay() !== 3) d = addDays(d, 1);
  return d;
})();
const EVENING = at(WEDNESDAY, 20);
const NEXT_MORNING = at(addDays(WEDNESDAY, 1), 9);

describe('a change of day reaches every page, and every page counts overdue by one rule', () => {
  let app;
  let s;
  let dbPath;

  before(async () => {
    app = await startPreparedApp();
    s = app.session;
    dbPath = join(app.home.appDir, 'mirv.db');
    await todayReady(s);
  });
  after(async () => {
    await app?.close();
  });

  const { text, paneShown, clockTo, screenshot } = page(() => s);

  const openTab = async (pane) => {
    await s.click(`.tabbar [data-tab="${pane}"]`);
    await waitFor(async () => paneShown(pane), { what: `pane ${pane}` });
  };

  /** What a page shows of one text, waited for until it reads `want`. */
  const reads = (css, want, what) => waitFor(async () => (await text(css)) === want, { what: `${what}: ${want}` });

  /** Every page and the widget, each shown, reading `n` overdue tasks; a screenshot of each. */
  const everyPageCounts = async (n, name, { mineReview, listToday }) => {
    await openTab('today');
    await reads('[data-pane="today"] #group-0 .day-group__count', `${n} 项`, 'Today 已逾期');
    await s.exec('document.querySelector("[data-pane=today] #group-0").scrollIntoView({ block: "start" }); return true;');
    await screenshot(`daychange-${name}-today`);
    await openTab('list');
    await reads('[data-pane="list"] [data-list-row="overdue"] .row-item__count', String(n), '清单 已逾期');
    await reads('[data-pane="list"] [data-list-row="today"] .row-item__count', String(listToday), '清单 今天到期');
    await screenshot(`daychange-${name}-list`);
    await openTab('quadrant');
    await reads('[data-pane="quadrant"] .qcanvas__overduetext', `逾期 ${n}`, '四象限 marker');
    await screenshot(`daychange-${name}-quadrant`);
    await openTab('mine');
    await reads('[data-pane="mine"] [data-mine-stat="overdue"] .stat-cell__value', String(n), '我的 逾期');
    await reads('[data-pane="mine"] [data-mine-entry="review"] .setting-row__value', mineReview, '我的 复盘');
    await screenshot(`daychange-${name}-mine`);
    await s.click('[data-pane="mine"] [data-mine-entry="stats"]');
    await waitFor(async () => paneShown('stats'), { what: 'stats' });
    await reads('[data-pane="stats"] [data-stats-overdue]', String(n), '统计 逾期');
    await screenshot(`daychange-${name}-stats`);
    await s.window('widget.html');
    await reads('.widget__overdue-line', `逾期 ${n}`, 'widget');
    await screenshot(`daychange-${name}-widget`);
    await s.window('index.html');
    await openTab('today');
  };

  test('at 20:00 every page counts the 08:00 task and the one of two days ago: 2', async () => {
    // Both pages' clocks stand at 20:00 before the tasks come in.
    await s.window('widget.html');
    await waitFor(async () => s.exec('return !!document.querySelector(".widget")'), { what: 'the card drawn' });
    await clockTo(EVENING);
    await s.window('index.html');
    await clockTo(EVENING);
    await seed(
      s,
      dbPath,
      (db) => {
        insertTasks(db, [
          { title: '早上八点交表', dueAt: at(WEDNESDAY, 8) },
          { title: '晚上十点半对账', dueAt: at(WEDNESDAY, 22, 30) },
          { title: '今天整天的事', dueAt: WEDNESDAY, isAllDay: 1 },
          { title: '前天整天的事', dueAt: addDays(WEDNESDAY, -2), isAllDay: 1 },
        ]);
        db.prepare('INSERT INTO review_logs (day, note, created_at) VALUES (?, ?, ?)').run(
          WEDNESDAY,
          '今日复盘（未列明天三件事）',
          EVENING,
        );
      },
      { shown: async () => (await text('[data-pane="today"] #group-0 .day-group__count')) !== null, what: 'seeded groups' },
    );
    // Today's own group keeps the all-day task of today and the 22:30 one; 清单's 今天到期 lists
    // every open task due today, the overdue 08:00 one too.
    await reads(`[data-pane="today"] #group-${WEDNESDAY} .day-group__count`, '2 项', "Today's own group");
    await everyPageCounts(2, 'evening', { mineReview: '今日已复盘 · 查看 ›', listToday: 3 });
  });

  test('moved to 09:00 the next day with nothing written, every page counts 4 once shown', async () => {
    const written = rows(dbPath, 'SELECT MAX(updated_at) AS at, COUNT(*) AS n FROM tasks')[0];
    // The widget hears of the new day from the main page: it listens for the announcement.
    await s.window('widget.html');
    await s.run(
      "window.__dayChanges = []; await mirv.listen('mirv://data-changed', (e) => window.__dayChanges.push(e.payload)); return 1;",
    );
    await clockTo(NEXT_MORNING);
    await s.window('index.html');
    // Today is shown; the other panes are hidden and read again when shown.
    await clockTo(NEXT_MORNING);
    await reads('[data-pane="today"] .page-head__sub', ymd(NEXT_MORNING), 'Today head');
    await s.window('widget.html');
    const heard = await waitFor(async () => (await s.exec('return window.__dayChanges'))[0], { what: 'the widget told' });
    assert.ok(heard.kinds.includes('tasks'), JSON.stringify(heard));
    await s.window('index.html');
    await everyPageCounts(4, 'morning', { mineReview: '今日复盘 ›', listToday: 0 });
    assert.deepEqual(rows(dbPath, 'SELECT MAX(updated_at) AS at, COUNT(*) AS n FROM tasks')[0], written);
  });
});
