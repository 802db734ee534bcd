import {
  categoryBrief,
  categoryColorAt,
  categoryColorOf,
  categoryNameOf,
  findCategory,
  sortCategories,
  validCategoryName,
  type Category,
} from './categories';
import { defaultTask } from './task';
import { openTestDb, type TestDb } from './testing/harness';

describe('category model', () => {
  it('picks palette colours by position', () => {
    expect(categoryColorAt(-1)).toBe('#A93B2F');
    expect(categoryColorAt(9)).toBe('#B07B3E');
    expect(categoryColorAt(2)).toBe('#44607A');
  });

  it.each([
    ['  ' + '工'.repeat(12) + '  ', true],
    ['工'.repeat(13), false],
    ['a\tb', false],
    ['a\nb', false],
    ['工\u3000作', true],
    ['\u3000', false],
    ['', false],
  ])('validCategoryName(%j) is %s', (name, ok) => {
    expect(validCategoryName(name)).toBe(ok);
  });

  it('finds categories by id and sorts by sort, then id', () => {
    const list: Category[] = [
      { id: 3, name: 'c', color: '#333333', sort: 2, createdAt: 0 },
      { id: 1, name: 'a', color: '#111111', sort: 2, createdAt: 0 },
      { id: 2, name: 'b', color: '#222222', sort: 1, createdAt: 0 },
    ];
    expect(findCategory(list, 0)).toBeNull();
    expect(findCategory(list, 9)).toBeNull();
    expect(categoryBrief(list, 3)).toEqual({ name: 'c', color: '#333333' });
    expect([categoryNameOf(list, 9), categoryColorOf(list, 9), categoryNameOf(list, 1)]).toEqual(['', '', 'a']);
    expect(sortCategories(list).map((c) => c.id)).toEqual([2, 1, 3]);
    expect(list.map((c) => c.id)).toEqual([3, 1, 2]);
  });
});

describe('category statements', () => {
  let t: TestDb;
  beforeEach(async () => {
    t = await openTestDb();
  });
  afterEach(async () => {
    await t.close();
    vi.restoreAllMocks();
  });

  it('counts the seeded categories in sort order, then the uncategorised ones', async () => {
    const counts = await t.repo.countByCategoryId();
    expect(counts.map((c) => [c.categoryId, c.name, c.total, c.done])).toEqual([
      [1, '工作', 0, 0],
      [2, '生活', 0, 0],
      [3, '学习', 0, 0],
      [4, '健康', 0, 0],
      [0, '', 0, 0],
    ]);
    const created = await t.repo.createCategory('新', '#7A5F8A', 99);
    expect(created).toEqual({ id: 5, name: '新', color: '#7A5F8A', sort: 5, createdAt: 99 });
    const p = await t.repo.insert({ ...defaultTask(1), categoryId: 5 });
    await t.repo.insert({ ...defaultTask(1), categoryId: 5, done: true });
    await t.repo.insert({ ...defaultTask(1), categoryId: 5, parentId: p });
    await t.repo.insert({ ...defaultTask(1) });
    await t.repo.insert({ ...defaultTask(1), categoryId: 42 });
    const after = await t.repo.countByCategoryId();
    expect(after.slice(-2).map((c) => [c.categoryId, c.total, c.done])).toEqual([
      [5, 2, 1],
      [0, 1, 0],
    ]);
  });

  it('gives sort 1 in an empty table and finds names by key', async () => {
    expect((await t.repo.ensureCategory('工作 ', '#000000', 1))?.id).toBe(1);
    expect((await t.repo.createCategory('工作', '#A93B2F', 1))?.id).toBe(5);
    expect(await t.repo.ensureCategory(' \u3000', '#000000', 1)).toBeNull();
    await t.db.execute('DELETE FROM categories');
    expect((await t.repo.createCategory('x', '#A93B2F', 1))?.sort).toBe(1);
    expect((await t.repo.ensureCategory('Y', '#111111', 2))?.name).toBe('Y');
    expect((await t.repo.ensureCategory('y', '#222222', 3))?.color).toBe('#111111');
  });

  it('renames by id and refuses id 0 without a statement', async () => {
    expect(await t.repo.renameCategory(2, '家')).toBe(true);
    expect(await t.repo.renameCategory(99, '家')).toBe(false);
    t.rec.clear();
    expect(await t.repo.renameCategory(0, '家')).toBe(false);
    expect(await t.repo.deleteCategory(0)).toBe(false);
    expect(t.rec.log).toEqual([]);
  });

  it('deletes a category and uncategorises its tasks in one transaction', async () => {
    const a = await t.repo.insert({ ...defaultTask(1), categoryId: 2 });
    const sub = await t.repo.insert({ ...defaultTask(1), categoryId: 2, parentId: a });
    t.rec.clear();
    expect(await t.repo.deleteCategory(2)).toBe(true);
    expect(t.rec.statements()).toEqual([
      'BEGIN IMMEDIATE',
      'DELETE FROM categories WHERE id = $1',
      'UPDATE tasks SET category_id = 0 WHERE category_id = $1',
      'COMMIT',
    ]);
    expect((await t.repo.queryById(sub))?.categoryId).toBe(0);
    const stray = await t.repo.insert({ ...defaultTask(1), categoryId: 77 });
    expect(await t.repo.deleteCategory(77)).toBe(false);
    expect((await t.repo.queryById(stray))?.categoryId).toBe(0);
  });

  it('rolls both changes back when the update fails', async () => {
    const a = await t.repo.insert({ ...defaultTask(1), categoryId: 3 });
    t.rec.failWhen = (q) => (q.startsWith('UPDATE tasks SET category_id') ? 'database is locked' : null);
    await expect(t.repo.deleteCategory(3)).rejects.toBe('database is locked');
    expect(t.rec.statements().at(-1)).toBe('ROLLBACK');
    expect((await t.repo.listCategories()).map((c) => c.id)).toEqual([1, 2, 3, 4]);
    expect((await t.repo.queryById(a))?.categoryId).toBe(3);
  });
});
