// The quadrant lists count each quadrant in SQL and read its first cards; after a write whose
// rows are named they are patched from those rows, which must give what a fresh read gives,
// also when time has carried a task across the urgency line meanwhile. The chart's rows are
// patched the same way, reading only the written rows.
import { describe, expect, it } from 'vitest';
import { type RepoFacade } from '../../data/bootstrap';
import type { RowChange } from '../../data/changes';
import { toggleTaskDone } from '../../data/completion';
import { childProgressText, tagLine } from '../../data/edits';
import { placeholderReminderPort } from '../../data/reminderPort';
import { defaultTask, type Task } from '../../data/task';
import { local, useTimeZone, type TestDb } from '../../data/testing/harness';
import { eachTestDb } from '../../data/testing/facadeDb';
import { moveToQuadrant } from './quadrantMove';
import { ChartModel } from './chartModel';
import { chartModelAfter, loadChart, loadLists, type ChartData, type ListsData } from './quadrantData';

useTimeZone('Asia/Shanghai');

const HOUR = 3_600_000;

let db: TestDb;
let repo: RepoFacade;
eachTestDb((d, r) => {
  db = d;
  repo = r;
});

function shown(d: ListsData) {
  return d.groups.map((g) => ({
    key: g.key,
    total: g.total,
    cards: g.tasks.map((t) => [t.id, t.title, t.done, childProgressText(d.childStats, t.id), tagLine(d.tagRows, t.id)]),
  }));
}

async function seed() {
  const now = local(2025, 6, 10, 10);
  const ids: Record<string, number> = {};
  const add = async (name: string, extra: Partial<Task>) => {
    ids[name] = await db.repo.insert({ ...defaultTask(1), title: name, ...extra });
  };
  await add('q1a', { priority: 0, dueAt: now - 30 * HOUR });
  await add('q1b', { priority: 1, dueAt: now + 3 * HOUR });
  await add('q2a', { priority: 1 });
  await add('q2b', { priority: 0, dueAt: now + 25 * HOUR });
  await add('q2c', { priority: 0, dueAt: now + 24 * HOUR + 30 * 60_000 });
  await add('q3a', { priority: 2, dueAt: now + 2 * HOUR });
  await add('q3b', { priority: 3, dueAt: now - HOUR });
  await add('q4a', { priority: 3, dueAt: now + 7 * 24 * HOUR });
  await add('q4b', { priority: 2 });
  await add('far', { priority: 0, dueAt: local(2025, 7, 20) });
  await add('daily', { priority: 2, dueAt: now + HOUR, repeatRule: 'd:1::0' });
  await add('child', { parentId: ids.q1a!, priority: 0 });
  await db.repo.setTaskTags(ids.q2a!, ['方案'], now);
  await db.repo.setTaskTags(ids.daily!, ['晨会'], now);
  return { now, ids };
}

type Store = Awaited<ReturnType<typeof seed>>;

const writes: Array<[string, (s: Store) => Promise<RowChange>]> = [
  [
    'marks a task done',
    async (s) => {
      await toggleTaskDone({ tasks: db.repo, tags: db.repo, reminder: placeholderReminderPort() }, s.ids.q1b!, s.now);
      return { rows: [s.ids.q1b!], tags: false };
    },
  ],
  [
    'completes a repeating task (its next instance comes with its tags)',
    async (s) => {
      const r = await toggleTaskDone({ tasks: db.repo, tags: db.repo, reminder: placeholderReminderPort() }, s.ids.daily!, s.now);
      return { rows: [s.ids.daily!, r.newTaskId], tags: true };
    },
  ],
  ...(['q1', 'q2', 'q3', 'q4'] as const).map((to): [string, (s: Store) => Promise<RowChange>] => [
    `moves a task into ${to}`,
    async (s) => {
      const t = (await db.repo.queryById(s.ids.q4b!))!;
      const outcome = moveToQuadrant(t, to, s.now);
      if (outcome.kind === 'moved') await db.repo.update(outcome.task);
      return { rows: [t.id], tags: false };
    },
  ]),
  [
    'moves a task beyond the thirty days',
    async (s) => {
      const t = (await db.repo.queryById(s.ids.q2b!))!;
      await db.repo.update({ ...t, dueAt: local(2025, 8, 1) });
      return { rows: [t.id], tags: false };
    },
  ],
  [
    'adds a subtask to a listed task',
    async (s) => {
      const id = await db.repo.insert({ ...defaultTask(1), title: 'c', parentId: s.ids.q3a! });
      return { rows: [id], tags: false };
    },
  ],
];

describe('the quadrant lists after a write the page knows the rows of', () => {
  for (const [name, write] of writes) {
    // An hour later q2c is due within 24 hours: it has crossed into q1 on its own.
    for (const later of [60_000, HOUR]) {
      for (const limit of [50, 1]) {
        it(`${name}${later === HOUR ? ', an hour later' : ''}${limit === 1 ? ', one card a quadrant' : ''}: as a fresh read`, async () => {
          const s = await seed();
          const limits = { q1: limit, q2: limit, q3: limit, q4: limit };
          const before = await loadLists(repo, s.now, undefined, { limits, tick: 0 });
          const change = await write(s);
          const patched = await loadLists(repo, s.now + later, before, { limits, tick: 1, change });
          const fresh = await loadLists(repo, s.now + later, undefined, { limits, tick: 1 });
          expect(shown(patched)).toEqual(shown(fresh));
        });
      }
    }
  }
});

/** More writes that move rows in or out of the chart's rows (open top-level, or done this week). */
const chartWrites: Array<[string, (s: Store) => Promise<RowChange>]> = [
  ...writes,
  [
    'marks a subtask done (its completion is counted)',
    async (s) => {
      await db.repo.setDone(s.ids.child!, true, s.now);
      return { rows: [s.ids.child!, s.ids.q1a!], tags: false };
    },
  ],
  [
    'reopens a task done last month (it comes back as a dot)',
    async (s) => {
      await db.repo.setDone(s.ids.far!, false, s.now);
      return { rows: [s.ids.far!], tags: false };
    },
  ],
  [
    'deletes a task',
    async (s) => {
      await db.repo.deleteTask(s.ids.q3a!);
      return { rows: [s.ids.q3a!], tags: false };
    },
  ],
  ['writes nothing the chart shows', async () => ({ rows: [], tags: true })],
];

/** The rows of a full chart read. */
function rowsOf(d: ChartData) {
  if (d.read.kind !== 'all') throw new Error('not a full read');
  return d.read.rows;
}

/** What a chart model draws and counts. */
const drawn = (m: ChartModel) => ({
  points: [...m.eachPoint()],
  load: m.series('load'),
  burndown: m.series('burndown'),
  done: m.series('done'),
  overdue: m.overdue(),
});

describe('the quadrant chart after a write the page knows the rows of', () => {
  it.each(chartWrites)('%s: as a fresh read, reading the written rows only', async (_name, write) => {
    const s = await seed();
    // One task done long ago, which the chart leaves out until it is reopened.
    await db.repo.setDone(s.ids.far!, true, s.now - 40 * 24 * HOUR);
    const before = await loadChart(repo, s.now, undefined, { tick: 0 });
    const model = chartModelAfter(null, -1, before)!;
    const change = await write(s);
    db.rec.clear();
    const patched = await loadChart(repo, s.now + HOUR, before, { tick: 1, change });
    const reads = db.rec.statements();
    const fresh = await loadChart(repo, s.now + HOUR, undefined, { tick: 1 });
    // The patch stands at the instant of the chart it patches.
    expect(patched.at).toBe(s.now);
    expect(chartModelAfter(model, 0, patched)).toBe(model);
    expect(drawn(model)).toEqual(drawn(ChartModel.of(rowsOf(fresh), s.now)));
    expect(patched.tick).toBe(1);
    // The written rows by id (none when none was written), and the categories for the colours.
    expect(reads.filter((q) => /\btasks\b/.test(q))).toHaveLength(change.rows.length > 0 ? 1 : 0);
    expect(reads.every((q) => !/\btasks\b/.test(q) || /json_each/.test(q))).toBe(true);
  });

  it('reads every row again when the write is not known, or a new day moved the week of completions', async () => {
    const s = await seed();
    const before = await loadChart(repo, s.now, undefined, { tick: 0 });
    const cases: Array<[number, RowChange | null]> = [
      [s.now + HOUR, null],
      [s.now + 24 * HOUR, { rows: [], tags: false }],
    ];
    for (const [at, change] of cases) {
      db.rec.clear();
      const again = await loadChart(repo, at, before, { tick: 1, change });
      expect(db.rec.statements().some((q) => /UNION ALL/.test(q))).toBe(true);
      expect(again.at).toBe(at);
      expect(rowsOf(again)).toEqual(rowsOf(await loadChart(repo, at, undefined, { tick: 1 })));
    }
  });
});

describe('the chart model after a load', () => {
  it('is not patched by a load for another data version: every row is read again', async () => {
    const s = await seed();
    const before = await loadChart(repo, s.now, undefined, { tick: 3 });
    const model = chartModelAfter(null, -1, before)!;
    const patched = await loadChart(repo, s.now, before, { tick: 5, change: { rows: [s.ids.q1a!], tags: false } });
    expect(chartModelAfter(model, 4, patched)).toBeNull();
    expect(chartModelAfter(null, 3, patched)).toBeNull();
  });
});
