// Texts and drawing geometry of the statistics page: rate text, ring and trend geometry, the
// range text, the days of a period, bar heights and the quadrant bars. Pure functions.
import { addDays, formatMonthDay } from '../../data/dates';
import { QUADRANTS, type QuadrantKey } from '../../data/quadrant';
import { nextDayStart, type StatsRange, type TrendPoint } from '../../data/stats';

export const RANGE_LABELS: Readonly<Record<StatsRange, string>> = { week: '本周', month: '本月' };
export const RANGES: readonly StatsRange[] = ['week', 'month'];
export const MAX_RANGE_DAYS = 400;
export const TREND_PAD = 14;

function roundHalfUp(x: number): number {
  return Math.floor(x + 0.5);
}

function round3(x: number): number {
  return Math.round(x * 1000) / 1000;
}

/** "—" for no rate, else the whole percentage, 0 to 100, and "%". */
export function rateText(rate: number | null | undefined): string {
  if (rate === null || rate === undefined || !Number.isFinite(rate)) return '—';
  const p = Math.min(100, Math.max(0, roundHalfUp(rate * 100)));
  return `${p}%`;
}

export interface RingGeometry {
  size: number;
  stroke: number;
  radius: number;
  circumference: number;
  dash: number;
  cx: number;
  cy: number;
}

export function ringGeometry(size: number, stroke: number, rate: number | null | undefined): RingGeometry {
  const s = size > 0 ? size : 120;
  const w = stroke > 0 ? stroke : 10;
  const radius = (s - w) / 2;
  const circumference = round3(2 * Math.PI * radius);
  const ratio = rate === null || rate === undefined || !Number.isFinite(rate) ? 0 : Math.min(1, Math.max(0, rate));
  return { size: s, stroke: w, radius, circumference, dash: round3(circumference * ratio), cx: s / 2, cy: s / 2 };
}

export interface TrendGeometry {
  width: number;
  height: number;
  peak: number;
  /** y of the axis. */
  base: number;
  /** Days of the period, the future ones included. */
  days: number;
  /** The drawn points: the days up to today, each at its day's place along the period. */
  points: { x: number; y: number; day: number; count: number }[];
}

export function trendGeometry(points: readonly TrendPoint[], width: number, height: number): TrendGeometry {
  const W = width > 0 ? width : 320;
  const H = height > 0 ? height : 120;
  const innerW = Math.max(0, W - 2 * TREND_PAD);
  const innerH = Math.max(0, H - 2 * TREND_PAD);
  const peak = points.reduce((m, p) => (p.future !== true && p.count > m ? p.count : m), 0);
  const n = points.length;
  const step = n > 1 ? innerW / (n - 1) : 0;
  const drawn: TrendGeometry['points'] = [];
  points.forEach((p, i) => {
    if (p.future === true) return;
    const f = peak > 0 ? Math.min(1, Math.max(0, p.count / peak)) : 0;
    const x = n === 1 ? TREND_PAD + innerW / 2 : TREND_PAD + step * i;
    drawn.push({ x: round3(x), y: round3(TREND_PAD + innerH - innerH * f), day: p.day, count: p.count });
  });
  return { width: W, height: H, peak, base: H - TREND_PAD, days: n, points: drawn };
}

/** The area under the trend line: "M x0 base L x y … L xn base Z"; empty without points. */
export function trendAreaPath(g: TrendGeometry): string {
  if (g.points.length === 0) return '';
  const parts = [`M ${g.points[0].x} ${g.base}`];
  for (const p of g.points) parts.push(`L ${p.x} ${p.y}`);
  parts.push(`L ${g.points[g.points.length - 1].x} ${g.base}`, 'Z');
  return parts.join(' ');
}

export function trendLinePoints(g: TrendGeometry): string {
  return g.points.map((p) => `${p.x},${p.y}`).join(' ');
}

/** "12月8日 – 12月14日": the first and the last calendar day of [start, end). */
export function rangeText(start: number, end: number): string {
  if (!(start > 0)) return '';
  const last = end > start ? addDays(end, -1) : start;
  return `${formatMonthDay(start)} – ${formatMonthDay(last)}`;
}

/** The local midnights of [start, end), one calendar day apart, at most 400. */
export function rangeDays(start: number, end: number): number[] {
  if (!Number.isFinite(start) || !Number.isFinite(end) || start <= 0 || end <= start) return [];
  const days: number[] = [];
  for (let d = start; d < end && days.length < MAX_RANGE_DAYS; d = nextDayStart(d)) days.push(d);
  return days;
}

/** Each value as a whole percentage of the largest positive one. */
export function barHeights(values: readonly number[]): number[] {
  const m = values.reduce((max, v) => (Number.isFinite(v) && v > max ? v : max), 0);
  return values.map((v) => (m <= 0 || !Number.isFinite(v) || v <= 0 ? 0 : roundHalfUp((v * 100) / m)));
}

export interface QuadrantBar {
  key: QuadrantKey;
  title: string;
  count: number;
  ratio: number;
  percent: number;
}

export function quadrantBars(counts: Readonly<Record<QuadrantKey, number>>): QuadrantBar[] {
  const total = counts.q1 + counts.q2 + counts.q3 + counts.q4;
  return QUADRANTS.map(({ key, title }) => {
    const count = counts[key];
    return {
      key,
      title,
      count,
      ratio: total > 0 ? round3(count / total) : 0,
      percent: total > 0 ? roundHalfUp((count * 100) / total) : 0,
    };
  });
}
