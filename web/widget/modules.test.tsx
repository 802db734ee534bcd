// @vitest-environment happy-dom
import { cleanup, render } from '@testing-library/preact';
import { afterEach, describe, expect, it } from 'vitest';
import { defaultTask } from '../data/task';
import { normalizeWidgetPrefs, type WidgetModuleId } from '../ui/widgetPrefs';
import { clampInCard, doneComparison, listParts, ringShown, RowTip, sparklinePoints, WidgetModule, type RowHandlers } from './modules';
import { buildStats, EMPTY_SNAPSHOT, type RowGroup, type WidgetRow, type WidgetSnapshot } from './widgetData';

afterEach(cleanup);

const row = (id: number, group: RowGroup, extra: Partial<WidgetRow> = {}): WidgetRow => ({
  id,
  title: 'r' + id,
  timeLabel: '09:00',
  overdue: group === 'overdue',
  group,
  done: false,
  categoryName: '未分类',
  categoryColor: '',
  tags: [],
  note: '',
  dueAt: 1,
  isAllDay: false,
  ...extra,
});
const rowsOf = (group: RowGroup, n: number, from = 0) => Array.from({ length: n }, (_, i) => row(from + i, group));
const prefsWith = (visible: WidgetModuleId[], extra: Record<string, unknown> = {}) =>
  normalizeWidgetPrefs({ modules: visible.map((id) => ({ id, visible: true })), ...extra });

const noop: RowHandlers = {
  open: () => undefined,
  toggle: () => undefined,
  swallowClick: () => false,
  tipEnter: () => undefined,
  tipMove: () => undefined,
  tipLeave: () => undefined,
};

describe('pure helpers', () => {
  it.each<[string, number[], string]>([
    ['empty', [], ''],
    ['all zero: a flat line at 34', [0, 0, 0], '0,34 100,34'],
    ['one point in the middle', [5], '50.0,4.0'],
    ['three points', [0, 2, 4], '0.0,34.0 50.0,19.0 100.0,4.0'],
  ])('sparkline: %s', (_n, values, points) => {
    expect(sparklinePoints(values)).toBe(points);
  });

  it('menu and tooltip positions stay 6 px inside the card', () => {
    expect(clampInCard(350, 360, 156)).toBe(198);
    expect(clampInCard(290, 300, 200)).toBe(94);
    expect(clampInCard(100, 132, 200)).toBe(6); // a mini card: always 6
    expect(clampInCard(-20, 360, 156)).toBe(6);
    expect(clampInCard(400 + 14, 360, 236)).toBe(118);
  });

  it('done comparison', () => {
    expect([doneComparison(3, 5), doneComparison(4, 1), doneComparison(2, 2)]).toEqual(['比昨天少 2', '比昨天多 3', '与昨天持平']);
  });

  it('list parts share 30 rows in order; a visible block takes its part away', () => {
    const rows = [...rowsOf('overdue', 5), ...rowsOf('today', 29, 100), ...rowsOf('upcoming', 3, 200)];
    const parts = listParts(rows, prefsWith(['list'], { listOverdue: true, listUpcoming: true }));
    expect(parts.map((p) => [p.group, p.rows.length])).toEqual([
      ['overdue', 5],
      ['today', 25],
    ]);
    expect(listParts(rows, prefsWith(['list', 'overdue'], { listOverdue: true })).map((p) => p.group)).toEqual(['today']);
    expect(listParts(rows, prefsWith(['list'], { listOverdue: false, listUpcoming: true })).map((p) => [p.group, p.rows.length])).toEqual([
      ['today', 29],
      ['upcoming', 1],
    ]);
  });

  it('the ring module is drawn only with something to show', () => {
    const s = (f: Partial<WidgetSnapshot>) => ({ ...EMPTY_SNAPSHOT, ...f });
    expect(ringShown(s({}), true)).toBe(false);
    expect(ringShown(s({ overdueCount: 2 }), false)).toBe(true);
    expect(ringShown(s({ nextTaskId: 3, nextAt: 5 }), true)).toBe(true);
    expect(ringShown(s({ nextTaskId: 3, nextAt: 0 }), true)).toBe(false);
    expect(ringShown(s({ nextTaskId: 3, nextAt: 5 }), false)).toBe(false);
  });
});

describe('drawn modules', () => {
  const draw = (id: WidgetModuleId, data: Partial<Parameters<typeof WidgetModule>[0]['data']> = {}) =>
    render(
      <WidgetModule
        id={id}
        on={noop}
        data={{ snapshot: EMPTY_SNAPSHOT, rows: [], stats: null, clock: 0, prefs: prefsWith([id]), ...data }}
      />,
    );

  it('ring without a task today: only the overdue line', () => {
    const { container } = draw('ring', {
      snapshot: { ...EMPTY_SNAPSHOT, overdueCount: 2 },
      prefs: prefsWith(['ring'], { showCountdown: false }),
    });
    expect(container.querySelector('.widget__ring')).toBeNull();
    expect(container.querySelector('.widget__headline')).toBeNull();
    expect(container.textContent).toBe('逾期 2');
  });

  it('ring with a countdown that ran out shows 已逾期; otherwise 还剩 with the time', () => {
    const snapshot = { ...EMPTY_SNAPSHOT, todayTotal: 3, todayDone: 1, nextTaskId: 9, nextAt: 100_000 };
    const late = draw('ring', { snapshot, clock: 100_000 });
    expect(late.container.querySelector('.widget__countdown')?.textContent).toBe('已逾期');
    expect(late.container.querySelector('.widget__pct')?.textContent).toBe('33%');
    expect(late.container.querySelector('.widget__head-count')?.textContent).toBe('1/3');
    expect((late.container.querySelector('.widget__arc') as HTMLElement).getAttribute('style')).toContain(
      'conic-gradient(var(--widget-accent) 33%, var(--widget-track) 0)',
    );
    cleanup();
    const soon = draw('ring', { snapshot, clock: 100_000 - 754_000 });
    expect(soon.container.querySelector('.widget__countdown')?.textContent).toBe('还剩 12:34');
  });

  it('an empty list says so; one part has no headings; two parts have them', () => {
    expect(draw('list').container.textContent).toBe('今天没有安排');
    cleanup();
    expect(draw('list', { rows: rowsOf('today', 2) }).container.querySelectorAll('.widget__list-heading')).toHaveLength(0);
    cleanup();
    const two = draw('list', { rows: [...rowsOf('overdue', 1), ...rowsOf('today', 1, 10)] });
    expect([...two.container.querySelectorAll('.widget__list-heading')].map((e) => e.textContent)).toEqual(['待补', '今天']);
  });

  it('a row draws its title as text and its dot in the track colour without a category', () => {
    const { container } = draw('list', { rows: [row(1, 'today', { title: '<b>不是标签</b>' })] });
    expect(container.querySelector('.widget__row-title')?.textContent).toBe('<b>不是标签</b>');
    expect(container.querySelector('b')).toBeNull();
    expect((container.querySelector('.widget__dot') as HTMLElement).style.background).toBe('var(--widget-track)');
    expect(container.querySelector('.widget__check')?.getAttribute('aria-label')).toBe('标记完成');
  });

  it('blocks and stats modules draw nothing without their data', () => {
    for (const id of ['overdue', 'upcoming', 'quadrant', 'trend', 'doneToday'] as const) {
      expect(draw(id, { rows: rowsOf('today', 2) }).container.innerHTML).toBe('');
      cleanup();
    }
  });

  it('quadrant counts with three dots; trend total; done number', () => {
    const now = Date.now();
    const tasks = Array.from({ length: 5 }, (_, i) => ({ ...defaultTask(0), id: i + 1, dueAt: now + 3600_000, priority: 0 }));
    const stats = buildStats(tasks, now, 'load');
    const q = draw('quadrant', { stats });
    expect(q.container.querySelector('.widget__quad-count')?.textContent).toBe('5');
    expect(q.container.querySelectorAll('.is-q1 .widget__quad-dot')).toHaveLength(3);
    cleanup();
    expect(draw('trend', { stats }).container.querySelector('.widget__trend-total')?.textContent).toBe('20');
    cleanup();
    expect(draw('doneToday', { stats: { ...stats, doneToday: 3, doneYesterday: 5 } }).container.textContent).toBe('3今天完成比昨天少 2');
  });
});

describe('row tooltip', () => {
  it('counts an all-day task down to the end of its day, a timed one to its instant', () => {
    const clock = new Date(2026, 4, 12, 10, 0).getTime();
    const metas = (extra: Partial<WidgetRow>) => {
      const { container } = render(<RowTip row={row(1, 'today', extra)} left={0} top={0} clock={clock} />);
      const texts = [...container.querySelectorAll('.widget__tip-meta')].map((e) => e.textContent);
      cleanup();
      return texts;
    };
    expect(metas({ dueAt: new Date(2026, 4, 12).getTime(), isAllDay: true, timeLabel: '全天' })).toEqual(['全天 · 未分类', '剩 14小时']);
    expect(metas({ dueAt: new Date(2026, 4, 12, 8).getTime(), overdue: true, timeLabel: '08:00' })).toEqual([
      '08:00 · 未分类 · 已逾期',
      '超时 2小时',
    ]);
  });
});
