// The chart's model patched with the rows of each write must be the model of the rows as they
// then are, at the same instant: the same dots in the same order, the same curves and overdue
// summary (the data layer's one-pass sums over the rows being the reference). A patch reads
// the written rows and no other; placing the dots at a later instant moves those whose place
// or look changed.
import { describe, expect, it } from 'vitest';
import { burndownSeries, doneSeries, loadSeries, overduePoint, scatterPoints } from '../../data/quadrant';
import type { ChartTask } from '../../data/repository';
import { local, useTimeZone } from '../../data/testing/harness';
import { chartRow } from './testing/chartRows';
import { SERIES_DAYS } from './canvasGeometry';
import { ChartModel } from './chartModel';

useTimeZone('Asia/Shanghai');

const HOUR = 3_600_000;
const DAY = 24 * HOUR;
const NOW = local(2025, 6, 10, 10);

const row = (id: number, over: Partial<ChartTask> = {}): ChartTask => chartRow(id, { categoryId: 0, ...over });

/** Rows of every kind the chart meets: overdue, today, this week, beyond the curves, undated, all-day, done this week, subtasks. */
function rows(count: number): ChartTask[] {
  const out: ChartTask[] = [];
  for (let id = 1; id <= count; id++) {
    const k = id % 9;
    const due = [NOW - 3 * DAY, NOW + 2 * HOUR, NOW + 3 * DAY, NOW + 20 * DAY, 0, local(2025, 6, 12), NOW - HOUR, NOW + 9 * DAY, 0][k]!;
    out.push(
      row(id, {
        dueAt: due,
        isAllDay: k === 5,
        priority: id % 4,
        categoryId: id % 3,
        done: k === 6,
        doneAt: k === 6 ? NOW - (id % 5) * DAY : 0,
        parentId: k === 8 ? 1 : 0,
      }),
    );
  }
  return out;
}

/** What the chart shows of a model: the dots in drawing order, the curves and the overdue summary. */
function shown(m: ChartModel) {
  return {
    points: [...m.eachPoint()],
    count: m.count,
    load: m.series('load'),
    burndown: m.series('burndown'),
    done: m.series('done'),
    overdue: m.overdue(),
  };
}

/** The same from the data layer's one-pass functions over the rows. */
function reference(list: readonly ChartTask[], now: number) {
  const points = scatterPoints(list, now);
  return {
    points,
    count: points.length,
    load: loadSeries(list, now, SERIES_DAYS.load),
    burndown: burndownSeries(list, now, SERIES_DAYS.burndown),
    done: doneSeries(list, now, SERIES_DAYS.done),
    overdue: overduePoint(list, now),
  };
}

type Write = (list: ChartTask[]) => { written: number[]; after: ChartTask[] };

const change =
  (id: number, over: Partial<ChartTask>): Write =>
  (list) => ({ written: [id], after: list.map((r) => (r.id === id ? { ...r, ...over } : r)) });

const writes: Array<[string, Write]> = [
  ['marks an open task done', change(3, { done: true, doneAt: NOW })],
  ['reopens a task done this week', change(6, { done: false, doneAt: 0 })],
  ['moves a task to tomorrow', change(4, { dueAt: NOW + DAY })],
  ['makes a task overdue', change(7, { dueAt: NOW - 2 * HOUR })],
  ['raises a priority and changes the category', change(2, { priority: 0, categoryId: 2 })],
  ['renames a task', change(11, { title: '新标题' })],
  ['turns a task into a subtask', change(12, { parentId: 1 })],
  ['deletes a task', (list) => ({ written: [13], after: list.filter((r) => r.id !== 13) })],
  [
    'adds a task with a new id and the next instance of a repeating one',
    (list) => ({
      written: [14, 1000],
      after: [...list.map((r) => (r.id === 14 ? { ...r, done: true, doneAt: NOW } : r)), row(1000, { dueAt: NOW + DAY, priority: 0 })],
    }),
  ],
  ['names a row the chart does not read and keeps not reading', (list) => ({ written: [5000], after: list })],
];

/** Whether the chart reads the row: open and top-level, or done in the week of the curves. */
const read = (r: ChartTask) => (!r.done && r.parentId === 0) || (r.done && r.doneAt >= NOW - 7 * DAY);

/** The rows of `written` that the chart still reads, as its patch gets them. */
const freshOf = (after: readonly ChartTask[], written: readonly number[]) => after.filter((r) => written.includes(r.id) && read(r));

describe('the chart model after a write whose rows are named', () => {
  it.each(writes)('%s: as the model of the rows as they are', (_name, write) => {
    const before = rows(60);
    const model = ChartModel.of(before, NOW);
    expect(shown(model)).toEqual(reference(before, NOW));
    const { written, after } = write(before);
    model.patch(written, freshOf(after, written));
    expect(shown(model)).toEqual(shown(ChartModel.of(after.filter(read), NOW)));
    expect(shown(model)).toEqual(reference(after.filter(read), NOW));
    expect(model.task(11)?.title).toBe(after.find((r) => r.id === 11)!.title);
  });

  it('after many writes one after the other, too', () => {
    let list = rows(60);
    const model = ChartModel.of(list, NOW);
    for (const [, write] of writes) {
      const { written, after } = write(list);
      model.patch(written, freshOf(after, written));
      list = after;
    }
    expect(shown(model)).toEqual(reference(list.filter(read), NOW));
  });

  it('answers the ids whose dot came, went or changed, and keeps them for a drawing behind', () => {
    const list = rows(30);
    const model = ChartModel.of(list, NOW);
    const v0 = model.version;
    expect(model.patch([3], [{ ...list[2]!, priority: 0 }])).toEqual([3]);
    expect(model.patch([9, 4], [{ ...list[3]!, dueAt: NOW + DAY }])).toEqual([4, 9]);
    expect(model.changedSince(v0)).toEqual([3, 4, 9]);
    expect(model.changedSince(model.version)).toEqual([]);
    // A drawing further behind than the model remembers draws everything again.
    for (let i = 0; i < 20; i++) model.patch([1], [list[0]!]);
    expect(model.changedSince(v0)).toBeNull();
  });

  it('reads the written rows and no other', () => {
    let reads = 0;
    const counted = rows(500).map((r) => {
      const copy = {} as ChartTask;
      for (const key of Object.keys(r) as Array<keyof ChartTask>) {
        Object.defineProperty(copy, key, {
          enumerable: true,
          get: () => {
            reads += 1;
            return r[key];
          },
        });
      }
      return copy;
    });
    const model = ChartModel.of(counted, NOW);
    reads = 0;
    const changed = rows(500)[249]!;
    model.patch([250], [{ ...changed, done: true, doneAt: NOW }]);
    expect(model.point(250)).toBeUndefined();
    // Finding the row by its id looks at the ids of about log2(500) rows on the way.
    expect(reads).toBeLessThan(60);
  });
});

describe('the chart model as time passes', () => {
  it('placed at a later instant is the model of its rows at that instant, and tells which dots moved', () => {
    const list = [
      row(1, { dueAt: NOW + HOUR, priority: 0 }),
      row(2, { dueAt: 0 }),
      row(3, { dueAt: NOW - DAY }),
      row(4, { dueAt: NOW + 10 * DAY }),
      row(5, { done: true, doneAt: NOW - DAY }),
    ];
    const model = ChartModel.of(list, NOW);
    const later = NOW + 2 * HOUR;
    // The task due in an hour is overdue then, the one in ten days a little further right; the
    // undated and the overdue ones stay where they are.
    expect(model.moveTo(later)).toEqual([1, 4]);
    expect(model.point(1)!.overdue).toBe(true);
    expect(shown(model)).toEqual(reference(list, later));
  });
});
