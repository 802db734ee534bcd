// @vitest-environment happy-dom
// The calendar page over a scripted repository: the grid with its terms, chips and focus bars,
// month navigation and day selection, the drag of a chip wired to the day-cell rules and to
// `rescheduleTask`, and loads whose late answers never replace newer ones.
import { act, cleanup, fireEvent, render } from '@testing-library/preact';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { RepoFacade } from '../../data/bootstrap';
import { local } from '../../data/testing/harness';
import { comparatorOf, isMember, type TaskGroup } from '../../data/taskGroups';
import { defaultTask, type FocusSession, type Task } from '../../data/task';
import { deferred } from '../../data/testing/deferred';
import type { AppContextValue } from '../app/appContext';
import { facadeOf } from '../app/testing/context';
import { mountPage } from '../app/testing/host';
import { CalendarPage } from './index';
import '../../ui/testing/dragHandlers';

const NOW = local(2026, 12, 14, 9, 30);
const TODAY = local(2026, 12, 14);

function task(id: number, title: string, dueAt: number, extra: Partial<Task> = {}): Task {
  return { ...defaultTask(NOW), id, title, dueAt, ...extra };
}

function session(startedAt: number, minutes: number, completed = true): FocusSession {
  return { id: 0, taskId: 0, kind: 'work', minutes, startedAt, endedAt: startedAt + minutes * 60_000, createdAt: startedAt, completed };
}

/**
 * A repository answering from a task list: the month's day heads and counts, the day's group
 * (by the group's own rule and order), the decorations and the focus list; each can be steered.
 */
function fakeRepo(tasks: Task[] = [], sessions: FocusSession[] = []) {
  const inRange = (a: number, b: number) =>
    tasks.filter((t) => t.dueAt >= a && t.dueAt < b && t.parentId === 0).sort((x, y) => x.dueAt - y.dueAt || x.id - y.id);
  const heads = (bounds: readonly number[], per: number) => {
    const days = bounds.slice(0, -1).map((from, i) => inRange(from, bounds[i + 1]!));
    return { counts: days.map((d) => d.length), heads: days.flatMap((d) => d.slice(0, per)) };
  };
  const rows = (g: TaskGroup) => tasks.filter((t) => isMember(g, t)).sort(comparatorOf(g));
  const repo = {
    queryDayHeads: vi.fn(async (bounds: readonly number[], per: number) => heads(bounds, per)),
    countGroups: vi.fn(async (groups: readonly TaskGroup[]) => groups.map((g) => rows(g).length)),
    queryGroup: vi.fn(async (g: TaskGroup, limit: number, offset = 0) => rows(g).slice(offset, offset + limit)),
    queryByIds: vi.fn(async (ids: readonly number[]) => tasks.filter((t) => ids.includes(t.id))),
    queryChildStatsOf: vi.fn(async (ids: readonly number[]) => (ids.includes(1) ? [{ parentId: 1, total: 3, done: 1 }] : [])),
    loadTaskTagsOf: vi.fn(async (ids: readonly number[]) =>
      ids.includes(1) ? [{ taskId: 1, tagId: 1, name: '工作', color: 'brand' }] : [],
    ),
    listFocusSessions: vi.fn(async (a: number, b: number) => sessions.filter((s) => s.startedAt >= a && s.startedAt < b)),
  };
  const facade = facadeOf(repo);
  return { repo, facade, inRange, heads };
}

/** The calendar pane over the scripted repository, on the fake clock, with its cells by day. */
async function mount(repo: RepoFacade, context: Partial<AppContextValue> = {}) {
  const page = await mountPage(CalendarPage, { timers: 'fake', repo, context });
  const cell = (day: number) => page.$(`.monthgrid__cell[data-day="${day}"]`);
  return Object.assign(page, { cell, title: () => page.$('.calendar__title').textContent });
}

/** A data transfer as a browser gives it to the handlers. */
function transfer() {
  const data = new Map<string, string>();
  return {
    effectAllowed: 'none',
    dropEffect: 'none',
    setData: (type: string, value: string) => data.set(type, value),
    getData: (type: string) => data.get(type) ?? '',
    data,
  };
}

function fire(el: Element, type: string, dataTransfer: ReturnType<typeof transfer>, relatedTarget: Element | null = null): boolean {
  const e = new Event(type, { bubbles: true, cancelable: true });
  Object.defineProperty(e, 'dataTransfer', { value: dataTransfer });
  Object.defineProperty(e, 'relatedTarget', { value: relatedTarget });
  let result = true;
  act(() => {
    result = el.dispatchEvent(e);
  });
  return result;
}

beforeEach(() => {
  vi.useFakeTimers({ now: NOW });
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('the month grid', () => {
  it('shows this month: title, Monday-first weeks, today selected, the terms on their days only', async () => {
    const { facade } = fakeRepo();
    const p = await mount(facade);
    expect(p.title()).toBe('2026年12月');
    expect(p.$$('.weekhead__cell').map((c) => c.textContent)).toEqual(['一', '二', '三', '四', '五', '六', '日']);
    const cells = p.$$('.monthgrid__cell');
    expect(cells).toHaveLength(42);
    expect(Number(cells[0].dataset.day)).toBe(local(2026, 11, 30));
    expect(p.cell(TODAY).querySelector('.monthgrid__num--selected')).not.toBeNull();
    expect(p.cell(TODAY).getAttribute('aria-current')).toBe('date');
    const terms = p.$$('.monthgrid__cell').filter((c) => c.dataset.jieqi !== '');
    expect(terms.map((c) => [new Date(Number(c.dataset.day)).getDate(), c.dataset.jieqi])).toEqual([
      [7, '大雪'],
      [22, '冬至'],
    ]);
    expect(p.cell(local(2026, 12, 22)).querySelector('.monthgrid__jieqi')!.textContent).toBe('冬至');
    expect(p.cell(local(2026, 12, 22)).getAttribute('aria-label')).toBe('22日 冬至');
    // Outside days are dimmed and carry the outside number style.
    expect(p.cell(local(2026, 11, 30)).style.opacity).toBe('0.5');
    expect(p.cell(local(2026, 11, 30)).querySelector('.monthgrid__num--out')).not.toBeNull();
    expect(p.q('[data-day-heading]')!.textContent).toBe('今天 周一');
  });

  it('draws two chips and +N per day, done and repeating chips fixed, and the dot for done tasks too', async () => {
    const day = local(2026, 12, 16);
    const tasks = [
      task(11, '一', local(2026, 12, 16, 9)),
      task(12, '二', local(2026, 12, 16, 10)),
      task(13, '三', local(2026, 12, 16, 11)),
      task(14, '四', local(2026, 12, 16, 12)),
      task(15, '五', local(2026, 12, 16, 13)),
      ...[9, 10, 11].map((h) => task(30 + h, '大雪' + String(h), local(2026, 12, 7, h))),
      task(21, '已完成', local(2026, 12, 18, 9), { done: true, doneAt: NOW }),
      task(22, '晨跑', local(2026, 12, 19, 7), { repeatRule: 'd:1::0' }),
    ];
    const { facade } = fakeRepo(tasks);
    const p = await mount(facade);
    const chips = [...p.cell(day).querySelectorAll<HTMLElement>('.monthgrid__chip')];
    expect(chips.map((c) => c.textContent)).toEqual(['一', '二']);
    expect(chips.map((c) => c.getAttribute('draggable'))).toEqual(['true', 'true']);
    const more = p.cell(day).querySelector('.monthgrid__more')!;
    expect([more.textContent, more.getAttribute('title')]).toEqual(['+3', '还有 3 条']);
    // The count stands beside the number in the cell's top row, not over it; a solar term stands
    // under the count there, so that the two chips keep their lines.
    const top = (d: number) => [...p.cell(d).querySelectorAll('.monthgrid__top *')].map((c) => c.className + ':' + c.textContent);
    expect(top(day)).toEqual(['monthgrid__num:16', 'monthgrid__dot:', 'monthgrid__side:+3', 'monthgrid__more:+3']);
    expect(top(local(2026, 12, 7))).toEqual([
      'monthgrid__num:7',
      'monthgrid__dot:',
      'monthgrid__side:+1大雪',
      'monthgrid__more:+1',
      'monthgrid__jieqi:大雪',
    ]);
    expect([...p.cell(local(2026, 12, 7)).querySelectorAll('.monthgrid__chip')].map((c) => c.textContent)).toEqual(['大雪9', '大雪10']);
    const done = p.cell(local(2026, 12, 18)).querySelector<HTMLElement>('.monthgrid__chip')!;
    expect(done.classList.contains('monthgrid__chip--done')).toBe(true);
    expect(done.getAttribute('draggable')).not.toBe('true');
    expect(p.cell(local(2026, 12, 18)).querySelector<HTMLElement>('.monthgrid__dot')!.style.backgroundColor).toBe('var(--brand)');
    const repeat = p.cell(local(2026, 12, 19)).querySelector<HTMLElement>('.monthgrid__chip')!;
    expect(repeat.getAttribute('draggable')).not.toBe('true');
    expect(repeat.title).toBe('重复任务请按系列修改');
    expect(p.cell(local(2026, 12, 20)).querySelector<HTMLElement>('.monthgrid__dot')!.style.backgroundColor).toBe('transparent');
  });

  it('in cells too narrow for a count beside the number, puts the count and the term on a line under one chip', async () => {
    // The 420 px window: cells of 53 px.
    const width = vi.spyOn(HTMLElement.prototype, 'clientWidth', 'get').mockImplementation(function (this: HTMLElement) {
      return this.classList.contains('monthgrid') ? 372 : 0;
    });
    const many = (d: number, n: number) =>
      Array.from({ length: n }, (_, i) => task(d * 1000 + i, `${d}日${i + 1}`, local(2026, 12, d, 8, i)));
    const { facade } = fakeRepo([...many(7, 179), ...many(16, 2), ...many(17, 3), ...many(22, 1)]);
    const p = await mount(facade);
    expect(width).toHaveBeenCalled();
    expect(p.q('.monthgrid')!.classList.contains('monthgrid--compact')).toBe(true);
    const cell = (d: number) => {
      const c = p.cell(local(2026, 12, d));
      return {
        chips: [...c.querySelectorAll('.monthgrid__chip')].map((x) => x.textContent),
        top: c.querySelector('.monthgrid__top')!.textContent,
        foot: [...c.querySelectorAll('.monthgrid__foot > *')].map((x) => x.textContent),
      };
    };
    expect([7, 16, 17, 22, 21].map(cell)).toEqual([
      // A term and 178 more: the count says every task the chip does not show.
      { chips: ['7日1'], top: '7', foot: ['大雪', '+178'] },
      { chips: ['16日1', '16日2'], top: '16', foot: [] },
      { chips: ['17日1'], top: '17', foot: ['+2'] },
      { chips: ['22日1'], top: '22', foot: ['冬至'] },
      { chips: [], top: '21', foot: [] },
    ]);
    expect(
      p
        .cell(local(2026, 12, 7))
        .querySelector('.monthgrid__more')!
        .getAttribute('title'),
    ).toBe('还有 178 条');
  });

  it('draws the focus heat of completed sessions only', async () => {
    const sessions = [
      session(local(2026, 12, 2, 9), 14),
      session(local(2026, 12, 3, 9), 10),
      session(local(2026, 12, 3, 15), 5),
      session(local(2026, 12, 4, 9), 45),
      session(local(2026, 12, 5, 9), 60, false),
    ];
    const { facade } = fakeRepo([], sessions);
    const p = await mount(facade);
    const level = (d: number) => p.cell(local(2026, 12, d)).dataset.focusLevel;
    expect([2, 3, 4, 5].map(level)).toEqual(['1', '2', '3', '0']);
    expect(p.cell(local(2026, 12, 4)).querySelector('.monthgrid__focus.monthgrid__focus--3')).not.toBeNull();
    expect(p.cell(local(2026, 12, 5)).querySelector('.monthgrid__focus')).toBeNull();
    expect(p.cell(local(2026, 12, 7)).getAttribute('aria-label')).toBe('7日 大雪');
    expect(p.cell(local(2026, 12, 3)).getAttribute('aria-label')).toBe('3日 专注 15 分钟');
  });
});

describe('navigation and the day list', () => {
  it('‹ and › move the month without moving the selection; an outside day switches the month', async () => {
    const { facade, repo } = fakeRepo([task(1, '周会', local(2026, 12, 14, 10))]);
    const p = await mount(facade);
    await p.click(p.q('[data-month-nav="next"]')!);
    expect(p.title()).toBe('2027年1月');
    const bounds = repo.queryDayHeads.mock.calls.at(-1)![0];
    expect([bounds[0], bounds.at(-1), bounds.length]).toEqual([local(2026, 12, 28), local(2027, 2, 8), 43]);
    expect(p.q('.monthgrid__num--selected')).toBeNull();
    expect(p.q('[data-day-heading]')!.textContent).toBe('今天 周一');
    expect(p.$$('.task-card')).toHaveLength(1);
    await p.click(p.q('[data-month-nav="prev"]')!);
    await p.click(p.q('[data-month-nav="prev"]')!);
    expect(p.title()).toBe('2026年11月');
    // A trailing December day in the November grid: selected, and December is shown again.
    await p.click(p.cell(local(2026, 12, 3)));
    expect(p.title()).toBe('2026年12月');
    expect(p.q('[data-day-heading]')!.textContent).toBe('12月3日 周四');
  });

  it('Enter and Space on a focused cell choose it; the empty day offers to add a task there', async () => {
    const { facade } = fakeRepo();
    const p = await mount(facade);
    const c = p.cell(local(2026, 12, 15));
    expect(c.getAttribute('role')).toBe('button');
    expect(c.tabIndex).toBe(0);
    const enter = fireEvent.keyDown(c, { key: 'Enter' });
    await p.settle();
    expect(enter).toBe(false);
    expect(p.q('[data-day-heading]')!.textContent).toBe('明天 周二');
    fireEvent.keyDown(p.cell(local(2026, 12, 16)), { key: ' ' });
    await p.settle();
    expect(p.q('[data-day-heading]')!.textContent).toBe('12月16日 周三');
    expect(p.q('.empty__main')!.textContent).toBe('这一天还没有安排');
    expect(p.q('.empty__sub')!.textContent).toBe('选中哪天，就加到哪天');
    await p.click(p.q('.empty__action')!);
    expect(p.ctx.newTask).toHaveBeenCalledWith(local(2026, 12, 16));
  });

  it('lists the day in list order with its progress and tags, and wires the card actions', async () => {
    const tasks = [
      task(3, '已完成的', local(2026, 12, 14, 8), { done: true }),
      task(2, '下午的', local(2026, 12, 14, 15), { priority: 0 }),
      task(1, '全天的', local(2026, 12, 14), { isAllDay: true }),
      task(4, '晨跑', local(2026, 12, 14, 7), { repeatRule: 'd:1::0' }),
    ];
    const { facade } = fakeRepo(tasks);
    const p = await mount(facade);
    expect(p.$$('.task-card').map((c) => c.dataset.taskId)).toEqual(['1', '4', '2', '3']);
    // Only a repeating task carries a repeat label.
    expect(p.q('.task-card[data-task-id="4"]')!.textContent).toContain('每天');
    expect(p.q('.task-card[data-task-id="2"]')!.textContent).not.toContain('不重复');
    const first = p.q('.task-card[data-task-id="1"]')!;
    expect(first.textContent).toContain('1/3');
    expect(first.textContent).toContain('#工作');
    fireEvent.click(first.querySelector('.task-card__check')!);
    await p.settle();
    expect(p.ctx.toggleTask).toHaveBeenCalledWith(1);
  });

  it('reads everything again when tick changes', async () => {
    const tasks: Task[] = [];
    const { facade, repo } = fakeRepo(tasks);
    const p = await mount(facade);
    expect(p.$$('.monthgrid__chip')).toHaveLength(0);
    tasks.push(task(5, '新来的', local(2026, 12, 14, 18)));
    const calls = [repo.queryDayHeads.mock.calls.length, repo.countGroups.mock.calls.length];
    await p.bump();
    expect([repo.queryDayHeads.mock.calls.length, repo.countGroups.mock.calls.length]).toEqual([calls[0]! + 1, calls[1]! + 1]);
    expect(p.$$('.monthgrid__chip').map((c) => c.textContent)).toEqual(['新来的']);
    expect(p.$$('.task-card')).toHaveLength(1);
    expect(repo.listFocusSessions).toHaveBeenCalledTimes(2);
    expect(repo.loadTaskTagsOf).toHaveBeenCalledTimes(1);
    expect(repo.loadTaskTagsOf).toHaveBeenLastCalledWith([5]);
  });
});

describe('dragging a chip to another day', () => {
  const MOVED = 7;
  const setup = async (reschedule: (id: number, day: number) => Promise<boolean> = async () => true) => {
    const { facade } = fakeRepo([task(MOVED, '交房租', local(2026, 12, 14, 15), { startAt: local(2026, 12, 14, 14) })]);
    const p = await mount(facade, { rescheduleTask: vi.fn(reschedule) });
    const chip = p.q(`.monthgrid__chip[data-chip-task="${MOVED}"]`)!;
    return { p, chip };
  };

  it('sets the move data, refuses its own day, accepts another and reschedules to that day start', async () => {
    const { p, chip } = await setup();
    const dt = transfer();
    expect(fire(chip, 'dragstart', dt)).toBe(true);
    expect([dt.effectAllowed, dt.getData('text/plain')]).toEqual(['move', `mirv-task:${MOVED}`]);
    expect(chip.classList.contains('monthgrid__chip--dragging')).toBe(true);
    // The source day refuses the drop.
    expect(fire(p.cell(TODAY), 'dragover', dt)).toBe(true);
    expect(p.cell(TODAY).classList.contains('monthgrid__cell--over')).toBe(false);
    const target = p.cell(local(2026, 12, 17));
    expect(fire(target, 'dragenter', dt)).toBe(false);
    expect(fire(target, 'dragover', dt)).toBe(false);
    expect(dt.dropEffect).toBe('move');
    expect(target.classList.contains('monthgrid__cell--over')).toBe(true);
    // Moving inside the same cell keeps the mark; leaving it clears it.
    fire(target, 'dragleave', dt, target.querySelector('.monthgrid__num'));
    expect(target.classList.contains('monthgrid__cell--over')).toBe(true);
    fire(target, 'dragleave', dt, p.cell(local(2026, 12, 18)));
    expect(target.classList.contains('monthgrid__cell--over')).toBe(false);
    fire(target, 'dragover', dt);
    expect(fire(target, 'drop', dt)).toBe(false);
    fire(chip, 'dragend', dt);
    await p.settle();
    expect(p.ctx.rescheduleTask).toHaveBeenCalledWith(MOVED, local(2026, 12, 17));
    expect(p.ctx.toast).toHaveBeenCalledWith('已改到 12月17日');
    expect(p.q('[data-day-heading]')!.textContent).toBe('12月17日 周四');
    expect(p.cell(local(2026, 12, 17)).querySelector('.monthgrid__num--selected')).not.toBeNull();
    expect(p.q('.monthgrid__cell--over')).toBeNull();
  });

  it('a drop on a trailing day of the next month moves the task and shows that month', async () => {
    const { p, chip } = await setup();
    const dt = transfer();
    fire(chip, 'dragstart', dt);
    const target = p.cell(local(2027, 1, 2));
    expect(fire(target, 'dragover', dt)).toBe(false);
    fire(target, 'drop', dt);
    await p.settle();
    expect(p.ctx.rescheduleTask).toHaveBeenCalledWith(MOVED, local(2027, 1, 2));
    expect(p.ctx.toast).toHaveBeenCalledWith('已改到 1月2日');
    expect(p.title()).toBe('2027年1月');
  });

  it('a refused move says 改期失败 and keeps the selection', async () => {
    const { p, chip } = await setup(async () => false);
    const dt = transfer();
    fire(chip, 'dragstart', dt);
    fire(p.cell(local(2026, 12, 20)), 'dragover', dt);
    fire(p.cell(local(2026, 12, 20)), 'drop', dt);
    await p.settle();
    expect(p.ctx.toast).toHaveBeenCalledWith('改期失败');
    expect(p.ctx.toast).toHaveBeenCalledTimes(1);
    expect(p.q('[data-day-heading]')!.textContent).toBe('今天 周一');
  });

  it('drags that began elsewhere, and drops on the source day, do nothing', async () => {
    const { p, chip } = await setup();
    const dt = transfer();
    dt.setData('text/plain', `mirv-task:${MOVED}`);
    const target = p.cell(local(2026, 12, 17));
    expect(fire(target, 'dragover', dt)).toBe(true);
    fire(target, 'drop', dt);
    fire(chip, 'dragstart', dt);
    fire(p.cell(TODAY), 'drop', dt);
    await p.settle();
    expect(p.ctx.rescheduleTask).not.toHaveBeenCalled();
    expect(p.ctx.toast).not.toHaveBeenCalled();
  });
});

describe('late answers', () => {
  it('an older month load that answers last does not replace the newer one', async () => {
    const tasks = [task(1, '交房租', local(2026, 12, 20, 9))];
    const { facade, repo, heads } = fakeRepo(tasks);
    const p = await mount(facade);
    // The load after the first change answers late, with what was stored before the second.
    const slow = deferred<ReturnType<typeof heads>>();
    repo.queryDayHeads.mockImplementationOnce(() => slow.promise);
    await p.bump();
    const bounds = repo.queryDayHeads.mock.calls.at(-1)![0];
    const before = structuredClone(heads(bounds, 2));
    tasks[0] = { ...tasks[0], dueAt: local(2026, 12, 21) };
    await p.bump();
    const chipDays = () =>
      p.$$('.monthgrid__chip').map((c) => new Date(Number(c.closest<HTMLElement>('.monthgrid__cell')!.dataset.day)).getDate());
    expect(chipDays()).toEqual([21]);
    await act(async () => slow.resolve(before));
    await p.settle();
    expect(chipDays()).toEqual([21]);
    expect(p.cell(local(2026, 12, 20)).querySelector<HTMLElement>('.monthgrid__dot')!.style.backgroundColor).toBe('transparent');
  });

  it('an older day load that answers last does not replace the chosen day', async () => {
    const tasks = [task(1, '周二的', local(2026, 12, 15, 9)), task(2, '周三的', local(2026, 12, 16, 9))];
    const { facade, repo, inRange } = fakeRepo(tasks);
    const p = await mount(facade);
    const slow = deferred<Task[]>();
    repo.queryGroup.mockImplementationOnce(() => slow.promise);
    fireEvent.click(p.cell(local(2026, 12, 15)));
    await p.settle();
    // The day that is still loading shows nothing of another day under its heading.
    expect(p.q('[data-day-heading]')!.textContent).toBe('明天 周二');
    expect(p.$$('.task-card')).toHaveLength(0);
    await p.click(p.cell(local(2026, 12, 16)));
    expect(p.$$('.task-card .task-card__title').map((c) => c.textContent)).toEqual(['周三的']);
    await act(async () => slow.resolve(inRange(local(2026, 12, 15), local(2026, 12, 16))));
    await p.settle();
    expect(p.$$('.task-card .task-card__title').map((c) => c.textContent)).toEqual(['周三的']);
  });

  it('a failed load keeps what is shown, says so and reads again on 重试', async () => {
    const { facade, repo } = fakeRepo([task(1, '周会', local(2026, 12, 14, 10))]);
    const p = await mount(facade);
    repo.queryDayHeads.mockRejectedValueOnce(new Error('disk I/O error'));
    await p.bump();
    expect(p.q('.calendar__error')!.textContent).toContain('读取日历失败');
    expect(p.$$('.monthgrid__chip')).toHaveLength(1);
    expect(console.warn).toHaveBeenCalled();
    await p.click(p.q('.calendar__error .chip-btn')!);
    expect(p.q('.calendar__error')).toBeNull();
  });
});

describe('a grid without a drop handler', () => {
  it('lets no chip be dragged and takes no drop', async () => {
    const { MonthGrid } = await import('./MonthGrid');
    const { monthGridDays } = await import('./calendarModel');
    const onSelect = vi.fn();
    const view = render(
      <MonthGrid
        cells={monthGridDays(NOW)}
        selected={TODAY}
        anchor={NOW}
        marked={[TODAY]}
        tasks={[task(4, '周报', local(2026, 12, 14, 18))]}
        onSelect={onSelect}
      />,
    );
    const chip = view.container.querySelector<HTMLElement>('.monthgrid__chip')!;
    expect(chip.getAttribute('draggable')).not.toBe('true');
    const dt = transfer();
    expect(fire(chip, 'dragstart', dt)).toBe(false);
    expect(dt.getData('text/plain')).toBe('');
    const other = view.container.querySelector<HTMLElement>(`.monthgrid__cell[data-day="${local(2026, 12, 15)}"]`)!;
    expect(fire(other, 'dragover', dt)).toBe(true);
    // A click on a chip selects its day.
    fireEvent.click(chip);
    expect(onSelect).toHaveBeenCalledWith(TODAY);
  });
});
