// After a write whose rows are named, the Today page patches what it shows from those rows: it
// must show what a fresh read would show (the groups with their counts and first cards, the
// plan count, the timeline, the cards' subtask counts and tags), for every kind of write the
// page meets, on the real SQLite driver.
import { describe, expect, it } from 'vitest';
import { type RepoFacade } from '../../data/bootstrap';
import type { RowChange } from '../../data/changes';
import { toggleTaskDone } from '../../data/completion';
import { addDays, startOfDay } from '../../data/dates';
import { childProgressText, deleteTaskTree, rescheduledTask, snapshotRows, snapshotTaskTree, tagLine } from '../../data/edits';
import { placeholderReminderPort } from '../../data/reminderPort';
import { defaultTask, type Task } from '../../data/task';
import { local, useTimeZone, type TestDb } from '../../data/testing/harness';
import { eachTestDb } from '../../data/testing/facadeDb';
import { loadToday, OVERDUE_KEY, todayView, type TodayData, type TodayKeys } from './todayData';

useTimeZone('Asia/Shanghai');

const HOUR = 3_600_000;

let db: TestDb;
let repo: RepoFacade;
eachTestDb((d, r) => {
  db = d;
  repo = r;
});

/** What the page draws from a load: the view, and each listed card's subtask count and tags. */
function shown(data: TodayData) {
  const view = todayView(data);
  return {
    groups: view.groups.map((g) => ({ key: g.key, total: g.total, tasks: g.tasks })),
    planCount: view.planCount,
    timeline: [...view.timelineTasks].sort((a, b) => a.id - b.id),
    marked: view.marked,
    cards: view.visibleIds.map((id) => [id, childProgressText(data.childStats, id), tagLine(data.tagRows, id)]),
  };
}

interface Store {
  now: number;
  ids: Record<string, number>;
}

/** A day of a lived-in store at 10:00 on Tuesday 10 June 2025. */
async function seed(): Promise<Store> {
  const now = local(2025, 6, 10, 10);
  const ids: Record<string, number> = {};
  const add = async (name: string, extra: Partial<Task>) => {
    ids[name] = await db.repo.insert({ ...defaultTask(local(2025, 6, 1)), title: name, ...extra });
  };
  await add('old1', { dueAt: local(2025, 6, 6, 9), priority: 2 });
  await add('old2', { dueAt: local(2025, 6, 7, 9), priority: 1 });
  await add('old3', { dueAt: local(2025, 6, 8), isAllDay: true });
  await add('old4', { dueAt: local(2025, 6, 9, 20) });
  await add('passed', { dueAt: local(2025, 6, 10, 8) });
  await add('soon', { dueAt: local(2025, 6, 10, 11) });
  await add('later', { dueAt: local(2025, 6, 10, 15), startAt: local(2025, 6, 10, 14) });
  await add('allday', { dueAt: local(2025, 6, 10), isAllDay: true, priority: 0 });
  await add('doneToday', { dueAt: local(2025, 6, 10, 9), done: true, doneAt: local(2025, 6, 10, 9, 5) });
  await add('daily', { dueAt: local(2025, 6, 10, 18), repeatRule: 'd:1::0' });
  await add('tomorrow', { dueAt: local(2025, 6, 11, 9) });
  await add('friday', { dueAt: local(2025, 6, 13), isAllDay: true });
  await add('nextWeek', { dueAt: local(2025, 6, 20, 9) });
  await add('undatedP0', { priority: 0 });
  await add('undatedP3', { priority: 3 });
  await add('child1', { parentId: ids.soon!, dueAt: local(2025, 6, 10, 10, 30) });
  await add('child2', { parentId: ids.soon!, done: true, doneAt: local(2025, 6, 9) });
  await db.repo.setTaskTags(ids.soon!, ['工作', '会议'], now);
  await db.repo.setTaskTags(ids.daily!, ['晨会'], now);
  await db.repo.setTaskTags(ids.old2!, ['家'], now);
  return { now, ids };
}

type Write = (s: Store) => Promise<RowChange>;

const reminder = placeholderReminderPort();
const toggle =
  (name: string): Write =>
  async (s) => {
    const r = await toggleTaskDone({ tasks: db.repo, tags: db.repo, reminder }, s.ids[name]!, s.now + 60_000);
    expect(r.ok).toBe(true);
    return { rows: r.newTaskId > 0 ? [s.ids[name]!, r.newTaskId] : [s.ids[name]!], tags: r.newTaskId > 0 };
  };
const moveTo =
  (name: string, day: (s: Store) => number): Write =>
  async (s) => {
    const task = (await db.repo.queryById(s.ids[name]!))!;
    await db.repo.upsertFull(rescheduledTask(task, day(s), s.now));
    return { rows: [task.id], tags: false };
  };
const edit =
  (name: string, change: (t: Task, s: Store) => Partial<Task>): Write =>
  async (s) => {
    const task = (await db.repo.queryById(s.ids[name]!))!;
    await db.repo.update({ ...task, ...change(task, s), updatedAt: s.now });
    return { rows: [task.id], tags: false };
  };

const writes: Array<[string, Write]> = [
  ['marks done a task of today, which stays in its day after the open ones', toggle('soon')],
  ['marks done an overdue task, which leaves 已逾期', toggle('old2')],
  [
    'reopens a done task of an earlier day, which comes back into 已逾期',
    async (s) => {
      const id = await db.repo.insert({ ...defaultTask(1), title: 'was done', dueAt: local(2025, 6, 5, 9), done: true, doneAt: 1 });
      s.ids.wasDone = id;
      return toggle('wasDone')(s);
    },
  ],
  ['completes a repeating task: its next instance (with its tags) joins tomorrow', toggle('daily')],
  ['moves an overdue task to today: out of 已逾期, into 今天', moveTo('old1', (s) => startOfDay(s.now))],
  ['moves a task of today to yesterday: into 已逾期', moveTo('later', (s) => startOfDay(addDays(s.now, -1)))],
  ['clears the date of a P0 task of today: into 无日期, still waiting in the plan count', moveTo('allday', () => 0)],
  ['gives an undated task today', moveTo('undatedP3', (s) => startOfDay(s.now))],
  ['moves a task past the seven days', moveTo('tomorrow', () => local(2025, 6, 30))],
  ['brings a task of next week into Friday', moveTo('nextWeek', () => local(2025, 6, 13))],
  ['retitles and reprioritises a task in place', edit('friday', () => ({ title: '周五（改）', priority: 0 }))],
  [
    'times an all-day task of today at an hour that has passed: into 已逾期',
    edit('allday', (_t, s) => ({ isAllDay: false, dueAt: s.now - HOUR })),
  ],
  [
    'deletes a task with its subtasks (and names the tree)',
    async (s) => {
      const snap = (await snapshotTaskTree({ tasks: db.repo, tags: db.repo }, s.ids.soon!))!;
      await deleteTaskTree(db.repo, s.ids.soon!);
      return { rows: snapshotRows(snap), tags: true };
    },
  ],
  [
    'deletes a subtask (named with its parent)',
    async (s) => {
      await db.repo.deleteTask(s.ids.child1!);
      return { rows: [s.ids.child1!, s.ids.soon!], tags: false };
    },
  ],
  [
    'adds a subtask to a listed task',
    async (s) => {
      const id = await db.repo.insert({ ...defaultTask(1), title: 'new child', parentId: s.ids.later! });
      return { rows: [id], tags: false };
    },
  ],
  [
    'completes a subtask of a listed task',
    async (s) => {
      await db.repo.setDone(s.ids.child1!, true, s.now);
      return { rows: [s.ids.child1!], tags: false };
    },
  ],
  [
    'changes the tags of a listed task',
    async (s) => {
      await db.repo.setTaskTags(s.ids.soon!, ['会议', '出差', '预算', '周报'], s.now);
      return { rows: [s.ids.soon!], tags: true };
    },
  ],
  [
    'adds a task with tags for today (the quick add)',
    async (s) => {
      const id = await db.repo.insert({ ...defaultTask(s.now), title: '买菜', dueAt: startOfDay(s.now), isAllDay: true });
      await db.repo.setTaskTags(id, ['家'], s.now);
      return { rows: [id], tags: true };
    },
  ],
  [
    'places a task of tomorrow on a block of today (the timeline)',
    edit('tomorrow', () => ({ startAt: local(2025, 6, 10, 16), dueAt: local(2025, 6, 10, 17) })),
  ],
  ['writes a row that no group shows', edit('undatedP3', () => ({ title: '还是没日期' }))],
];

const keys = (n: number): TodayKeys => ({ lists: 'l' + String(n), categories: 'c', review: 'r' });

describe('a write the page knows the rows of', () => {
  // Each write at the page's instant, and again an hour later (a passing due moves on its own);
  // with every group shown whole, and with groups of two cards.
  for (const [name, write] of writes) {
    for (const later of [0, 2 * HOUR]) {
      for (const limit of [50, 2]) {
        it(`${name}${later ? ', two hours later' : ''}${limit === 2 ? ', two cards a group' : ''}: as a fresh read`, async () => {
          const s = await seed();
          const limits = new Proxy({}, { get: () => limit }) as Record<string, number>;
          const day = startOfDay(s.now);
          const before = await loadToday(repo, s.now, undefined, keys(0), { day, limits, tick: 0 });
          const change = await write(s);
          const now = s.now + later;
          const patched = await loadToday(repo, now, before, keys(1), { day, limits, tick: 1, change });
          const fresh = await loadToday(repo, now, undefined, keys(1), { day, limits, tick: 1 });
          expect(shown(patched)).toEqual(shown(fresh));
        });
      }
    }
  }
});

describe('what a patch reads', () => {
  it('one mark done reads the counts and the written row, nothing else', async () => {
    const s = await seed();
    const day = startOfDay(s.now);
    const before = await loadToday(repo, s.now, undefined, keys(0), { day, tick: 0 });
    const change = await toggle('soon')(s);
    db.rec.clear();
    const after = await loadToday(repo, s.now + 1000, before, keys(1), { day, tick: 1, change });
    expect(db.rec.statements()).toEqual([expect.stringMatching(/^SELECT \(SELECT COUNT\(\*\)/), expect.stringMatching(/WHERE id IN/)]);
    expect(
      todayView(after)
        .groups.find((g) => g.key !== OVERDUE_KEY)!
        .tasks.at(-1)!.id,
    ).toBe(s.ids.soon);
  });

  it('a write it does not know the rows of reads every group again', async () => {
    const s = await seed();
    const day = startOfDay(s.now);
    const before = await loadToday(repo, s.now, undefined, keys(0), { day, tick: 0 });
    await toggle('soon')(s);
    db.rec.clear();
    const after = await loadToday(repo, s.now, before, keys(1), { day, tick: 1, change: null });
    expect(db.rec.statements().filter((q) => q.startsWith('SELECT * FROM tasks WHERE')).length).toBeGreaterThan(2);
    expect(shown(after)).toEqual(shown(await loadToday(repo, s.now, undefined, keys(1), { day, tick: 1 })));
  });
});
