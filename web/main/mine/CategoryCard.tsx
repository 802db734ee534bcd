// Category management on 我的: list, add, rename and delete the task categories. Its state lives
// in the page (`useCategoryManager`), so a half-typed name survives leaving the sub-view.
import type { JSX } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { CATEGORY_NAME_MAX, categoryColorAt, validCategoryName } from '../../data/categories';
import type { RepoFacade } from '../../data/bootstrap';
import type { Category } from '../../data/task';
import type { Bump } from '../app/appContext';
import { useComposition } from '../../ui/ime';
import { Modal } from '../cards';

export const CATEGORY_NAME_TOO_LONG_TEXT = '分类名最多 ' + CATEGORY_NAME_MAX + ' 字';
export const CATEGORY_EMPTY_TEXT = '还没有自定义分类。分类可给任务分组，清单页会按分类出进度。';

export interface CategoryManager {
  newName: string;
  setNewName(text: string): void;
  editingId: number;
  editingName: string;
  setEditingName(text: string): void;
  pendingDelete: Category | null;
  adding: boolean;
  add(): Promise<void>;
  startRename(c: Category): void;
  saveRename(): Promise<void>;
  cancelRename(): void;
  askDelete(c: Category): void;
  cancelDelete(): void;
  confirmDelete(): Promise<void>;
}

export interface CategoryManagerDeps {
  repo: RepoFacade;
  categories: readonly Category[];
  /** Reads the list again into the page. */
  reloadCategories(): Promise<void>;
  bump: Bump;
  toast(msg: string): void;
}

export function useCategoryManager(deps: CategoryManagerDeps): CategoryManager {
  const latest = useRef(deps);
  latest.current = deps;
  const [newName, setNewName] = useState('');
  const [editingId, setEditingId] = useState(0);
  const [editingName, setEditingName] = useState('');
  const [pendingDelete, setPendingDelete] = useState<Category | null>(null);
  const [adding, setAdding] = useState(false);
  const addingRef = useRef(false);
  const renaming = useRef(false);
  const deleting = useRef(false);
  const editingNameRef = useRef('');
  editingNameRef.current = editingName;
  const newNameRef = useRef('');
  newNameRef.current = newName;
  const editingIdRef = useRef(0);
  editingIdRef.current = editingId;

  const add = async () => {
    const d = latest.current;
    const name = newNameRef.current.trim();
    if (name === '') return;
    if (!validCategoryName(name)) {
      d.toast(CATEGORY_NAME_TOO_LONG_TEXT);
      return;
    }
    if (addingRef.current) return;
    addingRef.current = true;
    setAdding(true);
    let created: Category | null = null;
    try {
      created = await d.repo.categories.createCategory(name, categoryColorAt(d.categories.length), Date.now());
    } catch {
      return;
    } finally {
      addingRef.current = false;
      setAdding(false);
    }
    if (!created) {
      d.toast('添加失败');
      return;
    }
    setNewName('');
    await d.reloadCategories();
    d.bump(['categories']);
    d.toast('已添加分类 · ' + created.name);
  };

  const startRename = (c: Category) => {
    setEditingId(c.id);
    setEditingName(c.name);
  };

  const cancelRename = () => {
    setEditingId(0);
    setEditingName('');
  };

  const saveRename = async () => {
    const d = latest.current;
    const name = editingNameRef.current.trim();
    if (!validCategoryName(name)) {
      d.toast(CATEGORY_NAME_TOO_LONG_TEXT);
      return;
    }
    if (renaming.current) return;
    renaming.current = true;
    let ok = false;
    try {
      ok = await d.repo.categories.renameCategory(editingIdRef.current, name);
    } catch {
      ok = false;
    } finally {
      renaming.current = false;
    }
    if (!ok) {
      d.toast('改名失败');
      return;
    }
    setEditingId(0);
    setEditingName('');
    await d.reloadCategories();
    d.bump(['categories']);
    d.toast('已改名');
  };
  const confirmDelete = async () => {
    const d = latest.current;
    const target = pendingDelete;
    setPendingDelete(null);
    if (!target || deleting.current) return;
    deleting.current = true;
    let ok: boolean;
    try {
      ok = await d.repo.categories.deleteCategory(target.id);
    } catch {
      // The transaction rolled back: the category and its tasks are as they were.
      return;
    } finally {
      deleting.current = false;
    }
    if (target.id === editingIdRef.current) cancelRename();
    await d.reloadCategories();
    // The category's tasks fall back to no category.
    d.bump(['categories', 'tasks']);
    d.toast(ok ? '已删除分类，其任务已归入未分类' : '删除失败');
  };

  return {
    newName,
    setNewName,
    editingId,
    editingName,
    setEditingName,
    pendingDelete,
    adding,
    add,
    startRename,
    saveRename,
    cancelRename,
    askDelete: (c) => setPendingDelete(c),
    cancelDelete: () => setPendingDelete(null),
    confirmDelete,
  };
}

function RenameInput({ m }: { m: CategoryManager }) {
  const ref = useRef<HTMLInputElement>(null);
  const ime = useComposition();
  useEffect(() => {
    ref.current?.focus();
    ref.current?.select();
  }, []);
  const onKey = (e: JSX.TargetedKeyboardEvent<HTMLInputElement>) => {
    if (ime.owns(e)) return;
    if (e.key === 'Enter') {
      e.preventDefault();
      void m.saveRename();
    } else if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      m.cancelRename();
    }
  };
  return (
    <input
      ref={ref}
      class="input input--sm cat-row__input"
      maxLength={CATEGORY_NAME_MAX}
      aria-label="分类名称"
      value={m.editingName}
      onInput={(e) => m.setEditingName(e.currentTarget.value)}
      onKeyDown={onKey}
      {...ime.handlers}
    />
  );
}

export function CategoryCard({ categories, m }: { categories: readonly Category[]; m: CategoryManager }) {
  const ime = useComposition();
  const onAddKey = ime.onEnter((e) => {
    e.preventDefault();
    void m.add();
  });
  return (
    <div class="card card--gap cat-card" data-category-card="">
      <div class="card__label">{'分类 · ' + categories.length}</div>
      {categories.length === 0 ? <div class="muted cat-card__empty">{CATEGORY_EMPTY_TEXT}</div> : null}
      {categories.map((c) =>
        c.id === m.editingId ? (
          <div key={c.id} class="setting-row cat-row cat-row--editing" data-category-id={String(c.id)}>
            <span class="dot" style={{ background: c.color }} />
            <RenameInput m={m} />
            <button type="button" class="chip-btn chip-btn--active" onClick={() => void m.saveRename()}>
              保存
            </button>
            <button type="button" class="chip-btn" onClick={() => m.cancelRename()}>
              取消
            </button>
          </div>
        ) : (
          <div key={c.id} class="setting-row cat-row" data-category-id={String(c.id)}>
            <span class="dot" style={{ background: c.color }} />
            <span class="setting-row__name">{c.name}</span>
            <button type="button" class="chip-btn" aria-label={'重命名 ' + c.name} onClick={() => m.startRename(c)}>
              重命名
            </button>
            <button type="button" class="chip-btn cat-row__delete" aria-label={'删除 ' + c.name} onClick={() => m.askDelete(c)}>
              删除
            </button>
          </div>
        ),
      )}
      <div class="cat-add">
        <input
          class="input input--sm"
          maxLength={CATEGORY_NAME_MAX}
          placeholder={'新增分类（最多 ' + CATEGORY_NAME_MAX + ' 字）'}
          aria-label="新增分类"
          value={m.newName}
          onInput={(e) => m.setNewName(e.currentTarget.value)}
          onKeyDown={onAddKey}
          {...ime.handlers}
        />
        <button type="button" class="chip-btn chip-btn--active" disabled={m.adding} onClick={() => void m.add()}>
          添加
        </button>
      </div>
    </div>
  );
}

export function CategoryDeleteDialog({ m }: { m: CategoryManager }) {
  const target = m.pendingDelete;
  return (
    <Modal
      open={target !== null}
      title="删除分类"
      message={target ? '「' + target.name + '」下的任务会归入未分类，分类本身不可恢复。' : ''}
      confirmText="删除"
      danger
      onConfirm={() => void m.confirmDelete()}
      onCancel={() => m.cancelDelete()}
    />
  );
}
