// The 清单 tab: a search over all top-level tasks, the categories with their progress and the
// three smart views. Each row opens in place to show its tasks as cards, which take part in the
// multi-selection. The page reads through the repository and reads again when a change touched
// the tasks, tags or categories.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { categoryBrief } from '../../data/categories';
import { childProgressText, percentText, tagLine, tagRowsByTask } from '../../data/edits';
import { readDecorations, type Decorations } from '../../data/windows';
import { repeatShortLabel } from '../../data/repeat';
import type { Task } from '../../data/task';
import { useComposition } from '../../ui/ime';
import { logWarn } from '../../ui/logHelpers';
import { changedRowsSince, useApp, useData, useDataVersion } from '../app/appContext';
import { useLoad } from '../app/useLoad';
import { EmptyState, MoreRow, PageSelectionBar, TaskCard } from '../cards';
import { toggleAndSay } from '../cards/useQuickToggle';
import { CategoryEditor } from './CategoryEditor';
import { loadList, TAG, type ListData } from './listData';
import {
  categoryKey,
  categoryRowColor,
  categoryRowName,
  isSearching,
  nextOpenKey,
  SEARCH_LIMIT_TEXT,
  searchMoreText,
  SMART_VIEWS,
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

/** The open row ('' for none) and how many of its cards are shown: OPEN_STEP more on each "显示更多". */
interface OpenRow {
  key: string;
  limit: number;
}

const closed: OpenRow = { key: '', limit: OPEN_STEP };

/** Found cards drawn at first, and how many more come as the person scrolls to their end. */
export const RESULTS_STEP = 30;

export function ListPage() {
  const app = useApp();
  const { repo, selection } = app;
  const dataPart = useData();
  const version = useDataVersion('tasks', 'tags', 'categories');
  const categoriesVersion = useDataVersion('categories');
  const searchVersion = useDataVersion('tasks', 'tags');

  // ---- data ----

  const [open, setOpen] = useState<OpenRow>(closed);
  const [retry, setRetry] = useState(0);
  const last = useRef<ListData | undefined>(undefined);
  // The change log as of this drawing: a load patches the open list from the rows written since.
  const latestData = useRef(dataPart);
  latestData.current = dataPart;
  const load = useLoad(() => {
    const shown = last.current;
    const d = latestData.current;
    const change = shown ? changedRowsSince(d, shown.tick, ['tasks', 'tags']) : null;
    return loadList(repo, Date.now(), shown, {
      open: open.key,
      limit: open.limit,
      tick: d.tick,
      change,
      categoriesKey: String(categoriesVersion),
    });
  }, [repo, version, open.key, open.limit, retry]);
  const data = load.data;
  if (data) last.current = data;
  // The open row's cards, once its list is in.
  const openWindow = data?.open && data.open.key === open.key ? data.open.window : null;

  // ---- search ----

  const [text, setText] = useState('');
  // The found cards' subtask counts and tags are read with them: for all of them after a data
  // change (which asks the search again), else for those new among them.
  const resultsRead = useRef<{ tick: number; decorations: Decorations } | null>(null);
  const decorate = async (results: Task[]): Promise<Decorations> => {
    const had = resultsRead.current;
    const tick = latestData.current.tick;
    const change = had && had.tick === tick ? { rows: [], tags: false } : null;
    const decorations = await readDecorations(
      repo.tasks,
      results.map((t) => t.id),
      had?.decorations ?? null,
      change,
      new Map(),
      (what, e) => logWarn(TAG, what + ' failed', e),
    );
    resultsRead.current = { tick, decorations };
    return decorations;
  };
  const search = useSearch(repo, searchVersion, decorate);
  // How many of the found cards are drawn: a screenful and some, more as the person scrolls. A
  // new text starts again from the top; the same text asked again (after a change) keeps it.
  const [drawn, setDrawn] = useState({ text: '', limit: RESULTS_STEP });
  const resultsLimit = drawn.text === text ? drawn.limit : RESULTS_STEP;
  const shownResults = useMemo(() => search.results.slice(0, resultsLimit), [search.results, resultsLimit]);
  // A composition searches once, when it ends: its text is final then.
  const ime = useComposition((e) => search.run(e.currentTarget.value));
  const inputRef = useRef<HTMLInputElement>(null);
  const searching = isSearching(text);
  const searchAgain = () => search.run(inputRef.current?.value ?? text);

  const toggleRow = (key: string) => setOpen({ key: nextOpenKey(open.key, key), limit: OPEN_STEP });

  // ---- the add-category row ----

  const [adding, setAdding] = useState(false);

  // ---- selection ----

  const picking = selection.length > 0;
  const openShown = openWindow?.rows ?? [];
  const visibleIds = visibleIdsOf(searching, shownResults, open.key, openShown);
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

  const decorations = searching ? search.decorations : data;
  const tagsOf = useMemo(() => tagRowsByTask(decorations?.tagRows ?? []), [decorations]);
  const card = (t: Task) => (
    <TaskCard
      key={`${t.id}-${t.done}`}
      task={t}
      repeatLabel={repeatShortLabel(t.repeatRule)}
      childProgress={childProgressText(decorations?.childStats ?? [], t.id)}
      tags={tagLine(tagsOf.get(t.id) ?? [], t.id)}
      category={categoryBrief(data?.categories ?? [], t.categoryId)}
      onToggle={(id) =>
        guard('toggle', async () => {
          if (await toggleAndSay(app.toggleTask, id, app.toast, TAG)) searchAgain();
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
  const resultCards = useMemo(() => shownResults.map(card), [shownResults, data, tagsOf, selection, app]);

  const expand = (key: string) => {
    if (open.key !== key) return null;
    if (!openWindow) {
      if (load.error !== null && !load.loading) {
        return (
          <div class="expand__empty expand__empty--failed" role="alert">
            <span>{OPEN_FAILED_TEXT}</span>
            <button type="button" class="chip-btn" onClick={() => setRetry((n) => n + 1)}>
              重试
            </button>
          </div>
        );
      }
      return <div class="expand expand--pending" aria-busy="true" />;
    }
    if (openWindow.rows.length === 0) return <div class="expand__empty">没有任务</div>;
    const left = openWindow.total - openWindow.rows.length;
    return (
      <div class="expand" id={'list-open-' + key} data-list-open={key}>
        {openWindow.rows.map(card)}
        {/* More cards on a click: the rows below stay within reach of the scroll. */}
        <MoreRow
          left={left}
          class="list-more expand__more"
          onMore={() => setOpen((o) => ({ ...o, limit: Math.max(o.limit, openWindow.rows.length) + OPEN_STEP }))}
        />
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
          <MoreRow
            left={search.results.length - shownResults.length}
            label={search.more ? searchMoreText(shownResults.length) : undefined}
            auto
            onMore={() => setDrawn({ text, limit: resultsLimit + RESULTS_STEP })}
          />
          {search.more && shownResults.length >= search.results.length ? (
            <p class="list-limit" data-list-limit="">
              {SEARCH_LIMIT_TEXT}
            </p>
          ) : null}
        </div>
      );
    }
  } else {
    const counts = data?.counts ?? [];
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
            {rowButton(v.key, v.color, v.label, String(data?.smart[v.key] ?? 0))}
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
