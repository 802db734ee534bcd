// The statistics figures counted in SQL against the count over the rows the page read before
// (and over every row): the same done, overdue, quadrant and day-by-day numbers for weeks and
// months around many instants, over one file of edge rows: the days the clocks change (23 and 25
// hours, an hour that happens twice), all-day and timed tasks at the edges of days, of the period
// and of the urgent window, done without a done instant, subtasks, and repeating tasks completed
// through the completion rule (so their next instances stand beside them).
import { toggleTaskDone, type CompletionDeps } from './completion';
import { addDays, startOfDay } from './dates';
import { periodFigures, periodStats, buildPeriodStats, statsRange, type StatsRange } from './stats';
import { defaultTask } from './task';
import { local, openTestDb, useTimeZone, type TestDb } from './testing/harness';

useTimeZone('America/New_York');

const HOUR = 3_600_000;
const DAY = 24 * HOUR;

// Spring forward on Sunday 9 March 2025 (02:00 → 03:00), fall back on Sunday 2 November 2025
// (02:00 → 01:00): the week of each ends on that day, the month holds it.
// The instants are made in the test zone, so only once the tests run.
const NOWS: Array<[string, () => number]> = [
  ['a Wednesday in March', () => local(2025, 3, 12, 14, 30)],
  ['the 23-hour day, after the change', () => local(2025, 3, 9, 3, 30)],
  ['the 23-hour day, before the change', () => local(2025, 3, 9, 1, 15)],
  ['the Monday after it, at midnight', () => local(2025, 3, 10, 0, 0)],
  ['the last minute of March', () => local(2025, 3, 31, 23, 59)],
  ['the 25-hour day, in the second 01:30', () => local(2025, 11, 2, 1, 30) + HOUR],
  ['the 25-hour day, at 23:00', () => local(2025, 11, 2, 23, 0)],
  ['the 1st of November, at noon', () => local(2025, 11, 1, 12, 0)],
  ['the 1st of a month that is a Monday', () => local(2025, 12, 1, 9, 0)],
];

let t: TestDb;

async function fixture(): Promise<void> {
  const insert = t.conn.raw.prepare(
    `INSERT INTO tasks (title, due_at, is_all_day, priority, done, done_at, parent_id, repeat_rule, created_at, updated_at)
     VALUES (?, ?, ?, ?, ?, ?, ?, ?, 0, 0)`,
  );
  // Instants at the edges that matter: midnights around both changes, the hour that is skipped
  // or doubled, the edges of both months and of a week, and far before.
  const edges = (y: number, m: number, d: number) => {
    const day = local(y, m, d);
    return [day - 1, day, day + HOUR + 30 * 60_000, day + 2 * HOUR, day + 3 * HOUR, startOfDay(addDays(day, 1)) - 1];
  };
  const instants = [
    ...edges(2025, 3, 9),
    ...edges(2025, 3, 10),
    ...edges(2025, 3, 3),
    ...edges(2025, 4, 1),
    ...edges(2025, 11, 2),
    ...edges(2025, 11, 3),
    ...edges(2025, 10, 27),
    ...edges(2025, 12, 1),
    local(2025, 3, 12, 14, 30) + DAY,
    local(2025, 3, 12, 14, 30) + DAY + 1,
    local(2025, 2, 1),
    -DAY,
  ];
  const dues = [0, ...instants];
  // Done instants: at and around midnights (the instants a day's count is taken at) and at the tests' nows.
  const doneAts = [0, ...instants.filter((_x, i) => i % 3 !== 2), ...NOWS.map(([, at]) => at())];
  t.conn.raw.transaction(() => {
    let n = 0;
    for (const due of dues) {
      for (const allDay of [0, 1]) {
        // An all-day task is stored at its day's midnight.
        const at = allDay && due > 0 ? startOfDay(due) : due;
        for (const doneAt of doneAts) {
          for (const done of [0, 1]) {
            n += 1;
            insert.run(`t${n}`, at, allDay, n % 4, done, done ? doneAt : 0, n % 5 === 0 ? 1 + (n % 23) : 0, '');
          }
        }
      }
    }
  })();
  // Daily and weekly tasks completed on various days: each completion leaves the done row with
  // its done instant and adds the next instance.
  const deps: CompletionDeps = {
    tasks: t.repo,
    tags: t.repo,
    reminder: {
      sync: async () => ({ ok: true, message: '', reminderId: -1 }),
      cancelById: async () => true,
      cancelNagChain: async () => undefined,
      resyncNagChain: async () => undefined,
    },
  };
  const series: Array<[string, number, boolean, number[]]> = [
    ['d:1::0', local(2025, 3, 7, 9), false, [local(2025, 3, 7, 20), local(2025, 3, 9, 3, 10), local(2025, 3, 11, 8)]],
    ['d:1::0', local(2025, 3, 8), true, [local(2025, 3, 9, 12), local(2025, 3, 12, 9)]],
    ['w:1:1:0', local(2025, 3, 3, 10), false, [local(2025, 3, 4, 10), local(2025, 3, 17, 10)]],
    ['d:1::0', local(2025, 10, 31, 1, 30), false, [local(2025, 11, 2, 1, 45), local(2025, 11, 2, 1, 45) + HOUR, local(2025, 11, 3)]],
    ['d:2::0', local(2025, 11, 1), true, [local(2025, 11, 4, 9)]],
  ];
  for (const [rule, due, allDay, completions] of series) {
    let id = await t.repo.insert({
      ...defaultTask(0),
      title: 'repeat ' + rule,
      repeatRule: rule,
      dueAt: due,
      isAllDay: allDay,
      priority: 1,
    });
    for (const at of completions) {
      const r = await toggleTaskDone(deps, id, at);
      expect(r.ok).toBe(true);
      if (r.newTaskId > 0) id = r.newTaskId;
    }
  }
}

beforeAll(async () => {
  t = await openTestDb();
  await fixture();
});

afterAll(async () => {
  await t.close();
});

describe('the statistics figures counted in SQL', () => {
  it.each(NOWS.flatMap(([name, at]) => (['week', 'month'] as StatsRange[]).map((range) => ({ name, at, range }))))(
    '$range around $name',
    async ({ at, range }) => {
      const now = at();
      const { start, end } = statsRange(range, now);
      // What the page counted before: the rows it read, and every row.
      const read = await t.repo.queryPeriodTasks(start, end);
      const all = await t.repo.queryAllForExport();
      t.rec.clear();
      const counted = await t.repo.queryPeriodFigures(range, now);
      expect(t.rec.log).toHaveLength(1);
      expect(counted).toEqual(periodFigures(read, range, now));
      expect(counted).toEqual(periodFigures(all, range, now));
      // And the numbers the page draws from them, focus minutes and future days included.
      const sessions = [{ startedAt: start + HOUR, minutes: 25, completed: true }];
      expect(periodStats(counted, sessions, range, now)).toEqual(buildPeriodStats(read, sessions, range, now));
    },
  );

  it('the fixture counts something in every figure', async () => {
    const now = NOWS[0]![1]();
    for (const range of ['week', 'month'] as const) {
      const f = await t.repo.queryPeriodFigures(range, now);
      expect(f.done).toBeGreaterThan(0);
      expect(f.pendingOverdue).toBeGreaterThan(0);
      expect(Object.values(f.quadrantCounts).every((c) => c > 0)).toBe(true);
      expect(new Set(f.trend).size).toBeGreaterThan(1);
    }
  });

  it('an empty store counts 0 everywhere, one point per day up to today', async () => {
    const empty = await openTestDb();
    try {
      const now = local(2025, 3, 12, 14, 30);
      const f = await empty.repo.queryPeriodFigures('week', now);
      expect(f).toEqual({ done: 0, pendingOverdue: 0, quadrantCounts: { q1: 0, q2: 0, q3: 0, q4: 0 }, trend: [0, 0, 0] });
    } finally {
      await empty.close();
    }
  });
});
