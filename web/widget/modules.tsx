// What the widget card draws: its eight modules in the order of the preferences, the task row
// that the list and the two blocks share, the resize grips, the row tooltip and the context menu.
// User text (titles, notes, tags, category names) is always drawn as text.
import { Fragment, type JSX } from 'preact';
import { useEffect, useRef } from 'preact/hooks';
import { dueCountdownLabel } from '../data/overdue';
import type { SeriesPoint } from '../data/quadrant';
import { isModuleVisible, type WidgetModuleId, type WidgetPrefs } from '../ui/widgetPrefs';
import {
  countdownText,
  nextTimeLabel,
  remainingMs,
  ROW_LIMIT,
  todayPercent,
  type RowGroup,
  type WidgetRow,
  type WidgetSnapshot,
  type WidgetStats,
} from './widgetData';

// ---- pure helpers -------------------------------------------------------------------------

export const MENU_BOX = { w: 156, h: 200 } as const;
export const TIP_BOX = { w: 236, h: 132 } as const;
const INSET = 6;

/** An offset inside the card: at least 6, at most max(6, size − box − 6). */
export function clampInCard(offset: number, size: number, box: number): number {
  return Math.min(Math.max(offset, INSET), Math.max(INSET, size - box - INSET));
}

/** The trend's points in the 100 × 36 view box: "x,y" with one decimal, joined by spaces. */
export function sparklinePoints(values: readonly number[]): string {
  if (values.length === 0) return '';
  const max = Math.max(...values);
  if (!(max > 0)) return '0,34 100,34';
  const n = values.length;
  return values
    .map((v, i) => {
      const x = n === 1 ? 50 : (i * 100) / (n - 1);
      const y = 34 - (v / max) * 30;
      return `${x.toFixed(1)},${y.toFixed(1)}`;
    })
    .join(' ');
}

export function trendValues(stats: Pick<WidgetStats, 'trend' | 'trendMode'>): number[] {
  return stats.trend.map((p: SeriesPoint) => (stats.trendMode === 'done' ? p.count : p.weight));
}

export interface ListPart {
  group: RowGroup;
  rows: WidgetRow[];
}

/** The list's parts (overdue, today, upcoming) sharing a budget of 30 rows; empty parts dropped. */
export function listParts(rows: readonly WidgetRow[], prefs: Pick<WidgetPrefs, 'modules' | 'listOverdue' | 'listUpcoming'>): ListPart[] {
  const wanted: RowGroup[] = [];
  if (prefs.listOverdue && !isModuleVisible(prefs.modules, 'overdue')) wanted.push('overdue');
  wanted.push('today');
  if (prefs.listUpcoming && !isModuleVisible(prefs.modules, 'upcoming')) wanted.push('upcoming');
  let budget = ROW_LIMIT;
  const parts: ListPart[] = [];
  for (const group of wanted) {
    const take = rows.filter((r) => r.group === group).slice(0, Math.max(0, budget));
    budget -= take.length;
    if (take.length > 0) parts.push({ group, rows: take });
  }
  return parts;
}

export function doneComparison(doneToday: number, doneYesterday: number): string {
  const d = doneToday - doneYesterday;
  if (d > 0) return '比昨天多 ' + d;
  if (d < 0) return '比昨天少 ' + -d;
  return '与昨天持平';
}

/** Whether the ring module has anything to show. */
export function ringShown(s: WidgetSnapshot, showCountdown: boolean): boolean {
  return s.todayTotal > 0 || s.overdueCount > 0 || (showCountdown && s.nextTaskId > 0 && s.nextAt > 0);
}

// ---- rows ---------------------------------------------------------------------------------

/** What a row hands to the page. */
export interface RowHandlers {
  open(taskId: number): void;
  toggle(taskId: number): void;
  /** True when this click ends a press that dragged the card: it must do nothing. */
  swallowClick(): boolean;
  tipEnter(row: WidgetRow, e: PointerEvent): void;
  tipMove(row: WidgetRow, e: PointerEvent): void;
  tipLeave(): void;
}

function TaskRow({ row, on }: { row: WidgetRow; on: RowHandlers }) {
  const cls = 'widget__row' + (row.done ? ' is-done' : '') + (row.overdue ? ' is-overdue' : '');
  const dot = row.categoryColor !== '' ? row.categoryColor : 'var(--widget-track)';
  return (
    <div
      class={cls}
      role="listitem"
      tabIndex={0}
      data-task-id={row.id}
      aria-label={`${row.title} ${row.timeLabel}`}
      onClick={() => {
        if (!on.swallowClick()) on.open(row.id);
      }}
      onKeyDown={(e) => {
        if (e.key === 'Enter' && e.target === e.currentTarget) {
          e.preventDefault();
          on.open(row.id);
        }
      }}
      onPointerEnter={(e) => on.tipEnter(row, e)}
      onPointerMove={(e) => on.tipMove(row, e)}
      onPointerLeave={() => on.tipLeave()}
    >
      <span class="widget__row-time">{row.timeLabel}</span>
      <span class="widget__row-title">{row.title}</span>
      <button
        type="button"
        class="widget__check"
        aria-label="标记完成"
        aria-pressed={row.done}
        data-nodrag=""
        onPointerDown={(e) => e.stopPropagation()}
        onClick={(e) => {
          e.stopPropagation();
          on.toggle(row.id);
        }}
        onKeyDown={(e) => e.stopPropagation()}
      >
        ✓
      </button>
      <span class="widget__dot" style={{ background: dot }} aria-hidden="true" />
    </div>
  );
}

const HEADING: Record<RowGroup, { text: string; cls: string }> = {
  overdue: { text: '待补', cls: 'is-overdue' },
  today: { text: '今天', cls: 'is-today' },
  upcoming: { text: '接下来', cls: 'is-upcoming' },
};

function ListModule({ rows, prefs, on }: { rows: readonly WidgetRow[]; prefs: WidgetPrefs; on: RowHandlers }) {
  const parts = listParts(rows, prefs);
  if (parts.length === 0) {
    return (
      <div class="widget__list is-empty" role="list" aria-label="迷你清单">
        <div class="widget__empty">今天没有安排</div>
      </div>
    );
  }
  const headings = parts.length >= 2;
  return (
    <div class="widget__list" role="list" aria-label="迷你清单">
      {parts.map((part) => (
        <Fragment key={part.group}>
          {headings && (
            <div class={'widget__list-heading ' + HEADING[part.group].cls} role="presentation">
              <span>{HEADING[part.group].text}</span>
            </div>
          )}
          {part.rows.map((row) => (
            <TaskRow row={row} on={on} key={row.id} />
          ))}
        </Fragment>
      ))}
    </div>
  );
}

function BlockModule({ group, rows, on }: { group: 'overdue' | 'upcoming'; rows: readonly WidgetRow[]; on: RowHandlers }) {
  const mine = rows.filter((r) => r.group === group);
  if (mine.length === 0) return null;
  const name = group === 'overdue' ? '待补' : '接下来';
  return (
    <section class={'widget__blk widget__blk--' + group} aria-label={name}>
      <div class="widget__blk-head">{`${name} · ${mine.length} 条`}</div>
      <div class="widget__blk-body" role="list">
        {mine.map((row) => (
          <TaskRow row={row} on={on} key={row.id} />
        ))}
      </div>
    </section>
  );
}

// ---- the other modules --------------------------------------------------------------------

function RingModule({ snapshot: s, prefs, clock }: { snapshot: WidgetSnapshot; prefs: WidgetPrefs; clock: number }) {
  if (!ringShown(s, prefs.showCountdown)) return null;
  const p = todayPercent(s);
  const timed = prefs.showCountdown && s.nextTaskId > 0 && s.nextAt > 0;
  const left = remainingMs(s, clock);
  return (
    <div class="widget__head">
      {s.todayTotal > 0 && (
        <div class="widget__ring" role="img" aria-label={`今日完成 ${p}%`}>
          <div class="widget__arc" style={{ background: 'conic-gradient(var(--widget-accent) ' + p + '%, var(--widget-track) 0)' }} />
          <div class="widget__hole">
            <span class="widget__pct">{p + '%'}</span>
          </div>
        </div>
      )}
      <div class="widget__stats">
        {s.todayTotal > 0 && (
          <div class="widget__headline">
            <span class="widget__head-label">今日</span>
            <span class="widget__head-count">{`${s.todayDone}/${s.todayTotal}`}</span>
          </div>
        )}
        {s.overdueCount > 0 && <div class="widget__overdue-line">{'逾期 ' + s.overdueCount}</div>}
        {timed && <div class="widget__countdown">{s.nextOverdue || left <= 0 ? '已逾期' : '还剩 ' + countdownText(left)}</div>}
      </div>
      {prefs.locked && (
        <span class="widget__lock" title="位置已锁定" role="img" aria-label="位置已锁定">
          🔒
        </span>
      )}
    </div>
  );
}

function NextModule({ snapshot: s, on }: { snapshot: WidgetSnapshot; on: RowHandlers }) {
  if (!(s.nextTaskId > 0)) return null;
  return (
    <div
      class={'widget__next' + (s.nextOverdue ? ' is-overdue' : '')}
      role="button"
      tabIndex={0}
      aria-label={`下一条：${s.nextTitle} ${nextTimeLabel(s)}`}
      onClick={() => {
        if (!on.swallowClick()) on.open(s.nextTaskId);
      }}
      onKeyDown={(e) => {
        if (e.key === 'Enter' || e.key === ' ') {
          e.preventDefault();
          on.open(s.nextTaskId);
        }
      }}
    >
      <span class="widget__next-time">{nextTimeLabel(s)}</span>
      <span class="widget__next-title">{s.nextTitle}</span>
    </div>
  );
}

const QUAD_CLASS = ['is-q1', 'is-q2', 'is-q3', 'is-q4'];

function QuadrantModule({ stats }: { stats: WidgetStats }) {
  return (
    <div class="widget__quad" role="list" aria-label="四象限">
      {stats.quadrant.map((g, i) => (
        <div class={'widget__quad-cell ' + QUAD_CLASS[i]} role="listitem" key={g.key} aria-label={`${g.title} ${g.total}`}>
          <span class="widget__quad-count">{g.total}</span>
          <span class="widget__quad-title">{g.title}</span>
          <span class="widget__quad-dots" aria-hidden="true">
            {g.tasks.slice(0, 3).map((t) => (
              <i key={t.id} class={'widget__quad-dot ' + (t.priority <= 0 ? 'is-p0' : t.priority === 1 ? 'is-p1' : 'is-px')} />
            ))}
          </span>
        </div>
      ))}
    </div>
  );
}

function TrendModule({ stats }: { stats: WidgetStats }) {
  const values = trendValues(stats);
  const points = sparklinePoints(values);
  const total = values.reduce((a, b) => a + b, 0);
  return (
    <div class="widget__trend">
      <div class="widget__trend-head">
        <span class="widget__trend-label">{stats.trendLabel}</span>
        <span class="widget__trend-total">{total}</span>
      </div>
      <svg class="widget__spark" viewBox="0 0 100 36" preserveAspectRatio="none" aria-hidden="true">
        {points !== '' && <polygon class="widget__spark-area" points={points + ' 100,36 0,36'} />}
        {points !== '' && <polyline class="widget__spark-line" points={points} />}
      </svg>
    </div>
  );
}

function DoneModule({ stats }: { stats: WidgetStats }) {
  return (
    <div class="widget__done">
      <span class="widget__done-num">{stats.doneToday}</span>
      <span class="widget__done-label">今天完成</span>
      <span class="widget__done-delta">{doneComparison(stats.doneToday, stats.doneYesterday)}</span>
    </div>
  );
}

export interface ModuleData {
  snapshot: WidgetSnapshot;
  rows: readonly WidgetRow[];
  stats: WidgetStats | null;
  clock: number;
  prefs: WidgetPrefs;
}

/** One module of the card, or nothing when it has nothing to show. */
export function WidgetModule({ id, data, on }: { id: WidgetModuleId; data: ModuleData; on: RowHandlers }): JSX.Element | null {
  switch (id) {
    case 'ring':
      return <RingModule snapshot={data.snapshot} prefs={data.prefs} clock={data.clock} />;
    case 'next':
      return <NextModule snapshot={data.snapshot} on={on} />;
    case 'list':
      return <ListModule rows={data.rows} prefs={data.prefs} on={on} />;
    case 'overdue':
    case 'upcoming':
      return <BlockModule group={id} rows={data.rows} on={on} />;
    case 'quadrant':
      return data.stats ? <QuadrantModule stats={data.stats} /> : null;
    case 'trend':
      return data.stats ? <TrendModule stats={data.stats} /> : null;
    case 'doneToday':
      return data.stats ? <DoneModule stats={data.stats} /> : null;
    default:
      return null;
  }
}

// ---- tooltip and menu ---------------------------------------------------------------------

export function RowTip({ row, left, top, clock }: { row: WidgetRow; left: number; top: number; clock: number }) {
  const meta = `${row.timeLabel} · ${row.categoryName}` + (row.overdue ? ' · 已逾期' : '') + (row.done ? ' · 已完成' : '');
  return (
    <div class="widget__tip" role="tooltip" style={{ left: left + 'px', top: top + 'px' }}>
      <div class="widget__tip-title">{row.title}</div>
      <div class="widget__tip-meta">{meta}</div>
      {row.dueAt > 0 && !row.done && <div class="widget__tip-meta">{dueCountdownLabel(row, clock)}</div>}
      {row.tags.length > 0 && <div class="widget__tip-tags">{row.tags.map((t) => '#' + t).join('  ')}</div>}
      {row.note !== '' && <div class="widget__tip-note">{row.note}</div>}
      <div class="widget__tip-hint">左键打开详情</div>
    </div>
  );
}

export interface MenuItem {
  key: string;
  text: string;
  danger?: boolean;
  run(): void;
}

export function WidgetMenu({ x, y, items, onClose }: { x: number; y: number; items: readonly MenuItem[]; onClose(): void }) {
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    ref.current?.querySelector<HTMLButtonElement>('button')?.focus();
  }, []);
  const onKeyDown = (e: KeyboardEvent) => {
    const buttons = [...(ref.current?.querySelectorAll<HTMLButtonElement>('button') ?? [])];
    const at = buttons.indexOf(document.activeElement as HTMLButtonElement);
    if (e.key === 'Escape') {
      e.preventDefault();
      onClose();
    } else if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      e.preventDefault();
      const step = e.key === 'ArrowDown' ? 1 : -1;
      buttons[(at + step + buttons.length) % buttons.length]?.focus();
    }
  };
  return (
    <div
      ref={ref}
      class="widget__menu"
      role="menu"
      aria-label="小组件菜单"
      style={{ left: x + 'px', top: y + 'px' }}
      onPointerDown={(e) => e.stopPropagation()}
      onContextMenu={(e) => {
        e.preventDefault();
        e.stopPropagation();
      }}
      onKeyDown={onKeyDown}
    >
      {items.map((item) => (
        <button
          type="button"
          role="menuitem"
          key={item.key}
          class={'widget__menu-item' + (item.danger ? ' widget__menu-item--danger' : '')}
          onClick={() => item.run()}
        >
          {item.text}
        </button>
      ))}
    </div>
  );
}
