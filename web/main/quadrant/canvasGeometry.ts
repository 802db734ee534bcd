// The geometry of the quadrant chart as pure functions: the scale factor of the labels, the
// dividers, the priority strip, the quadrant labels, the dots, the tooltip box, the trend curve
// and its labels. Positions are view-box units (the box is 1,000 wide, origin top left).
import { dueLabel } from '../../data/dates';
import { dueCountdownLabel, dueDeadline } from '../../data/overdue';
import {
  bandX,
  bandY,
  CHART_LAYOUT,
  plotX,
  plotY,
  smoothPath,
  URGENT_DIVIDER_X,
  Y_TICKS,
  type ChartPoint,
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
 * The width at which a view box of viewW × viewH (the chart's 1,000 × 640 by default) is drawn
 * inside a box of width × height: the whole picture fits, so a box taller or wider than the
 * picture's proportions leaves room on one side.
 */
export function drawnWidth(width: number, height: number, viewW = VIEW_W, viewH: number = L.h): number {
  if (!(width > 0)) return 0;
  if (!(height > 0)) return width;
  return Math.min(width, (height * viewW) / viewH);
}

// ---- the frame: where the labels stand at a label scale ------------------------------------

/**
 * Above this label scale the quadrant titles leave the plot's corners for a row above and a row
 * below it: grown by c, title and hint would fill the corners where the dots of P0 and P3 stand
 * (an undated P0 task sits right under "排期做", an overdue P3 one on "快处理").
 */
export const OUTSIDE_LABELS_C = 1.02;

export interface ChartFrame {
  /** The quadrant titles stand outside the plot, each with its hint on its line. */
  outside: boolean;
  /** The view box (the layout's -40 0 1000 640, grown around the rows of an outside frame). */
  viewBox: Rect;
  /** Baselines of the title rows above and below the plot (outside frames). */
  topTitleY: number;
  bottomTitleY: number;
  /** Where the urgency divider's hint stands: above the importance axis at the plot's right edge, or centred over the divider above the titles. */
  axisHint: { x: number; y: number; anchor: 'end' | 'middle' };
  /** How far below its layout place the band is drawn (its curve, marker, day labels and title). */
  bandShift: number;
}

/** The text of the overdue marker ("逾期 " and the count), for its width. */
function overdueTextWidth(count: number, c: number): number {
  const digits = String(Math.max(0, Math.floor(Number.isFinite(count) ? count : 0))).length;
  // Two CJK characters, a space and the digits of the 11c bold text.
  return 11 * c * (2.35 + 0.62 * digits);
}

/**
 * Where the labels stand at label scale c. Up to OUTSIDE_LABELS_C the layout is the chart's own
 * (titles in the corners, the divider's hint above the importance axis). Above it the titles go
 * to a row above the plot (q2 left, q1 right) and a row under the due labels (q4, q3), each
 * title followed by its hint; the divider's hint goes to a row of its own on top, centred over
 * the divider (between the P1 and P2 dots there is no room for it); the band moves down below
 * the lower row, so that neither its curve nor its marker meets a label; and the view box grows
 * to hold the rows and the overdue count left of its marker, so nothing is drawn past the
 * picture's edges.
 */
export function chartFrame(c: number, overdueCount = 0): ChartFrame {
  if (!(c > OUTSIDE_LABELS_C)) {
    return {
      outside: false,
      viewBox: { x: -40, y: 0, w: VIEW_W, h: L.h },
      topTitleY: 0,
      bottomTitleY: 0,
      axisHint: { x: L.plotR, y: IMPORTANT_Y - 8 * c, anchor: 'end' },
      bandShift: 0,
    };
  }
  const titleAscent = 12.6 * c; // of the 14c titles
  const titleDescent = 2.8 * c;
  const gap = 6 * c;
  const topTitleY = L.plotT - gap - titleDescent;
  const axisHintY = topTitleY - titleAscent - gap / 2 - 2.1 * c; // the 10.5c hint's descent
  const top = Math.min(0, axisHintY - 9.45 * c - 2 * c);
  const dueRowBottom = L.plotB + 18 * c + 2.1 * c; // the 10.5c due labels under the plot
  const bottomTitleY = dueRowBottom + gap + titleAscent;
  // The overdue count stands on its marker's height and reaches 6c above it.
  const bandShift = Math.max(0, bottomTitleY + titleDescent + gap + 6 * c - L.bandT);
  const bottom = L.bandB + bandShift + 46 * c + 2.2 * c + 2 * c;
  const left = Math.min(-40, 18 - overdueTextWidth(overdueCount, c) - 2 * c);
  const right = Math.max(L.w, L.plotR + 10.5 * c + 2 * c); // "逾期" centred on the plot's right edge
  return {
    outside: true,
    viewBox: { x: left, y: top, w: right - left, h: bottom - top },
    topTitleY,
    bottomTitleY,
    axisHint: { x: URGENT_X, y: axisHintY, anchor: 'middle' },
    bandShift,
  };
}

/**
 * The label scale and the frame for a picture drawn in a box of width × height: c is 1,000 view
 * units over the drawn width (at least 1, at most 2.8); a frame grown by its rows is drawn
 * smaller, so c is taken again for it until it stays.
 */
export function fitChart(width: number, height: number, overdueCount = 0): { c: number; frame: ChartFrame } {
  let c = scaleFactor(drawnWidth(width, height));
  let frame = chartFrame(c, overdueCount);
  for (let i = 0; i < 6; i++) {
    const box = frame.viewBox;
    const next = scaleFactor((drawnWidth(width, height, box.w, box.h) * VIEW_W) / box.w);
    if (Math.abs(next - c) < 0.005) break;
    c = next;
    frame = chartFrame(c, overdueCount);
  }
  return { c, frame };
}

export function viewBoxOf(frame: ChartFrame): string {
  const b = frame.viewBox;
  const n = (v: number) => String(Math.round(v * 100) / 100);
  return `${n(b.x)} ${n(b.y)} ${n(b.w)} ${n(b.h)}`;
}

/** The scale k of the dots and the tooltip: c, at most 1.8. */
export function dotScale(c: number): number {
  return Math.min(c, 1.8);
}

export function dotRadius(weight: number, k: number): number {
  return (3.4 + 0.55 * weight) * k;
}

const SPOT_SPAN = 8192;

/**
 * Where a dot covers another whole, as one number: its place to a unit of the view box, its
 * colour (by an index the caller keeps per colour), its size and its outline. Of dots with the
 * same spot only the last in drawing order needs drawing: a chart of thousands of tasks, most
 * of them in the narrow column of the undated ones, then draws a fraction of the elements and
 * looks the same.
 */
export function dotSpot(p: ChartPoint, colorIndex: number): number {
  const x = Math.min(SPOT_SPAN - 1, Math.max(0, Math.round(plotX(p.x)) + SPOT_SPAN / 2));
  const y = Math.min(SPOT_SPAN - 1, Math.max(0, Math.round(plotY(p.y)) + SPOT_SPAN / 2));
  const look = (colorIndex * 8 + p.weight) * 2 + (p.overdue ? 1 : 0);
  return (look * SPOT_SPAN + x) * SPOT_SPAN + y;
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
