// The 我的 tab: three task counts that open smart views in the task sheet, the user's arranged
// entry groups, the settings entries with their summaries, and four sub-views (content, data,
// views, editing the page), drawn by MineViews.tsx. It reads again on every data change and
// whenever the user comes back from a page above it (settings may have changed what the
// summaries show); only the latest of overlapping reads is shown.
import { useEffect, useRef, useState } from 'preact/hooks';
import { normalizeTitle } from '../../data/edits';
import type { ChildStat, TaskSummary } from '../../data/repository';
import type { TaskGroup } from '../../data/taskGroups';
import type { Category, Task, TaskTagRow } from '../../data/task';
import { readDecorations } from '../../data/windows';
import { APP_VERSION } from '../../runtime/version';
import { logWarn } from '../../ui/logHelpers';
import { isDesktopPlatform } from '../../ui/platform';
import { readReduceMotion } from '../../ui/reduceMotion';
import { readTheme, themeLabel } from '../../ui/theme';
import { onWidgetVisibleStored, readWidgetVisible } from '../../ui/widgetLink';
import { useActions, useData, useDataVersion, usePageActive, usePorts } from '../app/appContext';
import { useAlive } from '../app/useAlive';
import { fetchAgentStatus } from '../model/agentBridge';
import type { SettingsSummaryInput } from '../model/settingsSections';
import { readBlockMinutes } from '../model/timeBlocks';
import { toggleAndSay } from '../cards/useQuickToggle';
import { useCategoryManager } from './CategoryCard';
import { emptyTaskSummary, loadMineSnapshot, type MineSnapshot } from './mineData';
import { loadMineLayout, saveMineLayout, type MineCardId, type MineLayout } from './mineLayout';
import { MineContent, MineData, MineEdit, MineHome, MineViewList, type SmartView } from './MineViews';
import { ABOVE_SHEET, TaskSheet, withoutTask } from './TaskSheet';

export type MineView = 'home' | 'content' | 'data' | 'views' | 'edit';

export const SHEET_LOAD_FAILED_TEXT = '读取任务失败';
/** Cards the sheet shows at first, and how many more it reads as the end comes into view. */
export const SHEET_STEP = 50;

/** What may stand above the page and keeps Escape for itself: the sheet and what stands above it. */
const ABOVE_PAGE = '.sheet-mask, ' + ABOVE_SHEET;

const smartViews: Readonly<Record<SmartView, { title: string; hint: string }>> = {
  all: { title: '全部任务', hint: '按截止时间排序，已完成垫底' },
  done: { title: '已完成', hint: '按完成时间倒序' },
  overdue: { title: '逾期任务', hint: '已过截止时间且未完成' },
};

interface MineState {
  summary: TaskSummary;
  categories: Category[];
  notifyEnabled: boolean;
  autostart: boolean;
  widgetVisible: boolean;
  reduceMotion: boolean;
  theme: string;
  timeblockMinutes: number;
  webDavLastSync: string;
  reviewedToday: boolean;
}

/**
 * The sheet as read when it was opened (a card changed from it is changed in place): the first
 * cards of its group in sheet order and how many the group held, with the cards' decorations.
 */
interface SheetState {
  title: string;
  hint: string;
  group: TaskGroup;
  tasks: Task[];
  total: number;
  childStats: ChildStat[];
  tagRows: TaskTagRow[];
  decorated: readonly number[];
}

/** The group behind a smart view: every top-level task, the done ones, or the overdue ones at `now`. */
function sheetGroup(kind: SmartView, now: number): TaskGroup {
  if (kind === 'overdue') return { kind: 'overdue', now };
  return kind === 'done' ? { kind: 'top', done: true } : { kind: 'top' };
}

function initialState(): MineState {
  return {
    summary: { ...emptyTaskSummary },
    categories: [],
    notifyEnabled: false,
    autostart: false,
    widgetVisible: readWidgetVisible(),
    reduceMotion: readReduceMotion(),
    theme: readTheme(),
    timeblockMinutes: readBlockMinutes(),
    webDavLastSync: '',
    reviewedToday: false,
  };
}

/** The snapshot over the state: what a read left out keeps its value. */
function merged(s: MineState, snap: MineSnapshot): MineState {
  return {
    summary: snap.summary ?? s.summary,
    categories: snap.categories ?? s.categories,
    notifyEnabled: snap.notifyEnabled ?? s.notifyEnabled,
    autostart: snap.autostart ?? s.autostart,
    widgetVisible: snap.widgetVisible,
    reduceMotion: snap.reduceMotion,
    theme: snap.theme,
    timeblockMinutes: snap.timeblockMinutes,
    webDavLastSync: snap.webDavLastSync,
    reviewedToday: snap.reviewedToday ?? s.reviewedToday,
  };
}

export function MineTab() {
  const { repo, bump } = useData();
  // The summary, categories, subtask counts, tags, today's review and the stored choices.
  const version = useDataVersion('tasks', 'tags', 'categories', 'reviews', 'prefs');
  const { toast, openTask, toggleTask, deleteTaskWithUndo, openTaskMenu, renameTask, openSettings, openTab, openReview } = useActions();
  const { exchange, runtime } = usePorts();
  const active = usePageActive();
  const alive = useAlive();

  const [state, setState] = useState<MineState>(initialState);
  const [agentOn, setAgentOn] = useState(false);
  const [view, setView] = useState<MineView>('home');
  const [layout, setLayoutState] = useState<MineLayout>(() => loadMineLayout());
  const [sheet, setSheet] = useState<SheetState | null>(null);
  const rootRef = useRef<HTMLDivElement>(null);
  const backRef = useRef<HTMLButtonElement | null>(null);
  const opener = useRef<string | null>(null);

  // ---- reading ----

  // Coming back from a page above (settings) reads again: its changes raise no data change.
  const [returns, setReturns] = useState(0);
  const wasActive = useRef(active);
  useEffect(() => {
    if (active && !wasActive.current) setReturns((n) => n + 1);
    wasActive.current = active;
  }, [active]);

  const reloads = useRef(0);
  useEffect(() => {
    const run = ++reloads.current;
    void loadMineSnapshot(repo, exchange, Date.now()).then((snap) => {
      if (!alive.current || run !== reloads.current) return;
      setState((s) => merged(s, snap));
    });
  }, [repo, version, returns]);

  // Switches changed elsewhere while the page is shown: start at login (the tray's item), the
  // widget's shown flag (its own menu) and notifications (a server that came or went).
  useEffect(() => {
    const offWidget = onWidgetVisibleStored((widgetVisible) => setState((s) => ({ ...s, widgetVisible })));
    const offAutostart = exchange.onAutostartChange?.(() => {
      void exchange.autostartEnabled().then((on) => {
        if (alive.current) setState((s) => ({ ...s, autostart: on === true }));
      });
    });
    const offNotify = exchange.onNotificationChange?.(() => {
      void exchange.notificationPermission().then((on) => {
        if (alive.current) setState((s) => ({ ...s, notifyEnabled: on === true }));
      });
    });
    return () => {
      offWidget();
      offAutostart?.();
      offNotify?.();
    };
  }, [exchange]);

  const agentQueries = useRef(0);
  useEffect(() => {
    const q = ++agentQueries.current;
    void fetchAgentStatus(runtime.invoke).then((status) => {
      if (alive.current && q === agentQueries.current) setAgentOn(status.config.enabled);
    });
  }, [repo, version, returns]);

  const reloadCategories = async () => {
    try {
      const list = await repo.categories.listCategories();
      if (alive.current) setState((s) => ({ ...s, categories: list }));
    } catch (e) {
      logWarn('[MineTab]', 'list categories failed', e);
    }
  };

  const cats = useCategoryManager({ repo, categories: state.categories, reloadCategories, bump, toast });

  // ---- sub-views ----

  const go = (next: MineView, from?: string) => {
    if (from) opener.current = from;
    setView(next);
  };

  useEffect(() => {
    const scroller = rootRef.current?.closest('.app__content');
    if (scroller) scroller.scrollTop = 0;
    if (view !== 'home') {
      backRef.current?.focus({ preventScroll: true });
    } else if (opener.current) {
      rootRef.current?.querySelector<HTMLElement>(opener.current)?.focus({ preventScroll: true });
      opener.current = null;
    }
  }, [view]);

  const setLayout = (next: MineLayout) => {
    saveMineLayout(next);
    setLayoutState(next);
  };

  // ---- smart views and the sheet ----

  const sheetLoads = useRef(0);
  const openSmart = async (kind: SmartView) => {
    const q = ++sheetLoads.current;
    try {
      const group = sheetGroup(kind, Date.now());
      const [total] = await repo.tasks.countGroups([group]);
      const tasks = await repo.tasks.queryGroup(group, SHEET_STEP);
      const deco = await readDecorations(
        repo.tasks,
        tasks.map((t) => t.id),
        null,
        null,
        new Map(),
        (what, e) => logWarn('[MineTab]', what + ' failed', e),
      );
      if (!alive.current || q !== sheetLoads.current) return;
      setSheet({
        ...smartViews[kind],
        group,
        tasks,
        total: total ?? tasks.length,
        childStats: deco.childStats,
        tagRows: deco.tagRows,
        decorated: deco.ids,
      });
    } catch (e) {
      logWarn('[MineTab]', 'smart view failed', e);
      toast(SHEET_LOAD_FAILED_TEXT);
    }
  };

  // The next cards of the sheet: its first ones read again up to SHEET_STEP further, and those
  // not shown yet put after the cards shown (which keep their place and state).
  const moreLoads = useRef(0);
  const moreSheet = async () => {
    const s = sheet;
    if (!s || s.tasks.length >= s.total) return;
    const q = ++moreLoads.current;
    const open = sheetLoads.current;
    try {
      const read = await repo.tasks.queryGroup(s.group, s.tasks.length + SHEET_STEP);
      const have = new Set(s.tasks.map((t) => t.id));
      const added = read.filter((t) => !have.has(t.id));
      const deco = await readDecorations(
        repo.tasks,
        [...s.tasks, ...added].map((t) => t.id),
        { ids: s.decorated, childStats: s.childStats, tagRows: s.tagRows },
        { rows: [], tags: false },
        new Map(),
        (what, e) => logWarn('[MineTab]', what + ' failed', e),
      );
      if (!alive.current || q !== moreLoads.current || open !== sheetLoads.current) return;
      setSheet((cur) =>
        cur
          ? {
              ...cur,
              tasks: [...cur.tasks, ...added.filter((t) => !cur.tasks.some((c) => c.id === t.id))],
              // Nothing more to read: what the group holds now is what is shown.
              total: added.length === 0 ? cur.tasks.length : cur.total,
              childStats: deco.childStats,
              tagRows: deco.tagRows,
              decorated: deco.ids,
            }
          : cur,
      );
    } catch (e) {
      logWarn('[MineTab]', 'smart view failed', e);
      toast(SHEET_LOAD_FAILED_TEXT);
    }
  };

  const patchSheet = (id: number, patch: (t: Task) => Task) =>
    setSheet((s) => (s ? { ...s, tasks: s.tasks.map((t) => (t.id === id ? patch(t) : t)) } : s));

  const sheetToggle = async (id: number) => {
    const result = await toggleAndSay(toggleTask, id, toast, '[MineTab]');
    if (result && alive.current) patchSheet(id, (t) => ({ ...t, done: result.done, doneAt: result.done ? Date.now() : 0 }));
  };

  const sheetDelete = async (id: number) => {
    const ok = await deleteTaskWithUndo(id);
    if (!ok) {
      toast('删除失败');
      return;
    }
    if (alive.current) setSheet((s) => (s ? { ...s, tasks: withoutTask(s.tasks, id), total: Math.max(0, s.total - 1) } : s));
  };

  const sheetRename = async (id: number, text: string) => {
    const ok = await renameTask(id, text);
    if (ok && alive.current) patchSheet(id, (t) => ({ ...t, title: normalizeTitle(text) }));
  };

  // ---- entries ----

  const summaryInput: SettingsSummaryInput = {
    themeLabel: themeLabel(state.theme),
    reduceMotion: state.reduceMotion,
    widgetVisible: state.widgetVisible,
    desktopWidgetSupported: isDesktopPlatform(),
    timeblockMinutes: state.timeblockMinutes,
    notifyEnabled: state.notifyEnabled,
    autostart: state.autostart,
    version: APP_VERSION,
    webDavLastSync: state.webDavLastSync,
    agentEnabled: agentOn,
  };

  const entryAction = (id: MineCardId) => {
    const from = `[data-mine-entry="${id}"]`;
    switch (id) {
      case 'categories':
      case 'anniversary':
      case 'subscriptions':
        return go('content', from);
      case 'stats':
        return openTab('stats');
      case 'views':
        return go('views', from);
      case 'review':
        return openReview();
      case 'sync':
        return go('data', from);
      case 'transfer':
        return openSettings('data');
    }
  };

  // ---- drawing ----

  const back = () => go('home');

  // Escape on a sub-view goes back to the home view, as "‹ 返回" does: while this page is the
  // one in view and nothing above it (the sheet, a dialog, a menu, an inline editor, which take
  // their own Escape) has the key.
  useEffect(() => {
    if (view === 'home' || !active) return undefined;
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape' || e.defaultPrevented || e.isComposing) return;
      const root = rootRef.current;
      if (!root || root.closest('.tabpane--hidden') || document.querySelector(ABOVE_PAGE)) return;
      e.preventDefault();
      go('home');
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [view, active]);

  const body =
    view === 'content' ? (
      <MineContent onBack={back} backRef={backRef} categories={state.categories} cats={cats} />
    ) : view === 'data' ? (
      <MineData onBack={back} backRef={backRef} />
    ) : view === 'views' ? (
      <MineViewList onBack={back} backRef={backRef} />
    ) : view === 'edit' ? (
      <MineEdit onBack={back} backRef={backRef} layout={layout} setLayout={setLayout} />
    ) : (
      <MineHome
        summary={state.summary}
        layout={layout}
        categoryCount={state.categories.length}
        reviewedToday={state.reviewedToday}
        settings={summaryInput}
        onEdit={() => go('edit', '.mine__edit')}
        onSmart={(kind) => void openSmart(kind)}
        onEntry={entryAction}
      />
    );

  return (
    <div class="mine" ref={rootRef} data-mine-view={view}>
      {body}
      <TaskSheet
        open={sheet !== null}
        title={sheet?.title ?? ''}
        hint={sheet?.hint ?? ''}
        tasks={sheet?.tasks ?? []}
        total={sheet?.total}
        onMore={() => void moreSheet()}
        childStats={sheet?.childStats ?? []}
        taskTags={sheet?.tagRows ?? []}
        categories={state.categories}
        onToggle={(id) => void sheetToggle(id)}
        onOpen={openTask}
        onDelete={(id) => void sheetDelete(id)}
        onMenu={openTaskMenu}
        onRename={(id, text) => void sheetRename(id, text)}
        onClose={() => setSheet(null)}
      />
    </div>
  );
}
