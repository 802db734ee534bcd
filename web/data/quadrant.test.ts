import fc from 'fast-check';
import { addDays } from './dates';
import {
  bandX,
  bandY,
  burndownSeries,
  doneSeries,
  dueToX,
  formatCoord,
  groupByQuadrant,
  jitterX,
  jitterY,
  loadSeries,
  overduePoint,
  plotX,
  plotY,
  priorityWeight,
  quadrantKey,
  monotoneSegments,
  scatterPoints,
  smoothPath,
  viewBoxText,
} from './quadrant';
import { defaultTask, type Task } from './task';
import { local, useTimeZone } from './testing/harness';

const DAY = 86_400_000;
const HOUR = 3_600_000;
const NOW = 1_741_141_800_000;
const task = (over: Partial<Task>): Task => ({ ...defaultTask(NOW), ...over });

describe('quadrant rule', () => {
  it.each([
    ['P1 due in exactly 24 h', { priority: 1, dueAt: NOW + DAY }, 'q1'],
    ['P1 due in 24 h and 1 ms', { priority: 1, dueAt: NOW + DAY + 1 }, 'q2'],
    ['P0 overdue by a year', { priority: 0, dueAt: NOW - 365 * DAY }, 'q1'],
    ['P3 overdue', { priority: 3, dueAt: NOW - 1 }, 'q3'],
    ['undated P2', { priority: 2, dueAt: 0 }, 'q4'],
    ['P2 with a non-finite due', { priority: 2, dueAt: NaN }, 'q4'],
  ])('%s is in %s', (_name, over, key) => {
    expect(quadrantKey(task(over), NOW)).toBe(key);
  });

  it('groups open top-level tasks once each, undated last in their quadrant', () => {
    const groups = groupByQuadrant(
      [
        task({ id: 1, priority: 0, dueAt: 0 }),
        task({ id: 2, priority: 0, dueAt: NOW + 3 * DAY }),
        task({ id: 3, priority: 0, dueAt: NOW + 2 * DAY, done: true }),
        task({ id: 4, priority: 0, dueAt: NOW + 2 * DAY, parentId: 2 }),
        task({ id: 2, priority: 3, dueAt: NOW }),
        task({ id: 5, priority: 1, dueAt: NOW + 5 * DAY }),
        task({ id: 6, priority: 3, dueAt: NOW }),
      ],
      NOW,
    );
    expect(groups.map((g) => [g.key, g.title, g.hint, g.tasks.map((x) => x.id)])).toEqual([
      ['q1', '重要且紧急', '马上做', []],
      ['q2', '重要不紧急', '排期做', [2, 5, 1]],
      ['q3', '紧急不重要', '快处理', [6]],
      ['q4', '不重要不紧急', '有空再做', []],
    ]);
    expect(groupByQuadrant([], NOW).map((g) => g.tasks.length)).toEqual([0, 0, 0, 0]);
  });
});

describe('chart model', () => {
  it.each([
    [0, 0.02],
    [NOW - 1, 1],
    [NOW, 0.9],
    [NOW + 12 * HOUR, 0.85],
    [NOW + DAY, 0.8],
    [NOW + 2 * DAY, 0.725],
    [NOW + 7 * DAY, 0.45],
    [NOW + 30 * DAY, 0.15],
    [NOW + 30 * DAY + 1, 0.06],
    [Infinity, 0.02],
  ])('dueToX(%d) is %d', (due, x) => {
    expect(dueToX(due, NOW)).toBeCloseTo(x, 10);
  });

  it('places scatter points with the id jitter, clamped', () => {
    expect([jitterY(1), jitterX(1), jitterY(13), jitterX(13)]).toEqual([0.05, 0.001, -0.06, -0.002]);
    const points = scatterPoints(
      [
        task({ id: 1, priority: 0, dueAt: NOW - DAY, categoryId: 3 }),
        task({ id: 13, priority: 3, dueAt: NOW + HOUR }),
        task({ id: 2, done: true }),
        task({ id: 4, parentId: 1 }),
      ],
      NOW,
    );
    expect(points).toHaveLength(2);
    expect(points[0]).toEqual({ id: 1, x: 0.995, y: 0.925, overdue: true, weight: 4, categoryId: 3 });
    expect(points[1].overdue).toBe(false);
    expect(points[1].y).toBeCloseTo(0.065, 10);
    expect([0, 1, 2, 3, 9].map(priorityWeight)).toEqual([4, 3, 2, 1, 1]);
  });

  it('maps the layout and writes coordinates', () => {
    expect(viewBoxText()).toBe('-40 0 1000 640');
    expect([plotX(0), plotX(1), plotY(0), plotY(1), plotY(0.5)]).toEqual([44, 936, 440, 28, 234]);
    expect([bandX(0, 1), bandX(3, 7), bandX(6, 7)]).toEqual([44, 490, 936]);
    expect([bandY(5, 0), bandY(5, 10), bandY(10, 10)]).toEqual([596, 536, 476]);
    expect([44, 802.2, 192.66666, -0.001, 0.005, 1.5e-7, 1234567.891].map(formatCoord)).toEqual([
      '44',
      '802.2',
      '192.67',
      '0',
      '0.01',
      '0',
      '1234567.89',
    ]);
  });

  it('draws a smooth path through the points', () => {
    expect(smoothPath([])).toBe('');
    expect(smoothPath([{ x: 1, y: 1 }])).toBe('');
    // Two points: a straight piece, its control points a third of the way from each end.
    expect(
      smoothPath([
        { x: 44, y: 596 },
        { x: 936, y: 476 },
      ]),
    ).toBe('M44,596 C341.33,556 638.67,516 936,476');
    // A peak is flat on top.
    expect(
      smoothPath([
        { x: 0, y: 0 },
        { x: 6, y: 6 },
        { x: 12, y: 0 },
      ]),
    ).toBe('M0,0 C2,2 4,6 6,6 C8,6 10,2 12,0');
  });
});

describe('the curve between the points', () => {
  /** y of a cubic piece at 0 ≤ t ≤ 1. */
  const at = (a: number, b: number, c: number, d: number, t: number) =>
    (1 - t) ** 3 * a + 3 * (1 - t) ** 2 * t * b + 3 * (1 - t) * t ** 2 * c + t ** 3 * d;
  /** The largest step out of the neighbours' range of y, or backwards in x, over 64 samples a piece. */
  const worstExcursion = (ys: readonly number[]) => {
    const points = ys.map((y, i) => ({ x: bandX(i, ys.length), y }));
    let worst = 0;
    for (const g of monotoneSegments(points)) {
      const lo = Math.min(g.y0, g.y1);
      const hi = Math.max(g.y0, g.y1);
      let lastX = g.x0;
      for (let i = 0; i <= 64; i++) {
        const y = at(g.y0, g.c1y, g.c2y, g.y1, i / 64);
        const x = at(g.x0, g.c1x, g.c2x, g.x1, i / 64);
        worst = Math.max(worst, lo - y, y - hi, lastX - x);
        lastX = x;
      }
    }
    return worst;
  };

  it.each([
    // name, the band's y values (596 is the base line: a count of zero)
    ['a single busy day among empty ones', [596, 596, 476, 596, 596, 596, 596]],
    ['a day after a run of empty days', [596, 596, 596, 596, 596, 596, 476]],
    ['a sharp rise and fall', [596, 580, 476, 590, 596, 520, 596]],
    ['a plateau', [500, 500, 500, 596, 596]],
    ['a steady burn-down', [476, 480, 500, 560, 590, 595, 596]],
  ])('never leaves the range of its two neighbours: %s', (_name, ys) => {
    expect(worstExcursion(ys)).toBeLessThan(1e-9);
  });

  it('holds for any day series', () => {
    fc.assert(
      fc.property(fc.array(fc.integer({ min: 0, max: 40 }), { minLength: 2, maxLength: 14 }), (weights) => {
        const max = Math.max(...weights);
        return worstExcursion(weights.map((w) => bandY(w, max))) < 1e-9;
      }),
    );
  });

  it('keeps a flat stretch flat and passes through every point', () => {
    const points = [
      { x: 0, y: 10 },
      { x: 1, y: 10 },
      { x: 2, y: 4 },
    ];
    const [flat, fall] = monotoneSegments(points);
    expect([flat!.c1y, flat!.c2y]).toEqual([10, 10]);
    expect([fall!.x0, fall!.y0, fall!.x1, fall!.y1]).toEqual([1, 10, 2, 4]);
  });
});

describe.each(['Asia/Shanghai', 'America/New_York'])('series in %s', (zone) => {
  useTimeZone(zone);

  it('loads, counts overdue and burns down the open dated tasks', () => {
    const now = local(2025, 3, 5, 10, 30);
    const tasks = [
      task({ id: 1, priority: 0, dueAt: local(2025, 3, 5, 18) }),
      task({ id: 2, priority: 3, dueAt: local(2025, 3, 6, 9) }),
      task({ id: 3, priority: 2, dueAt: local(2025, 2, 26, 9) }),
      task({ id: 4, priority: 0, dueAt: local(2025, 3, 6, 9), done: true, doneAt: local(2025, 3, 4, 12) }),
      task({ id: 5, priority: 0, dueAt: local(2025, 3, 6, 9), parentId: 1, done: true, doneAt: local(2025, 3, 5, 8) }),
      task({ id: 6, priority: 1, done: true, doneAt: local(2025, 3, 6, 8) }),
    ];
    const load = loadSeries(tasks, now, 7);
    expect(load.map((p) => p.weight)).toEqual([4, 1, 0, 0, 0, 0, 0]);
    expect(load.map((p) => p.dayStart)).toEqual([0, 1, 2, 3, 4, 5, 6].map((i) => addDays(local(2025, 3, 5), i)));
    expect(overduePoint(tasks, now)).toEqual({ dayStart: local(2025, 3, 5), count: 1, weight: 2 });
    const burn = burndownSeries(tasks, now, 14);
    expect(burn.slice(0, 3).map((p) => [p.count, p.weight])).toEqual([
      [3, 7],
      [2, 3],
      [1, 2],
    ]);
    expect(burn.slice(2).every((p) => p.count === 1 && p.weight === 2)).toBe(true);
    const done = doneSeries(tasks, now, 7);
    expect(done.map((p) => p.count)).toEqual([0, 0, 0, 0, 0, 1, 1]);
    expect(done[6].dayStart).toBe(local(2025, 3, 5));
    expect(done[0].dayStart).toBe(local(2025, 2, 27));
  });

  it('judges an all-day task by the overdue rule: not overdue during its day, at "今天" on the chart', () => {
    const now = local(2025, 3, 5, 10, 30);
    const today = task({ id: 9, priority: 1, dueAt: local(2025, 3, 5), isAllDay: true });
    const yesterday = task({ id: 18, priority: 2, dueAt: local(2025, 3, 4), isAllDay: true });
    const earlier = task({ id: 27, priority: 3, dueAt: local(2025, 3, 5, 8) });
    const [p1, p2, p3] = scatterPoints([today, yesterday, earlier], now);
    expect([p1.overdue, p2.overdue, p3.overdue]).toEqual([false, true, true]);
    expect(p1.x).toBeCloseTo(0.9 + jitterX(9), 10);
    expect([p2.x, p3.x]).toEqual([0.995, 0.995]);
    expect(overduePoint([today, yesterday, earlier], now)).toEqual({ dayStart: local(2025, 3, 5), count: 2, weight: 3 });
    // From the next midnight on it is overdue.
    expect(overduePoint([today], local(2025, 3, 6)).count).toBe(1);
    expect(scatterPoints([today], local(2025, 3, 6))[0].x).toBe(0.995);
  });

  it('puts a task on its own day across a daylight-saving change', () => {
    const now = local(2025, 3, 8, 12); // the night after holds the New York spring change
    const tasks = [task({ id: 1, dueAt: local(2025, 3, 10, 9) }), task({ id: 2, done: true, doneAt: local(2025, 3, 7, 9) })];
    expect(loadSeries(tasks, now, 7).map((p) => p.count)).toEqual([0, 0, 1, 0, 0, 0, 0]);
    expect(doneSeries(tasks, local(2025, 3, 10, 12), 7).map((p) => p.count)).toEqual([0, 0, 0, 1, 0, 0, 0]);
  });

  it('answers zeros for no tasks', () => {
    const now = local(2025, 3, 5, 10);
    expect(loadSeries([], now, 7).every((p) => p.count === 0 && p.weight === 0)).toBe(true);
    expect(overduePoint([], now).count).toBe(0);
  });
});
