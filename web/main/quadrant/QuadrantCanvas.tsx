// The quadrant chart: one scalable vector picture with the four quadrants, the priority strip,
// a dot per open task (x by how close its due is, y by its priority) and, in the band below the
// plot, one trend curve. The picture keeps its labels legible at any drawn size through the
// factor --qcomp, measured when it is drawn and whenever it is resized; drawn smaller than its
// own size it puts the quadrant titles around the plot (see `chartFrame`), so that no label
// stands on a dot or the curve.
import type { JSX } from 'preact';
import { memo } from 'preact/compat';
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { CHART_LAYOUT, plotX, plotY, X_TICKS, type ChartPoint, type SeriesPoint } from '../../data/quadrant';
import type { ChartTask } from '../../data/repository';
import {
  bandTitle,
  curveGeometry,
  dayLabels,
  dotRadius,
  dotScale,
  drawnDots,
  fitChart,
  IMPORTANT_Y,
  overdueInBand,
  overdueLabel,
  quadrantLabels,
  quadrantRects,
  stripBands,
  tooltipBox,
  tooltipMeta,
  tooltipTitle,
  URGENT_X,
  viewBoxOf,
  type CurveMode,
} from './canvasGeometry';

export interface QuadrantCanvasProps {
  points: readonly ChartPoint[];
  /** The tasks behind the dots, by id. */
  tasks: { get(id: number): ChartTask | undefined };
  series: readonly SeriesPoint[];
  mode: CurveMode;
  overdue: SeriesPoint;
  colorOf: (categoryId: number) => string;
  onOpen: (id: number) => void;
  now: number;
}

const L = CHART_LAYOUT;

/** A position in the view box to a hundredth of a unit: a dot that has not moved keeps its attributes. */
const at = (v: number) => Math.round(v * 100) / 100;

interface DotProps {
  id: number;
  cx: number;
  cy: number;
  r: number;
  overdue: boolean;
  color: string;
  title: string;
}

/** One dot; drawn again only when one of its inputs changed (a chart holds thousands). */
const Dot = memo(function Dot({ id, cx, cy, r, overdue, color, title }: DotProps) {
  return (
    <circle
      class={overdue ? 'qcanvas__dot qcanvas__dot--overdue' : 'qcanvas__dot'}
      cx={cx}
      cy={cy}
      r={r}
      style={color !== '' ? { fill: color } : undefined}
      tabindex={0}
      role="button"
      aria-label={title === '' ? '（未命名）' : title}
      data-chart-dot={String(id)}
    />
  );
});

/** Measures the picture's box on mount and on every resize. */
function useBoxSize(ref: { current: SVGSVGElement | null }): { width: number; height: number } {
  const [size, setSize] = useState({ width: 0, height: 0 });
  useEffect(() => {
    const el = ref.current;
    if (!el) return undefined;
    const measure = () => {
      const box = el.getBoundingClientRect();
      setSize((s) => (s.width === box.width && s.height === box.height ? s : { width: box.width, height: box.height }));
    };
    measure();
    if (typeof ResizeObserver !== 'undefined') {
      const observer = new ResizeObserver(measure);
      observer.observe(el);
      return () => observer.disconnect();
    }
    window.addEventListener('resize', measure);
    return () => window.removeEventListener('resize', measure);
  }, []);
  return size;
}

export function QuadrantCanvas({ points, tasks, series, mode, overdue, colorOf, onOpen, now }: QuadrantCanvasProps) {
  const svg = useRef<SVGSVGElement>(null);
  const dots = useMemo(() => drawnDots(points, colorOf), [points, colorOf]);
  const size = useBoxSize(svg);
  const { c, frame } = useMemo(() => fitChart(size.width, size.height, overdue.count), [size, overdue.count]);
  const k = dotScale(c);
  const [hovered, setHovered] = useState(0);
  // The tooltip's text is measured once drawn; a long title widens its box.
  const [tipWidth, setTipWidth] = useState({ key: '', w: 0 });
  const tipTitleRef = useRef<SVGTextElement>(null);
  const tipMetaRef = useRef<SVGTextElement>(null);
  const hoveredTask = hovered !== 0 ? tasks.get(hovered) : undefined;
  const hoveredPoint = hovered !== 0 ? points.find((p) => p.id === hovered) : undefined;
  const tipLines = hoveredTask && hoveredPoint ? [tooltipTitle(hoveredTask.title), tooltipMeta(hoveredTask, now)] : null;
  const tipKey = tipLines ? [hovered, c, ...tipLines].join('|') : '';
  useLayoutEffect(() => {
    if (tipKey === '' || tipKey === tipWidth.key) return;
    const length = (el: SVGTextElement | null) => {
      try {
        return el ? el.getComputedTextLength() : 0;
      } catch {
        return 0;
      }
    };
    setTipWidth({ key: tipKey, w: Math.max(length(tipTitleRef.current), length(tipMetaRef.current)) });
  }, [tipKey]);

  // The dots are made again only when they change, not when the pointer moves over them; of
  // those, only the ones whose inputs changed are drawn again.
  const dotNodes = useMemo(
    () =>
      dots.map((p) => (
        <Dot
          key={p.id}
          id={p.id}
          cx={at(plotX(p.x))}
          cy={at(plotY(p.y))}
          r={at(dotRadius(p.weight, k))}
          overdue={p.overdue}
          color={colorOf(p.categoryId)}
          title={tasks.get(p.id)?.title ?? ''}
        />
      )),
    [dots, k, tasks, colorOf],
  );

  const overdueWeight = overdueInBand(mode) ? overdue.weight : 0;
  const curve = curveGeometry(series, overdueWeight);
  const overdueText = frame.outside ? { x: 18, y: curve.overdueY + 4 * c } : overdueLabel(curve.overdueY, c);
  const box = frame.viewBox;
  const n = series.length;

  let tip: JSX.Element | null = null;
  if (tipLines && hoveredPoint) {
    const box = tooltipBox(plotX(hoveredPoint.x), plotY(hoveredPoint.y), k, tipWidth.key === tipKey ? tipWidth.w : 0);
    tip = (
      <g class="qcanvas__tip" pointer-events="none">
        <rect x={box.x} y={box.y} width={box.w} height={box.h} rx={8} />
        <text ref={tipTitleRef} class="qcanvas__tiptitle" x={box.x + 10 * k} y={box.y + 19 * k}>
          {tipLines[0]}
        </text>
        <text ref={tipMetaRef} class="qcanvas__tipmeta" x={box.x + 10 * k} y={box.y + 38 * k}>
          {tipLines[1]}
        </text>
      </g>
    );
  }

  // The dots share one set of listeners on their group: a chart may hold thousands of them.
  const dotId = (e: Event): number => {
    const el = e.target instanceof Element ? e.target.closest('[data-chart-dot]') : null;
    return el ? Number(el.getAttribute('data-chart-dot')) : 0;
  };
  const dotHandlers = {
    onPointerOver: (e: Event) => {
      const id = dotId(e);
      if (id > 0) setHovered(id);
    },
    onPointerOut: (e: Event) => {
      if (dotId(e) > 0) setHovered(0);
    },
    onFocusIn: (e: Event) => {
      const id = dotId(e);
      if (id > 0) setHovered(id);
    },
    onFocusOut: (e: Event) => {
      if (dotId(e) > 0) setHovered(0);
    },
    onClick: (e: Event) => {
      const id = dotId(e);
      if (id > 0) onOpen(id);
    },
    onKeyDown: (e: JSX.TargetedKeyboardEvent<SVGGElement>) => {
      if (e.key !== 'Enter' && e.key !== ' ') return;
      const id = dotId(e);
      if (id <= 0) return;
      e.preventDefault();
      onOpen(id);
    },
  };

  // The band (curve, marker, day labels, title) is drawn `bandShift` lower in an outside frame.
  const shift = frame.bandShift > 0 ? `translate(0 ${frame.bandShift.toFixed(2)})` : undefined;
  const label = (q: ReturnType<typeof quadrantLabels>[number], y: number) => (
    <text key={q.title} class="qcanvas__qlabel" x={q.anchor === 'start' ? L.plotL : L.plotR} y={y} text-anchor={q.anchor}>
      <tspan class="qcanvas__qtitle">{q.title}</tspan>
      <tspan class="qcanvas__qhint" dx={6 * c}>
        {q.hint}
      </tspan>
    </text>
  );

  return (
    <svg
      ref={svg}
      class="qcanvas"
      viewBox={viewBoxOf(frame)}
      role="img"
      aria-label="四象限坐标轴与趋势曲线"
      style={{ '--qcomp': String(c), '--qaspect': `${box.w.toFixed(2)} / ${box.h.toFixed(2)}` }}
      data-qcomp={String(c)}
      data-labels={frame.outside ? 'outside' : 'inside'}
    >
      {quadrantRects().map(({ cls, rect }) => (
        <rect key={cls} class={cls} x={rect.x} y={rect.y} width={rect.w} height={rect.h} />
      ))}
      {stripBands(c).map((b) => (
        <g key={b.label}>
          <rect class={'qcanvas__band qcanvas__band--' + String(b.index)} x={b.rect.x} y={b.rect.y} width={b.rect.w} height={b.rect.h} />
          <text class="qcanvas__striplabel" x={8} y={b.labelY} text-anchor="end">
            {b.label}
          </text>
        </g>
      ))}
      <line class="qcanvas__axis" x1={L.plotL} y1={IMPORTANT_Y} x2={L.plotR} y2={IMPORTANT_Y} />
      <line class="qcanvas__axis qcanvas__axis--dash" x1={URGENT_X} y1={L.plotT} x2={URGENT_X} y2={L.plotB} />
      <text class="qcanvas__axishint" x={frame.axisHint.x} y={frame.axisHint.y} text-anchor={frame.axisHint.anchor}>
        紧急分界（24h）
      </text>
      {frame.outside
        ? quadrantLabels(c).map((q, i) => label(q, i < 2 ? frame.topTitleY : frame.bottomTitleY))
        : quadrantLabels(c).map((q) => (
            <g key={q.title}>
              <text class="qcanvas__qtitle" x={q.x} y={q.y} text-anchor={q.anchor}>
                {q.title}
              </text>
              <text class="qcanvas__qhint" x={q.x} y={q.hintY} text-anchor={q.anchor}>
                {q.hint}
              </text>
            </g>
          ))}
      <g class="qcanvas__dots" {...dotHandlers}>
        {dotNodes}
      </g>
      {tip}
      <g class="qcanvas__bandgroup" transform={shift}>
        <line class="qcanvas__bandbase" x1={L.plotL} y1={L.bandB} x2={L.plotR} y2={L.bandB} />
        {overdueWeight > 0 ? (
          <g class="qcanvas__overdue">
            <line x1={22} y1={curve.overdueY} x2={42} y2={curve.overdueY} />
            <text class="qcanvas__overduetext" x={overdueText.x} y={overdueText.y} text-anchor="end">
              {'逾期 ' + String(overdue.count)}
            </text>
          </g>
        ) : null}
        {curve.exists && curve.area !== '' ? <path class="qcanvas__area" d={curve.area} /> : null}
        {curve.exists && curve.path !== '' ? <path class="qcanvas__curve" d={curve.path} /> : null}
        {curve.exists ? null : (
          <text class="qcanvas__emptytip" x={490} y={536} text-anchor="middle">
            这条曲线还没有数据
          </text>
        )}
        {dayLabels(mode, n).map((d) => (
          <text key={'d' + d.text} class="qcanvas__xlabel" x={d.x} y={L.bandB + 18 * c} text-anchor="middle">
            {d.text}
          </text>
        ))}
      </g>
      {X_TICKS.map((t) => (
        <text key={'x' + t.label} class="qcanvas__xlabel" x={plotX(t.x)} y={L.plotB + 18 * c} text-anchor="middle">
          {t.label}
        </text>
      ))}
      <text class="qcanvas__bandtitle" x={L.plotR} y={L.bandB + frame.bandShift + 46 * c} text-anchor="end">
        {bandTitle(mode)}
      </text>
    </svg>
  );
}
