// The quadrant chart: one scalable vector picture with the four quadrants, the priority strip,
// a dot per open task (x by how close its due is, y by its priority) and, in the band below the
// plot, one trend curve. The picture keeps its labels legible at any drawn size through the
// factor --qcomp, measured when it is drawn and whenever it is resized; drawn smaller than its
// own size it puts the quadrant titles around the plot (see `chartFrame`), so that no label
// stands on a dot or the curve.
import type { JSX } from 'preact';
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { CHART_LAYOUT, plotX, plotY, X_TICKS, type SeriesPoint } from '../../data/quadrant';
import {
  bandTitle,
  curveGeometry,
  dayLabels,
  dotScale,
  drawnWidth,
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
import { ChartDots } from './ChartDots';
import type { ChartModel } from './chartModel';

export interface QuadrantCanvasProps {
  /** The dots and the tasks behind them (patched in place: `version` tells a patch). */
  model: ChartModel;
  version: number;
  series: readonly SeriesPoint[];
  mode: CurveMode;
  overdue: SeriesPoint;
  colorOf: (categoryId: number) => string;
  onOpen: (id: number) => void;
  now: number;
}

const L = CHART_LAYOUT;

/**
 * Measures the picture's box on mount and on every resize. A box of no size (the page taken out
 * of the window for a moment) keeps the size measured before: the picture is not fitted and its
 * dots are not painted again for it.
 */
function useBoxSize(ref: { current: SVGSVGElement | null }): { width: number; height: number } {
  const [size, setSize] = useState({ width: 0, height: 0 });
  useEffect(() => {
    const el = ref.current;
    if (!el) return undefined;
    const measure = () => {
      const box = el.getBoundingClientRect();
      if (!(box.width > 0 && box.height > 0)) return;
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

export function QuadrantCanvas({ model, version, series, mode, overdue, colorOf, onOpen, now }: QuadrantCanvasProps) {
  const svg = useRef<SVGSVGElement>(null);
  const size = useBoxSize(svg);
  const { c, frame } = useMemo(() => fitChart(size.width, size.height, overdue.count), [size, overdue.count]);
  const k = dotScale(c);
  // The dot whose tooltip shows: under the pointer, or chosen from the keyboard.
  const [hovered, setHovered] = useState(0);
  // The tooltip's text is measured once drawn; a long title widens its box.
  const [tipWidth, setTipWidth] = useState({ key: '', w: 0 });
  const tipTitleRef = useRef<SVGTextElement>(null);
  const tipMetaRef = useRef<SVGTextElement>(null);
  const hoveredTask = hovered !== 0 ? model.task(hovered) : undefined;
  const hoveredPoint = hovered !== 0 ? model.point(hovered) : undefined;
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
      <ChartDots
        model={model}
        version={version}
        k={k}
        colorOf={colorOf}
        unitPx={drawnWidth(size.width, size.height, box.w, box.h) / box.w}
        onTip={setHovered}
        onOpen={onOpen}
      />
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
