// The calendar page in the real program: this month with its solar terms, a task moved to another
// day by dragging its chip (checked in mirv.db), and, where the 我的 page places it, the
// anniversary card adding a lunar birthday. Screenshots (light and dark) go to build/screenshots/.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { ROOT, startPreparedApp, waitFor } from './support/harness.mjs';
import { dayStart, addDays, at } from './support/dates.mjs';
import { insertFocusSessions, insertTasks, rows, seed as seedRows } from './support/db.mjs';
import { page } from './support/page.mjs';
import { TERM_NAMES } from '../../tools/gen-lunar-data.mjs';

const PANE = '.tabpane[data-pane="calendar"]';
const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';

// ---- the lunar tables, read from the generated module -----------------------------------

const LUNAR_SRC = readFileSync(join(ROOT, 'web', 'data', 'lunarData.ts'), 'utf8');

/** [{month, day, name}] of the solar terms of a Gregorian year. */
function termsOf(year) {
  const m = new RegExp(`^\\s+${year}: \\[([\\d, ]+)\\]`, 'm').exec(LUNAR_SRC);
  assert.ok(m, `terms of ${year}`);
  return m[1].split(',').map((code, k) => ({ month: Math.floor(Number(code) / 100), day: Number(code) % 100, name: TERM_NAMES[k] }));
}

/** The lunar year rows: {y, ny: [month, day], m, d}. */
const LUNAR_ROWS = [...LUNAR_SRC.matchAll(/\{ y: (\d+), ny: \[(\d+), (\d+)\], m: \[([-\d, ]+)\], d: \[([\d, ]+)\] \}/g)].map((r) => ({
  y: Number(r[1]),
  ny: [Number(r[2]), Number(r[3])],
  m: r[4].split(',').map(Number),
  d: r[5].split(',').map(Number),
}));

/** Local midnight of the first day on or after `from` with this ordinary lunar month and day. */
function nextLunar(month, day, from) {
  for (const row of LUNAR_ROWS) {
    const index = row.m.indexOf(month);
    if (index < 0 || day > row.d[index]) continue;
    const offset = row.d.slice(0, index).reduce((a, b) => a + b, 0) + day - 1;
    const t = new Date(row.y, row.ny[0] - 1, row.ny[1] + offset).getTime();
    if (t >= from) return t;
  }
  return 0;
}

// ---- dates --------------------------------------------------------------------------------

const monthDay = (t) => `${new Date(t).getMonth() + 1}月${new Date(t).getDate()}日`;
const yearMonth = (t) => `${new Date(t).getFullYear()}年${new Date(t).getMonth() + 1}月`;

describe('calendar page', () => {
  let app;
  let s;
  let dbPath;

  const task = (id) => rows(dbPath, 'SELECT * FROM tasks WHERE id = ?', id)[0];

  const { count, text, textIs, countIs, toastSeen, noToast, pointer, bothThemes, paneShown } = page(() => s);
  const attr = (css, name) =>
    s.exec('const el = document.querySelector(arguments[0]); return el ? el.getAttribute(arguments[1]) : null', [css, name]);
  const cell = (day) => `${PANE} .monthgrid__cell[data-day="${day}"]`;
  const title = () => text(`${PANE} .calendar__title`);

  /** Tasks and focus sessions written straight into mirv.db, then announced as an outside change. */
  const seed = ({ tasks = [], sessions = [] }, settled) =>
    seedRows(
      s,
      dbPath,
      (db) => {
        const ids = insertTasks(db, tasks);
        insertFocusSessions(db, sessions);
        return ids;
      },
      { shown: settled, what: 'seeded data shown' },
    );

  const shotBoth = async (name) => {
    await s.exec('document.activeElement?.blur(); document.querySelectorAll(".app__content").forEach((el) => (el.scrollTop = 0))');
    // The pointer rests on the month title, so that no cell or chip shows its hover look.
    const rest = await s.find(`${PANE} .calendar__title`);
    await pointer([
      { type: 'pointerMove', origin: { [ELEMENT]: rest }, x: 20, y: 0 },
      { type: 'pointerMove', origin: { [ELEMENT]: rest }, x: 0, y: 0 },
    ]);
    await waitFor(async () => (await count('.monthgrid__cell:hover, .calendar__nav:hover')) === 0, { what: 'nothing hovered' });
    await bothThemes(name);
  };

  /** Clicks "‹" or "›" until the month title reads `want`. */
  const goToMonth = async (want) => {
    for (let i = 0; i < 40 && (await title()) !== want; i++) {
      const [y, m] = want.match(/\d+/g).map(Number);
      const [cy, cm] = (await title()).match(/\d+/g).map(Number);
      const before = await title();
      await s.click(`${PANE} [data-month-nav="${y * 12 + m > cy * 12 + cm ? 'next' : 'prev'}"]`);
      await waitFor(async () => (await title()) !== before, { what: 'month changed' });
    }
    assert.equal(await title(), want);
  };

  /** The events a drag of the chip onto the cell sends (WebDriver cannot drag natively here). */
  const dragChip = (taskId, toDay) =>
    s.run(
      `const chip = document.querySelector(args.chip);
       const target = document.querySelector(args.cell);
       const dt = new DataTransfer();
       const fire = (el, type) => el.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: dt }));
       const started = fire(chip, 'dragstart');
       const ownAccepted = !fire(chip.closest('.monthgrid__cell'), 'dragover');
       fire(target, 'dragenter');
       const accepted = !fire(target, 'dragover');
       const over = target.classList.contains('monthgrid__cell--over');
       fire(target, 'drop');
       fire(chip, 'dragend');
       return { started, ownAccepted, accepted, over, data: dt.getData('text/plain') };`,
      { chip: `${PANE} .monthgrid__chip[data-chip-task="${taskId}"]`, cell: cell(toDay) },
    );

  before(async () => {
    app = await startPreparedApp();
    s = app.session;
    dbPath = join(app.home.appDir, 'mirv.db');
    await waitFor(async () => s.exec('return !!document.querySelector(".tabbar [data-tab=calendar]")'), { what: 'calendar tab' });
    await s.click('.tabbar [data-tab="calendar"]');
    await waitFor(async () => paneShown('calendar'), {
      what: 'calendar pane',
    });
    await waitFor(async () => (await count(`${PANE} .monthgrid__cell`)) === 42, { what: 'month grid' });
  });
  after(async () => {
    await app?.close();
  });

  test('this month is shown, Monday first, with the solar terms on their days', async () => {
    const now = Date.now();
    const today = dayStart(now);
    assert.equal(await title(), yearMonth(now));
    assert.deepEqual(await s.exec(`return [...document.querySelectorAll('${PANE} .weekhead__cell')].map((c) => c.textContent)`), [
      '一',
      '二',
      '三',
      '四',
      '五',
      '六',
      '日',
    ]);
    const first = Number(await attr(`${PANE} .monthgrid__cell`, 'data-day'));
    assert.equal(new Date(first).getDay(), 1, 'the grid starts on a Monday');
    const firstOfMonth = new Date(new Date(now).getFullYear(), new Date(now).getMonth(), 1).getTime();
    const offset = Math.round((firstOfMonth - first) / 86_400_000);
    assert.ok(offset >= 0 && offset <= 6, 'the 1st lies in the first week');
    assert.equal(await attr(cell(today), 'aria-current'), 'date');
    assert.equal(await count(`${cell(today)} .monthgrid__num--selected`), 1);

    // Every term of this month on its day, by the generated tables; no other day has one.
    const d = new Date(now);
    const terms = termsOf(d.getFullYear()).filter((t) => t.month === d.getMonth() + 1);
    assert.ok(terms.length >= 1);
    for (const t of terms) {
      const day = new Date(d.getFullYear(), t.month - 1, t.day).getTime();
      assert.equal(await text(`${cell(day)} .monthgrid__jieqi`), t.name, `${t.name} on ${t.month}/${t.day}`);
      assert.match(await attr(cell(day), 'aria-label'), new RegExp(`^${t.day}日 ${t.name}`));
    }
    assert.equal(await count(`${PANE} .monthgrid__jieqi`), terms.length);

    // Two known dates: 大雪 on 7 December 2026 and 冬至 on 22 December 2026.
    await goToMonth('2026年12月');
    assert.equal(await attr(cell(new Date(2026, 11, 7).getTime()), 'data-jieqi'), '大雪');
    assert.equal(await attr(cell(new Date(2026, 11, 22).getTime()), 'data-jieqi'), '冬至');
    assert.equal(await attr(cell(new Date(2026, 11, 21).getTime()), 'data-jieqi'), '');
    await goToMonth(yearMonth(now));
  });

  test('an empty day shows its empty state', async () => {
    await waitFor(async () => (await text(`${PANE} .empty__main`)) === '这一天还没有安排', { what: 'empty state' });
    assert.equal(await text(`${PANE} [data-day-heading]`), '今天 周' + '一二三四五六日'[(new Date().getDay() + 6) % 7]);
    await shotBoth('calendar-empty');
  });

  test('dragging a task chip to another day moves it there in mirv.db', async () => {
    const today = dayStart(Date.now());
    const cells = await s.exec(`return [...document.querySelectorAll('${PANE} .monthgrid__cell')].map((c) => Number(c.dataset.day))`);
    const target = cells.includes(addDays(today, 2)) ? dayStart(addDays(today, 2)) : dayStart(addDays(today, -2));
    const ids = await seed(
      { tasks: [{ title: '交房租', dueAt: at(today, 15), startAt: at(today, 14), priority: 0 }] },
      async () => (await count(`${PANE} .monthgrid__chip`)) === 1,
    );
    const id = ids['交房租'];
    await waitFor(async () => (await count(`${PANE} .task-card[data-task-id="${id}"]`)) === 1, { what: 'card of today' });

    const r = await dragChip(id, target);
    assert.deepEqual(r.ok, { started: true, ownAccepted: false, accepted: true, over: true, data: `mirv-task:${id}` });
    await toastSeen('已改到 ' + monthDay(target));
    await waitFor(() => task(id).due_at === target, { what: 'due moved in mirv.db' });
    assert.deepEqual({ allDay: task(id).is_all_day, start: task(id).start_at }, { allDay: 1, start: 0 });
    // The chip moved with it, and the page now lists the target day.
    await waitFor(async () => (await count(`${cell(target)} .monthgrid__chip[data-chip-task="${id}"]`)) === 1, {
      what: 'chip on the new day',
    });
    assert.equal(await count(`${cell(today)} .monthgrid__chip`), 0);
    await countIs(`${cell(target)} .monthgrid__num--selected`, 1);
    await waitFor(async () => (await count(`${PANE} .task-card[data-task-id="${id}"]`)) === 1, { what: 'card of the new day' });
  });

  test('a repeating task cannot be dragged', async () => {
    const today = dayStart(Date.now());
    const ids = await seed(
      { tasks: [{ title: '晨跑', dueAt: at(today, 7), repeatRule: 'd:1::0' }] },
      async () => (await count(`${cell(today)} .monthgrid__chip`)) === 1,
    );
    const id = ids['晨跑'];
    assert.equal(await attr(`${PANE} .monthgrid__chip[data-chip-task="${id}"]`, 'title'), '重复任务请按系列修改');
    const other = Number(await attr(`${PANE} .monthgrid__cell:not([data-day="${today}"])`, 'data-day'));
    const r = await dragChip(id, other);
    assert.equal(r.ok.started, false);
    assert.equal(r.ok.accepted, false);
    assert.equal(task(id).due_at, at(today, 7));
  });

  test('screenshots of a month with tasks, terms and focus time', async () => {
    const now = Date.now();
    const today = dayStart(now);
    const cells = await s.exec(`return [...document.querySelectorAll('${PANE} .monthgrid__cell')].map((c) => Number(c.dataset.day))`);
    const inMonth = cells.filter((d) => new Date(d).getMonth() === new Date(now).getMonth());
    const pick = (n) => inMonth[Math.min(inMonth.length - 1, Math.max(0, n))];
    const ti = inMonth.indexOf(today);
    await seed(
      {
        tasks: [
          { title: '产品周会', dueAt: at(today, 11), startAt: at(today, 10), priority: 1 },
          { title: '准备季度汇报材料', dueAt: at(today, 23, 30), priority: 0 },
          { title: '给妈妈打电话', dueAt: at(pick(ti + 1), 20) },
          { title: '体检预约', dueAt: at(pick(ti + 3), 9, 30), priority: 1 },
          { title: '读完第三章', dueAt: pick(ti + 4), isAllDay: 1, priority: 3 },
          { title: '交季度报表', dueAt: at(pick(ti - 2), 17), done: 1, doneAt: now },
          { title: '团队聚餐', dueAt: at(pick(ti - 4), 19) },
          { title: '牙医复诊', dueAt: at(pick(2), 15) },
          { title: '续签合同', dueAt: at(pick(5), 10), priority: 0 },
          { title: '寄生日礼物', dueAt: at(pick(5), 16) },
          { title: '买机票', dueAt: at(pick(5), 21) },
          { title: '交水电费', dueAt: pick(9), isAllDay: 1 },
        ],
        sessions: [
          { startedAt: at(pick(ti - 1), 9), minutes: 50 },
          { startedAt: at(pick(ti - 3), 14), minutes: 25 },
          { startedAt: at(pick(ti - 5), 10), minutes: 10 },
          { startedAt: at(pick(1), 10), minutes: 60 },
          { startedAt: at(today, 8), minutes: 25 },
          { startedAt: at(pick(ti - 6), 8), minutes: 40, completed: 0 },
        ],
      },
      async () => (await count(`${PANE} .monthgrid__focus`)) >= 4,
    );
    // The month's tasks are read apart from its focus time: they come in their own time.
    await textIs(`${cell(pick(5))} .monthgrid__more`, '+1');
    assert.equal(await attr(`${cell(pick(5))} .monthgrid__more`, 'title'), '还有 1 条');
    assert.equal(await attr(cell(pick(5)), 'data-focus-level'), '0');
    await s.click(cell(today));
    await waitFor(async () => (await count(`${PANE} .task-card`)) >= 3, { what: 'day list' });
    await noToast();
    await shotBoth('calendar-month');
    // The same month in the narrow mini window.
    await s.click('.mini-toggle');
    await waitFor(async () => (await s.exec('return window.innerWidth')) <= 430, { what: 'mini window' });
    await noToast();
    await shotBoth('calendar-mini');
    await s.click('.mini-toggle');
    await waitFor(async () => (await s.exec('return window.innerWidth')) > 900, { what: 'normal window' });
  });

  test('the anniversary card adds a lunar birthday and shows its next date', async () => {
    await s.click('.tabbar [data-tab="mine"]');
    await waitFor(async () => paneShown('mine'), {
      what: '我的 pane',
    });
    await waitFor(
      async () => (await count('.tabpane[data-pane=mine] [data-mine-entry="anniversary"], .tabpane[data-pane=mine] [data-anniv-card]')) > 0,
      {
        what: 'the anniversary entry of 我的',
      },
    );
    if ((await count('.tabpane[data-pane=mine] [data-anniv-card]')) === 0)
      await s.click('.tabpane[data-pane=mine] [data-mine-entry="anniversary"]');
    const card = '[data-anniv-card]';
    await waitFor(async () => (await count(card)) === 1, { what: 'anniversary card' });
    await s.click(`${card} [data-anniv-add]`);
    const input = await waitFor(() => s.find(`${card} [data-anniv-title]`), { what: 'title input' });
    await s.cmd('POST', `/element/${input}/value`, { text: '妈妈生日' });
    await s.click(`${card} [data-cal="lunar"]`);
    await s.exec(
      `for (const [css, v] of [['[data-lunar-month]', '8'], ['[data-lunar-day]', '15']]) {
         const el = document.querySelector('${card} ' + css);
         el.value = v;
         el.dispatchEvent(new Event('change', { bubbles: true }));
       }`,
    );
    const next = nextLunar(8, 15, dayStart(Date.now()));
    await waitFor(async () => (await text(`${card} [data-lunar-preview]`))?.startsWith('下一次：' + monthDay(next) + ' · 农历8月15日'), {
      what: 'preview',
    });
    await s.click(`${card} [data-anniv-save]`);
    await toastSeen('已保存 · 妈妈生日');
    const row = rows(dbPath, "SELECT * FROM anniversaries WHERE title = '妈妈生日'")[0];
    assert.deepEqual(
      { date: row.date, type: row.calendar_type, leap: row.lunar_leap, yearly: row.yearly },
      { date: next, type: 1, leap: 0, yearly: 1 },
    );
    const d = new Date(next);
    await waitFor(
      async () =>
        (await text(`${card} [data-anniv-subtitle="农历8月15日"]`)) ===
        `${d.getFullYear()}年${d.getMonth() + 1}月${d.getDate()}日 · 农历8月15日 · 每年`,
      { what: 'row with the next solar date' },
    );

    // More entries for the pictures, written as another writer would and announced.
    await seedRows(
      s,
      dbPath,
      (db) => {
        const insert = db.prepare(
          'INSERT INTO anniversaries (title, date, yearly, remind_days, created_at, reminder_id, calendar_type, lunar_leap) VALUES (?, ?, ?, 3, ?, -1, 0, 0)',
        );
        const today = dayStart(Date.now());
        insert.run('结婚纪念日', new Date(2019, 4, 20).getTime(), 1, Date.now() + 1);
        insert.run('爸爸生日', new Date(1965, 2, 10).getTime(), 1, Date.now() + 2);
        insert.run('考试', addDays(today, 12), 0, Date.now() + 3);
        insert.run('搬进新家', addDays(today, -40), 0, Date.now() + 4);
      },
      { shown: async () => (await count(`${card} .anniv__row`)) === 5, what: 'five rows' },
    );
    await textIs(`${card} .card__label`, '倒计时 · 5');
    await noToast();
    const shotCard = async (name) => {
      await s.exec(`document.activeElement?.blur(); document.querySelector('${card}').scrollIntoView({ block: 'nearest' })`);
      await bothThemes(name);
    };
    await shotCard('anniversary-card');
    // The form in lunar mode with a day the coming month lacks.
    await s.click(`${card} [data-anniv-add]`);
    const title2 = await waitFor(() => s.find(`${card} [data-anniv-title]`), { what: 'title input' });
    await s.cmd('POST', `/element/${title2}/value`, { text: '除夕' });
    await shotCard('anniversary-form-solar');
    await s.click(`${card} [data-cal="lunar"]`);
    await s.exec(
      `for (const [css, v] of [['[data-lunar-month]', '12'], ['[data-lunar-day]', '30']]) {
         const el = document.querySelector('${card} ' + css);
         el.value = v;
         el.dispatchEvent(new Event('change', { bubbles: true }));
       }`,
    );
    await waitFor(async () => (await text(`${card} [data-lunar-preview]`))?.startsWith('下一次：'), { what: 'preview' });
    await shotCard('anniversary-form');
    await s.click(`${card} [data-anniv-cancel]`);
  });
});
