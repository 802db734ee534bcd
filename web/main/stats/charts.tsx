// The drawings of the statistics page: the completion ring, the overdue trend and the focus bars.
import { formatMonthDay } from '../../data/dates';
import type { TrendPoint } from '../../data/stats';
import { barHeights, rateText, ringGeometry, trendAreaPath, trendGeometry, trendLinePoints } from './statsView';

export function RateRing({ rate, size = 132, stroke = 12 }: { rate: number | null; size?: number; stroke?: number }) {
  const g = ringGeometry(size, stroke, rate);
  const text = rateText(rate);
  return (
    <div class="rate-ring" data-stats-rate-ring={text}>
      <svg
        class="rate-ring__svg"
        viewBox={`0 0 ${g.size} ${g.size}`}
        width={g.size}
        height={g.size}
        role="img"
        aria-label={`完成率 ${text}`}
      >
        <circle class="rate-ring__track" cx={g.cx} cy={g.cy} r={g.radius} fill="none" stroke-width={g.stroke} />
        <circle
          class="rate-ring__arc"
          cx={g.cx}
          cy={g.cy}
          r={g.radius}
          fill="none"
          stroke-width={g.stroke}
          stroke-linecap="round"
          stroke-dasharray={String(g.circumference)}
          stroke-dashoffset={String(g.circumference - g.dash)}
          transform={`rotate(-90 ${g.cx} ${g.cy})`}
          visibility={g.dash > 0 ? undefined : 'hidden'}
        />
      </svg>
      <div class="rate-ring__center" aria-hidden="true">
        <div class="rate-ring__value" data-stats-rate>
          {text}
        </div>
        <div class="rate-ring__hint">完成率</div>
      </div>
    </div>
  );
}

export function TrendChart({ points, width = 640, height = 130 }: { points: readonly TrendPoint[]; width?: number; height?: number }) {
  const g = trendGeometry(points, width, height);
  const area = trendAreaPath(g);
  const first = points[0];
  const last = points[points.length - 1];
  return (
    <div
      class="trend"
      data-stats-trend={String(g.days)}
      data-stats-trend-drawn={String(g.points.length)}
      data-stats-trend-peak={String(g.peak)}
    >
      <svg
        class="trend__svg"
        viewBox={`0 0 ${g.width} ${g.height}`}
        preserveAspectRatio="none"
        role="img"
        aria-label={`逾期趋势，峰值 ${g.peak} 项`}
      >
        <line class="trend__axis" x1={14} y1={g.base} x2={g.width - 14} y2={g.base} />
        {area ? <path class="trend__area" d={area} /> : null}
        {g.points.length > 0 ? <polyline class="trend__line" fill="none" points={trendLinePoints(g)} /> : null}
        {g.points.map((p) => (
          <circle key={p.day} class="trend__dot" cx={p.x} cy={p.y} r={2.2}>
            <title>{`${formatMonthDay(p.day)} · ${p.count} 项`}</title>
          </circle>
        ))}
      </svg>
      <div class="trend__legend">
        <span>{first ? formatMonthDay(first.day) : ''}</span>
        <span class="trend__peak">{`峰值 ${g.peak} 项`}</span>
        <span>{last ? formatMonthDay(last.day) : ''}</span>
      </div>
    </div>
  );
}

export function FocusBars({ days, byDay }: { days: readonly number[]; byDay: ReadonlyMap<number, number> }) {
  const minutes = days.map((d) => byDay.get(d) ?? 0);
  const heights = barHeights(minutes);
  const peak = minutes.reduce((m, v) => (v > m ? v : m), 0);
  return (
    <div class="focusbars" data-stats-focus-bars={String(days.length)}>
      {days.map((d, i) => (
        <div key={d} class="focusbars__slot" title={`${formatMonthDay(d)} · ${minutes[i]} 分钟`}>
          <div class="focusbars__fill" style={{ height: `${heights[i]}%` }} data-stats-focus-bar={String(minutes[i])} />
        </div>
      ))}
      <div class="focusbars__peak" data-stats-focus-peak={String(peak)}>{`峰值 ${peak} 分钟`}</div>
    </div>
  );
}
