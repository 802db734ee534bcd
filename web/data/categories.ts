// Categories: the category rules and the category statements of the repository.
import { runInTransaction, scalar, type DatabaseHandle } from './db';
import { tagNameKey } from './tags';
import { rowToCategory, toNumber, toText, type Category } from './task';
import { trimWhiteSpace } from './text';

export type { Category } from './task';

export interface CategoryCount {
  categoryId: number;
  name: string;
  color: string;
  total: number;
  done: number;
}

export interface CategoryBrief {
  name: string;
  color: string;
}

export const UNCATEGORIZED_ID = 0;
export const UNCATEGORIZED_LABEL = '未分类';
export const CATEGORY_COLORS: readonly string[] = ['#A93B2F', '#B07B3E', '#44607A', '#5B7B52', '#7A5F8A', '#8A5F5F', '#3E6B6B', '#6B6B3E'];
export const CATEGORY_NAME_MAX = 12;

// ---- category model -----------------------------------------------------------------------

export function categoryColorAt(index: number): string {
  if (!(index >= 0) || !Number.isFinite(index)) return CATEGORY_COLORS[0];
  return CATEGORY_COLORS[Math.floor(index) % CATEGORY_COLORS.length];
}

export function findCategory(list: readonly Category[], id: number): Category | null {
  if (!(id > 0)) return null;
  return list.find((c) => c.id === id) ?? null;
}

export function validCategoryName(name: string): boolean {
  if (typeof name !== 'string') return false;
  const trimmed = trimWhiteSpace(name);
  if (trimmed.length < 1 || trimmed.length > CATEGORY_NAME_MAX) return false;
  return !/[\u0000-\u001F]/.test(trimmed);
}

export function categoryBrief(list: readonly Category[], id: number): CategoryBrief | null {
  const c = findCategory(list, id);
  return c ? { name: c.name, color: c.color } : null;
}

export function categoryColorOf(list: readonly Category[], id: number): string {
  return findCategory(list, id)?.color ?? '';
}

export function categoryNameOf(list: readonly Category[], id: number): string {
  return findCategory(list, id)?.name ?? '';
}

export function sortCategories(list: readonly Category[]): Category[] {
  return [...list].sort((a, b) => a.sort - b.sort || a.id - b.id);
}

// ---- repository statements ----------------------------------------------------------------

export async function listCategories(db: DatabaseHandle): Promise<Category[]> {
  return (await db.select('SELECT * FROM categories ORDER BY sort ASC, id ASC')).map(rowToCategory);
}

/** One count per category in sort order, then the uncategorised count; top-level tasks only. */
export async function countByCategoryId(db: DatabaseHandle): Promise<CategoryCount[]> {
  const rows = await db.select(
    `SELECT c.id AS category_id, c.name AS name, c.color AS color, c.sort AS sort,
     COUNT(t.id) AS total, SUM(CASE WHEN t.done = 1 THEN 1 ELSE 0 END) AS done_cnt
     FROM categories c LEFT JOIN tasks t ON t.category_id = c.id AND t.parent_id = 0
     GROUP BY c.id
     UNION ALL
     SELECT 0 AS category_id, '' AS name, '' AS color, 0 AS sort,
     COUNT(*) AS total, SUM(CASE WHEN done = 1 THEN 1 ELSE 0 END) AS done_cnt
     FROM tasks WHERE category_id = 0 AND parent_id = 0`,
  );
  const sortOf = new Map<number, number>();
  const counts = rows.map((r) => {
    const count: CategoryCount = {
      categoryId: toNumber(r.category_id),
      name: toText(r.name),
      color: toText(r.color),
      total: toNumber(r.total),
      done: toNumber(r.done_cnt),
    };
    sortOf.set(count.categoryId, toNumber(r.sort));
    return count;
  });
  return counts.sort((a, b) => {
    if (a.categoryId === 0 || b.categoryId === 0) return (a.categoryId === 0 ? 1 : 0) - (b.categoryId === 0 ? 1 : 0);
    return (sortOf.get(a.categoryId) ?? 0) - (sortOf.get(b.categoryId) ?? 0) || a.categoryId - b.categoryId;
  });
}

export async function createCategory(db: DatabaseHandle, name: string, color: string, now: number): Promise<Category | null> {
  const sort = await scalar(db, 'SELECT COALESCE(MAX(sort), 0) + 1 AS cnt FROM categories');
  const res = await db.execute('INSERT INTO categories (name, color, sort, created_at) VALUES ($1, $2, $3, $4)', [name, color, sort, now]);
  const id = toNumber(res.lastInsertId);
  if (!(id > 0)) return null;
  return { id, name, color, sort, createdAt: now };
}

/** The first category (in list order) whose name has the same key, else a new one. */
export async function ensureCategory(db: DatabaseHandle, name: string, color: string, now: number): Promise<Category | null> {
  const key = tagNameKey(name);
  if (key === '') return null;
  const found = (await listCategories(db)).find((c) => tagNameKey(c.name) === key);
  return found ?? createCategory(db, name, color, now);
}

export async function renameCategory(db: DatabaseHandle, id: number, name: string): Promise<boolean> {
  if (!(id > 0)) return false;
  const res = await db.execute('UPDATE categories SET name = $2 WHERE id = $1', [id, name]);
  return res.rowsAffected > 0;
}

/** Deletes the category and uncategorises its tasks, as one transaction. */
export async function deleteCategory(db: DatabaseHandle, id: number): Promise<boolean> {
  if (!(id > 0)) return false;
  return runInTransaction(db, async (tx) => {
    const res = await tx.execute('DELETE FROM categories WHERE id = $1', [id]);
    await tx.execute('UPDATE tasks SET category_id = 0 WHERE category_id = $1', [id]);
    return res.rowsAffected > 0;
  });
}
