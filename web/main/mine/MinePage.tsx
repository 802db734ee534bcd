// The 我的 tab: three task counts that open smart views in the task sheet, the user's arranged
// entry groups, the settings entries with their summaries, and four sub-views (content, data,
// views, editing the page). It reads again on every data change and whenever the user comes
// back from a page above it (settings may have changed what the summaries show); only the
// latest of overlapping reads is shown.
import type { ComponentChildren, JSX } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { normalizeTitle } from '../../data/edits';
import { reviewEntryText } from '../../data/planReview';
import type { ChildStat, TaskSummary } from '../../data/repository';
import type { Category, Task, TaskTagRow } from '../../data/task';
import { APP_VERSION } from '../../runtime/version';
import { logWarn } from '../../ui/logHelpers';
import { isDesktopPlatform } from '../../ui/platform';
import { readReduceMotion } from '../../ui/reduceMotion';
import { readTheme, themeLabel } from '../../ui/theme';
import { readWidgetVisible } from '../../ui/widgetLink';
import { useActions, useData, useDataVersion, usePageActive, usePorts, useTabbar } from '../app/appContext';
import { isTabInBar, type PaneId } from '../app/tabbarConfig';
import { useAlive } from '../app/useAlive';
import { BackupCard, SubscriptionCard, WebDavCard } from '../backup';
import { fetchAgentStatus } from '../model/agentBridge';
import { settingsSections, settingsSummary, stepSettingsSection, type SettingsSummaryInput } from '../model/settingsSections';
import { readBlockMinutes } from '../model/timeBlocks';
import { AnniversaryCard } from './AnniversaryCard';
import { CategoryCard, CategoryDeleteDialog, useCategoryManager } from './CategoryCard';
import { emptyTaskSummary, loadMineSnapshot, type MineSnapshot } from './mineData';
import {
  defaultMineLayout,
  isMineCardVisible,
  loadMineLayout,
  mineCard,
  mineCardsOfGroup,
  mineGroups,
  moveMineCard,
  saveMineLayout,
  toggleMineCard,
  type MineCardId,
  type MineLayout,
} from './mineLayout';
import { sheetOrder, TaskSheet, withoutTask } from './TaskSheet';

export type MineView = 'home' | 'content' | 'data' | 'views' | 'edit';
type SmartView = 'all' | 'done' | 'overdue';

export const SHEET_LOAD_FAILED_TEXT = '读取任务失败';

const smartViews: Readonly<Record<SmartView, { title: string; hint: string }>> = {
  all: { title: '全部任务', hint: '按截止时间排序，已完成垫底' },
  done: { title: '已完成', hint: '按完成时间倒序' },
  overdue: { title: '逾期任务', hint: '已过截止时间且未完成' },
};

/** The views that the tab bar may lack, in the order the 查看 sub-view lists them. */
const extraViews: ReadonlyArray<{ id: PaneId; name: string; value: string }> = [
  { id: 'calendar', name: '日历', value: '月视图 · 节气与专注色条 ›' },
  { id: 'quadrant', name: '四象限', value: '重要 / 紧急矩阵 ›' },
  { id: 'focus', name: '专注', value: '番茄计时与白噪音 ›' },
];

interface MineState {
  summary: TaskSummary;
  categories: Category[];
  childStats: ChildStat[];
  taskTags: TaskTagRow[];
  notifyEnabled: boolean;
  autostart: boolean;
  widgetVisible: boolean;
  reduceMotion: boolean;
  theme: string;
  timeblockMinutes: number;
  webDavLastSync: string;
  reviewedToday: boolean;
}

interface SheetState {
  title: string;
  hint: string;
  tasks: Task[];
}

function initialState(): MineState {
  return {
    summary: { ...emptyTaskSummary },
    categories: [],
    childStats: [],
    taskTags: [],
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
    childStats: snap.childStats ?? s.childStats,
    taskTags: snap.taskTags ?? s.taskTags,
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

function SubHead({ title, onBack, backRef }: { title: string; onBack: () => void; backRef: { current: HTMLButtonElement | null } }) {
  return (
    <div class="page-head settings__head">
      <button ref={backRef} type="button" class="chip-btn settings__back" aria-label="返回我的" onClick={onBack}>
        ‹ 返回
      </button>
      <h1 class="page-head__title">{title}</h1>
    </div>
  );
}

function EntryCard({ label, children }: { label: string; children: ComponentChildren }) {
  return (
    <div class="card card--gap mine-card">
      <div class="card__label">{label}</div>
      {children}
    </div>
  );
}

export function MineTab() {
  const { repo, bump } = useData();
  // The summary, categories, subtask counts, tags, today's review and the stored choices.
  const version = useDataVersion('tasks', 'tags', 'categories', 'reviews', 'prefs');
  const { toast, openTask, toggleTask, deleteTaskWithUndo, openTaskMenu, renameTask, openSettings, openTab, openReview } = useActions();
  const tabbar = useTabbar();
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
      let list: Task[];
      if (kind === 'overdue') list = await repo.tasks.queryOverdue(Date.now());
      else {
        const top = (await repo.tasks.queryAllForExport()).filter((t) => t.parentId === 0);
        list = kind === 'done' ? top.filter((t) => t.done) : top;
      }
      if (!alive.current || q !== sheetLoads.current) return;
      setSheet({ ...smartViews[kind], tasks: sheetOrder(list) });
    } catch (e) {
      logWarn('[MineTab]', 'smart view failed', e);
      toast(SHEET_LOAD_FAILED_TEXT);
    }
  };

  const patchSheet = (id: number, patch: (t: Task) => Task) =>
    setSheet((s) => (s ? { ...s, tasks: s.tasks.map((t) => (t.id === id ? patch(t) : t)) } : s));

  const sheetToggle = async (id: number) => {
    const result = await toggleTask(id);
    if (result.ok && alive.current) patchSheet(id, (t) => ({ ...t, done: result.done, doneAt: result.done ? Date.now() : 0 }));
  };

  const sheetDelete = async (id: number) => {
    const ok = await deleteTaskWithUndo(id);
    if (!ok) {
      toast('删除失败');
      return;
    }
    if (alive.current) setSheet((s) => (s ? { ...s, tasks: withoutTask(s.tasks, id) } : s));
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

  const entryValue = (id: MineCardId): string => {
    switch (id) {
      case 'categories':
        return state.categories.length + ' 个 ›';
      case 'stats':
        return '本周 / 本月 ›';
      case 'views':
        return '日历 · 四象限 · 专注 ›';
      case 'review':
        return reviewEntryText(state.reviewedToday) + ' ›';
      case 'sync':
        return '同步 · 备份 ›';
      case 'transfer':
        return '导入导出 · 体检 ›';
      default:
        return '›';
    }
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

  const onSettingsKey = (id: string) => (e: JSX.TargetedKeyboardEvent<HTMLButtonElement>) => {
    if (e.key !== 'ArrowDown' && e.key !== 'ArrowUp') return;
    e.preventDefault();
    const next = stepSettingsSection(id, e.key === 'ArrowDown' ? 1 : -1);
    rootRef.current?.querySelector<HTMLElement>(`[data-settings-entry="${next}"]`)?.focus();
  };

  // ---- drawing ----

  const home = (
    <>
      <div class="page-head settings__head mine__head">
        <h1 class="page-head__title">我的</h1>
        <button type="button" class="chip-btn mine__edit" onClick={() => go('edit', '.mine__edit')}>
          编辑
        </button>
      </div>
      <div class="stat-row mine__stats">
        <button type="button" class="stat-cell stat-cell--click" data-mine-stat="all" onClick={() => void openSmart('all')}>
          <span class="stat-cell__value">{state.summary.total}</span>
          <span class="stat-cell__label">全部</span>
        </button>
        <button type="button" class="stat-cell stat-cell--click" data-mine-stat="done" onClick={() => void openSmart('done')}>
          <span class="stat-cell__value">{state.summary.done}</span>
          <span class="stat-cell__label">已完成</span>
        </button>
        <button type="button" class="stat-cell stat-cell--click" data-mine-stat="overdue" onClick={() => void openSmart('overdue')}>
          <span class="stat-cell__value" style={{ color: 'var(--danger)' }}>
            {state.summary.overdue}
          </span>
          <span class="stat-cell__label">逾期</span>
        </button>
      </div>
      {mineGroups.map((g) => {
        const cards = mineCardsOfGroup(layout, g.id);
        if (cards.length === 0) return null;
        return (
          <EntryCard key={g.id} label={g.title}>
            {cards.map((c) => (
              <button key={c.id} type="button" class="setting-row" data-mine-entry={c.id} onClick={() => entryAction(c.id)}>
                <span class="setting-row__name">{c.label}</span>
                <span class="setting-row__value">{entryValue(c.id)}</span>
              </button>
            ))}
          </EntryCard>
        );
      })}
      <EntryCard label="设置">
        {settingsSections.map((s) => (
          <button
            key={s.id}
            type="button"
            class="setting-row"
            data-settings-entry={s.id}
            onClick={() => openSettings(s.id)}
            onKeyDown={onSettingsKey(s.id)}
          >
            <span class="setting-row__name">{s.label}</span>
            <span class="setting-row__value">{settingsSummary(s.id, summaryInput) + ' ›'}</span>
          </button>
        ))}
      </EntryCard>
    </>
  );

  const back = () => go('home');

  const content = (
    <>
      <SubHead title="内容" onBack={back} backRef={backRef} />
      <CategoryCard categories={state.categories} m={cats} />
      <AnniversaryCard />
      <SubscriptionCard />
      <CategoryDeleteDialog m={cats} />
    </>
  );

  const data = (
    <>
      <SubHead title="数据" onBack={back} backRef={backRef} />
      <WebDavCard />
      <BackupCard />
      <EntryCard label="文件">
        <button type="button" class="setting-row" data-mine-file="" onClick={() => openSettings('data')}>
          <span class="setting-row__name">导入 / 导出 / 数据体检</span>
          <span class="setting-row__value">在「设置 · 数据与备份」›</span>
        </button>
        <div class="settings__note">导出是明文，发给别人之前先想一下；导入只合并，不会覆盖现有任务。</div>
      </EntryCard>
    </>
  );

  const views = (
    <>
      <SubHead title="查看" onBack={back} backRef={backRef} />
      <EntryCard label="视图">
        {extraViews
          .filter((v) => !isTabInBar(tabbar, v.id))
          .map((v) => (
            <button key={v.id} type="button" class="setting-row" data-mine-view={v.id} onClick={() => openTab(v.id)}>
              <span class="setting-row__name">{v.name}</span>
              <span class="setting-row__value">{v.value}</span>
            </button>
          ))}
      </EntryCard>
    </>
  );

  const edit = (
    <>
      <div class="page-head settings__head">
        <button ref={backRef} type="button" class="chip-btn settings__back" onClick={back}>
          取消
        </button>
        <h1 class="page-head__title">编辑「我的」</h1>
        <button type="button" class="chip-btn chip-btn--active mine__done" onClick={back}>
          完成
        </button>
      </div>
      <div class="card card--gap mine-card mine-edit">
        <div class="settings__note mine-edit__note">用 ↑ ↓ 调整顺序；关掉右侧开关就在这一页隐藏。</div>
        {layout.order.map((id, i) => {
          const card = mineCard(id);
          const shown = isMineCardVisible(layout, id);
          return (
            <div key={id} class={shown ? 'setting-row mine-edit__row' : 'setting-row mine-edit__row mine-edit__row--off'} data-mine-edit={id}>
              <span class="setting-row__name">{card.label}</span>
              <button type="button" class="chip-btn mine-edit__move" aria-label="上移" disabled={i === 0} onClick={() => setLayout(moveMineCard(layout, id, -1))}>
                ↑
              </button>
              <button
                type="button"
                class="chip-btn mine-edit__move"
                aria-label="下移"
                disabled={i === layout.order.length - 1}
                onClick={() => setLayout(moveMineCard(layout, id, 1))}
              >
                ↓
              </button>
              <label class="switch" aria-label={card.label + ' 显示'}>
                <input type="checkbox" checked={shown} aria-label={card.label + ' 显示'} onChange={() => setLayout(toggleMineCard(layout, id))} />
                <span class="switch__track" aria-hidden="true">
                  <span class="switch__knob" />
                </span>
              </label>
            </div>
          );
        })}
        <button type="button" class="setting-row" data-mine-restore="" onClick={() => setLayout(defaultMineLayout())}>
          <span class="setting-row__name">恢复默认顺序</span>
          <span class="setting-row__value">全部显示 ›</span>
        </button>
      </div>
    </>
  );

  const body = view === 'content' ? content : view === 'data' ? data : view === 'views' ? views : view === 'edit' ? edit : home;

  return (
    <div class="mine" ref={rootRef} data-mine-view={view}>
      {body}
      <TaskSheet
        open={sheet !== null}
        title={sheet?.title ?? ''}
        hint={sheet?.hint ?? ''}
        tasks={sheet?.tasks ?? []}
        childStats={state.childStats}
        taskTags={state.taskTags}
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
