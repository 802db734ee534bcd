// The chart's dots on one bitmap: of dots that cover each other whole only the last is painted
// (and answers the pointer); after a patch only the places of the dots that changed are painted
// again, with the dots that reach into them in their order, and what is painted then is what a
// fresh painting of the model gives.
import { describe, expect, it } from 'vitest';
import type { ChartTask } from '../../data/repository';
import { plotX, plotY } from '../../data/quadrant';
import { local, useTimeZone } from '../../data/testing/harness';
import { chartRow } from './testing/chartRows';
import { ChartModel } from './chartModel';
import { DotLayer, type DotLook, type DotSheet } from './dotLayer';
import { RecordingPen } from './testing/recordingPen';

useTimeZone('Asia/Shanghai');

const HOUR = 3_600_000;
const NOW = local(2025, 6, 10, 10);
/** Ids this far apart get the same jitter, so the same due and priority put them on one spot. */
const SAME_SPOT = 117;

const row = chartRow;

const colorOf = (id: number) => (id === 1 ? '#A93B2F' : id === 2 ? '#44607A' : '');
const look: DotLook = {
  k: 1,
  colorOf,
  paint: (color) => color || 'grey',
  overdue: { color: 'red', width: 1.6 },
  hot: { color: 'black', width: 1.6 },
  focus: { color: 'blue', width: 2.4 },
};
const sheet: DotSheet = { area: { x: 24, y: 8, w: 932, h: 452 }, scale: 1 };
const none = { hot: 0, focus: 0 };

/** The ids of dots painted (a dot known by where it is, among the dots the layer paints). */
function idsAt(layer: DotLayer, painted: string[]): number[] {
  const where = new Map<string, number>();
  for (const d of layer.painted()) where.set(`${d.x},${d.y}`, d.id);
  return painted.map((d) => where.get(d.split(' ')[0]!) ?? -1);
}

function painted(model: ChartModel) {
  const pen = new RecordingPen();
  const layer = new DotLayer(pen);
  layer.sync(model, look, sheet, none);
  return { pen, layer, first: pen.take() };
}

describe('dots painted', () => {
  it('paints, of dots that cover each other whole, the last one, at its place in the order', () => {
    const model = ChartModel.of([row(1), row(5, { priority: 0 }), row(1 + SAME_SPOT), row(9, { dueAt: NOW + 50 * HOUR })], NOW);
    const { first, layer } = painted(model);
    expect(idsAt(layer, first.dots)).toEqual([5, 9, 1 + SAME_SPOT]);
    expect(layer.count).toBe(3);
  });

  it('paints dots that differ in colour, size or outline; an overdue one outlined', () => {
    const id = (n: number) => 1 + n * SAME_SPOT;
    const model = ChartModel.of(
      [
        row(id(0)),
        row(id(1), { categoryId: 2 }),
        row(id(2), { priority: 0 }),
        row(id(3), { dueAt: NOW - 48 * HOUR }),
        row(id(4), { categoryId: 9 }),
        row(id(5), { categoryId: 8 }),
      ],
      NOW,
    );
    const { first, layer } = painted(model);
    // The two categories without a colour look the same: only the later one is painted.
    expect([...layer.painted()].map((d) => d.id).sort((a, b) => a - b)).toEqual([id(0), id(1), id(2), id(3), id(5)]);
    expect(first.dots).toHaveLength(5);
    expect(first.dots[0]).toMatch(/ #A93B2F$/);
    expect(first.dots[1]).toMatch(/ #44607A$/);
    expect(first.dots[3]).toMatch(/ outline red 1.6$/);
    expect(first.dots[4]).toMatch(/ grey$/);
  });

  it('answers the pointer with the topmost painted dot under it', () => {
    const model = ChartModel.of([row(1), row(1 + SAME_SPOT), row(3, { priority: 0 })], NOW);
    const { layer } = painted(model);
    const p = model.point(1)!;
    expect(layer.hit(plotX(p.x), plotY(p.y))).toBe(1 + SAME_SPOT);
    expect(layer.hit(plotX(p.x) + 4, plotY(p.y))).toBe(1 + SAME_SPOT);
    expect(layer.hit(plotX(p.x) + 30, plotY(p.y))).toBe(0);
    const q = model.point(3)!;
    expect(layer.hit(plotX(q.x), plotY(q.y))).toBe(3);
  });
});

describe('dots after a patch', () => {
  // Ids 1 … 50 and 118 … 167 share their spots two by two (the later one painted); 51 … 117 have one each.
  const list = () =>
    Array.from({ length: 167 }, (_, i) => {
      const k = (i + 1) % SAME_SPOT;
      return row(i + 1, { dueAt: k % 5 === 0 ? 0 : NOW + (k % 40) * HOUR, priority: k % 4 });
    });

  it.each([
    ['a task done: its place is painted again without it', [60], [], 1, [], [60]],
    ['a task moved: its old and its new place', [62], [{ dueAt: NOW + 300 * HOUR }], 2, [62], []],
    ['the dot that covered another goes: the covered one is painted in its place', [1 + SAME_SPOT], [], 1, [1], [1 + SAME_SPOT]],
    ['a covered task done: nothing is painted', [1], [], 0, [], []],
    ['a new task', [401], [{ dueAt: NOW + 100 * HOUR, priority: 0 }], 1, [401], []],
  ] as Array<[string, number[], Array<Partial<ChartTask>>, number, number[], number[]]>)(
    '%s',
    (_name, written, overs, places, among, gone) => {
      const before = list();
      const model = ChartModel.of(before, NOW);
      const { pen, layer } = painted(model);
      const fresh = overs.map((over, i) => ({ ...(before.find((r) => r.id === written[i]) ?? row(written[i]!)), ...over }));
      model.patch(written, fresh);
      layer.sync(model, look, sheet, none);
      const again = pen.take();
      expect(again.cleared).toHaveLength(places);
      // Only the dots that reach into those places, each place's in their order.
      const ids = idsAt(layer, again.dots);
      for (const id of among) expect(ids).toContain(id);
      for (const id of gone) expect(ids).not.toContain(id);
      expect(ids).not.toContain(-1);
      expect(again.dots.length).toBeLessThan(12);
      for (const pass of again.passes) {
        const order = idsAt(layer, pass);
        expect([...order].sort((a, b) => a - b)).toEqual(order);
      }
      // What a fresh painting of the model gives.
      expect(painted(model).layer.count).toBe(layer.count);
      expect([...layer.painted()].sort((a, b) => a.id - b.id)).toEqual([...painted(model).layer.painted()].sort((a, b) => a.id - b.id));
    },
  );

  it('dots placed again at a later instant, many of them moved: everything painted at once', () => {
    const rows = Array.from({ length: 600 }, (_, i) => row(i + 1, { dueAt: NOW + (i % 200) * HOUR, priority: i % 4 }));
    const model = ChartModel.of(rows, NOW);
    const { pen, layer } = painted(model);
    expect(model.moveTo(NOW + 3 * HOUR).length).toBeGreaterThan(256);
    layer.sync(model, look, sheet, none);
    const again = pen.take();
    expect(again.cleared).toEqual([[24, 8, 932, 452]]);
    expect(again.dots).toHaveLength(layer.count);
  });

  it('the dot under the pointer and the one chosen from the keyboard are painted again outlined', () => {
    const model = ChartModel.of(list(), NOW);
    const { pen, layer } = painted(model);
    layer.sync(model, look, sheet, { hot: 60, focus: 70 });
    const marked = pen.take();
    expect(marked.cleared).toHaveLength(2);
    expect(marked.dots.filter((d) => d.includes('outline black'))).toHaveLength(1);
    expect(marked.dots.filter((d) => d.includes('outline blue 2.4'))).toHaveLength(1);
    layer.sync(model, look, sheet, none);
    expect(pen.take().dots.some((d) => d.includes('outline black') || d.includes('outline blue'))).toBe(false);
  });

  it('a painting behind by several patches paints the places of all of them; new colours, a new scale or another sheet paint everything', () => {
    const model = ChartModel.of(list(), NOW);
    const { pen, layer } = painted(model);
    model.patch([60], []);
    model.patch([70], [row(70, { priority: 0 })]);
    layer.sync(model, look, sheet, none);
    expect(pen.take().cleared).toHaveLength(3);
    for (const next of [
      { look: { ...look, paint: (c: string) => c || 'silver' }, sheet },
      { look: { ...look, k: 1.5 }, sheet },
      { look, sheet: { ...sheet, scale: 2 } },
    ]) {
      layer.sync(model, next.look, next.sheet, none);
      const all = pen.take();
      expect(all.cleared).toEqual([[24, 8, 932, 452]]);
      expect(all.dots).toHaveLength(layer.count);
    }
  });
});
