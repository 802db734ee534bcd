// The focus timer in the real program: a one-minute session that ends while the main window sits
// hidden in the tray is recorded once, and the statistics page shows it. Screenshots of both pages
// (light and dark, empty and with data) go to build/screenshots/ for a person to look at.
import assert from 'node:assert/strict';
import { existsSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import Database from 'better-sqlite3';
import { startPreparedApp, waitEqual, waitFor } from './support/harness.mjs';
import { insertTasks, rows, seed } from './support/db.mjs';
import { page } from './support/page.mjs';
import { startTrayHost, trayShown } from './support/stand_ins.mjs';
import { isMapped, xClose } from './support/x11.mjs';

const TITLE = '岚 Mirv';
const MIN = 60_000;

describe('focus timer and statistics', () => {
  let app;
  let s;
  // A tray to close the main window into (without one, the close ends the program).
  let tray;
  before(async () => {
    tray = await startTrayHost();
    app = await startPreparedApp();
    s = app.session;
    await waitFor(async () => s.exec('return !!document.querySelector(".tabbar")'), { what: 'shell' });
    await trayShown(app);
  });
  after(async () => {
    await app?.close();
    await tray?.close();
  });

  const dbPath = () => join(app.home.appDir, 'mirv.db');
  const sessions = () =>
    rows(dbPath(), 'SELECT task_id, kind, minutes, started_at, ended_at, created_at, completed FROM focus_sessions ORDER BY id');

  /** Puts `pane` into the fifth tab-bar slot (the user's own setting) and opens it. */
  const openPane = async (pane) => {
    await s.window('index.html');
    await s.exec(`localStorage.setItem('mirv.tabbar', JSON.stringify({ slot4: 'quadrant', slot5: arguments[0] })); location.reload();`, [
      pane,
    ]);
    await waitFor(async () => s.exec('return !!document.querySelector(`.tabbar [data-tab="${arguments[0]}"]`)', [pane]), {
      what: `tab ${pane}`,
    });
    await s.click(`.tabbar [data-tab="${pane}"]`);
    await waitFor(async () => paneShown(pane), {
      what: `pane ${pane}`,
    });
  };

  const { bothThemes, screenshot, paneShown } = page(() => s);
  /** Both themes of the page, each from its top and again scrolled to its end when it is longer. */
  const shotBoth = (name) => bothThemes(name, (file) => screenshot(file, { end: true }));

  test('empty pages', async () => {
    await openPane('stats');
    await waitFor(async () => s.exec('return !!document.querySelector("[data-stats-rate-ring]")'), { what: 'statistics' });
    assert.equal(await s.exec('return document.querySelector("[data-stats-rate-ring]").getAttribute("data-stats-rate-ring")'), '—');
    await shotBoth('stats-empty');
    await openPane('focus');
    await s.waitText('本周还没有专注记录');
    await shotBoth('focus-empty');
  });

  test('a one-minute session that ends while the window is hidden is recorded once', async () => {
    await openPane('focus');
    await s.click('[data-focus-preset="custom"]');
    await s.exec(`
      const input = document.querySelector('[data-focus-custom]');
      input.value = '1';
      input.dispatchEvent(new Event('input', { bubbles: true }));
      return true;`);
    await waitFor(async () => (await s.exec('return document.querySelector("[data-focus-remain]").textContent')) === '01:00', {
      what: 'one minute',
    });
    await s.click('[data-focus-action="start"]');
    await waitFor(async () => (await s.exec('return document.querySelector("[data-focus-clock]").dataset.focusClock')) === 'running', {
      what: 'running',
    });

    // Into the tray: the window manager's close hides the main window.
    xClose(app.home.env, TITLE);
    await waitFor(() => !isMapped(app.home.env, TITLE), { what: 'main window hidden' });
    await waitEqual(() => s.exec('return document.visibilityState'), 'hidden', { what: 'the page hidden' });

    const rows = await waitFor(() => (sessions().length > 0 ? sessions() : null), {
      timeout: 150_000,
      interval: 250,
      what: 'focus session row',
    });
    assert.equal(rows.length, 1);
    const [row] = rows;
    assert.deepEqual(
      { task_id: row.task_id, kind: row.kind, minutes: row.minutes, completed: row.completed },
      { task_id: 0, kind: 'work', minutes: 1, completed: 1 },
    );
    assert.equal(row.ended_at - row.started_at, MIN);
    // It ended when its minute was up, not before, and not when a minute's worth of the hidden
    // page's slowed ticks had come (that would take far longer than the wait above allows).
    const ranFor = row.created_at - row.started_at;
    assert.ok(ranFor >= MIN, `ended after ${ranFor} ms`);

    // Still hidden, nothing more is written.
    assert.ok(!isMapped(app.home.env, TITLE));
    // The countdown is over: the page is idle and has nothing left to write.
    await waitFor(async () => (await s.exec('return document.querySelector("[data-focus-clock]").dataset.focusClock')) === 'idle', {
      what: 'idle timer',
    });
    assert.equal(sessions().length, 1);

    // Back from the tray the page counts it.
    assert.deepEqual(await s.invoke('plugin:window|show', { label: 'main' }), { ok: null });
    await waitFor(() => isMapped(app.home.env, TITLE), { what: 'main window shown' });
    await waitFor(async () => (await s.exec('return document.querySelector("[data-focus-today]").textContent')) === '今天 1 次 · 1 分钟', {
      what: 'today line',
    });
    await waitEqual(() => s.exec('return document.querySelector("[data-focus-week]").textContent'), '本周 1 次 · 1 分钟', {
      what: 'week line',
    });
  });

  test('the statistics page shows the session; both pages with data', async () => {
    await openPane('stats');
    await waitFor(async () => (await s.exec('return document.querySelector("[data-stats-focus]")?.textContent')) === '1 分钟', {
      what: 'focus minutes',
    });
    await waitEqual(() => s.exec('return document.querySelector("[data-stats-focus-count]").textContent'), '1 次', { what: 'focus count' });

    // A week of data for the screenshots, written as another writer would and announced.
    const now = Date.now();
    await seed(
      s,
      dbPath(),
      (d) => {
        const day = new Date(now);
        day.setHours(0, 0, 0, 0);
        const monday = day.getTime() - ((day.getDay() + 6) % 7) * 86_400_000;
        const at = (offset, h, m = 0) => {
          const t = new Date(monday);
          t.setDate(t.getDate() + offset);
          t.setHours(h, m, 0, 0);
          return t.getTime();
        };
        const add = (title, dueAt, priority, doneAt = 0) =>
          insertTasks(d, [{ title, dueAt, priority, done: doneAt ? 1 : 0, doneAt, categoryId: 1 }], { now })[title];
        const report = add('写季度复盘报告', at(0, 18), 0, at(0, 17));
        add('整理会议纪要', at(1, 12), 1, at(1, 11));
        add('回复客户邮件', at(1, 18), 0);
        add('准备周五分享的幻灯片', at(4, 15), 1);
        add('预约体检', at(2, 9), 2, at(3, 10));
        add('给绿植换盆', 0, 3);
        add('读完《深度工作》第三章', 0, 1);
        add('更新简历', at(6, 20), 3);
        add('交水电费', at(0, 10), 2, at(0, 9));
        const focus = d.prepare(
          "INSERT INTO focus_sessions (task_id, kind, minutes, started_at, ended_at, created_at, completed) VALUES (?, 'work', ?, ?, ?, ?, ?)",
        );
        for (const [offset, h, minutes, done] of [
          [0, 9, 25, 1],
          [0, 14, 45, 1],
          [1, 10, 25, 1],
          [1, 16, 12, 0],
          [2, 9, 45, 1],
          [2, 11, 25, 1],
          [2, 15, 25, 1],
        ]) {
          const start = at(offset, h);
          if (start < now) focus.run(report, minutes, start, start + minutes * MIN, start + minutes * MIN, done);
        }
      },
      {
        shown: async () => (await s.exec('return document.querySelector("[data-stats-done]").textContent')) !== '0',
        what: 'reloaded statistics',
      },
    );
    await shotBoth('stats-data');

    await openPane('focus');
    await waitFor(async () => (await s.exec('return document.querySelectorAll("[data-focus-task] option").length')) > 1, {
      what: 'task picker',
    });
    await s.exec(`
      const select = document.querySelector('[data-focus-task]');
      select.value = select.options[2].value;
      select.dispatchEvent(new Event('change', { bubbles: true }));
      return true;`);
    await s.click('[data-focus-action="start"]');
    // Let a couple of seconds run: the shown time drops twice.
    const shown = () => s.exec('return document.querySelector("[data-focus-remain]").textContent');
    const first = await waitFor(
      async () => {
        const t = await shown();
        return /\d\d:\d\d/.test(t) ? t : null;
      },
      { what: 'running clock' },
    );
    await waitFor(
      async () => {
        const t = await shown();
        return t !== first && t;
      },
      { what: 'one second gone' },
    );
    const second = await shown();
    await waitFor(async () => (await shown()) !== second, { what: 'two seconds gone' });
    await s.click('[data-focus-action="pause"]');
    await waitFor(async () => (await s.exec('return document.querySelector("[data-focus-clock]").dataset.focusClock')) === 'paused', {
      what: 'paused',
    });
    await shotBoth('focus-data');
    // Neither page raised a script error along the way.
    assert.equal(existsSync(join(app.home.appDir, 'crash')) ? readdirSync(join(app.home.appDir, 'crash')).length : 0, 0);
  });

  test('a session whose write fails is kept and written by the retry', async () => {
    // Another connection holds the write lock past the program's busy timeout.
    const before = sessions().length;
    const lock = new Database(dbPath());
    lock.pragma('busy_timeout = 5000');
    lock.prepare('BEGIN IMMEDIATE').run();
    try {
      await s.click('[data-focus-action="complete"]');
      await waitFor(async () => s.exec('return !!document.querySelector("[data-focus-unsaved]")'), { what: 'kept record' });
      await s.waitText('专注记录写入失败');
      assert.equal(await s.exec('return document.querySelector("[data-focus-clock]").dataset.focusClock'), 'idle');
      await shotBoth('focus-unsaved');
    } finally {
      lock.prepare('ROLLBACK').run();
      lock.close();
    }
    assert.equal(sessions().length, before);
    await s.click('[data-focus-retry]');
    await waitFor(async () => !(await s.exec('return !!document.querySelector("[data-focus-unsaved]")')), { what: 'notice gone' });
    const rows = await waitFor(() => (sessions().length > before ? sessions() : null), { what: 'record written' });
    assert.equal(rows.length, before + 1);
    assert.deepEqual({ minutes: rows.at(-1).minutes, completed: rows.at(-1).completed }, { minutes: 1, completed: 1 });
    assert.ok(rows.at(-1).task_id > 0);
  });
});
