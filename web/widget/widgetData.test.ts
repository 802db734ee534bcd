import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { defaultTask, type Category, type Task } from '../data/task';
import { local, openTestDb, useTimeZone, type TestDb } from '../data/testing/harness';
import {
  buildRows,
  buildSnapshot,
  buildStats,
  countdownText,
  cutNote,
  loadChartStats,
  loadStatsTasks,
  QUADRANT_DOTS,
  ROW_LIMIT_WITH_BLOCKS,
  SIDE_ROW_CAP,
  loadWidgetData,
  nextTimeLabel,
  remainingMs,
  todayPercent,
  type SnapshotItem,
  type WidgetStats,
} from './widgetData';

useTimeZone('Asia/Shanghai');

const NOW = () => local(2026, 5, 12, 10, 0);
const at = (day: number, h: number, m = 0) => local(2026, 5, 12 + day, h, m);

let nextId = 1;
function task(fields: Partial<Task>): Task {
  return { ...defaultTask(0), id: nextId++, ...fields };
}
const item = (id: number, dueAt: number, extra: Partial<SnapshotItem> = {}): SnapshotItem => ({
  id,
  title: 't' + id,
  dueAt,
  isAllDay: false,
  done: false,
  ...extra,
});

describe('snapshot', () => {
  it('counts today, overdue, and picks the next task', () => {
    const s = buildSnapshot({
      now: NOW(),
      tasks: [
        item(1, at(0, 8)), // open, already past: counted, not next, overdue since 08:00
        item(6, at(0, 0), { isAllDay: true }), // all-day today: counted, not overdue during its day
        item(2, at(0, 9), { done: true }),
        item(4, at(0, 15)),
        item(3, at(0, 15)), // same instant, smaller id wins
        item(5, at(-2, 9)),
      ],
    });
    expect(s).toEqual({
      todayTotal: 5,
      todayDone: 1,
      overdueCount: 2,
      nextTaskId: 3,
      nextTitle: 't3',
      nextAt: at(0, 15),
      nextAllDay: false,
      nextOverdue: false,
    });
  });

  it('falls back to the oldest overdue task; an all-day one has no instant', () => {
    const s = buildSnapshot({
      now: NOW(),
      tasks: [item(7, at(0, 8)), item(8, at(-1, 9)), item(9, at(-3, 0), { isAllDay: true }), item(10, at(-2, 9))],
    });
    expect(s.overdueCount).toBe(4);
    expect(s.nextTaskId).toBe(9);
    expect(s.nextOverdue).toBe(true);
    expect(s.nextAt).toBe(0);
    expect(s.nextAllDay).toBe(true);
    expect(nextTimeLabel(s)).toBe('全天');
  });

  it('labels', () => {
    expect(todayPercent({ todayTotal: 3, todayDone: 1 })).toBe(33);
    expect(todayPercent({ todayTotal: 3, todayDone: 2 })).toBe(67);
    expect(todayPercent({ todayTotal: 0, todayDone: 0 })).toBe(0);
    expect(remainingMs({ nextAt: 0 }, NOW())).toBe(0);
    expect(remainingMs({ nextAt: NOW() - 5 }, NOW())).toBe(-5);
    expect([0, 1, 59_999, 754_000, 3_600_000, -1].map(countdownText)).toEqual(['已逾期', '00:00', '00:59', '12:34', '01:00:00', '已逾期']);
    expect(nextTimeLabel({ nextAllDay: false, nextAt: at(-1, 9, 5) })).toBe('09:05');
  });
});

describe('rows', () => {
  const categories: Category[] = [{ id: 1, name: '工作', color: '#3355e8', sort: 1, createdAt: 0 }];

  it('12 overdue tasks give the 10 oldest; 35 today with 10 overdue and limit 30 give the first 20 of today', () => {
    const overdue = Array.from({ length: 12 }, (_, i) => task({ title: 'o' + i, dueAt: at(-1, 0) + (12 - i) * 60_000 }));
    const today = Array.from({ length: 35 }, (_, i) => task({ title: 'd' + i, dueAt: at(0, 11) + i * 60_000 }));
    const rows = buildRows({ today, overdue, upcoming: [], categories, taskTags: [] }, NOW());
    expect(rows).toHaveLength(30);
    const o = rows.filter((r) => r.group === 'overdue');
    expect(o.map((r) => r.title)).toEqual(['o11', 'o10', 'o9', 'o8', 'o7', 'o6', 'o5', 'o4', 'o3', 'o2']);
    expect(o.every((r) => r.overdue)).toBe(true);
    expect(rows.filter((r) => r.group === 'today').map((r) => r.title)).toEqual(today.slice(0, 20).map((t) => t.title));
  });

  it('with the blocks the limit is 50: 10 overdue, up to 30 today and 10 upcoming', () => {
    const overdue = Array.from({ length: 11 }, (_, i) => task({ dueAt: at(-1, 1) + i }));
    const today = Array.from({ length: 30 }, (_, i) => task({ dueAt: at(0, 11) + i }));
    const upcoming = Array.from({ length: 12 }, (_, i) => task({ dueAt: at(1, 9) + i }));
    const rows = buildRows({ today, overdue, upcoming, categories, taskTags: [] }, NOW(), 50);
    expect(rows.map((r) => r.group).join(',')).toBe(
      ['overdue', 'today', 'upcoming'].flatMap((g, i) => Array(i === 1 ? 30 : 10).fill(g)).join(','),
    );
  });

  it('today: open first, then done with the latest completion first; upcoming drops done, undated and subtasks', () => {
    const a = task({ title: 'a', dueAt: at(0, 9), done: true, doneAt: at(0, 9, 30) });
    const b = task({ title: 'b', dueAt: at(0, 8), done: true, doneAt: at(0, 9, 45) });
    const c = task({ title: 'c', dueAt: at(0, 8) }); // past but open
    const u1 = task({ title: 'u1', dueAt: at(2, 9) });
    const u2 = task({ title: 'u2', dueAt: at(1, 9), done: true });
    const u3 = task({ title: 'u3', dueAt: at(1, 9), parentId: 4 });
    const rows = buildRows({ today: [a, b, c], overdue: [c], upcoming: [u1, u2, u3], categories, taskTags: [] }, NOW());
    expect(rows.map((r) => `${r.title}:${r.group}`)).toEqual(['c:overdue', 'b:today', 'a:today', 'u1:upcoming']);
  });

  it('marks a row overdue by the overdue rule, whatever its group', () => {
    const past = task({ title: 'past', dueAt: at(0, 8) });
    const allDay = task({ title: 'allDay', dueAt: at(0, 0), isAllDay: true });
    const later = task({ title: 'later', dueAt: at(0, 18) });
    const old = task({ title: 'old', dueAt: at(-1, 0), isAllDay: true });
    const rows = buildRows({ today: [past, allDay, later], overdue: [old], upcoming: [], categories, taskTags: [] }, NOW());
    expect(rows.map((r) => `${r.title}:${r.group}:${r.overdue}`)).toEqual([
      'old:overdue:true',
      'allDay:today:false',
      'past:today:true',
      'later:today:false',
    ]);
  });

  it('fills the row fields: label against now, category, tags in order, the cut note', () => {
    const t = task({ title: '写周报', dueAt: at(1, 9, 30), categoryId: 1, note: '  第一行\n\n  第二行\t 完  ' });
    const u = task({ title: '无类', dueAt: at(0, 18), categoryId: 0, isAllDay: true });
    const rows = buildRows(
      {
        today: [u],
        overdue: [],
        upcoming: [t],
        categories,
        taskTags: [
          { taskId: t.id, tagId: 1, name: 'a', color: '' },
          { taskId: t.id, tagId: 2, name: 'B', color: '' },
        ],
      },
      NOW(),
    );
    expect(rows[0]).toMatchObject({
      title: '无类',
      timeLabel: '全天',
      categoryName: '未分类',
      categoryColor: '',
      tags: [],
      group: 'today',
    });
    expect(rows[1]).toMatchObject({
      timeLabel: '5月13日 09:30',
      categoryName: '工作',
      categoryColor: '#3355e8',
      tags: ['a', 'B'],
      note: '第一行 第二行 完',
    });
  });

  it('cuts notes at 80 UTF-16 units', () => {
    expect(cutNote('x'.repeat(80))).toBe('x'.repeat(80));
    expect(cutNote('x'.repeat(81))).toBe('x'.repeat(80) + '…');
    expect(cutNote(' a \n b ')).toBe('a b');
    expect(cutNote('abcdef', 3)).toBe('abc…');
  });
});

describe('stats', () => {
  it('trend modes, quadrants and the done counts of today and yesterday', () => {
    const parent = task({ dueAt: at(0, 12), priority: 0 });
    const tasks = [
      parent,
      task({ dueAt: at(1, 12), priority: 3 }),
      task({ parentId: parent.id, done: true, doneAt: at(0, 9) }), // a completed subtask
      task({ done: true, doneAt: at(-1, 20) }),
      task({ done: true, doneAt: at(-1, 21) }),
    ];
    const load = buildStats(tasks, NOW(), 'load');
    expect(load.trend).toHaveLength(7);
    expect(load.trend.map((p) => p.count).slice(0, 2)).toEqual([1, 1]);
    expect(load.trendLabel).toBe('未来 7 天工作量');
    expect(buildStats(tasks, NOW(), 'burndown').trend).toHaveLength(14);
    const done = buildStats(tasks, NOW(), 'done');
    expect(done.trend.map((p) => p.count)).toEqual([0, 0, 0, 0, 0, 2, 1]);
    expect(done.trendLabel).toBe('近 7 天完成');
    expect(load.doneToday).toBe(1);
    expect(load.doneYesterday).toBe(2);
    expect(load.quadrant.map((g) => g.tasks.length)).toEqual([1, 0, 0, 1]);
  });
});

describe('loading from the database', () => {
  let t: TestDb;
  beforeEach(async () => {
    t = await openTestDb();
  });
  afterEach(async () => {
    await t.close();
  });

  const insert = (fields: Partial<Task>) => t.repo.insert({ ...defaultTask(NOW()), ...fields });

  it('runs no query when neither snapshot nor rows are wanted', async () => {
    await expect(loadWidgetData(t.db, NOW(), { wantSnapshot: false, wantRows: false })).resolves.toEqual({ snapshot: null, rows: null });
    expect(t.rec.log).toHaveLength(0);
  });

  it('only reads: today, overdue, then the upcoming window, categories and tags, in that order', async () => {
    await insert({ title: 'today', dueAt: at(0, 15) });
    await insert({ title: 'late', dueAt: at(-1, 15) });
    await insert({ title: 'in 3 days', dueAt: at(3, 15) });
    await insert({ title: 'in 4 days', dueAt: at(4, 15) });
    await insert({ title: 'child', dueAt: at(0, 16), parentId: 1 });
    t.rec.clear();
    const data = await loadWidgetData(t.db, NOW(), {
      wantSnapshot: true,
      wantRows: true,
      withUpcoming: true,
      upcomingDays: 3,
      rowLimit: 50,
    });
    expect(t.rec.log.every((r) => r.kind === 'select')).toBe(true);
    expect(t.rec.log).toHaveLength(5);
    expect(data.snapshot?.tasks.map((x) => x.title)).toEqual(['today', 'late']);
    expect(data.rows?.map((r) => r.title)).toEqual(['late', 'today', 'in 3 days']);
    const snap = buildSnapshot(data.snapshot!);
    expect(snap.todayTotal).toBe(1);
    expect(snap.overdueCount).toBe(1);
  });

  it('the quadrants count a task due before 1970 by the rule, as the statistics page does', async () => {
    await insert({ title: 'P0 moon', dueAt: local(1969, 7, 20, 20, 17), priority: 0 });
    await insert({ title: 'P3 moon', dueAt: local(1969, 7, 20), isAllDay: true, priority: 3 });
    await insert({ title: 'next week', dueAt: at(7, 9), priority: 1 });
    const read = await loadChartStats(t.db, NOW(), 'load');
    expect(read.quadrant.map((g) => [g.key, g.total, g.tasks.map((x) => x.title)])).toEqual([
      ['q1', 0, []],
      ['q2', 2, ['P0 moon', 'next week']],
      ['q3', 0, []],
      ['q4', 1, ['P3 moon']],
    ]);
    expect((await t.repo.queryPeriodFigures('month', NOW())).quadrantCounts).toEqual({ q1: 0, q2: 2, q3: 0, q4: 1 });
  });

  it('the chart modules read only what they count, and count it as they would the whole table', async () => {
    const rows: Array<Partial<Task>> = [];
    for (let day = -20; day <= 20; day += 1) {
      for (const [done, doneDay, parent] of [
        [false, 0, 0],
        [true, day, 0],
        [true, day - 3, 0],
        [false, 0, 1],
        [true, day + 1, 1],
      ] as const) {
        rows.push({
          title: `d${day}`,
          dueAt: day % 7 === 0 ? 0 : at(day, 9 + (day & 3)),
          priority: (day + 20) % 4,
          done,
          doneAt: done ? Math.min(at(doneDay, 18), NOW()) : 0,
          parentId: parent,
        });
      }
    }
    for (const r of rows) await insert(r);
    const all = await t.repo.queryAllForExport();
    t.rec.clear();
    const some = await loadStatsTasks(t.db, NOW());
    expect(t.rec.statements().every((q) => q.includes('WHERE'))).toBe(true);
    // Left out: the completions before the series' first day and the undone subtasks.
    expect(some.length).toBeLessThan(all.length * 0.6);
    for (const mode of ['load', 'burndown', 'done'] as const) {
      expect(buildStats(some, NOW(), mode)).toEqual(buildStats(all, NOW(), mode));
    }
  });

  it.each(['load', 'burndown', 'done'] as const)(
    'the chart modules in %s mode: counted in SQL, with the rows of the days shown, as over the whole table',
    async (mode) => {
      // Undone tasks on both sides of the trend's days and of the urgent window, undated ones,
      // subtasks, and completions from before the done series to now.
      for (let day = -30; day <= 30; day += 1) {
        for (const [done, doneDay, parent] of [
          [false, 0, 0],
          [false, 0, 0],
          [true, day, 0],
          [false, 0, 1],
          [true, day + 1, 1],
        ] as const) {
          await insert({
            title: `d${day}`,
            dueAt: day % 7 === 0 ? 0 : at(day, day % 2 ? 0 : 9 + (day & 3)),
            isAllDay: day % 2 !== 0,
            priority: (day + 30) % 5,
            done,
            doneAt: done ? Math.min(at(doneDay, 18), NOW()) : 0,
            parentId: parent,
          });
        }
      }
      // Due before 1970 (a due, never within a day ahead: not urgent), open, done and as a
      // subtask, timed and all-day: the all-day ones come first in q2 and q4, among the dots.
      for (const [priority, done, parentId, isAllDay] of [
        [0, false, 0, true],
        [3, false, 0, true],
        [1, false, 0, false],
        [2, false, 1, false],
        [0, true, 0, false],
      ] as const) {
        await insert({
          title: 'moon',
          dueAt: local(1969, 7, 20, 20, 17),
          isAllDay,
          priority,
          done,
          doneAt: done ? at(-1, 9) : 0,
          parentId,
        });
      }
      const all = await t.repo.queryAllForExport();
      const wanted = buildStats(all, NOW(), mode);
      t.rec.clear();
      const read = await loadChartStats(t.db, NOW(), mode);
      const shown = (s: WidgetStats) => ({ ...s, quadrant: s.quadrant.map((g) => ({ ...g, tasks: g.tasks.slice(0, QUADRANT_DOTS) })) });
      expect(shown(read)).toEqual(shown(wanted));
      expect(read.quadrant.map((g) => g.tasks.filter((x) => x.title === 'moon').length)).toEqual([0, 1, 0, 1]);
      // The statistics page's quadrant bars count the same.
      const { quadrantCounts } = await t.repo.queryPeriodFigures('week', NOW());
      expect(read.quadrant.map((g) => g.total)).toEqual([quadrantCounts.q1, quadrantCounts.q2, quadrantCounts.q3, quadrantCounts.q4]);
      expect(wanted.quadrant.every((g) => g.total > QUADRANT_DOTS)).toBe(true);
      expect(wanted.trend.some((p) => p.count > 0)).toBe(true);
      // Rows read: the dots, the completions of the last seven days and the tasks of the days shown.
      expect(t.rec.log.length).toBeLessThanOrEqual(8);
      expect(read.quadrant.every((g) => g.tasks.length === QUADRANT_DOTS)).toBe(true);
    },
  );

  it('reads the first overdue and coming tasks the list can show and counts the rest: the card as with all of them read', async () => {
    // More overdue tasks than the list shows, with ties of due time, all-day and timed, subtasks
    // and done ones; today's tasks, one of them past already.
    for (let i = 0; i < 40; i += 1) {
      const day = -1 - (i % 6);
      await insert({
        title: `late ${i}`,
        dueAt: i % 3 === 0 ? at(day, 0) : at(day, 9 + (i % 2)),
        isAllDay: i % 3 === 0,
        done: i % 7 === 0,
        doneAt: i % 7 === 0 ? at(0, 8) : 0,
        parentId: i % 11 === 0 ? 1 : 0,
        categoryId: i % 3,
      });
      if (i % 4 === 0) await t.repo.setTaskTags(i + 1, ['家'], 0);
    }
    for (const [h, done] of [
      [8, false],
      [9, true],
      [15, false],
    ] as const)
      await insert({ title: `today ${h}`, dueAt: at(0, h), done, doneAt: done ? at(0, 9) : 0 });
    // More coming days' tasks than the list shows, with ties, done ones and subtasks, some beyond the window.
    for (let i = 0; i < 30; i += 1) {
      await insert({ title: `next ${i}`, dueAt: at(1 + (i % 9), 9 + (i % 2)), done: i % 5 === 0, parentId: i % 7 === 0 ? 1 : 0 });
    }
    const repo = t.repo;
    const d = at(0, 0);
    const today = await repo.queryRange(d, at(1, 0));
    const overdue = await repo.queryOverdue(NOW());
    expect(overdue.length).toBeGreaterThan(2 * SIDE_ROW_CAP);
    const wantedSnapshot = buildSnapshot({ now: NOW(), tasks: [...today, ...overdue].map((x) => ({ ...x })) });
    const wantedRows = buildRows(
      {
        today,
        overdue,
        upcoming: await repo.queryRange(at(1, 0), at(8, 0)),
        categories: await repo.listCategories(),
        taskTags: await repo.loadAllTaskTags(),
      },
      NOW(),
      ROW_LIMIT_WITH_BLOCKS,
    );
    const data = await loadWidgetData(t.db, NOW(), {
      wantSnapshot: true,
      wantRows: true,
      withUpcoming: true,
      upcomingDays: 7,
      rowLimit: ROW_LIMIT_WITH_BLOCKS,
    });
    expect(buildSnapshot(data.snapshot!)).toEqual(wantedSnapshot);
    expect(data.rows).toEqual(wantedRows);
    expect(data.snapshot!.tasks.length).toBe(today.length + SIDE_ROW_CAP);
    expect(wantedSnapshot.overdueCount).toBe(overdue.length + 1);
    expect(wantedRows.filter((r) => r.group === 'upcoming')).toHaveLength(SIDE_ROW_CAP);
  });

  it('the first failing query rejects the whole load', async () => {
    t.rec.failWhen = (q) => (q.includes('categories') ? 'no such table: categories' : null);
    await expect(loadWidgetData(t.db, NOW(), { wantSnapshot: true, wantRows: true })).rejects.toBe('no such table: categories');
  });
});
