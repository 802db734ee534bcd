// Each group is told twice, as SQL and as a rule for a row in hand, and its order twice, as SQL
// and as a comparator: the page patches with the rule what it read with the SQL. Over one store
// full of edge cases (ties, all-day and timed on every boundary, done, subtasks, undated, a day
// of 23 hours), both must give the same rows in the same order.
import { addDays, startOfDay } from './dates';
import { countStatement, comparatorOf, isMember, movedByTime, patchWindow, type TaskGroup } from './taskGroups';
import { defaultTask, type Task } from './task';
import { local, openTestDb, useTimeZone, type TestDb } from './testing/harness';

// The spring change of New York falls on 9 March 2025.
useTimeZone('America/New_York');

const HOUR = 3_600_000;

let t: TestDb;

beforeEach(async () => {
  t = await openTestDb();
});

afterEach(async () => {
  await t.close();
});

/** A store that crowds every boundary the groups draw. */
async function crowd(now: number): Promise<Task[]> {
  const d0 = startOfDay(now);
  const dues = [
    0,
    d0 - 1,
    startOfDay(addDays(d0, -1)),
    d0,
    d0 + 1,
    now - 1,
    now,
    now + 1,
    now + 24 * HOUR,
    now + 24 * HOUR + 1,
    startOfDay(addDays(d0, 1)),
    startOfDay(addDays(d0, 1)) - 1,
    local(2025, 3, 9, 3, 30),
    startOfDay(addDays(d0, 7)) - 1,
    startOfDay(addDays(d0, 7)),
    startOfDay(addDays(d0, 30)) - 1,
    startOfDay(addDays(d0, 30)),
    // Before 1970: no date to the rules (not overdue, waiting for a day like an undated task).
    -HOUR,
  ];
  const made: Task[] = [];
  let n = 0;
  for (const due of dues) {
    for (const allDay of [false, true]) {
      for (const done of [false, true]) {
        for (const priority of [0, 2]) {
          n++;
          const dueAt = allDay && due > 0 ? startOfDay(due) : due;
          const task: Task = {
            ...defaultTask(1),
            title: 't' + String(n),
            dueAt,
            isAllDay: allDay,
            done,
            doneAt: done ? 1000 + (n % 5) : 0,
            priority,
            categoryId: n % 3,
            startAt: !allDay && due > 0 && n % 4 === 0 ? dueAt - HOUR : 0,
          };
          task.id = await t.repo.insert(task);
          made.push(task);
        }
      }
    }
  }
  // Subtasks on the same boundaries never belong to a group.
  for (const due of [0, d0, now - 1]) {
    const sub: Task = { ...defaultTask(1), title: 'sub', dueAt: due, parentId: made[0]!.id };
    sub.id = await t.repo.insert(sub);
    made.push(sub);
  }
  return made;
}

function groupsAt(now: number, planned: number[]): TaskGroup[] {
  const d0 = startOfDay(now);
  const d1 = startOfDay(addDays(d0, 1));
  const d30 = startOfDay(addDays(d0, 30));
  return [
    { kind: 'overdue', now },
    { kind: 'due', from: d0, to: d1 },
    { kind: 'due', from: d0, to: d1, notOverdueAt: now },
    { kind: 'due', from: d0, to: d1, open: true },
    { kind: 'due', from: d1, to: startOfDay(addDays(d0, 2)), notOverdueAt: now },
    { kind: 'undated' },
    { kind: 'category', categoryId: 1 },
    { kind: 'category', categoryId: 0 },
    { kind: 'quadrant', key: 'q1', now, before: d30 },
    { kind: 'quadrant', key: 'q2', now, before: d30 },
    { kind: 'quadrant', key: 'q3', now, before: d30 },
    { kind: 'quadrant', key: 'q4', now, before: d30 },
    // Whatever the due (the widget's quadrants).
    { kind: 'quadrant', key: 'q1', now },
    { kind: 'quadrant', key: 'q2', now },
    { kind: 'quadrant', key: 'q3', now },
    { kind: 'quadrant', key: 'q4', now },
    { kind: 'dayPlan', from: d0, to: d1 },
    { kind: 'top' },
    { kind: 'top', done: true },
    { kind: 'plan', now, planned },
    { kind: 'passing', from: now - HOUR, to: now + 1 },
  ];
}

describe('the groups in SQL and as a rule', () => {
  // Before the clock change, on the short day itself, and at its midnight (local times, taken
  // once the zone is in force).
  for (const [d, h] of [
    [8, 10],
    [9, 12],
    [9, 0],
  ]) {
    it(`give the same rows in the same order on 2025-03-0${d} at ${h}:00`, async () => {
      const now = local(2025, 3, d!, h!);
      const made = await crowd(now);
      const all = await t.repo.queryAllForExport();
      expect(all).toHaveLength(made.length);
      const planned = [made[6]!.id, made[7]!.id, made[12]!.id];
      const groups = groupsAt(now, planned);
      const counts = await t.repo.countGroups(groups);
      for (const [i, g] of groups.entries()) {
        const expected = all.filter((x) => isMember(g, x)).sort(comparatorOf(g));
        const read = await t.repo.queryGroup(g, Infinity);
        expect([g, read.map((x) => x.id)]).toEqual([g, expected.map((x) => x.id)]);
        expect([g, counts[i]]).toEqual([g, expected.length]);
        // A window further on reads on where the first stopped.
        const head = await t.repo.queryGroup(g, 3);
        const rest = await t.repo.queryGroup(g, 1000, 3);
        expect([...head, ...rest].map((x) => x.id)).toEqual(expected.map((x) => x.id));
      }
      // Every group that could hold one of these rows held some: the fixture tests each branch.
      expect(counts.every((c) => c > 0)).toBe(true);
    });
  }

  it('count every group in one statement with numbered values', () => {
    const s = countStatement(groupsAt(local(2025, 3, 8, 10), [1, 2]));
    const used = new Set(s.query.match(/\$\d+/g)!.map((x) => Number(x.slice(1))));
    expect([...used].sort((a, b) => a - b)).toEqual(s.values.map((_v, i) => i + 1));
  });
});

describe('time moving rows between groups', () => {
  it('is checked only for groups that depend on the instant, and a new day reads all again', () => {
    const a = local(2025, 3, 8, 10);
    const b = local(2025, 3, 8, 11);
    expect(movedByTime({ kind: 'undated' }, { kind: 'undated' })).toBeNull();
    expect(movedByTime({ kind: 'overdue', now: a }, { kind: 'overdue', now: a })).toBeNull();
    expect(movedByTime({ kind: 'overdue', now: a }, { kind: 'overdue', now: b })).toEqual({ kind: 'passing', from: a, to: b });
    expect(movedByTime({ kind: 'overdue', now: a }, { kind: 'overdue', now: local(2025, 3, 9, 1) })).toBe('all');
    expect(movedByTime({ kind: 'plan', now: a, planned: [] }, { kind: 'plan', now: b, planned: [] })).toBeNull();
    expect(movedByTime({ kind: 'quadrant', key: 'q1', now: a, before: 0 }, { kind: 'quadrant', key: 'q1', now: b, before: 0 })).toEqual({
      kind: 'due',
      from: a + 24 * HOUR + 1,
      to: b + 24 * HOUR + 1,
      open: true,
    });
  });

  it('the rows a check counts are exactly those whose membership moved', async () => {
    const a = local(2025, 3, 8, 10);
    const b = local(2025, 3, 8, 16);
    await crowd(a);
    const all = await t.repo.queryAllForExport();
    const pairs: Array<[TaskGroup, TaskGroup]> = [
      [
        { kind: 'overdue', now: a },
        { kind: 'overdue', now: b },
      ],
      [
        { kind: 'due', from: startOfDay(a), to: startOfDay(addDays(a, 1)), notOverdueAt: a },
        { kind: 'due', from: startOfDay(a), to: startOfDay(addDays(a, 1)), notOverdueAt: b },
      ],
      ...(['q1', 'q2', 'q3', 'q4'] as const).map((key): [TaskGroup, TaskGroup] => [
        { kind: 'quadrant', key, now: a, before: startOfDay(addDays(a, 30)) },
        { kind: 'quadrant', key, now: b, before: startOfDay(addDays(a, 30)) },
      ]),
    ];
    for (const [before, after] of pairs) {
      const check = movedByTime(before, after);
      expect(check).not.toBe('all');
      const moved = all.filter((x) => isMember(before, x) !== isMember(after, x));
      const counted = all.filter((x) => isMember(check as TaskGroup, x));
      // Every row that moved is counted (a count of 0 proves nothing moved).
      for (const m of moved) expect(counted.map((x) => x.id)).toContain(m.id);
    }
  });
});

describe('patching a window', () => {
  let group: TaskGroup;
  let rows: Task[];
  const task = (id: number, hour: number, extra: Partial<Task> = {}): Task => ({
    ...defaultTask(1),
    id,
    title: String(id),
    dueAt: local(2025, 3, 8, hour),
    ...extra,
  });
  beforeEach(() => {
    group = { kind: 'due', from: local(2025, 3, 8), to: local(2025, 3, 9) };
    rows = [task(1, 8), task(2, 9), task(3, 11), task(4, 12)];
  });

  it('of a whole group: out go the changed rows, in come those that belong; a count that disagrees reads again', () => {
    const prev = { group, limit: 10, total: 4, rows };
    const fresh = new Map<number, Task | null>([
      [2, null],
      [3, task(3, 7)],
      [9, task(9, 10)],
      [8, task(8, 10, { dueAt: 0 })],
    ]);
    expect(patchWindow(prev, group, 10, fresh, 4)!.rows.map((x) => x.id)).toEqual([3, 1, 9, 4]);
    expect(patchWindow(prev, group, 2, fresh, 4)!.rows.map((x) => x.id)).toEqual([3, 1]);
    expect(patchWindow(prev, group, 10, fresh, 5)).toBeNull();
  });

  it('of the first rows: known as far as its former last row reaches, else read again', () => {
    const prev = { group, limit: 3, total: 9, rows: rows.slice(0, 3) };
    // A row comes in before the last: the window keeps its first three.
    expect(patchWindow(prev, group, 3, new Map([[9, task(9, 10)]]), 10)!.rows.map((x) => x.id)).toEqual([1, 2, 9]);
    // A row comes in after the last: the window is unchanged, the count says one more.
    expect(patchWindow(prev, group, 3, new Map([[9, task(9, 13)]]), 10)).toMatchObject({ total: 10, rows: rows.slice(0, 3) });
    // A row leaves: the row after the window would move up, unknown here.
    expect(patchWindow(prev, group, 3, new Map([[2, null]]), 8)).toBeNull();
    // A row in the window moves behind it: the same.
    expect(patchWindow(prev, group, 3, new Map([[1, task(1, 20)]]), 9)).toBeNull();
  });
});

describe('the heads of the days of a month grid', () => {
  it('are per day the count and the first rows by due time that reading the whole span gives, across the clock change', async () => {
    const now = local(2025, 3, 8, 10);
    await crowd(now);
    const bounds = Array.from({ length: 15 }, (_v, i) => startOfDay(addDays(local(2025, 3, 2), i)));
    const whole = await t.repo.queryRange(bounds[0]!, bounds.at(-1)!);
    for (const per of [1, 2, 3]) {
      const { counts, heads } = await t.repo.queryDayHeads(bounds, per);
      const expected = bounds.slice(0, -1).map((from, i) => whole.filter((x) => x.dueAt >= from && x.dueAt < bounds[i + 1]!));
      expect(counts).toEqual(expected.map((d) => d.length));
      expect(heads.map((x) => x.id)).toEqual(expected.flatMap((d) => d.slice(0, per).map((x) => x.id)));
    }
    expect(await t.repo.queryDayHeads([bounds[0]!], 2)).toEqual({ counts: [], heads: [] });
  });
});
