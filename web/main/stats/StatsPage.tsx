// The 统计 page: the numbers of this week or this month. It reads and draws; it writes nothing.
import './stats.css';
import { useState } from 'preact/hooks';
import { logWarn } from '../../data/log';
import { useApp, useDataVersion } from '../app/appContext';
import { useLoad } from '../app/useLoad';
import { focusMinutesByDay, formatFocusMinutes, summarizeFocusRange } from '../../data/focusDays';
import { FocusBars, RateRing, TrendChart } from './charts';
import { completedSessions, periodStats, statsRange, type PeriodStats, type StatsRange } from '../../data/stats';
import { quadrantBars, RANGE_LABELS, RANGES, rangeDays, rangeText } from './statsView';

const TAG = '[StatsTab]';

interface StatsData {
  stats: PeriodStats;
  sessionCount: number;
  minutesByDay: Map<number, number>;
}

/**
 * "本周 · 12月8日 – 12月14日". Right after a switch the numbers below are still those of the
 * other range; the line already names the new one, with the new range's own days.
 */
function subLine(range: StatsRange, stats: PeriodStats | null): string {
  const label = RANGE_LABELS[range];
  if (!stats) return label;
  const span = stats.range === range ? stats : statsRange(range, Date.now());
  return `${label} · ${rangeText(span.start, span.end)}`;
}

export function StatsPage() {
  const { repo } = useApp();
  const version = useDataVersion('tasks', 'focus');
  const [range, setRange] = useState<StatsRange>('week');

  const load = useLoad<StatsData>(async () => {
    try {
      const now = Date.now();
      const { start, end } = statsRange(range, now);
      // The tasks are counted by the database; the period's focus sessions are read.
      const figures = await repo.tasks.queryPeriodFigures(range, now);
      const sessions = completedSessions(await repo.focus.listFocusSessions(start, end));
      return {
        stats: periodStats(figures, sessions, range, now),
        sessionCount: summarizeFocusRange(sessions, range, now).sessions,
        minutesByDay: focusMinutesByDay(sessions),
      };
    } catch (e) {
      logWarn(TAG, 'load stats failed', e);
      throw e;
    }
  }, [repo, version, range]);

  const data = load.data;
  const stats = data?.stats ?? null;
  const days = stats ? rangeDays(stats.start, stats.end) : [];

  return (
    <div class="stats-page">
      <div class="page-head">
        <div>
          <h1 class="page-head__title">统计复盘</h1>
          <div class="page-head__sub" data-stats-range-text>
            {subLine(range, stats)}
          </div>
        </div>
      </div>
      <div class="stats-head">
        <div class="seg" role="group" aria-label="统计范围">
          {RANGES.map((r) => (
            <button
              key={r}
              type="button"
              class={r === range ? 'on' : undefined}
              aria-pressed={r === range}
              data-stats-range={r}
              onClick={() => setRange(r)}
            >
              {RANGE_LABELS[r]}
            </button>
          ))}
        </div>
      </div>

      {load.error ? (
        <div class="card card--gap" role="alert">
          <div class="muted" style={{ fontSize: '13px' }}>
            统计数据读取失败，稍后再试。
          </div>
        </div>
      ) : null}

      {!stats || !data ? (
        <div class="empty">
          <div class="empty__main">正在算…</div>
        </div>
      ) : (
        <>
          <div class="card card--gap stats-cards">
            <RateRing rate={stats.completionRate} />
            <div class="stats-cards__nums">
              <div class="stat-cell">
                <div class="stat-cell__value" style={{ color: 'var(--success)' }} data-stats-done>
                  {stats.done}
                </div>
                <div class="stat-cell__label">完成</div>
              </div>
              <div class="stat-cell">
                <div class="stat-cell__value" style={{ color: 'var(--danger)' }} data-stats-overdue>
                  {stats.pendingOverdue}
                </div>
                <div class="stat-cell__label">逾期</div>
              </div>
            </div>
          </div>

          <div class="card card--gap">
            <div class="card__label">专注时长</div>
            <div class="stats-focus">
              <span class="stats-big" data-stats-focus>
                {formatFocusMinutes(stats.focusMinutes)}
              </span>
              <span class="muted" style={{ fontSize: '12px' }} data-stats-focus-count>
                {`${data.sessionCount} 次`}
              </span>
            </div>
            {days.length > 0 ? <FocusBars days={days} byDay={data.minutesByDay} /> : null}
            <div class="settings__note">{`${RANGE_LABELS[stats.range]}在「专注」页记下的时间；色条越长说明这天坐得住。`}</div>
          </div>

          <div class="card card--gap">
            <div class="card__label">四象限分布（未完成）</div>
            {quadrantBars(stats.quadrantCounts).map((q) => (
              <div key={q.key} class="qbar" data-stats-q={q.key}>
                <span class="qbar__name">{q.title}</span>
                <span class="qbar__track">
                  <span
                    class={`qbar__fill qbar__fill--${q.key}`}
                    style={{ width: `${q.ratio * 100}%` }}
                    data-stats-q-ratio={String(q.percent)}
                  />
                </span>
                <span class="qbar__value" data-stats-q-count={String(q.count)}>{`${q.count} 项 · ${q.percent}%`}</span>
              </div>
            ))}
            <div class="settings__note" style={{ color: 'var(--text-tertiary)' }}>
              口径：重要 = 优先级 P0/P1；紧急 = 已逾期或 24 小时内到期（无日期不算紧急）。
            </div>
          </div>

          <div class="card card--gap">
            <div class="card__label">逾期趋势</div>
            <TrendChart points={stats.overdueTrend} />
            <div class="settings__note">每天一个点：当天该交还没交的任务数（当天完成的不算）。</div>
          </div>
        </>
      )}
    </div>
  );
}
