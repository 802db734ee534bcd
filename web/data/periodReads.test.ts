// The narrow reads of the pages against the whole table they replace: each must let the page
// show exactly what it showed from every row (statistics of a week or a month, the focus
// picker's head, the tags and subtask counts of the listed cards), over one file full of edge
// rows: undated and pre-1970 tasks, done without a done instant, done before, in and after the
// period, undone subtasks, ties of due times.
import { startOfDay } from './dates';
import { NOTHING_PLANNED, plannedIdsOn, planQueue, reviewBuckets } from './planReview';
import type { Task } from './task';
import { buildPeriodStats, statsRange } from './stats';
import { local, openTestDb, useTimeZone, type TestDb } from './testing/harness';

useTimeZone('America/New_York');

const DAY = 86_400_000;
// A Wednesday in the week of the spring clock change, and the month's last day.
const NOWS = [local(2025, 3, 12, 14, 30), local(2025, 3, 31, 23, 59), local(2025, 3, 9, 3, 30), local(2025, 3, 3, 0, 0)];

let t: TestDb;

beforeAll(async () => {
  t = await openTestDb();
  const base = local(2025, 3, 1);
  const dues = [
    0,
    -DAY,
    base - 40 * DAY,
    base - DAY,
    base + DAY + 9 * 3_600_000,
    base + 3 * DAY,
    base + 8 * DAY + 3_600_000,
    base + 11 * DAY,
    base + 30 * DAY,
    base + 45 * DAY,
  ];
  const doneAts = [0, base - 30 * DAY, base - 1, base, base + 5 * DAY, base + 9 * DAY, base + 11 * DAY + 5, base + 31 * DAY];
  const insert = t.conn.raw.prepare(
    `INSERT INTO tasks (title, due_at, is_all_day, priority, done, done_at, parent_id, created_at, updated_at)
     VALUES (?, ?, ?, ?, ?, ?, ?, 0, 0)`,
  );
  t.conn.raw.transaction(() => {
    let id = 0;
    for (const due of dues) {
      for (const doneAt of doneAts) {
        for (const done of [0, 1]) {
          for (const parent of [0, 1]) {
            id += 1;
            insert.run(`t${id}`, due, id % 3 === 0 ? 1 : 0, id % 4, done, done ? doneAt : 0, parent ? 1 + (id % 17) : 0);
          }
        }
      }
    }
  })();
  for (let i = 1; i <= 60; i += 3) await t.repo.setTaskTags(i, i % 2 ? ['家', '工作'] : ['读书'], 0);
});

afterAll(async () => {
  await t.close();
});

describe('narrow reads answer as the whole table does', () => {
  it.each(NOWS.flatMap((now) => (['week', 'month'] as const).map((range) => ({ now, range }))))(
    'the statistics of the $range around $now',
    async ({ now, range }) => {
      const all = await t.repo.queryAllForExport();
      const { start, end } = statsRange(range, now);
      t.rec.clear();
      const some = await t.repo.queryPeriodTasks(start, end);
      expect(t.rec.statements()).toHaveLength(1);
      expect(some.length).toBeLessThan(all.length);
      const sessions = [{ startedAt: start + 3_600_000, minutes: 25, completed: true }];
      const wanted = buildPeriodStats(all, sessions, range, now);
      expect(buildPeriodStats(some, sessions, range, now)).toEqual(wanted);
      // The fixture counts something in every figure.
      expect(wanted.done).toBeGreaterThan(0);
      expect(wanted.pendingOverdue).toBeGreaterThan(0);
      expect(wanted.overdueTrend.some((p) => p.count > 0)).toBe(true);
    },
  );

  it.each(NOWS.map((now) => ({ now })))('the plan queue and the evening review of the day of $now', async ({ now }) => {
    const all = await t.repo.queryAllForExport();
    const sod = startOfDay(now);
    // Two of the day's tasks put on today by the flow already; a record of another day counts for nothing.
    const today = all.filter((x) => x.parentId === 0 && !x.done && x.dueAt >= sod && x.dueAt < sod + DAY).map((x) => x.id);
    for (const planned of [NOTHING_PLANNED, { day: sod, ids: today.slice(0, 2) }, { day: sod - DAY, ids: today }]) {
      const group = { kind: 'plan' as const, now, planned: [...plannedIdsOn(planned, now)] };
      const queue = planQueue(await t.repo.queryGroup(group, Infinity), now, planned);
      expect(queue).toEqual(planQueue(all, now, planned));
      expect(queue.length).toBeGreaterThan(0);
    }
    t.rec.clear();
    const read = await t.repo.queryReviewTasks(now);
    expect(t.rec.statements()).toHaveLength(1);
    expect(read.length).toBeLessThan(all.length / 4);
    const wanted = reviewBuckets(all, now);
    expect(reviewBuckets(read, now)).toEqual(wanted);
    expect(wanted.overdueItems.length).toBeGreaterThan(0);
  });

  it('the fixture has the evening review list something in each of its lists', async () => {
    const all = await t.repo.queryAllForExport();
    const b = reviewBuckets(all, NOWS[0]!);
    expect([b.doneItems.length, b.pendingItems.length, b.overdueItems.length].every((n) => n > 0)).toBe(true);
  });

  it('the head of the undone top-level tasks in due order, undated and pre-1970 first', async () => {
    const all = await t.repo.queryAllForExport();
    const byDue = (a: Task, b: Task) => a.dueAt - b.dueAt || a.id - b.id;
    const open = all.filter((x) => x.parentId === 0 && !x.done).sort(byDue);
    for (const limit of [1, 7, 60, open.length + 5]) {
      expect((await t.repo.queryOpenTopLevel(limit)).map((x) => x.id)).toEqual(open.slice(0, limit).map((x) => x.id));
    }
  });

  it('the tags and subtask counts of the given tasks only, in statements of at most 500 ids', async () => {
    // Top-level tasks have odd ids here (the cards show top-level tasks only).
    const ids = [1, 7, 13, 2, 3, 7, 0, -3, 999_999];
    const wantedTags = (await t.repo.loadAllTaskTags()).filter((r) => ids.includes(r.taskId));
    expect(wantedTags.length).toBeGreaterThan(0);
    expect(await t.repo.loadTaskTagsOf(ids)).toEqual(wantedTags);
    const wantedStats = (await t.repo.queryChildStats()).filter((s) => ids.includes(s.parentId));
    expect(wantedStats.length).toBeGreaterThan(0);
    expect(await t.repo.queryChildStatsOf(ids)).toEqual(wantedStats);

    const many = Array.from({ length: 1_234 }, (_, i) => 2 * i + 1);
    t.rec.clear();
    const tags = await t.repo.loadTaskTagsOf(many);
    const stats = await t.repo.queryChildStatsOf(many);
    expect(t.rec.log.map((r) => r.values.length)).toEqual([500, 500, 234, 500, 500, 234]);
    expect(tags).toEqual(await t.repo.loadAllTaskTags());
    expect(stats).toEqual((await t.repo.queryChildStats()).filter((s) => s.parentId % 2 === 1));
    expect(await t.repo.loadTaskTagsOf([])).toEqual([]);
  });

  it('every narrow read is served by an index of the task table or the tag links', async () => {
    const plans: Record<string, string[]> = {};
    const explain = async (name: string, run: () => Promise<unknown>) => {
      t.rec.clear();
      await run();
      const { query, values } = t.rec.log[0]!;
      const named = Object.fromEntries(values.map((v, i) => [String(i + 1), v]));
      plans[name] = (t.conn.raw.prepare('EXPLAIN QUERY PLAN ' + query).all(named) as Array<{ detail: string }>).map((r) => r.detail);
    };
    await explain('period', () => t.repo.queryPeriodTasks(NOWS[0]!, NOWS[0]! + 7 * DAY));
    await explain('picker', () => t.repo.queryOpenTopLevel(60));
    await explain('tags', () => t.repo.loadTaskTagsOf([1, 2, 3]));
    await explain('child stats', () => t.repo.queryChildStatsOf([1, 2, 3]));
    await explain('open or done since', () => t.repo.queryOpenOrDoneSince(NOWS[0]!));
    await explain('review', () => t.repo.queryReviewTasks(NOWS[0]!));
    await explain('figures', () => t.repo.queryPeriodFigures('month', NOWS[0]!));
    await explain('done spans', () => t.repo.sumSpans('done', [[NOWS[0]!, NOWS[0]! + DAY]]));
    await explain('due spans', () => t.repo.sumSpans('due', [[NOWS[0]!, NOWS[0]! + DAY]]));
    expect(plans.picker!.join(' | ')).toMatch(/^SEARCH tasks USING INDEX idx_tasks_done_due \(done=\?\)$/);
    expect(plans.tags!.join(' | ')).toMatch(/SEARCH tt USING (COVERING )?INDEX sqlite_autoindex_task_tags_1 \(task_id=\?\)/);
    expect(plans['child stats']!.join(' | ')).toMatch(/SEARCH tasks USING (COVERING )?INDEX idx_tasks_parent\w* \(parent_id=\?/);
    // The undone rows come through the index of `done`; the done rows are most of the table.
    expect(plans.period!.join(' | ')).toMatch(/SEARCH tasks USING (COVERING )?INDEX idx_tasks_done\w* \(done=\?\)/);
    expect(plans['open or done since']!.join(' | ')).toMatch(/SEARCH tasks USING (COVERING )?INDEX idx_tasks_done\w* \(done=\?\)/);
    // The done rows of a day or a period come through the index of completion times, not the whole history.
    expect(plans.review!.join(' | ')).toMatch(
      /INDEX idx_tasks_done_due \(done=\? AND due_at>\? AND due_at<\?\).*INDEX idx_tasks_done_at \(done=\? AND done_at>\? AND done_at<\?\)/,
    );
    expect(plans['done spans']!.join(' | ')).toMatch(/INDEX idx_tasks_done_at \(done=\? AND done_at>\? AND done_at<\?\)/);
    expect(plans['due spans']!.join(' | ')).toMatch(/INDEX idx_tasks_done_due \(done=\? AND due_at>\? AND due_at<\?\)/);
    // The reads of done rows (not those of the open ones in due order, idx_tasks_done_due).
    const done = plans.figures!.filter((line) => /SEARCH tasks .*\(done=\?/.test(line) && !/due_at|idx_tasks_done_due/.test(line));
    expect(done.length).toBe(2);
    expect(done.every((line) => /INDEX idx_tasks_done_at \(done=\? AND done_at>/.test(line))).toBe(true);
  });
});
