// @vitest-environment happy-dom
import { cleanup, fireEvent } from '@testing-library/preact';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { RepoFacade } from '../../data/bootstrap';
import { comparatorOf, isMember, type TaskGroup } from '../../data/taskGroups';
import { defaultTask, type Category, type Task } from '../../data/task';
import { deferred } from '../../data/testing/deferred';
import type { AppContextValue } from '../app/appContext';
import { facadeOf } from '../app/testing/context';
import { mountPage } from '../app/testing/host';
import { plotX, plotY, scatterPoints } from '../../data/quadrant';
import { DOT_AREA } from './ChartDots';
import { penOnCanvases } from './testing/recordingPen';
import { QuadrantPage, REPLACE_MS } from './QuadrantPage';
import '../../ui/testing/dragHandlers';

const day = (m: number, d: number, h = 0, mi = 0) => new Date(2025, m - 1, d, h, mi).getTime();
const NOW = day(6, 10, 9, 30);
const HOUR = 3_600_000;

function task(id: number, title: string, extra: Partial<Task> = {}): Task {
  return { ...defaultTask(NOW), id, title, ...extra };
}

const CATEGORIES: Category[] = [{ id: 1, name: '工作', color: '#A93B2F', sort: 1, createdAt: 0 }];

// q1: P0 overdue; q2: P1 undated; q3: P2 due in 2 h; q4: P3 in a week; a done task and a subtask.
const TASKS: Task[] = [
  task(1, '交房租', { priority: 0, dueAt: NOW - 30 * HOUR, categoryId: 1 }),
  task(2, '写方案', { priority: 1 }),
  task(3, '回邮件', { priority: 2, dueAt: NOW + 2 * HOUR }),
  task(4, '整理照片', { priority: 3, dueAt: NOW + 7 * 24 * HOUR, categoryId: 9 }),
  task(5, '已完成', { done: true, doneAt: NOW - HOUR }),
  task(6, '子任务', { parentId: 2 }),
];

function fakeRepo(tasks: Task[] = TASKS) {
  const repo = {
    queryChartTasks: vi.fn(async (_since: number) => tasks),
    queryAllForExport: vi.fn(async () => tasks),
    // A group read or count picks the tasks that belong to it, by the group's own rule and order.
    countGroups: vi.fn(async (groups: readonly TaskGroup[]) => groups.map((g) => tasks.filter((t) => isMember(g, t)).length)),
    queryGroup: vi.fn(async (g: TaskGroup, limit: number, offset = 0) =>
      tasks
        .filter((t) => isMember(g, t))
        .sort(comparatorOf(g))
        .slice(offset, offset + limit),
    ),
    queryByIds: vi.fn(async (ids: readonly number[]) => tasks.filter((t) => ids.includes(t.id))),
    queryChildStatsOf: vi.fn(async (_ids: readonly number[]) => []),
    loadTaskTagsOf: vi.fn(async (_ids: readonly number[]) => []),
    listCategories: vi.fn(async () => CATEGORIES),
    update: vi.fn(async (_t: Task) => true),
  };
  return { repo, facade: facadeOf(repo) };
}

/** The page over the scripted repository, on the fake clock, with the cards of each quadrant by title. */
async function mount(repo: RepoFacade, context: Partial<AppContextValue> = {}) {
  const page = await mountPage(QuadrantPage, { timers: 'fake', repo, context });
  const inQuadrant = (key: string) => page.$$(`[data-quad="${key}"] .task-card`).map((c) => c.getAttribute('aria-label'));
  return Object.assign(page, { inQuadrant });
}

function drag(type: string, el: Element, data = new DataTransfer()) {
  const e = new Event(type, { bubbles: true, cancelable: true }) as DragEvent;
  Object.defineProperty(e, 'dataTransfer', { value: data });
  el.dispatchEvent(e);
  return e;
}

beforeEach(() => {
  vi.useFakeTimers({ now: NOW });
  localStorage.clear();
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

describe('quadrant page choices', () => {
  it.each([
    [null, null, true, 'load'],
    ['false', 'burndown', true, 'burndown'],
    ['1', 'done', true, 'done'],
    ['0', 'weekly', false, 'load'],
  ])('stored axis %j and curve %j: chart %j, curve %j', async (axis, curve, chart, mode) => {
    if (axis !== null) localStorage.setItem('mirv.quadrant.axis', axis);
    if (curve !== null) localStorage.setItem('mirv.quadrant.curve', curve);
    const page = await mount(fakeRepo().facade);
    expect(page.q<HTMLInputElement>('[data-quad-axis]')!.checked).toBe(chart);
    expect(page.q('.qcanvas') !== null).toBe(chart);
    if (chart) expect(page.q('.seg .on')!.getAttribute('data-curve')).toBe(mode);
  });

  it('stores each switch', async () => {
    const page = await mount(fakeRepo().facade);
    fireEvent.click(page.q('[data-curve="done"]')!);
    expect(localStorage.getItem('mirv.quadrant.curve')).toBe('done');
    expect(page.q('.qcanvas__bandtitle')!.textContent).toBe('节奏 · 过去 7 天完成量');
    fireEvent.click(page.q('[data-quad-axis]')!);
    await page.settle();
    expect(localStorage.getItem('mirv.quadrant.axis')).toBe('0');
    expect(page.q('.quad')).not.toBeNull();
    expect(page.q('.seg')).toBeNull();
  });

  it('a web storage that throws on every read and write does not take the page down', async () => {
    const setItem = vi.fn(() => {
      throw new Error('QuotaExceededError');
    });
    vi.stubGlobal('localStorage', {
      getItem: () => {
        throw new Error('SecurityError');
      },
      setItem,
    });
    const page = await mount(fakeRepo().facade);
    expect(page.q('.qcanvas')).not.toBeNull();
    expect(page.q('.seg .on')!.getAttribute('data-curve')).toBe('load');
    fireEvent.click(page.q('[data-curve="burndown"]')!);
    expect(page.q('.seg .on')!.getAttribute('data-curve')).toBe('burndown');
    fireEvent.click(page.q('[data-quad-axis]')!);
    await page.settle();
    expect(page.q('.quad')).not.toBeNull();
    expect(setItem).toHaveBeenCalledTimes(2);
    expect(console.warn).toHaveBeenCalledWith(expect.stringContaining('[QuadrantTab]'));
  });
});

/** Where the dot of task `id` stands on the canvas (in client pixels of the stand-in rectangle). */
function dotAt(id: number) {
  const p = scatterPoints(TASKS, NOW).find((q) => q.id === id)!;
  return { clientX: plotX(p.x) - DOT_AREA.x, clientY: plotY(p.y) - DOT_AREA.y };
}

describe('quadrant chart', () => {
  it('reads the chart rows since six days before today, paints a dot per open top-level task and colours it', async () => {
    const pens = penOnCanvases();
    const f = fakeRepo();
    const page = await mount(f.facade);
    expect(f.repo.queryChartTasks).toHaveBeenCalledWith(day(6, 4));
    expect(f.repo.queryAllForExport).not.toHaveBeenCalled();
    expect(page.q('.qcanvas__dots')!.getAttribute('data-dot-count')).toBe('4');
    const dots = pens.at(-1)!.dots;
    const place = (id: number) =>
      `${Math.round((dotAt(id).clientX + DOT_AREA.x) * 100) / 100},${Math.round((dotAt(id).clientY + DOT_AREA.y) * 100) / 100}`;
    // In id order, the last painting of each: task 1 in its category's colour, outlined as overdue; task 4's category is gone: the default fill.
    expect(dots.slice(-4).map((d) => d.split(' ')[0])).toEqual([1, 2, 3, 4].map(place));
    expect(dots.at(-4)).toMatch(/ #A93B2F outline /);
    expect(dots.at(-1)).not.toMatch(/#A93B2F|outline/);
    expect(page.q('[data-quad-sub]')!.textContent).toBe('X 轴 = 距截止（越右越急） · Y 轴 = 优先级 P0–P3 · 共 4 个点');
    expect(page.q('.qcanvas__overduetext')!.textContent).toBe('逾期 1');
    expect(page.q('.qcanvas')!.getAttribute('viewBox')).toBe('-40 0 1000 640');
  });

  it('shows a tooltip under the pointer and for the dot chosen from the keyboard; opens the task on a click or Enter', async () => {
    penOnCanvases();
    const page = await mount(fakeRepo().facade);
    const dots = page.q<HTMLCanvasElement>('.qcanvas__dots')!;
    fireEvent.pointerMove(dots, dotAt(3));
    await page.settle();
    expect(page.q('.qcanvas__tiptitle')!.textContent).toBe('回邮件');
    expect(page.q('.qcanvas__tipmeta')!.textContent).toBe('11:30 · 剩 2小时');
    expect(dots.classList.contains('qcanvas__dots--hot')).toBe(true);
    fireEvent.pointerMove(dots, { clientX: 1, clientY: 1 });
    await page.settle();
    expect(page.q('.qcanvas__tip')).toBeNull();
    fireEvent.pointerMove(dots, dotAt(3));
    fireEvent.pointerLeave(dots);
    await page.settle();
    expect(page.q('.qcanvas__tip')).toBeNull();
    // From the keyboard: the first arrow chooses the most urgent of the most important (交房租);
    // down goes to the next by priority (写方案, P1); left of the undated 写方案 there is none, so
    // it stays; right goes through the others by due, up to the overdue 交房租, and stays there.
    dots.focus();
    fireEvent.keyDown(dots, { key: 'ArrowRight' });
    await page.settle();
    expect(page.q('.qcanvas__tiptitle')!.textContent).toBe('交房租');
    expect(dots.getAttribute('aria-label')).toBe('交房租');
    fireEvent.keyDown(dots, { key: 'ArrowDown' });
    await page.settle();
    expect(page.q('.qcanvas__tiptitle')!.textContent).toBe('写方案');
    fireEvent.keyDown(dots, { key: 'ArrowLeft' });
    await page.settle();
    expect(page.q('.qcanvas__tiptitle')!.textContent).toBe('写方案');
    for (const title of ['整理照片', '回邮件', '交房租', '交房租']) {
      fireEvent.keyDown(dots, { key: 'ArrowRight' });
      await page.settle();
      expect(page.q('.qcanvas__tiptitle')!.textContent).toBe(title);
    }
    fireEvent.keyDown(dots, { key: 'Home' });
    await page.settle();
    expect(page.q('.qcanvas__tiptitle')!.textContent).toBe('写方案');
    fireEvent.keyDown(dots, { key: 'End' });
    fireEvent.keyDown(dots, { key: 'ArrowLeft' });
    await page.settle();
    fireEvent.keyDown(dots, { key: 'Enter' });
    fireEvent.click(dots, dotAt(2));
    fireEvent.click(dots, { clientX: 1, clientY: 1 });
    expect(page.ctx.openTask).toHaveBeenNthCalledWith(1, 3);
    expect(page.ctx.openTask).toHaveBeenNthCalledWith(2, 2);
    expect(page.ctx.openTask).toHaveBeenCalledTimes(2);
    dots.blur();
    await page.settle();
    expect(page.q('.qcanvas__tip')).toBeNull();
  });

  it('follows the time while shown: a task whose due passes is counted overdue within minutes, not while a page covers the tabs', async () => {
    penOnCanvases();
    const page = await mount(fakeRepo().facade);
    expect(page.q('.qcanvas__overduetext')!.textContent).toBe('逾期 1');
    // 回邮件 is due in 2 hours.
    await page.setActive(false);
    await page.advance(2 * HOUR + REPLACE_MS);
    expect(page.q('.qcanvas__overduetext')!.textContent).toBe('逾期 1');
    await page.setActive(true);
    await page.advance(0);
    expect(page.q('.qcanvas__overduetext')!.textContent).toBe('逾期 2');
  });

  it('marks the overdue load beside the workload and the burndown, not beside the past completions', async () => {
    // Task 1 (P0, weight 4) is overdue; task 5 was done an hour ago (P2, weight 2).
    const page = await mount(fakeRepo().facade);
    for (const mode of ['load', 'burndown']) {
      fireEvent.click(page.q(`[data-curve="${mode}"]`)!);
      expect(page.q('.qcanvas__overduetext')!.textContent).toBe('逾期 1');
    }
    fireEvent.click(page.q('[data-curve="done"]')!);
    expect(page.q('.qcanvas__overdue')).toBeNull();
    // Today's completion is the tallest point of its own curve: it reaches the band's top.
    expect(page.q('.qcanvas__curve')!.getAttribute('d')!.endsWith(' 936,476')).toBe(true);
  });

  it('without curve data says so', async () => {
    const page = await mount(fakeRepo([task(2, '写方案', { priority: 1 })]).facade);
    expect(page.q('.qcanvas__emptytip')!.textContent).toBe('这条曲线还没有数据');
    expect(page.q('.qcanvas__curve')).toBeNull();
    expect(page.q('.qcanvas__overdue')).toBeNull();
  });
});

describe('quadrant lists', () => {
  const lists = async (extra: Partial<AppContextValue> = {}, f = fakeRepo()) => {
    localStorage.setItem('mirv.quadrant.axis', '0');
    const page = await mount(f.facade, extra);
    return Object.assign(page, { repo: f.repo });
  };

  it('sorts the undone top-level tasks into the four quadrants; an empty one says 空', async () => {
    const page = await lists();
    expect(page.inQuadrant('q1')).toEqual(['交房租']);
    expect(page.inQuadrant('q2')).toEqual(['写方案']);
    expect(page.inQuadrant('q3')).toEqual(['回邮件']);
    expect(page.inQuadrant('q4')).toEqual(['整理照片']);
    expect(page.q('[data-quad-sub]')!.textContent).toBe('重要 = P0/P1 · 紧急 = 已逾期或 24h 内 · 共 4 项');
    expect(page.$$('.quad__title').map((t) => t.textContent)).toEqual(['重要且紧急', '重要不紧急', '紧急不重要', '不重要不紧急']);
    expect(page.q('.task-card__sel')).toBeNull();
  });

  it('moves a task through the grip menu: priority and due written, then bump and a toast', async () => {
    const page = await lists();
    fireEvent.click(page.q('[data-quad-grip="4"]')!);
    await page.settle();
    expect(page.$$('.quad-move [data-move-to]').map((b) => b.getAttribute('data-move-to'))).toEqual(['q1', 'q2', 'q3']);
    expect(document.activeElement).toBe(page.q('.quad-move [data-move-to="q1"]'));
    fireEvent.click(page.q('.quad-move [data-move-to="q1"]')!);
    await page.settle();
    const written = page.repo.update.mock.calls[0]![0];
    expect([written.id, written.priority, written.dueAt, written.isAllDay]).toEqual([4, 1, day(6, 10), true]);
    expect(page.ctx.bump).toHaveBeenCalledTimes(1);
    expect(page.ctx.toast).toHaveBeenCalledWith('已移到「重要且紧急」');
    expect(page.q('.quad-move')).toBeNull();
  });

  it('a move that is not written says so and does not bump; Escape closes the menu', async () => {
    const f = fakeRepo();
    f.repo.update.mockResolvedValueOnce(false).mockRejectedValueOnce(new Error('database is locked'));
    const page = await lists({}, f);
    fireEvent.click(page.q('[data-quad-grip="2"]')!);
    await page.settle();
    fireEvent.keyDown(page.q('.quad-move [data-move-to="q1"]')!, { key: 'Escape' });
    await page.settle();
    expect(page.q('.quad-move')).toBeNull();
    for (let i = 0; i < 2; i++) {
      fireEvent.keyDown(page.q('[data-quad-grip="2"]')!, { key: 'Enter' });
      await page.settle();
      fireEvent.click(page.q('.quad-move [data-move-to="q4"]')!);
      await page.settle();
    }
    expect(page.ctx.toast).toHaveBeenNthCalledWith(1, '移动失败，请重试');
    expect(page.ctx.toast).toHaveBeenNthCalledWith(2, '移动失败，请重试');
    expect(page.ctx.bump).not.toHaveBeenCalled();
  });

  it('a drag from a grip is taken by the other cells only; a drag from elsewhere by none', async () => {
    const page = await lists();
    const q4 = page.q('[data-quad="q4"]')!;
    const q1 = page.q('[data-quad="q1"]')!;
    expect(drag('dragover', q4).defaultPrevented).toBe(false);
    const data = new DataTransfer();
    drag('dragstart', page.q('[data-quad-grip="1"]')!, data);
    await page.settle();
    expect(data.getData('text/plain')).toBe('mirv-quadrant:1');
    expect(drag('dragover', q1, data).defaultPrevented).toBe(false);
    expect(drag('dragover', q4, data).defaultPrevented).toBe(true);
    await page.settle();
    expect(q4.classList.contains('quad__cell--over')).toBe(true);
    drag('drop', q4, data);
    await page.settle();
    const written = page.repo.update.mock.calls[0]![0];
    expect([written.id, written.priority, written.dueAt]).toEqual([1, 2, day(6, 12)]);
    expect(q4.classList.contains('quad__cell--over')).toBe(false);
  });

  it('a long quadrant shows its first 50 cards and 50 more on each 显示更多', async () => {
    const many = Array.from({ length: 75 }, (_, i) => task(i + 1, '任务 ' + String(i + 1), { priority: 3 }));
    const page = await lists({}, fakeRepo(many));
    expect(page.inQuadrant('q4')).toHaveLength(50);
    expect(page.q('[data-quad="q4"] .quad__count')!.textContent).toBe('75');
    expect(page.q('.quad__more')!.textContent).toBe('显示更多 · 还有 25 项');
    fireEvent.click(page.q('.quad__more')!);
    await page.settle();
    expect(page.inQuadrant('q4')).toHaveLength(75);
    expect(page.q('.quad__more')).toBeNull();
  });

  it('a repeating task is not moved to another day', async () => {
    const f = fakeRepo([task(8, '晨跑', { priority: 2, dueAt: day(6, 10), isAllDay: true, repeatRule: 'd:1::0' })]);
    const page = await lists({}, f);
    fireEvent.click(page.q('[data-quad-grip="8"]')!);
    await page.settle();
    fireEvent.click(page.q('.quad-move [data-move-to="q4"]')!);
    await page.settle();
    expect(page.ctx.toast).toHaveBeenCalledWith('重复任务请按系列修改');
    expect(page.repo.update).not.toHaveBeenCalled();
  });

  it('a late answer of the chart load does not replace the lists shown since', async () => {
    const f = fakeRepo();
    const late = deferred<Task[]>();
    f.repo.queryChartTasks.mockImplementationOnce(() => late.promise);
    const page = await mount(f.facade);
    fireEvent.click(page.q('[data-quad-axis]')!);
    await page.settle();
    late.resolve([task(1, '交房租', { priority: 0, dueAt: NOW - HOUR })]);
    await page.settle();
    expect(page.q('.qcanvas')).toBeNull();
    expect(page.inQuadrant('q4')).toEqual(['整理照片']);
  });
});
