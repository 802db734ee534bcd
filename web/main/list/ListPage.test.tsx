// @vitest-environment happy-dom
import { cleanup, fireEvent } from '@testing-library/preact';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { RepoFacade } from '../../data/bootstrap';
import type { CategoryCount } from '../../data/categories';
import { comparatorOf, isMember, type TaskGroup } from '../../data/taskGroups';
import { defaultTask, type Category, type Task } from '../../data/task';
import { deferred } from '../../data/testing/deferred';
import type { AppContextValue } from '../app/appContext';
import { facadeOf } from '../app/testing/context';
import { mountPage } from '../app/testing/host';
import { CategoryEditor } from './CategoryEditor';
import { ListPage } from './ListPage';

const day = (m: number, d: number, h = 0, mi = 0) => new Date(2025, m - 1, d, h, mi).getTime();
const NOW = day(6, 10, 9, 30);

function task(id: number, title: string, extra: Partial<Task> = {}): Task {
  return { ...defaultTask(NOW), id, title, ...extra };
}

const CATEGORIES: Category[] = [
  { id: 1, name: '工作', color: '#A93B2F', sort: 1, createdAt: 0 },
  { id: 2, name: '生活', color: '#44607A', sort: 2, createdAt: 0 },
];
const COUNTS: CategoryCount[] = [
  { categoryId: 1, name: '工作', color: '#A93B2F', total: 3, done: 1 },
  { categoryId: 2, name: '生活', color: '', total: 0, done: 0 },
  { categoryId: 0, name: '', color: '', total: 2, done: 0 },
];

/**
 * The repository calls of the page, answering from in-memory lists: a group read or count picks
 * the rows of the lists that belong to it by its own rule and order; a category's rows are
 * `byCategory`'s.
 */
function fakeRepo(state: { overdue?: Task[]; range?: Task[]; noDate?: Task[]; byCategory?: Record<number, Task[]> } = {}) {
  const all = () => {
    const seen = new Map<number, Task>();
    for (const t of [...(state.overdue ?? []), ...(state.range ?? []), ...(state.noDate ?? [])]) if (!seen.has(t.id)) seen.set(t.id, t);
    return [...seen.values()];
  };
  const rows = (g: TaskGroup) =>
    g.kind === 'category' ? [...(state.byCategory?.[g.categoryId] ?? [])] : all().filter((t) => isMember(g, t));
  const repo = {
    countGroups: vi.fn(async (groups: readonly TaskGroup[]) => groups.map((g) => rows(g).length)),
    queryGroup: vi.fn(async (g: TaskGroup, limit: number, offset = 0) =>
      rows(g)
        .sort(comparatorOf(g))
        .slice(offset, offset + limit),
    ),
    queryByIds: vi.fn(async (ids: readonly number[]) =>
      [...all(), ...Object.values(state.byCategory ?? {}).flat()].filter((t) => ids.includes(t.id)),
    ),
    queryChildStatsOf: vi.fn(async (ids: readonly number[]) => (ids.includes(11) ? [{ parentId: 11, total: 2, done: 1 }] : [])),
    loadTaskTagsOf: vi.fn(async (ids: readonly number[]) =>
      ids.includes(11) ? [{ taskId: 11, tagId: 1, name: '工作', color: 'brand' }] : [],
    ),
    listCategories: vi.fn(async () => CATEGORIES),
    countByCategoryId: vi.fn(async () => COUNTS),
    // Every task a search matches; the page asks for its first `limit` and whether there are more.
    queryByTokens: vi.fn(async (_tokens: readonly string[]) => [] as Task[]),
    queryByTagName: vi.fn(async (_name: string) => [] as Task[]),
    searchByTokens: vi.fn(async (tokens: readonly string[], limit: number) => pageOf(await repo.queryByTokens(tokens), limit)),
    searchByTagName: vi.fn(async (name: string, limit: number) => pageOf(await repo.queryByTagName(name), limit)),
    createCategory: vi.fn(async (name: string, color: string, now: number): Promise<Category | null> => ({
      id: 9,
      name,
      color,
      sort: 5,
      createdAt: now,
    })),
  };
  return { repo, facade: facadeOf(repo) };
}

function pageOf(found: Task[], limit: number) {
  return { tasks: found.slice(0, limit), more: found.length > limit };
}

/** The groups of the page's last count, by kind. */
function countedGroups(repo: ReturnType<typeof fakeRepo>['repo']): TaskGroup[] {
  return [...(repo.countGroups.mock.calls.at(-1)?.[0] ?? [])];
}

/** The page (or another part of it) over the scripted repository, on the fake clock. */
async function mount(repo: RepoFacade, context: Partial<AppContextValue> = {}, ui = <ListPage />) {
  const page = await mountPage(() => ui, { timers: 'fake', repo, context });
  const search = (text: string) => page.type('[data-list-search]', text);
  const cards = () => page.$$('.task-card').map((c) => c.getAttribute('aria-label'));
  return Object.assign(page, { search, cards });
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

describe('list page sections', () => {
  it('lists every category with done/total and its bar, then the three smart views with their counts', async () => {
    const f = fakeRepo({
      overdue: [task(1, '交房租', { dueAt: day(6, 8) })],
      range: [task(2, '开会', { dueAt: day(6, 10, 15) }), task(3, '已做完', { dueAt: day(6, 10, 8), done: true })],
      noDate: [task(4, '读书'), task(5, '散步')],
    });
    const page = await mount(f.facade);
    expect(countedGroups(f.repo)).toContainEqual({ kind: 'due', from: day(6, 10), to: day(6, 11), open: true });
    expect(page.$$('.row-item__name').map((n) => n.textContent)).toEqual(['工作', '生活', '未分类', '已逾期', '今天到期', '无日期']);
    expect(page.$$('.list-cat .row-item__count:not(.row-item__chevron)').map((n) => n.textContent)).toEqual(['1/3', '0/0', '0/2']);
    expect(page.$$<HTMLElement>('.progress__fill').map((n) => [n.style.width, n.style.background])).toEqual([
      ['33%', '#A93B2F'],
      ['0%', 'var(--text-tertiary)'],
      ['0%', 'var(--text-tertiary)'],
    ]);
    expect(page.$$('.list-smart .row-item__count:not(.row-item__chevron)').map((n) => n.textContent)).toEqual(['1', '1', '2']);
    expect(page.$$('.row-item__chevron').every((n) => n.textContent === '›')).toBe(true);
  });

  it('opens one row at a time; a second click closes it; the open list follows a reload', async () => {
    const f = fakeRepo({
      noDate: [task(5, '散步', { priority: 3 }), task(4, '读书', { priority: 1 })],
      byCategory: { 1: [task(7, '周报')] },
    });
    const page = await mount(f.facade);
    fireEvent.click(page.q('[data-list-row="nodate"]')!);
    await page.settle();
    expect(page.cards()).toEqual(['读书', '散步']);
    expect(page.q('[data-list-row="nodate"]')!.getAttribute('aria-expanded')).toBe('true');
    expect(page.q('[data-list-row="nodate"] .row-item__chevron')!.textContent).toBe('⌄');
    expect(page.ctx.pruneSelection).toHaveBeenLastCalledWith([4, 5]);

    fireEvent.click(page.q('[data-list-row="ccat:1"]')!);
    await page.settle();
    expect(f.repo.queryGroup).toHaveBeenLastCalledWith({ kind: 'category', categoryId: 1 }, 1);
    expect(page.cards()).toEqual(['周报']);
    expect(page.$$('[data-list-open]').length).toBe(1);

    // The data changes: the open category is read again.
    f.repo.queryGroup.mockResolvedValueOnce([task(7, '周报', { done: true })]);
    await page.bump();
    expect(page.q('.task-card--done')).not.toBeNull();

    fireEvent.click(page.q('[data-list-row="ccat:1"]')!);
    await page.settle();
    expect(page.$$('.task-card')).toHaveLength(0);
    expect(page.ctx.pruneSelection).toHaveBeenLastCalledWith([]);
  });

  it('a long open list shows its first 50 cards and 50 more on each 显示更多', async () => {
    const many = Array.from({ length: 120 }, (_, i) => task(i + 1, '任务 ' + String(i + 1), { dueAt: day(6, 20) + i }));
    const f = fakeRepo({ byCategory: { 2: many } });
    const page = await mount(f.facade);
    fireEvent.click(page.q('[data-list-row="ccat:2"]')!);
    await page.settle();
    expect(page.$$('.task-card')).toHaveLength(50);
    expect(page.q('.expand__more')!.textContent).toBe('显示更多 · 还有 70 项');
    expect(page.ctx.pruneSelection).toHaveBeenLastCalledWith(many.slice(0, 50).map((t) => t.id));
    fireEvent.click(page.q('.expand__more')!);
    await page.settle();
    fireEvent.click(page.q('.expand__more')!);
    await page.settle();
    expect(page.$$('.task-card')).toHaveLength(120);
    expect(page.q('.expand__more')).toBeNull();
    // A reload keeps what was shown.
    await page.bump();
    expect(page.$$('.task-card')).toHaveLength(120);
  });

  it('an empty open row says 没有任务; a late answer for a row closed since is dropped', async () => {
    const f = fakeRepo();
    const late = deferred<number[]>();
    f.repo.countGroups.mockImplementationOnce(async (groups) => groups.map(() => 0)).mockImplementationOnce(() => late.promise);
    const page = await mount(f.facade);
    fireEvent.click(page.q('[data-list-row="ccat:1"]')!);
    await page.settle();
    fireEvent.click(page.q('[data-list-row="today"]')!);
    await page.settle();
    expect(page.q('.expand__empty')!.textContent).toBe('没有任务');
    late.resolve([1, 0, 0, 0]);
    await page.settle();
    expect(page.cards()).toEqual([]);
    expect(page.q('[data-list-row="today"]')!.getAttribute('aria-expanded')).toBe('true');
  });

  it('a failed load says so, keeps what it had and tries again on 重试', async () => {
    const f = fakeRepo();
    f.repo.countGroups.mockRejectedValueOnce(new Error('disk I/O error'));
    const page = await mount(f.facade);
    expect(page.q('.list-error')!.textContent).toContain('读取清单失败');
    fireEvent.click(page.q('.list-error .chip-btn')!);
    await page.settle();
    expect(page.q('.list-error')).toBeNull();
    expect(page.$$('.row-item')).toHaveLength(6);
  });
});

describe('list page search', () => {
  it('a late answer never overwrites the answer to a newer query, nor a cleared box', async () => {
    const f = fakeRepo();
    const first = deferred<Task[]>();
    const second = deferred<Task[]>();
    const third = deferred<Task[]>();
    f.repo.queryByTokens
      .mockImplementationOnce(() => first.promise)
      .mockImplementationOnce(() => second.promise)
      .mockImplementationOnce(() => third.promise);
    const page = await mount(f.facade);
    await page.search('周');
    await page.search('周报');
    expect(f.repo.queryByTokens.mock.calls.map((c) => c[0])).toEqual([['周'], ['周报']]);
    second.resolve([task(2, '写周报')]);
    await page.settle();
    first.resolve([task(1, '周末'), task(2, '写周报')]);
    await page.settle();
    expect(page.cards()).toEqual(['写周报']);
    expect(page.ctx.pruneSelection).toHaveBeenLastCalledWith([2]);

    await page.search('周报 月');
    fireEvent.click(page.q('.list-search__clear')!);
    await page.settle();
    third.resolve([task(3, '周报月报')]);
    await page.settle();
    expect(page.cards()).toEqual([]);
    expect(page.q('.list-sections')).not.toBeNull();
    expect(page.q<HTMLInputElement>('[data-list-search]')!.value).toBe('');
  });

  it('blanks only: the clear button shows, nothing is asked and the sections stay', async () => {
    const f = fakeRepo();
    const page = await mount(f.facade);
    expect(page.q('.list-search__clear')).toBeNull();
    await page.search('  \u3000');
    expect(page.q('.list-search__clear')!.getAttribute('aria-label')).toBe('清除搜索');
    expect(f.repo.queryByTokens).not.toHaveBeenCalled();
    expect(page.q('.list-sections')).not.toBeNull();
  });

  it('asks for tags after "#", for at most three distinct tokens otherwise, and shows the empty state', async () => {
    const f = fakeRepo();
    const page = await mount(f.facade);
    await page.search('#');
    expect(f.repo.queryByTagName).toHaveBeenLastCalledWith('');
    expect(page.q('.empty__main')!.textContent).toBe('没有匹配的任务');
    expect(page.q('.empty__sub')!.textContent).toBe('换个关键词，或者清空搜索');
    fireEvent.click(page.q('.empty__action')!);
    expect(page.ctx.newTask).toHaveBeenCalledWith();
    await page.search('#Work');
    expect(f.repo.queryByTagName).toHaveBeenLastCalledWith('Work');
    await page.search('会议 会议 周报 计划 预算');
    expect(f.repo.queryByTokens).toHaveBeenLastCalledWith(['会议', '周报', '计划']);
  });

  it('asks again after a toggle, after a delete that went through, and when the data changes', async () => {
    const f = fakeRepo();
    f.repo.queryByTokens.mockResolvedValue([task(11, '周报')]);
    const page = await mount(f.facade, { deleteTaskWithUndo: vi.fn(async () => false) });
    await page.search('周报');
    expect(page.q('.task-card .task-card__meta')?.textContent ?? '').toContain('#工作');
    expect(f.repo.queryByTokens).toHaveBeenCalledTimes(1);
    fireEvent.click(page.q('.task-card__check')!);
    await page.settle();
    expect(page.ctx.toggleTask).toHaveBeenCalledWith(11);
    expect(f.repo.queryByTokens).toHaveBeenCalledTimes(2);
    fireEvent.click(page.q('.task-card__del')!);
    await page.settle();
    expect(f.repo.queryByTokens).toHaveBeenCalledTimes(2);
    await page.bump();
    expect(f.repo.queryByTokens).toHaveBeenCalledTimes(3);
  });

  it('a check the store refused says why and asks nothing again', async () => {
    const f = fakeRepo();
    f.repo.queryByTokens.mockResolvedValue([task(11, '周报')]);
    const refusal = '数据库文件只读，改动无法保存';
    const page = await mount(f.facade, { toggleTask: vi.fn(() => Promise.reject(new Error(`execute failed: ${refusal}`))) });
    await page.search('周报');
    fireEvent.click(page.q('.task-card__check')!);
    await page.settle();
    expect(page.ctx.toast).toHaveBeenCalledWith(`没能保存，已恢复原来的状态：${refusal}`);
    expect(f.repo.queryByTokens).toHaveBeenCalledTimes(1);
  });

  it('a failed search says so and asks again on 重试', async () => {
    const f = fakeRepo();
    f.repo.queryByTokens.mockRejectedValueOnce(new Error('database is locked')).mockResolvedValueOnce([task(3, '周报')]);
    const page = await mount(f.facade);
    await page.search('周报');
    expect(page.q('.list-error')!.textContent).toContain('搜索失败');
    fireEvent.click(page.q('.list-error .chip-btn')!);
    await page.settle();
    expect(page.cards()).toEqual(['周报']);
  });

  it('does not ask while an input method composes; the composed text is searched', async () => {
    const f = fakeRepo();
    const page = await mount(f.facade);
    const input = page.q<HTMLInputElement>('[data-list-search]')!;
    fireEvent.compositionStart(input);
    fireEvent.input(input, { target: { value: 'zhou' } });
    await page.settle();
    expect(f.repo.queryByTokens).not.toHaveBeenCalled();
    input.value = '周报';
    fireEvent.compositionEnd(input);
    await page.settle();
    expect(f.repo.queryByTokens).toHaveBeenCalledWith(['周报']);
  });

  it('draws the first 30 found cards and 30 more as the end comes near; the same text asked again keeps them, a new one starts over', async () => {
    const f = fakeRepo();
    const found = Array.from({ length: 75 }, (_, i) => task(i + 1, '周报 ' + String(i + 1)));
    f.repo.queryByTokens.mockResolvedValue(found);
    const page = await mount(f.facade);
    await page.search('周报');
    expect(page.$$('.task-card')).toHaveLength(30);
    expect(page.q('[data-list-results] .list-more')!.textContent).toBe('显示更多 · 还有 45 项');
    expect(page.ctx.pruneSelection).toHaveBeenLastCalledWith(found.slice(0, 30).map((t) => t.id));
    fireEvent.click(page.q('[data-list-results] .list-more')!);
    await page.settle();
    expect(page.$$('.task-card')).toHaveLength(60);
    // A change asks the same text again: what was drawn stays.
    await page.bump();
    expect(f.repo.queryByTokens).toHaveBeenCalledTimes(2);
    expect(page.$$('.task-card')).toHaveLength(60);
    fireEvent.click(page.q('[data-list-results] .list-more')!);
    await page.settle();
    expect(page.cards()).toEqual(found.map((t) => t.title));
    expect(page.q('[data-list-results] .list-more')).toBeNull();
    await page.search('周');
    expect(page.$$('.task-card')).toHaveLength(30);
  });

  it('100 shown of 600 found: every text says that more match than are shown, and to narrow the search', async () => {
    const f = fakeRepo();
    const found = Array.from({ length: 600 }, (_, i) => task(i + 1, '周报 ' + String(i + 1)));
    f.repo.queryByTokens.mockResolvedValue(found);
    const page = await mount(f.facade);
    await page.search('周报');
    expect(f.repo.searchByTokens).toHaveBeenLastCalledWith(['周报'], 100);
    const more = () => page.q('[data-list-results] .list-more')?.textContent ?? null;
    const limit = () => page.q('[data-list-limit]')?.textContent ?? null;
    const seen: Array<[number, string | null, string | null]> = [];
    for (;;) {
      seen.push([page.$$('.task-card').length, more(), limit()]);
      if (more() === null) break;
      fireEvent.click(page.q('[data-list-results] .list-more')!);
      await page.settle();
    }
    expect(seen).toEqual([
      [30, '显示更多 · 已显示 30 项，匹配的超过 100 项', null],
      [60, '显示更多 · 已显示 60 项，匹配的超过 100 项', null],
      [90, '显示更多 · 已显示 90 项，匹配的超过 100 项', null],
      [100, null, '只显示前 100 项，还有更多匹配的任务，请缩小搜索范围'],
    ]);
    expect(page.cards()).toEqual(found.slice(0, 100).map((t) => t.title));
    // Exactly 100 found: the ordinary count, and nothing about a limit.
    f.repo.queryByTokens.mockResolvedValue(found.slice(0, 100));
    await page.search('周报 1');
    expect([page.$$('.task-card').length, more(), limit()]).toEqual([30, '显示更多 · 还有 70 项', null]);
    // The tag search stops at the same limit and says so too.
    f.repo.queryByTagName.mockResolvedValue(found.slice(0, 101));
    await page.search('#工作');
    expect(f.repo.searchByTagName).toHaveBeenLastCalledWith('工作', 100);
    expect(more()).toBe('显示更多 · 已显示 30 项，匹配的超过 100 项');
  });

  it('the selection bar stands over the results with the visible ids', async () => {
    const f = fakeRepo();
    f.repo.queryByTokens.mockResolvedValue([task(1, 'a'), task(2, 'b')]);
    const page = await mount(f.facade, { selection: [1, 2] });
    await page.search('x');
    expect(page.q('.selbar__count')!.textContent).toBe('已选 2 项');
    expect(page.q('.list-pad--picked')).not.toBeNull();
    fireEvent.click(page.$$('.selbar__btn')[0]!);
    expect(page.ctx.selectAllToggle).toHaveBeenCalledWith([1, 2]);
  });
});

describe('add-category row', () => {
  const editor = async (count: number, repo = fakeRepo()) => {
    const onCreated = vi.fn();
    const onCancel = vi.fn();
    const page = await mount(repo.facade, {}, <CategoryEditor count={count} onCreated={onCreated} onCancel={onCancel} />);
    const input = page.q<HTMLInputElement>('.add-cat input')!;
    const typeName = (text: string) => fireEvent.input(input, { target: { value: text } });
    const enter = async () => {
      fireEvent.keyDown(input, { key: 'Enter' });
      await page.settle();
    };
    return Object.assign(page, {
      repo: repo.repo,
      onCreated,
      onCancel,
      input,
      typeName,
      enter,
      button: () => page.q<HTMLButtonElement>('.add-cat__ok')!,
    });
  };

  it('refuses a blank or too long name and stores a trimmed one in the next palette colour', async () => {
    const e = await editor(4);
    expect(document.activeElement).toBe(e.input);
    expect(e.input.maxLength).toBe(12);
    expect(e.input.placeholder).toBe('新建分类（最多 12 字，回车保存）');
    expect(e.q<HTMLElement>('.add-cat .dot')!.style.background).toBe('#7A5F8A');
    e.typeName('   ');
    await e.enter();
    expect(e.q('.add-cat__err')!.textContent).toBe('请输入分类名');
    e.typeName('一二三四五六七八九十一二三');
    expect(e.q('.add-cat__err')).toBeNull();
    await e.enter();
    expect(e.q('.add-cat__err')!.textContent).toBe('分类名最多 12 字');
    expect(e.repo.createCategory).not.toHaveBeenCalled();
    e.typeName('  旅行 ');
    fireEvent.click(e.button());
    await e.settle();
    expect(e.repo.createCategory).toHaveBeenCalledWith('旅行', '#7A5F8A', NOW);
    expect(e.ctx.bump).toHaveBeenCalledTimes(1);
    expect(e.onCreated).toHaveBeenCalledWith({ id: 9, name: '旅行', color: '#7A5F8A', sort: 5, createdAt: NOW });
  });

  it('wraps around the palette: with 8 categories the first colour again', async () => {
    const e = await editor(8);
    e.typeName('第九个');
    await e.enter();
    expect(e.repo.createCategory).toHaveBeenCalledWith('第九个', '#A93B2F', NOW);
  });

  it('is never left busy: after a null answer and after a failure it takes the name again', async () => {
    const repo = fakeRepo();
    const pending = deferred<Category | null>();
    repo.repo.createCategory.mockImplementationOnce(() => pending.promise).mockRejectedValueOnce(new Error('disk full'));
    const e = await editor(2, repo);
    e.typeName('工作');
    await e.enter();
    expect(e.button().disabled).toBe(true);
    await e.enter(); // a second Enter while busy does nothing
    expect(e.repo.createCategory).toHaveBeenCalledTimes(1);
    pending.resolve(null);
    await e.settle();
    expect(e.q('.add-cat__err')!.textContent).toBe('添加失败（可能是重名）');
    expect(e.button().disabled).toBe(false);
    fireEvent.click(e.button());
    await e.settle();
    expect(e.q('.add-cat__err')!.textContent).toBe('添加失败，请重试');
    expect(e.button().disabled).toBe(false);
    expect(e.button().textContent).toBe('添加');
    expect(e.ctx.bump).not.toHaveBeenCalled();
    expect(e.onCreated).not.toHaveBeenCalled();
  });

  it('Escape and 取消 give up; Enter that picks an input-method candidate does not add', async () => {
    const e = await editor(4);
    e.typeName('旅');
    fireEvent.compositionStart(e.input);
    fireEvent.keyDown(e.input, { key: 'Enter' });
    fireEvent.compositionEnd(e.input);
    fireEvent.keyDown(e.input, { key: 'Enter', keyCode: 229 });
    await e.settle();
    expect(e.repo.createCategory).not.toHaveBeenCalled();
    fireEvent.keyDown(e.input, { key: 'Escape' });
    expect(e.onCancel).toHaveBeenCalledTimes(1);
    fireEvent.click(e.$$('.add-cat .chip-btn')[1]!);
    expect(e.onCancel).toHaveBeenCalledTimes(2);
  });

  it('on the list page: "＋ 分类" shows the row, a created category hides it', async () => {
    const f = fakeRepo();
    const page = await mount(f.facade);
    const toggle = page.q('.list-search__add')!;
    expect(toggle.getAttribute('aria-expanded')).toBe('false');
    fireEvent.click(toggle);
    await page.settle();
    expect(toggle.getAttribute('aria-expanded')).toBe('true');
    fireEvent.input(page.q('.add-cat input')!, { target: { value: '旅行' } });
    fireEvent.keyDown(page.q('.add-cat input')!, { key: 'Enter' });
    await page.settle();
    expect(f.repo.createCategory).toHaveBeenCalledWith('旅行', '#44607A', NOW);
    expect(page.q('.add-cat')).toBeNull();
  });
});
