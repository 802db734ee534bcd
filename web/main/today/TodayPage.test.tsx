// @vitest-environment happy-dom
import { act, cleanup, fireEvent } from '@testing-library/preact';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { RepoFacade } from '../../data/bootstrap';
import type { CompletionResult } from '../../data/completion';
import { comparatorOf, isMember, type TaskGroup } from '../../data/taskGroups';
import { defaultTask, type ReviewLog, type Task } from '../../data/task';
import { deferred } from '../../data/testing/deferred';
import type { AppContextValue } from '../app/appContext';
import { facadeOf } from '../app/testing/context';
import { mountPage } from '../app/testing/host';
import { TOGGLE_FAILED_TEXT } from '../cards/useQuickToggle';
import { BUSY_REFUSAL, DAMAGED_REFUSAL, READ_ONLY_REFUSAL } from '../../data/store';
import { TodayPage } from './TodayPage';
import '../../ui/testing/dragHandlers';

const day = (m: number, d: number, h = 0, mi = 0, s = 0) => new Date(2025, m - 1, d, h, mi, s).getTime();
const NOW = day(6, 10, 9, 30);

function task(id: number, title: string, extra: Partial<Task> = {}): Task {
  return { ...defaultTask(NOW), id, title, ...extra };
}

/**
 * The repository calls of the page, answering from in-memory lists: each group read and count
 * picks the rows of the lists that belong to it, by the group's own rule and order.
 */
function fakeRepo(state: { overdue?: Task[]; range?: Task[]; noDate?: Task[]; blocks?: Task[]; review?: ReviewLog | null } = {}) {
  const all = () => {
    const seen = new Map<number, Task>();
    for (const t of [...(state.overdue ?? []), ...(state.range ?? []), ...(state.noDate ?? []), ...(state.blocks ?? [])]) {
      if (!seen.has(t.id)) seen.set(t.id, t);
    }
    return [...seen.values()];
  };
  const rows = (g: TaskGroup) => all().filter((t) => isMember(g, t));
  const repo = {
    countGroups: vi.fn(async (groups: readonly TaskGroup[]) => groups.map((g) => rows(g).length)),
    queryGroup: vi.fn(async (g: TaskGroup, limit: number, offset = 0) =>
      rows(g)
        .sort(comparatorOf(g))
        .slice(offset, offset + limit),
    ),
    queryByIds: vi.fn(async (ids: readonly number[]) => all().filter((t) => ids.includes(t.id))),
    queryChildStatsOf: vi.fn(async (_ids: readonly number[]) => []),
    loadTaskTagsOf: vi.fn(async (_ids: readonly number[]) => []),
    listCategories: vi.fn(async () => [{ id: 1, name: '工作', color: '#44607A', sort: 1, createdAt: 0 }]),
    latestReviewLog: vi.fn(async (_day: number) => state.review ?? null),
    insert: vi.fn(async (_t: Task) => 41),
    setTaskTags: vi.fn(async () => true),
    listTagNames: vi.fn(async () => [] as string[]),
    update: vi.fn(async (_t: Task) => true),
  };
  const facade = facadeOf(repo);
  return { repo, facade };
}

/** The day groups the page's last load read (the groups of `due` kind), as [from, to]. */
function daysRead(repo: ReturnType<typeof fakeRepo>['repo']): Array<[number, number]> {
  const last = repo.countGroups.mock.calls.at(-1)?.[0] ?? [];
  return last.flatMap((g) => (g.kind === 'due' ? [[g.from, g.to] as [number, number]] : []));
}

/** The page over the scripted repository, on the fake clock. */
function mount(repo: RepoFacade, context: Partial<AppContextValue> = {}) {
  return mountPage(TodayPage, { timers: 'fake', repo, context });
}

function typeQuickAdd(input: HTMLInputElement, text: string) {
  fireEvent.input(input, { target: { value: text } });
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
});

describe('Today page loads', () => {
  it('never lets a late answer of an older load overwrite a newer one', async () => {
    const f = fakeRepo();
    const first = deferred<Task[]>();
    const second = deferred<Task[]>();
    f.repo.queryGroup.mockImplementationOnce(() => first.promise).mockImplementationOnce(() => second.promise);
    f.repo.countGroups.mockImplementation(async (groups) => groups.map((g) => (g.kind === 'overdue' ? 1 : 0)));
    const page = await mount(f.facade);
    await page.bump();
    expect(f.repo.queryGroup).toHaveBeenCalledTimes(2);
    second.resolve([task(2, '新的一次', { dueAt: day(6, 8, 9) })]);
    await page.settle();
    first.resolve([task(1, '旧的一次', { dueAt: day(6, 8, 9) })]);
    await page.settle();
    const titles = page.$$('.task-card__title').map((el) => el.textContent);
    expect(titles).toEqual(['新的一次']);
  });

  it('shows the groups with their headers, the plan entry and the strip marks', async () => {
    const f = fakeRepo({
      overdue: [task(1, '交房租', { dueAt: day(6, 8, 9) })],
      range: [
        task(2, '全天的事', { dueAt: day(6, 10), isAllDay: true, categoryId: 1 }),
        task(3, '后天的会', { dueAt: day(6, 12, 15), startAt: day(6, 12, 14) }),
      ],
      noDate: [task(4, '想清楚', { priority: 0 })],
    });
    const page = await mount(f.facade);
    const heads = page.$$('.day-group__head');
    expect(heads.map((h) => [h.id, h.textContent])).toEqual([
      ['group-0', '已逾期1 项'],
      ['group-' + day(6, 10), '今天 周二1 项'],
      ['group-' + day(6, 12), '6月12日 周四1 项'],
    ]);
    expect(page.q('.day-group__label--overdue')!.textContent).toBe('已逾期');
    // The all-day task of today is not late on its own day.
    const allDay = page.q('[data-task-id="2"]')!;
    expect(allDay.querySelector('.task-card__time--overdue')).toBeNull();
    expect(allDay.querySelector('.cat-chip')!.textContent).toBe('工作');
    expect(page.q('.plan-entry__text')!.textContent).toBe('计划今天 · 还有 3 条待安排');
    fireEvent.click(page.q('.plan-entry')!);
    expect(page.ctx.openPlanToday).toHaveBeenCalledTimes(1);
    const dots = page.$$('.daystrip__dot').map((d) => d.style.background);
    expect(dots).toEqual(['var(--on-brand)', 'transparent', 'var(--brand)', 'transparent', 'transparent', 'transparent', 'transparent']);
    expect(page.ctx.pruneSelection).toHaveBeenLastCalledWith([1, 2, 3]);
    expect(page.q('.timeline .card__label')!.textContent).toBe('今日时间线');
    expect(page.q('.page-head__sub')!.textContent).toBe('2025-06-10');
  });

  it('shows the empty state when nothing is due this week, even with undated tasks', async () => {
    const f = fakeRepo({ noDate: [task(4, '某天', { priority: 3 })] });
    const page = await mount(f.facade);
    expect(page.q('.empty__main')!.textContent).toBe('今天没有安排');
    expect(page.q('.plan-entry')).toBeNull();
    fireEvent.click(page.view.getByRole('button', { name: '加第一条任务' }));
    expect(page.ctx.newTask).toHaveBeenCalledWith(day(6, 10));
    fireEvent.click(page.view.getByRole('button', { name: '新建任务' }));
    expect(page.ctx.newTask).toHaveBeenLastCalledWith(day(6, 10));
  });

  it('says so when a load fails, and reads again on request', async () => {
    const f = fakeRepo();
    f.repo.countGroups.mockRejectedValueOnce(new Error('database is locked'));
    const page = await mount(f.facade);
    expect(page.q('[role="alert"]')!.textContent).toContain('读取任务失败');
    fireEvent.click(page.view.getByRole('button', { name: '重试' }));
    await page.settle();
    expect(page.q('[role="alert"]')).toBeNull();
    expect(page.q('.empty__main')!.textContent).toBe('今天没有安排');
  });
});

describe('Today page quick add', () => {
  it('ignores Enter while an input method composes, and a second Enter or click while busy', async () => {
    const f = fakeRepo();
    const insert = deferred<number>();
    f.repo.insert.mockImplementationOnce(() => insert.promise);
    const page = await mount(f.facade);
    const input = page.q<HTMLInputElement>('[data-quickadd="1"]')!;
    typeQuickAdd(input, '开会');
    expect(page.q('.qchip--date')!.textContent).toBe('2025-06-10');
    fireEvent.keyDown(input, { key: 'Enter', isComposing: true });
    fireEvent.compositionStart(input);
    fireEvent.keyDown(input, { key: 'Enter' });
    fireEvent.compositionEnd(input);
    expect(f.repo.insert).not.toHaveBeenCalled();
    fireEvent.keyDown(input, { key: 'Enter' });
    await page.settle();
    fireEvent.keyDown(input, { key: 'Enter' });
    fireEvent.click(page.q('.quickadd__btn')!);
    expect(f.repo.insert).toHaveBeenCalledTimes(1);
    expect(page.q<HTMLButtonElement>('.quickadd__btn')!.disabled).toBe(true);
    insert.resolve(9);
    await page.settle();
    expect(page.ctx.toast).toHaveBeenCalledWith('已添加 · 2025-06-10');
    expect(page.ctx.bump).toHaveBeenCalledTimes(1);
    expect(input.value).toBe('');
    expect(page.q<HTMLButtonElement>('.quickadd__btn')!.disabled).toBe(false);
  });

  it('releases the busy flag and keeps the text when the insert fails', async () => {
    const f = fakeRepo();
    f.repo.insert.mockRejectedValueOnce(new Error('disk full'));
    const page = await mount(f.facade);
    const input = page.q<HTMLInputElement>('[data-quickadd="1"]')!;
    typeQuickAdd(input, '明天下午3点 开会');
    expect(page.q('.qchip--date')!.textContent).toBe('明天 15:00');
    fireEvent.keyDown(input, { key: 'Enter' });
    await page.settle();
    expect(page.ctx.toast).toHaveBeenCalledWith('添加失败');
    expect(page.ctx.bump).not.toHaveBeenCalled();
    expect(input.value).toBe('明天下午3点 开会');
    expect(page.q<HTMLButtonElement>('.quickadd__btn')!.disabled).toBe(false);
    fireEvent.keyDown(input, { key: 'Enter' });
    await page.settle();
    expect(f.repo.insert).toHaveBeenCalledTimes(2);
    const made = f.repo.insert.mock.calls[1]![0];
    expect(made).toMatchObject({ title: '开会', startAt: day(6, 11, 15), dueAt: day(6, 11, 16), isAllDay: false });
    expect(page.ctx.toast).toHaveBeenLastCalledWith('已添加 · 明天 15:00');
  });

  it('refuses a day that does not exist: the chip says so, Enter adds nothing and the text stays', async () => {
    const f = fakeRepo();
    const page = await mount(f.facade);
    const input = page.q<HTMLInputElement>('[data-quickadd="1"]')!;
    typeQuickAdd(input, '6月31日 交房租');
    expect(page.q('.qchip--refused')!.textContent).toBe('6月没有31日');
    expect(page.q('.qchip--date')).toBeNull();
    expect(page.q('.quickadd__preview-hint')!.textContent).toBe('改成存在的日期再添加');
    fireEvent.keyDown(input, { key: 'Enter' });
    await page.settle();
    expect(f.repo.insert).not.toHaveBeenCalled();
    expect(page.ctx.toast).toHaveBeenCalledWith('6月没有31日，未添加');
    expect(input.value).toBe('6月31日 交房租');
  });

  it('files an undated line on the chosen day and tells it in the head and the timeline title', async () => {
    const f = fakeRepo();
    const page = await mount(f.facade);
    fireEvent.click(page.$$('.daystrip__day')[3]!);
    await page.settle();
    expect(page.q('.page-head__sub')!.textContent).toBe('2025-06-13');
    expect(page.q('.timeline .card__label')!.textContent).toBe('2025-06-13 · 时间线');
    typeQuickAdd(page.q<HTMLInputElement>('[data-quickadd="1"]')!, '开会');
    fireEvent.click(page.q('.quickadd__btn')!);
    await page.settle();
    expect(f.repo.insert.mock.calls[0]![0]).toMatchObject({ dueAt: day(6, 13), isAllDay: true, startAt: 0 });
    expect(page.ctx.toast).toHaveBeenCalledWith('已添加 · 2025-06-13');
  });
});

describe('Today page across midnight', () => {
  // The data layer notices the new day and hands it down with the data (`today`); the page
  // keeps no midnight timer of its own.
  it('moves the strip, a selected today and the quick-add day when the data’s day changes', async () => {
    vi.setSystemTime(day(6, 10, 23, 59, 30));
    const f = fakeRepo();
    const page = await mount(f.facade, { today: day(6, 10) });
    const strip = () => page.$$('.daystrip__day').map((b) => Number(b.dataset.day));
    expect(strip()[0]).toBe(day(6, 10));
    // The minute clock passing midnight moves nothing by itself.
    await page.advance(60_000);
    expect(strip()[0]).toBe(day(6, 10));
    await page.setContext({ today: day(6, 11) });
    expect(strip()).toEqual([11, 12, 13, 14, 15, 16, 17].map((d) => day(6, d)));
    expect(page.q('.daystrip__day--active')!.dataset.day).toBe(String(day(6, 11)));
    expect(page.q('.page-head__sub')!.textContent).toBe('2025-06-11');
    typeQuickAdd(page.q<HTMLInputElement>('[data-quickadd="1"]')!, '开会');
    fireEvent.click(page.q('.quickadd__btn')!);
    await page.settle();
    expect(f.repo.insert.mock.calls[0]![0]).toMatchObject({ dueAt: day(6, 11), isAllDay: true });
    // The new day's boundaries reach the load as well.
    const days = daysRead(f.repo);
    expect([days[0]![0], days.at(-1)![1]]).toEqual([day(6, 11), day(6, 18)]);
  });

  it('keeps a chosen later day, and catches up when the day moves on by several', async () => {
    vi.setSystemTime(day(6, 10, 22, 0));
    const page = await mount(fakeRepo().facade, { today: day(6, 10) });
    fireEvent.click(page.$$('.daystrip__day')[2]!);
    await page.settle();
    vi.setSystemTime(day(6, 11, 8, 0));
    await page.setContext({ today: day(6, 11) });
    expect(page.q('.daystrip__day')!.dataset.day).toBe(String(day(6, 11)));
    expect(page.q('.daystrip__day--active')!.dataset.day).toBe(String(day(6, 12)));
    // Three days later the chosen day is gone from the strip: today is chosen.
    vi.setSystemTime(day(6, 14, 8, 0));
    await page.setContext({ today: day(6, 14) });
    expect(page.q('.daystrip__day')!.dataset.day).toBe(String(day(6, 14)));
    expect(page.q('.daystrip__day--active')!.dataset.day).toBe(String(day(6, 14)));
  });

  it('offers the review entry from 18:00, and shows a logged review', async () => {
    vi.setSystemTime(day(6, 10, 17, 59));
    const f = fakeRepo({ review: { id: 1, day: day(6, 10), note: '', createdAt: 0 } });
    const page = await mount(f.facade);
    expect(page.q('[data-review-entry]')).toBeNull();
    await page.advance(60_000);
    expect(page.q('[data-review-entry] .plan-entry__text')!.textContent).toBe('今日已复盘 · 查看');
    fireEvent.click(page.q('[data-review-entry]')!);
    expect(page.ctx.openReview).toHaveBeenCalledTimes(1);
    expect(f.repo.latestReviewLog).toHaveBeenCalledWith(day(6, 10));
  });
});

describe('Today page timeline and selection', () => {
  function drag(el: Element, type: string, data?: DataTransfer) {
    const ev = new Event(type, { bubbles: true, cancelable: true }) as DragEvent;
    Object.defineProperty(ev, 'dataTransfer', { value: data ?? null });
    el.dispatchEvent(ev);
    return ev;
  }

  function transfer(): DataTransfer {
    const store = new Map<string, string>();
    return {
      dropEffect: 'none',
      effectAllowed: 'all',
      setData: (k: string, v: string) => void store.set(k, v),
      getData: (k: string) => store.get(k) ?? '',
    } as unknown as DataTransfer;
  }

  it('places a tray task on a dropped hour and tells an overlap', async () => {
    const tray = task(5, '写周报', { dueAt: day(6, 10), isAllDay: true });
    const existing = task(6, '站会', { startAt: day(6, 10, 14, 30), dueAt: day(6, 10, 15, 30) });
    const f = fakeRepo({ range: [tray, existing], blocks: [existing] });
    const page = await mount(f.facade);
    const chip = page.q('[data-timeline-chip="5"]')!;
    const slot = (h: number) => page.q(`[data-timeline-hour="${h}"]`)!;
    // A drag that began elsewhere is not accepted.
    expect(drag(slot(9), 'dragover', transfer()).defaultPrevented).toBe(false);
    const data = transfer();
    drag(chip, 'dragstart', data);
    expect(data.getData('text/plain')).toBe('mirv-timeblock:5');
    expect(drag(slot(9), 'dragover', data).defaultPrevented).toBe(true);
    await page.settle();
    expect(slot(9).className).toContain('timeline__slot--over');
    drag(slot(15), 'dragover', data);
    await page.settle();
    expect(slot(15).className).toContain('timeline__slot--overlap');
    expect(slot(15).dataset.timelineOverlap).toBe('1');
    expect(slot(9).className).not.toContain('--over');
    drag(slot(15), 'drop', data);
    await page.settle();
    expect(f.repo.update).toHaveBeenCalledWith(
      expect.objectContaining({ id: 5, startAt: day(6, 10, 15), dueAt: day(6, 10, 16), isAllDay: false, updatedAt: expect.any(Number) }),
    );
    expect(page.ctx.bump).toHaveBeenCalledTimes(1);
    expect(page.ctx.toast).toHaveBeenCalledWith('已排入 15:00–16:00 · 与已有时间段重叠');
    f.repo.update.mockResolvedValueOnce(false);
    drag(page.q('[data-timeline-chip="5"]')!, 'dragstart', data);
    drag(slot(8), 'drop', data);
    await page.settle();
    expect(page.ctx.toast).toHaveBeenLastCalledWith('排入失败');
  });

  it('refuses to drag done and repeating tasks', async () => {
    const done = task(7, '已做完', { startAt: day(6, 10, 10), dueAt: day(6, 10, 11), done: true });
    const repeating = task(8, '每日站会', { dueAt: day(6, 10, 9), repeatRule: 'd:1::0' });
    const page = await mount(fakeRepo({ range: [done, repeating], blocks: [done] }).facade);
    expect(page.q('[data-timeline-block="7"]')!.className).toContain('timeline__chip--done');
    expect(drag(page.q('[data-timeline-block="7"]')!, 'dragstart', transfer()).defaultPrevented).toBe(true);
    expect(page.ctx.toast).toHaveBeenLastCalledWith('已完成的任务不用再排时间');
    const chip = page.q('[data-timeline-chip="8"]')!;
    expect(chip.getAttribute('title')).toBe('重复任务请按系列修改');
    expect(drag(chip, 'dragstart', transfer()).defaultPrevented).toBe(true);
    expect(page.ctx.toast).toHaveBeenLastCalledWith('重复任务请按系列修改');
  });

  it('shows the selection bar instead of the "+" button and makes room under the list', async () => {
    const f = fakeRepo({ range: [task(1, '一', { dueAt: day(6, 10, 10) }), task(2, '二', { dueAt: day(6, 10, 11) })] });
    const page = await mount(f.facade, { selection: [2] });
    expect(page.q('.selbar__count')!.textContent).toBe('已选 1 项');
    expect(page.q('.fab')).toBeNull();
    expect(page.q('.list-pad')!.className).toBe('list-pad list-pad--picked');
    expect(page.q('.task-card__title--editable')).toBeNull();
    expect(page.q('[data-task-id="2"]')!.className).toContain('task-card--selected');
    fireEvent.click(page.q('[data-task-id="1"]')!, { shiftKey: true });
    expect(page.ctx.selectTask).toHaveBeenCalledWith(1, true, [1, 2]);
    fireEvent.click(page.view.getByRole('button', { name: '全选' }));
    expect(page.ctx.selectAllToggle).toHaveBeenCalledWith([1, 2]);
    await page.setContext({ selection: [1, 2] });
    expect(page.view.getByRole('button', { name: '取消全选' })).toBeTruthy();
  });

  it('keeps the cards’ countdowns moving with the minute clock', async () => {
    const f = fakeRepo({ range: [task(1, '一', { dueAt: day(6, 10, 10) })] });
    const page = await mount(f.facade);
    const label = () =>
      page
        .$$('.task-card__time')
        .map((e) => e.textContent)
        .find((t) => t!.startsWith('⏳'));
    const before = label();
    expect(before).toBeDefined();
    await page.advance(60_000);
    expect(label()).not.toBe(before);
  });

  it('a check answers at once; a failed write puts it back and says so', async () => {
    const f = fakeRepo({ range: [task(1, '一', { dueAt: day(6, 10, 10) })] });
    const write = deferred<never>();
    const page = await mount(f.facade, { toggleTask: vi.fn(() => write.promise) });
    const card = page.q('.task-card')!;
    fireEvent.click(page.view.getByRole('button', { name: '完成' }));
    await act(async () => undefined);
    expect(card.classList.contains('task-card--done')).toBe(true);
    expect(card.querySelector('.task-card__check')!.textContent).toBe('✓');
    write.reject(new Error('locked'));
    await page.settle();
    expect(page.ctx.toast).toHaveBeenCalledWith(TOGGLE_FAILED_TEXT);
    expect(page.q('.task-card')).toBe(card);
    expect(card.classList.contains('task-card--done')).toBe(false);
  });

  it('a refused write is put back too', async () => {
    const f = fakeRepo({ range: [task(1, '一', { dueAt: day(6, 10, 10) })] });
    const refused = { ok: false, done: false, nextDueAt: 0, newTaskId: 0, message: 'not found', wasRepeat: false, reminderFailedIds: [] };
    const page = await mount(f.facade, { toggleTask: vi.fn(async () => refused) });
    fireEvent.click(page.view.getByRole('button', { name: '完成' }));
    await page.settle();
    expect(page.ctx.toast).toHaveBeenCalledWith(TOGGLE_FAILED_TEXT);
    expect(page.q('.task-card--done')).toBeNull();
  });

  it('a write the store refused says why, as quick add does', async () => {
    for (const why of [READ_ONLY_REFUSAL, DAMAGED_REFUSAL, BUSY_REFUSAL]) {
      const f = fakeRepo({ range: [task(1, '一', { dueAt: day(6, 10, 10) })] });
      const page = await mount(f.facade, { toggleTask: vi.fn(() => Promise.reject(new Error(`execute failed: ${why}`))) });
      fireEvent.click(page.view.getByRole('button', { name: '完成' }));
      await page.settle();
      expect(page.ctx.toast).toHaveBeenCalledWith(`${TOGGLE_FAILED_TEXT}：${why}`);
      expect(page.q('.task-card--done')).toBeNull();
      page.view.unmount();
    }
  });

  it('keeps the check of a written click until a reload shows it, and every card its element', async () => {
    const state = { range: [task(1, '一', { dueAt: day(6, 10, 10) }), task(2, '二', { dueAt: day(6, 10, 11) })] };
    const f = fakeRepo(state);
    const write = deferred<CompletionResult>();
    const page = await mount(f.facade, { toggleTask: vi.fn(() => write.promise) });
    const [first, second] = page.$$('.task-card');
    const section = page.q('.day-group');
    fireEvent.click(first!.querySelector('.task-card__check')!);
    await page.settle();
    expect(page.ctx.toggleTask).toHaveBeenCalledWith(1);
    // A reload while the write is on its way still reads the old row: the check stays.
    state.range = [{ ...state.range[0]!, title: '一（改）' }, state.range[1]!];
    await page.bump();
    expect(first!.querySelector('.task-card__title')!.textContent).toBe('一（改）');
    expect(first!.classList.contains('task-card--done')).toBe(true);
    write.resolve({ ok: true, done: true, nextDueAt: 0, newTaskId: 0, message: '', wasRepeat: false, reminderFailedIds: [] });
    await page.settle();
    expect(first!.classList.contains('task-card--done')).toBe(true);
    // The row says done now; a later reload that says open again (written elsewhere) is believed.
    state.range = [{ ...state.range[0]!, done: true, doneAt: NOW }, state.range[1]!];
    await page.bump();
    state.range = [{ ...state.range[0]!, done: false, doneAt: 0 }, state.range[1]!];
    await page.bump();
    expect(first!.classList.contains('task-card--done')).toBe(false);
    // Done sorts after open within its day: the same elements, moved.
    state.range = [{ ...state.range[0]!, done: true, doneAt: NOW }, state.range[1]!];
    await page.bump();
    expect(page.$$('.task-card')).toEqual([second, first]);
    expect(page.q('.day-group')).toBe(section);
  });
});
