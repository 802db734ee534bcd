// The list page counts in SQL and reads the open row's first cards; after a write whose rows are
// named it patches the open row from them, which must give what a fresh read gives.
import { describe, expect, it } from 'vitest';
import { type RepoFacade } from '../../data/bootstrap';
import type { RowChange } from '../../data/changes';
import { toggleTaskDone } from '../../data/completion';
import { addDays, startOfDay } from '../../data/dates';
import { childProgressText, rescheduledTask, tagLine } from '../../data/edits';
import { placeholderReminderPort } from '../../data/reminderPort';
import { defaultTask, type Task } from '../../data/task';
import { local, useTimeZone, type TestDb } from '../../data/testing/harness';
import { eachTestDb } from '../../data/testing/facadeDb';
import { loadList, type ListData } from './listData';

useTimeZone('Asia/Shanghai');

let db: TestDb;
let repo: RepoFacade;
eachTestDb((d, r) => {
  db = d;
  repo = r;
});

function shown(d: ListData) {
  return {
    smart: d.smart,
    counts: d.counts,
    open: d.open && { key: d.open.key, total: d.open.window.total, rows: d.open.window.rows },
    cards: (d.open?.window.rows ?? []).map((t) => [t.id, childProgressText(d.childStats, t.id), tagLine(d.tagRows, t.id)]),
  };
}

async function seed() {
  const now = local(2025, 6, 10, 10);
  const ids: Record<string, number> = {};
  const add = async (name: string, extra: Partial<Task>) => {
    ids[name] = await db.repo.insert({ ...defaultTask(1), title: name, ...extra });
  };
  await add('old1', { dueAt: local(2025, 6, 6, 9), categoryId: 1 });
  await add('old2', { dueAt: local(2025, 6, 8), isAllDay: true, categoryId: 2 });
  await add('passed', { dueAt: local(2025, 6, 10, 8), categoryId: 1 });
  await add('soon', { dueAt: local(2025, 6, 10, 11), categoryId: 1 });
  await add('allday', { dueAt: local(2025, 6, 10), isAllDay: true });
  await add('done', { dueAt: local(2025, 6, 10, 9), done: true, doneAt: 5, categoryId: 1 });
  await add('undated1', { priority: 0, categoryId: 1 });
  await add('undated2', { priority: 3 });
  await add('undated3', { priority: 2, categoryId: 2 });
  await add('later', { dueAt: local(2025, 6, 20), isAllDay: true, categoryId: 1 });
  await add('child', { parentId: ids.soon!, categoryId: 1 });
  await db.repo.setTaskTags(ids.soon!, ['工作'], now);
  await db.repo.setTaskTags(ids.undated1!, ['家', '读书'], now);
  return { now, ids };
}

type Store = Awaited<ReturnType<typeof seed>>;
type Write = (s: Store) => Promise<RowChange>;

const toggle =
  (name: string): Write =>
  async (s) => {
    const r = await toggleTaskDone({ tasks: db.repo, tags: db.repo, reminder: placeholderReminderPort() }, s.ids[name]!, s.now);
    return { rows: r.newTaskId > 0 ? [s.ids[name]!, r.newTaskId] : [s.ids[name]!], tags: r.newTaskId > 0 };
  };
const move =
  (name: string, day: (s: Store) => number): Write =>
  async (s) => {
    const t = (await db.repo.queryById(s.ids[name]!))!;
    await db.repo.upsertFull(rescheduledTask(t, day(s), s.now));
    return { rows: [t.id], tags: false };
  };

const writes: Array<[string, Write]> = [
  ['marks done an overdue task', toggle('old1')],
  ['marks done a task of today', toggle('soon')],
  ['reopens a done task', toggle('done')],
  ['moves an undated task to today', move('undated1', (s) => startOfDay(s.now))],
  ['clears the date of a task of today', move('soon', () => 0)],
  ['moves a task to yesterday', move('later', (s) => startOfDay(addDays(s.now, -1)))],
  [
    'moves a task into another category',
    async (s) => {
      const t = (await db.repo.queryById(s.ids.undated2!))!;
      await db.repo.update({ ...t, categoryId: 1 });
      return { rows: [t.id], tags: false };
    },
  ],
  [
    'changes the tags of a task',
    async (s) => {
      await db.repo.setTaskTags(s.ids.old1!, ['会议'], s.now);
      return { rows: [s.ids.old1!], tags: true };
    },
  ],
  [
    'deletes a task',
    async (s) => {
      await db.repo.deleteTask(s.ids.undated3!);
      return { rows: [s.ids.undated3!], tags: false };
    },
  ],
];

describe('the open row after a write the page knows the rows of', () => {
  for (const open of ['overdue', 'today', 'nodate', 'ccat:1', 'ccat:0']) {
    for (const [name, write] of writes) {
      for (const limit of [50, 1]) {
        it(`${open}: ${name}${limit === 1 ? ', one card shown' : ''}: as a fresh read`, async () => {
          const s = await seed();
          const before = await loadList(repo, s.now, undefined, { open, limit, tick: 0 });
          const change = await write(s);
          const later = s.now + 60_000;
          const patched = await loadList(repo, later, before, { open, limit, tick: 1, change });
          const fresh = await loadList(repo, later, undefined, { open, limit, tick: 1 });
          expect(shown(patched)).toEqual(shown(fresh));
        });
      }
    }
  }
});

describe('what the list page reads', () => {
  it('with no row open: the counts and the categories, no task rows', async () => {
    const s = await seed();
    db.rec.clear();
    const d = await loadList(repo, s.now);
    expect(d.smart).toEqual({ overdue: 3, today: 3, nodate: 3 });
    expect(db.rec.statements().some((q) => q.startsWith('SELECT * FROM tasks'))).toBe(false);
    expect(db.rec.statements().some((q) => q.includes('FROM task_tags'))).toBe(false);
  });

  it('an open row grows by the cards it lacks, and reads the decorations of those alone', async () => {
    const s = await seed();
    const first = await loadList(repo, s.now, undefined, { open: 'ccat:1', limit: 2, tick: 0 });
    expect(first.open!.window.rows).toHaveLength(2);
    db.rec.clear();
    const more = await loadList(repo, s.now + 5000, first, { open: 'ccat:1', limit: 4, tick: 0, change: { rows: [], tags: false } });
    const reads = db.rec.log.filter((l) => l.query.startsWith('SELECT * FROM tasks'));
    expect(reads.map((l) => l.values.slice(-2))).toEqual([[2, 2]]);
    const tagReads = db.rec.log.filter((l) => l.query.includes('FROM task_tags'));
    expect(tagReads.map((l) => l.values.length)).toEqual([2]);
    expect(shown(more)).toEqual(shown(await loadList(repo, s.now, undefined, { open: 'ccat:1', limit: 4 })));
  });
});
