import { describe, expect, it } from 'vitest';
import { barHeights, quadrantBars, rateText, ringGeometry, trendAreaPath, trendGeometry, trendLinePoints } from './statsView';

describe('statistics drawing', () => {
  it.each([
    [null, '—'],
    [Number.NaN, '—'],
    [0, '0%'],
    [0.0049, '0%'],
    [0.005, '1%'],
    [0.6667, '67%'],
    [0.9996, '100%'],
    [1.2, '100%'],
  ])('rateText(%s) = %s', (r, want) => expect(rateText(r)).toBe(want));

  it('ring geometry of the page and its defaults', () => {
    expect(ringGeometry(132, 12, 0.5)).toEqual({
      size: 132,
      stroke: 12,
      radius: 60,
      circumference: 376.991,
      dash: 188.496,
      cx: 66,
      cy: 66,
    });
    expect(ringGeometry(0, -1, null)).toMatchObject({ size: 120, stroke: 10, radius: 55, dash: 0 });
    expect(ringGeometry(132, 12, 3).dash).toBe(376.991);
  });

  it('trend geometry: flat on the axis without counts, a single point in the middle', () => {
    const flat = trendGeometry(
      [1, 2, 3].map((d) => ({ day: d, count: 0 })),
      640,
      130,
    );
    expect(flat.peak).toBe(0);
    expect(flat.points.map((p) => [p.x, p.y])).toEqual([
      [14, 116],
      [320, 116],
      [626, 116],
    ]);
    expect(trendAreaPath(flat)).toBe('M 14 116 L 14 116 L 320 116 L 626 116 L 626 116 Z');
    expect(trendLinePoints(flat)).toBe('14,116 320,116 626,116');
    const one = trendGeometry([{ day: 1, count: 4 }], 640, 130);
    expect(one.points).toMatchObject([{ x: 320, y: 14 }]);
    const two = trendGeometry(
      [
        { day: 1, count: 1 },
        { day: 2, count: 3 },
      ],
      640,
      130,
    );
    expect(two.points.map((p) => p.y)).toEqual([82, 14]);
    expect(trendAreaPath(trendGeometry([], 0, 0))).toBe('');
  });

  it('trend geometry: the days after today keep their place but are not drawn, nor weigh on the peak', () => {
    const g = trendGeometry(
      [
        { day: 1, count: 1 },
        { day: 2, count: 2 },
        { day: 3, count: 9, future: true },
      ],
      640,
      130,
    );
    expect(g.days).toBe(3);
    expect(g.peak).toBe(2);
    expect(g.points.map((p) => [p.x, p.y])).toEqual([
      [14, 65],
      [320, 14],
    ]);
    expect(trendLinePoints(g)).toBe('14,65 320,14');
    expect(trendAreaPath(g)).toBe('M 14 116 L 14 65 L 320 14 L 320 116 Z');
  });

  it('bar heights and quadrant bars', () => {
    expect(barHeights([0, 30, 60, Number.NaN, -5, 45])).toEqual([0, 50, 100, 0, 0, 75]);
    expect(barHeights([0, 0])).toEqual([0, 0]);
    expect(quadrantBars({ q1: 1, q2: 2, q3: 0, q4: 0 })).toEqual([
      { key: 'q1', title: '重要且紧急', count: 1, ratio: 0.333, percent: 33 },
      { key: 'q2', title: '重要不紧急', count: 2, ratio: 0.667, percent: 67 },
      { key: 'q3', title: '紧急不重要', count: 0, ratio: 0, percent: 0 },
      { key: 'q4', title: '不重要不紧急', count: 0, ratio: 0, percent: 0 },
    ]);
    expect(quadrantBars({ q1: 0, q2: 0, q3: 0, q4: 0 }).map((q) => q.percent)).toEqual([0, 0, 0, 0]);
  });
});
