// The dots of the chart as one bitmap in the picture (see DotLayer), where the dots stand in its
// order of painting. The pointer finds the dot under it (a click opens its task); from the
// keyboard the layer is one stop of the tab order: the arrow keys go from dot to dot (left and
// right along the due axis, up and down along the priorities; Home and End to the first and the
// last along the due axis), Enter or Space opens the one chosen. The dot under the pointer, else the one chosen while the layer has
// the focus, is the one whose tooltip the chart shows.
import type { JSX } from 'preact';
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { plotX, plotY } from '../../data/quadrant';
import { dotRadius, dotScale, type Rect } from './canvasGeometry';
import type { ChartModel } from './chartModel';
import { outOfReach } from '../cards';
import { DotLayer, type DotPen, type Outline } from './dotLayer';

/** How far a dot reaches from its centre at most: the largest dot at the largest scale, with its widest outline. */
const REACH = dotRadius(4, dotScale(Infinity)) + 2;

/**
 * The part of the picture the bitmap covers: where the dots can stand (x 0.005 … 0.995, y 0.02 …
 * 0.98 of the plot), with room for the largest dot around it, and no more (the titles drawn
 * around a small picture stay clear of it).
 */
export const DOT_AREA: Rect = {
  x: plotX(0.005) - REACH,
  y: plotY(0.98) - REACH,
  w: plotX(0.995) - plotX(0.005) + 2 * REACH,
  h: plotY(0.02) - plotY(0.98) + 2 * REACH,
};

/** The accessible name of the layer while no dot is chosen. */
export const DOTS_LABEL = '任务点（方向键选择，回车打开）';

export interface ChartDotsProps {
  model: ChartModel;
  /** Moves with every change of the model. */
  version: number;
  /** The scale of the dots (`dotScale`). */
  k: number;
  colorOf: (categoryId: number) => string;
  /** Screen pixels per unit of the picture; 0 before the picture was measured. */
  unitPx: number;
  /** The dot whose tooltip shows changed (0: none). */
  onTip: (id: number) => void;
  onOpen: (id: number) => void;
}

/**
 * A count that moves whenever the colours of the theme may have changed: the page's theme
 * choice (`data-theme` on the root element) or the system's light or dark.
 */
function useThemeVersion(): number {
  const [v, setV] = useState(0);
  useEffect(() => {
    const again = () => setV((n) => n + 1);
    const observer = typeof MutationObserver !== 'undefined' ? new MutationObserver(again) : null;
    observer?.observe(document.documentElement, { attributes: true, attributeFilter: ['data-theme', 'class', 'style'] });
    const scheme = typeof window.matchMedia === 'function' ? window.matchMedia('(prefers-color-scheme: dark)') : null;
    scheme?.addEventListener?.('change', again);
    return () => {
      observer?.disconnect();
      scheme?.removeEventListener?.('change', again);
    };
  }, []);
  return v;
}

/**
 * The dot the arrow `key` leads to from `from`: the next one along the chart's axis that way
 * (left to right by due, then by priority; top to bottom by priority, then by due), so that the
 * arrows reach every dot. 0 at the end.
 */
export function nextDot(
  dots: Iterable<{ id: number; x: number; y: number }>,
  from: { id: number; x: number; y: number },
  key: string,
): number {
  const across = key === 'ArrowRight' || key === 'ArrowLeft';
  const forward = key === 'ArrowRight' || key === 'ArrowDown';
  if (!across && key !== 'ArrowUp' && key !== 'ArrowDown') return 0;
  const order = (a: { id: number; x: number; y: number }, b: { id: number; x: number; y: number }) =>
    across ? a.x - b.x || a.y - b.y || a.id - b.id : a.y - b.y || a.x - b.x || a.id - b.id;
  let best: { id: number; x: number; y: number } | null = null;
  for (const d of dots) {
    const step = forward ? order(d, from) : order(from, d);
    if (step <= 0) continue;
    if (!best || (forward ? order(d, best) : order(best, d)) < 0) best = d;
  }
  return best?.id ?? 0;
}

/** The dot chosen first from the keyboard: the most urgent of the most important (top right). */
function firstDot(dots: Iterable<{ id: number; x: number; y: number }>): number {
  let best = 0;
  let bestScore = -Infinity;
  for (const d of dots) {
    const score = d.x - d.y;
    if (score > bestScore) {
      best = d.id;
      bestScore = score;
    }
  }
  return best;
}

export function ChartDots({ model, version, k, colorOf, unitPx, onTip, onOpen }: ChartDotsProps) {
  const canvas = useRef<HTMLCanvasElement>(null);
  const probes = useRef<SVGGElement>(null);
  const layer = useRef<DotLayer | null>(null);
  const [hot, setHot] = useState(0);
  const [chosen, setChosen] = useState(0);
  const [focused, setFocused] = useState<false | 'pointer' | 'keyboard'>(false);
  const theme = useThemeVersion();

  // The bitmap: as many pixels as the screen draws the area with.
  const scale = (unitPx > 0 ? unitPx : 1) * (window.devicePixelRatio || 1);
  const width = Math.max(1, Math.ceil(DOT_AREA.w * scale));
  const height = Math.max(1, Math.ceil(DOT_AREA.h * scale));

  // Colours as the canvas takes them, read from the style sheet through the hidden probes.
  const paint = useMemo(() => {
    const cache = new Map<string, string>();
    return (color: string): string => {
      let v = cache.get(color);
      if (v === undefined) {
        const probe = probes.current?.querySelector<SVGElement>('.qcanvas__dot');
        if (probe) {
          probe.style.fill = color;
          v = getComputedStyle(probe).fill;
          probe.style.fill = '';
        }
        v = v || color || '#9ca3af';
        cache.set(color, v);
      }
      return v;
    };
  }, [theme]);

  // The outlines, read from the style sheet once per theme.
  const outlines = useRef<{ theme: number; overdue: Outline; hot: Outline; focus: Outline } | null>(null);
  useLayoutEffect(() => {
    const el = canvas.current;
    if (!el) return;
    if (!layer.current) layer.current = new DotLayer((el.getContext('2d') as DotPen | null) ?? null);
    if (outlines.current?.theme !== theme) {
      const outline = (modifier: string, color: string, width: number): Outline => {
        const probe = probes.current?.querySelector(`.qcanvas__dot--${modifier}`);
        const style = probe ? getComputedStyle(probe) : null;
        return {
          color: style?.stroke && style.stroke !== 'none' ? style.stroke : color,
          width: parseFloat(style?.strokeWidth ?? '') || width,
        };
      };
      outlines.current = {
        theme,
        overdue: outline('overdue', '#dc2626', 1.6),
        hot: outline('hot', '#111827', 1.6),
        focus: outline('focus', '#3370ff', 2.4),
      };
    }
    const { overdue, hot: hotOutline, focus } = outlines.current;
    layer.current.sync(
      model,
      { k, colorOf, paint, overdue, hot: hotOutline, focus },
      { area: DOT_AREA, scale },
      { hot, focus: focused === 'keyboard' ? chosen : 0 },
    );
    el.dataset.dotCount = String(layer.current.count);
  }, [model, version, k, colorOf, paint, scale, width, height, hot, chosen, focused]);

  const painted = (id: number) => id > 0 && layer.current !== null && layer.current.has(id);
  const tip = hot !== 0 ? hot : focused === 'keyboard' ? chosen : 0;
  useEffect(() => onTip(tip), [tip]);

  /** The point of the picture under the pointer. */
  const at = (e: JSX.TargetedPointerEvent<HTMLCanvasElement> | JSX.TargetedMouseEvent<HTMLCanvasElement>) => {
    const r = e.currentTarget.getBoundingClientRect();
    if (!(r.width > 0) || !(r.height > 0)) return null;
    return { x: DOT_AREA.x + ((e.clientX - r.left) * DOT_AREA.w) / r.width, y: DOT_AREA.y + ((e.clientY - r.top) * DOT_AREA.h) / r.height };
  };
  const hitAt = (e: JSX.TargetedPointerEvent<HTMLCanvasElement> | JSX.TargetedMouseEvent<HTMLCanvasElement>) => {
    const p = at(e);
    return p && layer.current ? layer.current.hit(p.x, p.y) : 0;
  };

  const task = chosen > 0 ? model.task(chosen) : undefined;
  const label = task ? (task.title === '' ? '（未命名）' : task.title) : DOTS_LABEL;

  return (
    <>
      <g ref={probes} class="qcanvas__probes" display="none" aria-hidden="true">
        <circle class="qcanvas__dot" r={0} />
        <circle class="qcanvas__dot qcanvas__dot--overdue" r={0} />
        <circle class="qcanvas__dot qcanvas__dot--hot" r={0} />
        <circle class="qcanvas__dot qcanvas__dot--focus" r={0} />
      </g>
      <foreignObject x={DOT_AREA.x} y={DOT_AREA.y} width={DOT_AREA.w} height={DOT_AREA.h}>
        <canvas
          ref={canvas}
          class={hot !== 0 ? 'qcanvas__dots qcanvas__dots--hot' : 'qcanvas__dots'}
          width={width}
          height={height}
          style={{ width: `${DOT_AREA.w}px`, height: `${DOT_AREA.h}px` }}
          tabindex={0}
          role="button"
          aria-label={label}
          data-chosen-dot={chosen > 0 ? String(chosen) : undefined}
          onPointerMove={(e) => {
            const id = hitAt(e);
            if (id !== hot) setHot(id);
          }}
          onPointerLeave={() => setHot(0)}
          onClick={(e) => {
            const id = hitAt(e);
            if (id > 0) onOpen(id);
          }}
          onFocus={(e) => {
            let keyboard = true;
            try {
              keyboard = e.currentTarget.matches(':focus-visible');
            } catch {
              /* an engine without :focus-visible: as from the keyboard */
            }
            setFocused(keyboard ? 'keyboard' : 'pointer');
            if (keyboard && !painted(chosen)) setChosen(firstDot(layer.current?.painted() ?? []));
          }}
          onBlur={() => setFocused(false)}
          onKeyDown={(e) => {
            if (e.key === 'Enter' || e.key === ' ') {
              if (chosen > 0 && painted(chosen) && !outOfReach(e.currentTarget)) {
                e.preventDefault();
                onOpen(chosen);
              }
              return;
            }
            if (!e.key.startsWith('Arrow') && e.key !== 'Home' && e.key !== 'End') return;
            e.preventDefault();
            setFocused('keyboard');
            const dots = [...(layer.current?.painted() ?? [])];
            const from = dots.find((d) => d.id === chosen);
            // Home and End: the first and the last dot along the due axis.
            const edge = { id: 0, x: e.key === 'Home' ? -Infinity : Infinity, y: 0 };
            let next: number;
            if (e.key === 'Home') next = nextDot(dots, edge, 'ArrowRight');
            else if (e.key === 'End') next = nextDot(dots, edge, 'ArrowLeft');
            else next = from ? nextDot(dots, from, e.key) : firstDot(dots);
            // At the end of the way the chosen dot stays.
            if (next > 0) setChosen(next);
          }}
        />
      </foreignObject>
    </>
  );
}
