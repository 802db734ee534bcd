// The inline row that creates a category: a dot in the colour it will get, the name field,
// "添加" and "取消". Made afresh each time the list page shows it.
import { useEffect, useRef, useState } from 'preact/hooks';
import { CATEGORY_NAME_MAX, categoryColorAt, validCategoryName, type Category } from '../../data/categories';
import { trimWhiteSpace } from '../../data/text';
import { logWarn } from '../../ui/logHelpers';
import { useComposition } from '../../ui/ime';
import { useActions, useData } from '../app/appContext';
import { TAG } from './listData';

export const NAME_EMPTY_TEXT = '请输入分类名';
export const NAME_TOO_LONG_TEXT = '分类名最多 ' + String(CATEGORY_NAME_MAX) + ' 字';
export const ADD_REFUSED_TEXT = '添加失败（可能是重名）';
export const ADD_FAILED_TEXT = '添加失败，请重试';

export interface CategoryEditorProps {
  /** How many categories exist: chooses the colour. */
  count: number;
  onCreated: (category: Category) => void;
  onCancel: () => void;
}

export function CategoryEditor({ count, onCreated, onCancel }: CategoryEditorProps) {
  const { repo } = useData();
  const { bump } = useActions();
  const [name, setName] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const busyRef = useRef(false);
  const ime = useComposition();
  const alive = useRef(true);
  const input = useRef<HTMLInputElement>(null);
  const color = categoryColorAt(count);

  useEffect(() => {
    input.current?.focus();
    return () => {
      alive.current = false;
    };
  }, []);

  const add = async () => {
    const trimmed = trimWhiteSpace(name);
    if (trimmed === '') {
      setError(NAME_EMPTY_TEXT);
      return;
    }
    if (!validCategoryName(trimmed)) {
      setError(NAME_TOO_LONG_TEXT);
      return;
    }
    if (busyRef.current) return;
    busyRef.current = true;
    setBusy(true);
    let created: Category | null = null;
    let failed = false;
    try {
      created = await repo.categories.createCategory(trimmed, color, Date.now());
    } catch (e) {
      logWarn(TAG, 'create category failed', e);
      failed = true;
    } finally {
      // Whatever the answer, the row takes input again.
      busyRef.current = false;
      if (alive.current) setBusy(false);
    }
    if (!created) {
      if (alive.current) setError(failed ? ADD_FAILED_TEXT : ADD_REFUSED_TEXT);
      return;
    }
    bump(['categories']);
    if (!alive.current) return;
    setName('');
    setError('');
    onCreated(created);
  };

  return (
    <div class="add-cat" role="group" aria-label="新建分类">
      <span class="dot" aria-hidden="true" style={{ background: color }} />
      <input
        ref={input}
        class="input input--sm"
        type="text"
        value={name}
        maxLength={CATEGORY_NAME_MAX}
        placeholder={'新建分类（最多 ' + String(CATEGORY_NAME_MAX) + ' 字，回车保存）'}
        aria-label="分类名"
        aria-invalid={error !== '' ? 'true' : undefined}
        aria-describedby={error !== '' ? 'add-cat-err' : undefined}
        onInput={(e) => {
          setName(e.currentTarget.value);
          setError('');
        }}
        {...ime.handlers}
        onKeyDown={(e) => {
          if (e.key === 'Enter') {
            if (ime.owns(e)) return;
            e.preventDefault();
            void add();
          } else if (e.key === 'Escape') {
            e.preventDefault();
            e.stopPropagation();
            onCancel();
          }
        }}
      />
      <button type="button" class="chip-btn add-cat__ok" disabled={busy} aria-busy={busy ? 'true' : undefined} onClick={() => void add()}>
        {busy ? '添加中…' : '添加'}
      </button>
      <button type="button" class="chip-btn" onClick={() => onCancel()}>
        取消
      </button>
      {error !== '' ? (
        <span class="add-cat__err" id="add-cat-err" role="alert">
          {error}
        </span>
      ) : null}
    </div>
  );
}
