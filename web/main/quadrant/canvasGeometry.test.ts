import { describe, expect, it } from 'vitest';
import { formatCoord } from '../../data/quadrant';
import { defaultTask } from '../../data/task';
import {
  bandTitle,
  chartFrame,
  curveGeometry,
  dayLabels,
  dotRadius,
  dotScale,
  drawnWidth,
  fitChart,
  IMPORTANT_Y,
  OUTSIDE_LABELS_C,
  overdueLabel,
  quadrantLabels,
  quadrantRects,
  scaleFactor,
  stripBands,
  tooltipBox,
  tooltipMeta,
  tooltipTitle,
  URGENT_X,
  viewBoxOf,
} from './canvasGeometry';
import { ChartModel } from './chartModel';

const HOUR = 3_600_000;
const NOW = new Date(2025, 5, 10, 9, 30).getTime();

describe('scale of the labels', () => {
  it.each([
    [500, 2],
    [300, 2.8],
    [1200, 1],
    [1000, 1],
    [0, 1],
    [Number.NaN, 1],
  ])('drawn %d wide the labels grow by %d', (width, c) => {
    expect(scaleFactor(width)).toBe(c);
  });

  it('measures the drawn width of a letterboxed picture', () => {
    expect(drawnWidth(928, 560)).toBe(875);
    expect(drawnWidth(500, 800)).toBe(500);
    expect(drawnWidth(500, 0)).toBe(500);
    expect(drawnWidth(0, 600)).toBe(0);
  });

  it('dots and the tooltip grow with c up to 1.8', () => {
    expect(dotScale(1.2)).toBe(1.2);
    expect(dotScale(2.8)).toBe(1.8);
    expect(dotRadius(4, 1)).toBeCloseTo(5.6);
    expect(dotRadius(1, 1.8)).toBeCloseTo(7.11);
  });
});

describe('fixed parts', () => {
  it('splits the plot at the 24 h divider and between P1 and P2', () => {
    expect(URGENT_X).toBeCloseTo(802.2);
    expect(IMPORTANT_Y).toBe(234);
    const rects = Object.fromEntries(quadrantRects().map((q) => [q.cls, q.rect]));
    expect(rects.qcanvas__q2).toEqual({ x: 44, y: 28, w: URGENT_X - 44, h: 206 });
    expect(rects.qcanvas__q1.x).toBeCloseTo(802.2);
    expect(rects.qcanvas__q1.x + rects.qcanvas__q1.w).toBe(936);
    expect(rects.qcanvas__q4).toEqual({ x: 44, y: 234, w: URGENT_X - 44, h: 206 });
    expect(rects.qcanvas__q3.y + rects.qcanvas__q3.h).toBe(440);
  });

  it('draws the priority strip in four bands with centred labels', () => {
    const bands = stripBands(1.5);
    expect(bands.map((b) => [b.label, b.rect.y, b.rect.y + b.rect.h])).toEqual([
      ['P0', 28, 131],
      ['P1', 131, 234],
      ['P2', 234, 337],
      ['P3', 337, 440],
    ]);
    expect(bands[0]!.rect.x).toBe(10);
    expect(bands[0]!.rect.w).toBe(20);
    expect(bands[0]!.labelY).toBe(28 + 51.5 + 6);
  });

  it('places the quadrant titles in the corners, moved inwards by c', () => {
    const [q2, q1, q4, q3] = quadrantLabels(2);
    expect([q2.x, q2.y, q2.hintY, q2.anchor, q2.title, q2.hint]).toEqual([68, 68, 112, 'start', '重要 · 不紧急', '排期做']);
    expect([q1.x, q1.anchor, q1.title, q1.hint]).toEqual([912, 'end', '重要 · 紧急', '马上做']);
    expect([q4.y, q4.title, q4.hint]).toEqual([388, '不重要 · 不紧急', '有空再做']);
    expect([q3.x, q3.y, q3.title, q3.hint]).toEqual([912, 388, '不重要 · 紧急', '快处理']);
  });
});

describe('the frame of a chart drawn smaller than its own size', () => {
  // Text boxes by their baseline: a 14c title reaches 12.6c up and 2.8c down, a 10.5c label
  // 9.45c up and 2.1c down, the 11c overdue count 9.9c up.
  const P0_ROW = 440 - 0.875 * 412;
  const P3_ROW = 440 - 0.125 * 412;
  const biggestDot = (c: number) => dotRadius(4, dotScale(c));

  it('keeps the layout’s own view box and corner titles when drawn at its size', () => {
    const f = chartFrame(1);
    expect(f.outside).toBe(false);
    expect(viewBoxOf(f)).toBe('-40 0 1000 640');
    expect(f.bandShift).toBe(0);
    expect(f.axisHint).toEqual({ x: 936, y: IMPORTANT_Y - 8, anchor: 'end' });
    expect(chartFrame(OUTSIDE_LABELS_C).outside).toBe(false);
  });

  it.each([1.1, 1.5, 2, 2.69, 2.8])('at c = %d the titles, the divider’s hint, the dots and the band keep apart', (c) => {
    const f = chartFrame(c, 12);
    expect(f.outside).toBe(true);
    // The upper titles end above the plot, whose top dots stand lower still; the hint row above them.
    expect(f.topTitleY + 2.8 * c).toBeLessThanOrEqual(28);
    expect(P0_ROW - biggestDot(c)).toBeGreaterThan(28);
    expect(f.axisHint.anchor).toBe('middle');
    expect(f.axisHint.x).toBe(URGENT_X);
    expect(f.axisHint.y + 2.1 * c).toBeLessThan(f.topTitleY - 12.6 * c);
    expect(f.axisHint.y - 9.45 * c).toBeGreaterThanOrEqual(f.viewBox.y);
    // The lower titles stand under the due labels, below the plot's lowest dots.
    expect(P3_ROW + biggestDot(c)).toBeLessThan(440);
    expect(f.bottomTitleY - 12.6 * c).toBeGreaterThan(440 + 18 * c + 2.1 * c);
    // The band (its top, and the overdue count standing on a marker there) starts below them.
    expect(476 + f.bandShift - 6 * c).toBeGreaterThan(f.bottomTitleY + 2.8 * c);
    // The picture holds the band's title, the count left of its marker and the last due label.
    const box = f.viewBox;
    expect(box.y + box.h).toBeGreaterThanOrEqual(596 + f.bandShift + 46 * c + 2.2 * c);
    expect(box.x).toBeLessThanOrEqual(18 - 11 * c * (2.35 + 0.62 * 2));
    expect(box.x + box.w).toBeGreaterThanOrEqual(936 + 10.5 * c);
  });

  it('fits the scale to the frame: the labels keep their size in a taller picture', () => {
    // The 420 px window: 372 px wide, its height following the picture's proportions.
    const mini = fitChart(372, 372 * 0.8, 4);
    expect(mini.frame.outside).toBe(true);
    const drawn = Math.min(372, (372 * 0.8 * mini.frame.viewBox.w) / mini.frame.viewBox.h);
    // c view units are one pixel: the view box's width over the drawn width.
    expect(mini.c).toBeCloseTo(Math.min(2.8, mini.frame.viewBox.w / drawn), 2);
    // Drawn at its size or larger, nothing moves.
    expect(fitChart(1200, 900)).toEqual({ c: 1, frame: chartFrame(1) });
    expect(fitChart(0, 0)).toEqual({ c: 1, frame: chartFrame(1) });
  });
});

describe('tooltip', () => {
  it('stands centred above its dot, pushed left near the right edge and below a dot near the top', () => {
    expect(tooltipBox(400, 300, 1)).toEqual({ x: 310, y: 238, w: 180, h: 48 });
    expect(tooltipBox(930, 300, 1).x).toBe(936 - 184);
    expect(tooltipBox(20, 300, 1).x).toBe(48);
    expect(tooltipBox(400, 90, 1).y).toBe(104);
    expect(tooltipBox(400, 99, 1).y).toBe(37);
    const k = 1.5;
    const box = tooltipBox(930, 60, k);
    expect([box.x, box.y, box.w, box.h]).toEqual([936 - 184 * k, 60 + 14 * k, 270, 72]);
  });

  it('widens for a text longer than its box and still stays inside the plot', () => {
    const box = tooltipBox(900, 300, 1, 230);
    expect(box.w).toBe(250);
    expect(box.x).toBe(936 - 250 - 4);
    expect(tooltipBox(400, 300, 1, 100).w).toBe(180);
  });

  it('cuts the title after 16 characters and tells the countdown within 48 hours', () => {
    expect(tooltipTitle('一二三四五六七八九十一二三四五六')).toBe('一二三四五六七八九十一二三四五六');
    expect(tooltipTitle('一二三四五六七八九十一二三四五六七')).toBe('一二三四五六七八九十一二三四五六…');
    const t = (dueAt: number, isAllDay = false) => ({ ...defaultTask(NOW), dueAt, isAllDay });
    expect(tooltipMeta(t(NOW + 2 * HOUR), NOW)).toBe('11:30 · 剩 2小时');
    expect(tooltipMeta(t(NOW - 3 * HOUR), NOW)).toBe('06:30 · 超时 3小时');
    expect(tooltipMeta(t(NOW + 48 * HOUR), NOW)).toBe('6月12日 09:30 · 剩 2天');
    expect(tooltipMeta(t(NOW + 48 * HOUR + 60_000), NOW)).toBe('6月12日 09:31');
    expect(tooltipMeta(t(0), NOW)).toBe('无日期');
  });

  it('counts an all-day task down to the end of its day, as its card does', () => {
    const t = (dueAt: number) => ({ ...defaultTask(NOW), dueAt, isAllDay: true });
    const today = new Date(2025, 5, 10).getTime();
    expect(tooltipMeta(t(today), NOW)).toBe('全天 · 剩 14小时30分');
    expect(tooltipMeta(t(new Date(2025, 5, 9).getTime()), NOW)).toBe('全天 · 超时 9小时30分');
    expect(tooltipMeta(t(new Date(2025, 5, 12).getTime()), NOW)).toBe('全天');
  });
});

describe('trend band', () => {
  const series = (weights: number[]) => weights.map((weight, i) => ({ dayStart: i, count: weight > 0 ? 1 : 0, weight }));

  it('has no curve without weight, and then says so', () => {
    const c = curveGeometry(series([0, 0, 0, 0, 0, 0, 0]), 0);
    expect(c.exists).toBe(false);
    expect(c.max).toBe(0);
  });

  it('draws the curve through the points and closes the area 2 units below the base', () => {
    const c = curveGeometry(series([0, 4]), 0);
    expect(c.exists).toBe(true);
    expect(c.path).toBe('M44,596 C341.33,556 638.67,516 936,476');
    expect(c.area).toBe(c.path + ' L936.00,598 L44.00,598 Z');
  });

  it('a large overdue weight raises the top: the marker sits at the band top, the curve flattens', () => {
    const c = curveGeometry(series([2, 1, 0]), 8);
    expect(c.max).toBe(8);
    expect(c.overdueY).toBe(476);
    expect(c.path.startsWith('M44,' + formatCoord(596 - (2 / 8) * 120))).toBe(true);
    expect(curveGeometry(series([0, 0]), 3).exists).toBe(true);
  });

  it('writes the overdue count left of its marker, on its height, below the due labels', () => {
    expect(overdueLabel(560, 1)).toEqual({ x: 18, y: 564 });
    expect(overdueLabel(476, 1)).toEqual({ x: 18, y: 480 });
    // Drawn narrow (labels at 2 to 2.8 times their size) a marker at the band's top would put the
    // text on the row of due labels, beside "无日期": its top stays below that row instead.
    for (const c of [2, 2.5, 2.8]) {
      const { y } = overdueLabel(476, c);
      const dueRowBottom = 440 + 18 * c + 2.5 * c;
      expect(y - 9.9 * c).toBeGreaterThan(dueRowBottom);
      expect(y).toBeLessThan(596);
    }
  });

  it('labels the days: 今天 and +N, every second one for the burndown, -6 天 … 今天 for completions', () => {
    expect(dayLabels('load', 7).map((d) => d.text)).toEqual(['今天', '+1', '+2', '+3', '+4', '+5', '+6']);
    expect(dayLabels('burndown', 14).map((d) => d.text)).toEqual(['今天', '+2', '+4', '+6', '+8', '+10', '+12']);
    expect(dayLabels('done', 7).map((d) => d.text)).toEqual(['-6 天', '-5 天', '-4 天', '-3 天', '-2 天', '-1 天', '今天']);
    expect(dayLabels('load', 7).map((d) => Math.round(d.x))).toEqual([44, 193, 341, 490, 639, 787, 936]);
  });

  it('titles the band by its curve and counts the right number of days', () => {
    expect(bandTitle('load')).toBe('未来 7 天工作量 · P0×4 / P1×3 / P2×2 / P3×1');
    expect(bandTitle('burndown')).toBe('燃尽 · 未来 14 天剩余工作量');
    expect(bandTitle('done')).toBe('节奏 · 过去 7 天完成量');
    const empty = ChartModel.of([], NOW);
    expect(empty.series('load')).toHaveLength(7);
    expect(empty.series('burndown')).toHaveLength(14);
    expect(empty.series('done')).toHaveLength(7);
  });
});
