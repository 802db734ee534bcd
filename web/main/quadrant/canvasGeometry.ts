// The geometry of the quadrant chart as pure functions: the scale factor of the labels, the
// dividers, the priority strip, the quadrant labels, the dots, the tooltip box, the trend curve
// and its labels. Positions are view-box units (the box is 1,000 wide, origin top left).
import { dueLabel } from '../../data/dates';
import { dueCountdownLabel, dueDeadline } from '../../data/overdue';
import {
  bandX,
  bandY,
  burndownSeries,
  CHART_LAYOUT,
  doneSeries,
  loadSeries,
  plotX,
  plotY,
  smoothPath,
  URGENT_DIVIDER_X,
  Y_TICKS,
  type ChartPoint,
  type ChartTaskFields,
  type SeriesPoint,
} from '../../data/quadrant';
import type { Task } from '../../data/task';
import { cutText } from '../../data/text';

export type CurveMode = 'load' | 'burndown' | 'done';

export const CURVES: readonly { mode: CurveMode; label: string }[] = [
  { mode: 'load', label: '工作量' },
  { mode: 'burndown', label: '燃尽' },
  { mode: 'done', label: '节奏' },
];

const L = CHART_LAYOUT;

/** x of the urgency divider (802.2) and y of the importance divider (234). */
export const URGENT_X = plotX(URGENT_DIVIDER_X);
export const IMPORTANT_Y = plotY(0.5);

/** Width of the view box: the factor keeps the labels legible when the chart is drawn narrower. */
const VIEW_W = 1000;

/** The label scale c for a chart drawn `width` pixels wide: 1,000 ÷ width within 1 … 2.8. */
export function scaleFactor(width: number): number {
  if (!(width > 0) || !Number.isFinite(width)) return 1;
  return Math.min(2.8, Math.max(1, VIEW_W / width));
}

/**
 * The width at which the view box is drawn inside a box of width × height: the whole picture
 * fits, so a box taller or wider than the picture's proportions leaves room on one side.
 */
export function drawnWidth(width: number, height: number): number {
  if (!(width > 0)) return 0;
  if (!(height > 0)) return width;
  return Math.min(width, (height * VIEW_W) / L.h);
}

/** The scale k of the dots and the tooltip: c, at most 1.8. */
export function dotScale(c: number): number {
  return Math.min(c, 1.8);
}

export function dotRadius(weight: number, k: number): number {
  return (3.4 + 0.55 * weight) * k;
}

/**
 * The dots worth drawing, in drawing order. Of dots that land on the same spot (to a unit of
 * the view box) with the same colour, size and outline, the last one covers the others whole:
 * only it is drawn (and answers the pointer there). A chart of thousands of tasks, most of them
 * in the narrow column of the undated ones, then draws a fraction of the elements and looks the
 * same.
 */
export function drawnDots(points: readonly ChartPoint[], colorOf: (categoryId: number) => string): ChartPoint[] {
  const seen = new Set<string>();
  const kept: ChartPoint[] = [];
  for (let i = points.length - 1; i >= 0; i--) {
    const p = points[i]!;
    const key = [Math.round(plotX(p.x)), Math.round(plotY(p.y)), colorOf(p.categoryId), p.weight, p.overdue ? 1 : 0].join('|');
    if (seen.has(key)) continue;
    seen.add(key);
    kept.push(p);
  }
  return kept.reverse();
}

// ---- fixed parts ---------------------------------------------------------------------------

export interface Rect {
  x: number;
  y: number;
  w: number;
  h: number;
}

/** The four quadrant backgrounds, split at the two dividers. */
export function quadrantRects(): { cls: string; rect: Rect }[] {
  return [
    { cls: 'qcanvas__q2', rect: { x: L.plotL, y: L.plotT, w: URGENT_X - L.plotL, h: IMPORTANT_Y - L.plotT } },
    { cls: 'qcanvas__q1', rect: { x: URGENT_X, y: L.plotT, w: L.plotR - URGENT_X, h: IMPORTANT_Y - L.plotT } },
    { cls: 'qcanvas__q4', rect: { x: L.plotL, y: IMPORTANT_Y, w: URGENT_X - L.plotL, h: L.plotB - IMPORTANT_Y } },
    { cls: 'qcanvas__q3', rect: { x: URGENT_X, y: IMPORTANT_Y, w: L.plotR - URGENT_X, h: L.plotB - IMPORTANT_Y } },
  ];
}

export interface StripBand {
  index: number;
  label: string;
  rect: Rect;
  labelY: number;
}

/** The priority strip: one band per priority, P0 at the top, with its label's baseline. */
export function stripBands(c: number): StripBand[] {
  return Y_TICKS.map((tick, index) => {
    const top = plotY(tick.y + 0.125);
    const bottom = plotY(tick.y - 0.125);
    return {
      index,
      label: tick.label,
      rect: { x: L.stripL, y: top, w: L.stripW, h: bottom - top },
      labelY: top + (bottom - top) / 2 + 4 * c,
    };
  });
}

export interface QuadrantLabel {
  x: number;
  y: number;
  hintY: number;
  anchor: 'start' | 'end';
  title: string;
  hint: string;
}

/** The quadrant titles in the plot's corners, each with its hint 22c below. */
export function quadrantLabels(c: number): QuadrantLabel[] {
  const left = L.plotL + 12 * c;
  const right = L.plotR - 12 * c;
  const top = L.plotT + 20 * c;
  const bottom = L.plotB - 26 * c;
  const at = (x: number, y: number, anchor: 'start' | 'end', title: string, hint: string): QuadrantLabel => ({
    x,
    y,
    hintY: y + 22 * c,
    anchor,
    title,
    hint,
  });
  return [
    at(left, top, 'start', '重要 · 不紧急', '排期做'),
    at(right, top, 'end', '重要 · 紧急', '马上做'),
    at(left, bottom, 'start', '不重要 · 不紧急', '有空再做'),
    at(right, bottom, 'end', '不重要 · 紧急', '快处理'),
  ];
}

// ---- tooltip -------------------------------------------------------------------------------

export const TIP_TITLE_MAX = 16;
const TIP_HORIZON_MS = 172_800_000;

/**
 * The tooltip's box for a dot at (px, py): 180k wide (wider when its text, `textWidth` units
 * long, needs it), centred over the dot but kept inside the plot, above the dot unless the dot
 * is near the top.
 */
export function tooltipBox(px: number, py: number, k: number, textWidth = 0): Rect {
  const w = Math.max(180 * k, textWidth + 20 * k);
  const h = 48 * k;
  const x = Math.min(Math.max(px - w / 2, 48), L.plotR - w - 4 * k);
  const y = py > L.plotT + 70 * k ? py - 62 * k : py + 14 * k;
  return { x, y, w, h };
}

export function tooltipTitle(title: string): string {
  return cutText(title, TIP_TITLE_MAX);
}

/**
 * The due label, then the countdown when the deadline (an all-day task's is the end of its day)
 * is at most 48 h away (or past).
 */
export function tooltipMeta(task: Pick<Task, 'dueAt' | 'isAllDay' | 'startAt'>, now: number): string {
  const label = dueLabel(task, now);
  const deadline = dueDeadline(task);
  if (deadline > 0 && deadline - now <= TIP_HORIZON_MS) {
    const countdown = dueCountdownLabel(task, now);
    if (countdown !== '') return label + ' · ' + countdown;
  }
  return label;
}

// ---- trend curve ---------------------------------------------------------------------------

export const SERIES_DAYS: Readonly<Record<CurveMode, number>> = { load: 7, burndown: 14, done: 7 };

export function seriesFor(mode: CurveMode, tasks: readonly ChartTaskFields[], now: number): SeriesPoint[] {
  if (mode === 'burndown') return burndownSeries(tasks, now, SERIES_DAYS.burndown);
  if (mode === 'done') return doneSeries(tasks, now, SERIES_DAYS.done);
  return loadSeries(tasks, now, SERIES_DAYS.load);
}

export interface Curve {
  /** The largest weight of the series and the overdue summary. */
  max: number;
  /** Whether there is anything to draw. */
  exists: boolean;
  /** The curve through the points, or "". */
  path: string;
  /** The curve closed down to the band's base, or "". */
  area: string;
  /** y of the overdue marker. */
  overdueY: number;
}

export function curveGeometry(series: readonly SeriesPoint[], overdueWeight: number): Curve {
  let max = overdueWeight > 0 ? overdueWeight : 0;
  for (const p of series) if (p.weight > max) max = p.weight;
  const exists = max > 0 || overdueWeight > 0;
  const n = series.length;
  const points = series.map((p, i) => ({ x: bandX(i, n), y: bandY(p.weight, max) }));
  const path = smoothPath(points);
  let area = '';
  if (path !== '' && n >= 2) {
    const base = L.bandB + 2;
    area = `${path} L${points[n - 1].x.toFixed(2)},${base} L${points[0].x.toFixed(2)},${base} Z`;
  }
  return { max, exists, path, area, overdueY: bandY(overdueWeight, max) };
}

/**
 * Whether the band shows the open overdue load (its marker, and its weight in the band's scale):
 * it belongs with what is still to do, the workload and the burndown, not with the completions
 * of the past days.
 */
export function overdueInBand(mode: CurveMode): boolean {
  return mode !== 'done';
}

/**
 * Where the overdue marker's text stands: left of the marker (which spans x 22 … 42), its end
 * 4 units before it, on the marker's height, so that it never runs into the curve. It stays
 * below the row of due labels under the plot: drawn narrow, with the labels grown by c, that row
 * reaches down into the band's top, where a marker at the top of the band would put the text
 * beside "无日期".
 */
export function overdueLabel(markerY: number, c: number): { x: number; y: number } {
  const dueRowBottom = L.plotB + 18 * c + 2.5 * c; // baseline and descent of the 10.5c labels
  const textAscent = 9.9 * c; // of the 11c text
  return { x: 18, y: Math.max(markerY + 4 * c, dueRowBottom + textAscent + 2 * c) };
}

/** The day labels under the band: every point ("burndown": every second one). */
export function dayLabels(mode: CurveMode, n: number): { x: number; text: string }[] {
  const labels: { x: number; text: string }[] = [];
  for (let i = 0; i < n; i++) {
    if (mode === 'burndown' && i % 2 !== 0) continue;
    let text: string;
    if (mode === 'done') {
      const offset = i - (n - 1);
      text = offset === 0 ? '今天' : String(offset) + ' 天';
    } else {
      text = i === 0 ? '今天' : '+' + String(i);
    }
    labels.push({ x: bandX(i, n), text });
  }
  return labels;
}

export function bandTitle(mode: CurveMode): string {
  if (mode === 'burndown') return '燃尽 · 未来 14 天剩余工作量';
  if (mode === 'done') return '节奏 · 过去 7 天完成量';
  return '未来 7 天工作量 · P0×4 / P1×3 / P2×2 / P3×1';
}
