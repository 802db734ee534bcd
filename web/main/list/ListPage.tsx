// The 清单 tab: a search over all top-level tasks, the categories with their progress and the
// three smart views. Each row opens in place to show its tasks as cards, which take part in the
// multi-selection. The page reads through the repository and reads again when a change touched
// the tasks, tags or categories.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { categoryBrief } from '../../data/categories';
import { childProgressText, percentText, tagLine, tagRowsByTask } from '../../data/edits';
import { repeatShortLabel } from '../../data/repeat';
import type { Task } from '../../data/task';
import { useComposition } from '../../ui/ime';
import { logWarn } from '../../ui/logHelpers';
import { useApp, useDataVersion } from '../app/appContext';
import { useLoad } from '../app/useLoad';
import { EmptyState, PageSelectionBar, TaskCard } from '../cards';
import { CategoryEditor } from './CategoryEditor';
import { loadList, TAG, type ListData } from './listData';
import {
  categoryIdOfKey,
  categoryKey,
  categoryRowColor,
  categoryRowName,
  isSearching,
  isSmartKey,
  nextOpenKey,
  SMART_VIEWS,
  smartList,
  visibleIds as visibleIdsOf,
} from './listModel';
import { useSearch } from './useSearch';

export const ACTION_FAILED_TEXT = '操作失败，请重试';
export const LOAD_FAILED_TEXT = '读取清单失败';
export const SEARCH_FAILED_TEXT = '搜索失败';
export const OPEN_FAILED_TEXT = '读取任务失败';
export const SEARCH_PLACEHOLDER = '搜索标题或备注（空格分词，边打边搜）；#标签 按标签搜';
/** Cards an opened row shows at first, and how many more each "显示更多" adds. */
export const OPEN_STEP = 50;

export function moreText(left: number): string {
  return '显示更多 · 还有 ' + String(left) + ' 项';
}

interface OpenState {
  key: string;
  list: Task[];
  /** How many of the list's cards are drawn; long lists grow by OPEN_STEP on demand. */
  shown: number;
  /** The list of a category row is on its way. */
  pending: boolean;
  failed: boolean;
}

const closed: OpenState = { key: '', list: [], shown: OPEN_STEP, pending: false, failed: false };

export function ListPage() {
  const app = useApp();
  const { repo, selection } = app;
  const version = useDataVersion('tasks', 'tags', 'categories');
  const searchVersion = useDataVersion('tasks', 'tags');
  const alive = useRef(true);
  useEffect(
    () => () => {
      alive.current = false;
    },
    [],
  );

  // ---- data ----

  const [retry, setRetry] = useState(0);
  const last = useRef<ListData | undefined>(undefined);
  const load = useLoad(() => loadList(repo, Date.now(), last.current), [repo, version, retry]);
  const data = load.data;
  if (data) last.current = data;
  const tagsOf = useMemo(() => tagRowsByTask(data?.tagRows ?? []), [data]);

  // ---- search ----

  const [text, setText] = useState('');
  const search = useSearch(repo, searchVersion);
  // A composition searches once, when it ends: its text is final then.
  const ime = useComposition((e) => search.run(e.currentTarget.value));
  const inputRef = useRef<HTMLInputElement>(null);
  const searching = isSearching(text);
  const searchAgain = () => search.run(inputRef.current?.value ?? text);

  // ---- the open row ----

  const [open, setOpen] = useState<OpenState>(closed);
  const openSeq = useRef(0);

  /** Fills the list of the row `key`; `keep` leaves the shown list until the new one comes. */
  const fill = (key: string, d: ListData | undefined, keep: boolean) => {
    const ask = ++openSeq.current;
    if (key === '') {
      setOpen(closed);
      return;
    }
    const shownFor = (o: OpenState) => (keep && o.key === key ? o.shown : OPEN_STEP);
    if (isSmartKey(key)) {
      setOpen((o) => ({ key, list: d ? smartList(d, key) : [], shown: shownFor(o), pending: false, failed: false }));
      return;
    }
    const id = categoryIdOfKey(key);
    if (id === null) {
      setOpen({ ...closed, key });
      return;
    }
    setOpen((o) => (keep && o.key === key ? { ...o, failed: false } : { key, list: [], shown: OPEN_STEP, pending: true, failed: false }));
    let answer: Promise<Task[]>;
    try {
      answer = repo.categories.queryByCategoryId(id);
    } catch (e) {
      answer = Promise.reject(e);
    }
    answer.then(
      (list) => {
        if (alive.current && ask === openSeq.current) setOpen((o) => ({ key, list, shown: shownFor(o), pending: false, failed: false }));
      },
      (e: unknown) => {
        logWarn(TAG, 'category tasks failed', e);
        if (alive.current && ask === openSeq.current) {
          setOpen((o) => ({ key, list: o.key === key ? o.list : [], shown: shownFor(o), pending: false, failed: true }));
        }
      },
    );
  };

  const toggleRow = (key: string) => fill(nextOpenKey(open.key, key), data, false);

  // An open row follows the data: its list is read again after every reload.
  const shownData = useRef(data);
  useEffect(() => {
    if (shownData.current === data) return;
    shownData.current = data;
    if (open.key !== '') fill(open.key, data, true);
  }, [data]);

  // ---- the add-category row ----

  const [adding, setAdding] = useState(false);

  // ---- selection ----

  const picking = selection.length > 0;
  const openShown = open.list.length > open.shown ? open.list.slice(0, open.shown) : open.list;
  const visibleIds = visibleIdsOf(searching, search.results, open.key, openShown);
  const visibleKey = visibleIds.join(',');
  useEffect(() => {
    app.pruneSelection(visibleIds);
  }, [visibleKey]);

  // ---- actions that can fail ----

  const guard = (what: string, work: () => Promise<unknown>) => {
    work().catch((e: unknown) => {
      logWarn(TAG, what + ' failed', e);
      app.toast(ACTION_FAILED_TEXT);
    });
  };

  // ---- drawing ----

  const card = (t: Task) => (
    <TaskCard
      key={`${t.id}-${t.done}`}
      task={t}
      repeatLabel={repeatShortLabel(t.repeatRule)}
      childProgress={childProgressText(data?.childStats ?? [], t.id)}
      tags={tagLine(tagsOf.get(t.id) ?? [], t.id)}
      category={categoryBrief(data?.categories ?? [], t.categoryId)}
      onToggle={(id) =>
        guard('toggle', async () => {
          await app.toggleTask(id);
          searchAgain();
        })
      }
      onOpen={app.openTask}
      onDelete={(id) =>
        guard('delete', async () => {
          if (await app.deleteTaskWithUndo(id)) searchAgain();
        })
      }
      onMenu={app.openTaskMenu}
      selectable={picking}
      selected={selection.includes(t.id)}
      onSelectToggle={(id, extend) => app.selectTask(id, extend, visibleIds)}
      onRename={(id, title) => guard('rename', () => app.renameTask(id, title))}
    />
  );

  // The result cards are made again only when the answer or what they show changes, not on every
  // keystroke of a search that is still on its way.
  const resultCards = useMemo(() => search.results.map(card), [search.results, data, tagsOf, selection, app]);

  const expand = (key: string) => {
    if (open.key !== key) return null;
    if (open.pending) return <div class="expand expand--pending" aria-busy="true" />;
    if (open.failed) {
      return (
        <div class="expand__empty expand__empty--failed" role="alert">
          <span>{OPEN_FAILED_TEXT}</span>
          <button type="button" class="chip-btn" onClick={() => fill(key, data, true)}>
            重试
          </button>
        </div>
      );
    }
    if (open.list.length === 0) return <div class="expand__empty">没有任务</div>;
    const left = open.list.length - openShown.length;
    return (
      <div class="expand" id={'list-open-' + key} data-list-open={key}>
        {openShown.map(card)}
        {left > 0 ? (
          <button type="button" class="expand__more" onClick={() => setOpen((o) => ({ ...o, shown: o.shown + OPEN_STEP }))}>
            {moreText(left)}
          </button>
        ) : null}
      </div>
    );
  };

  const rowButton = (key: string, color: string, name: string, count: string) => {
    const isOpen = open.key === key;
    return (
      <button
        type="button"
        class={isOpen ? 'row-item row-item--open' : 'row-item'}
        aria-expanded={isOpen}
        aria-controls={isOpen ? 'list-open-' + key : undefined}
        data-list-row={key}
        onClick={() => toggleRow(key)}
      >
        <span class="dot" aria-hidden="true" style={{ background: color }} />
        <span class="row-item__name">{name}</span>
        <span class="row-item__count">{count}</span>
        <span class="row-item__count row-item__chevron" aria-hidden="true">
          {isOpen ? '⌄' : '›'}
        </span>
      </button>
    );
  };

  let body;
  if (searching) {
    if (search.failed) {
      body = (
        <div class="list-error" role="alert">
          <span>{SEARCH_FAILED_TEXT}</span>
          <button type="button" class="chip-btn" onClick={searchAgain}>
            重试
          </button>
        </div>
      );
    } else if (search.results.length === 0) {
      // Until the first answer comes there is nothing to say; after it, the empty state stays
      // while the next answer is on its way rather than blinking out at every keystroke.
      body = !search.answered ? null : (
        <EmptyState main="没有匹配的任务" sub="换个关键词，或者清空搜索" action="新建任务" onAction={() => app.newTask()} />
      );
    } else {
      body = (
        <div class={picking ? 'list-pad list-pad--picked list-results' : 'list-pad list-results'} data-list-results="">
          {resultCards}
        </div>
      );
    }
  } else {
    const counts = data?.counts ?? [];
    const lists = data ?? { overdue: [], today: [], nodate: [] };
    body = (
      <div class="list-sections">
        <div class="section-title">分类</div>
        {data && counts.length === 0 ? <div class="expand__empty">还没有分类</div> : null}
        {counts.map((row) => {
          const key = categoryKey(row.categoryId);
          const color = categoryRowColor(row);
          return (
            <div key={key} class="list-cat">
              {rowButton(key, color, categoryRowName(row), String(row.done) + '/' + String(row.total))}
              <div class="list-cat__bar" aria-hidden="true">
                <div class="progress">
                  <div class="progress__fill" style={{ width: percentText(row.done, row.total), background: color }} />
                </div>
              </div>
              {expand(key)}
            </div>
          );
        })}
        <div class="section-title">智能视图</div>
        {SMART_VIEWS.map((v) => (
          <div key={v.key} class="list-smart">
            {rowButton(v.key, v.color, v.label, String(lists[v.key].length))}
            {expand(v.key)}
          </div>
        ))}
      </div>
    );
  }

  return (
    <div class={picking ? 'list-page list-page--picked' : 'list-page'}>
      <PageSelectionBar visibleIds={visibleIds} guard={guard} />
      <div class="list-search" role="search">
        <span class="list-search__field">
          <svg class="list-search__icon" viewBox="0 0 20 20" aria-hidden="true">
            <circle cx="8.5" cy="8.5" r="5.5" />
            <path d="M12.6 12.6 L17 17" />
          </svg>
          <input
            ref={inputRef}
            class="input"
            type="text"
            value={text}
            placeholder={SEARCH_PLACEHOLDER}
            aria-label="搜索任务"
            data-list-search=""
            onInput={(e) => {
              const value = e.currentTarget.value;
              setText(value);
              if (!ime.active() && !(e as unknown as InputEvent).isComposing) search.run(value);
            }}
            {...ime.handlers}
          />
          {text !== '' ? (
            <button
              type="button"
              class="edit__head-btn list-search__clear"
              aria-label="清除搜索"
              title="清除搜索"
              onClick={() => {
                setText('');
                search.run('');
                inputRef.current?.focus();
              }}
            >
              ✕
            </button>
          ) : null}
        </span>
        <button
          type="button"
          class={adding ? 'chip-btn chip-btn--active list-search__add' : 'chip-btn list-search__add'}
          title="新建分类"
          aria-expanded={adding}
          onClick={() => setAdding((a) => !a)}
        >
          ＋ 分类
        </button>
      </div>
      {adding ? (
        <div class="list-addcat">
          <CategoryEditor count={data?.categories.length ?? 0} onCreated={() => setAdding(false)} onCancel={() => setAdding(false)} />
        </div>
      ) : null}
      {load.error !== null ? (
        <div class="list-error" role="alert">
          <span>{data ? LOAD_FAILED_TEXT + '，下面是上次读到的内容' : LOAD_FAILED_TEXT}</span>
          <button type="button" class="chip-btn" onClick={() => setRetry((n) => n + 1)}>
            重试
          </button>
        </div>
      ) : null}
      {body}
    </div>
  );
}
