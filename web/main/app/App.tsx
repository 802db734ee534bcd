// The root component of the main page: start-up, what the window shows, the application context,
// the page stack above the tab shell, overlays, toast and undo, event bridges and keyboard.
import { useCallback, useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { notReadyResult } from '../../data/bootstrap';
import { relativeDayLabel } from '../../data/dates';
import { deletedCountMessage, restoredCountMessage, tomorrowStart } from '../../data/edits';
import { initialPageState, startDataLayerForPage, type DataLayerPage, type DataLayerPageState } from '../../data/pageStartup';
import type { Task } from '../../data/task';
import {
  AppCtxProvider,
  emptyToast,
  PageActiveProvider,
  type AppContextValue,
  type MenuAnchor,
  type PageEntry,
  type ToastAction,
  type ToastState,
} from './appContext';
import { AppShell } from './AppShell';
import { logError, logWarn } from './logHelpers';
import { miniToggleLabel, readMiniMode, writeMiniMode } from './mainWindow';
import { OnboardingView } from './OnboardingView';
import type { PaneRegistry } from './panes';
import { primaryModifier } from './platform';
import {
  completedCountText,
  keepVisible,
  rangeIds,
  rescheduledCountText,
  selectAllOrNone,
  toggleId,
  unionIds,
} from './selectionRules';
import { currentAppServices, type AppServices, type CompletionResult, type DeleteSnapshot, type RescheduleTarget } from './services';
import { matchGlobalShortcut } from './shortcuts';
import { readStored, writeStoredOrThrow } from './storage';
import { normalizeTabbar, parseTabbar, serializeTabbar, TABBAR_KEY, type PaneId, type TabbarSlots } from './tabbarConfig';
import { Toast } from './Toast';
import { appViews, type AppViews } from './views';

export const UNDO_MS = 8_000;
export const QUICKADD_RETRY_MS = 80;

export interface AppProps {
  /** Replacements for single services (tests); the rest come from `currentAppServices`. */
  services?: Partial<AppServices>;
  views?: AppViews;
  panes?: PaneRegistry;
}

interface StackItem {
  key: number;
  entry: PageEntry;
}

interface PendingUndo {
  snapshot: DeleteSnapshot;
  count: number;
}

function sameIds(a: readonly number[], b: readonly number[]): boolean {
  return a.length === b.length && a.every((x, i) => x === b[i]);
}

function Frame({ main, sub }: { main: string; sub?: string }) {
  return (
    <div class="app">
      <div class="app__content">
        <div class="empty">
          <div class="empty__main">{main}</div>
          {sub ? <div class="empty__sub">{sub}</div> : null}
        </div>
      </div>
    </div>
  );
}

/** Stand-in for a full page whose module is not part of the build: the bare page frame. */
function BlankPage() {
  return (
    <div class="app">
      <div class="app__content">
        <div class="app__main" />
      </div>
    </div>
  );
}

export function App({ services: extra, views = appViews, panes }: AppProps) {
  const services = useMemo(() => currentAppServices(extra), []); // fixed for the component's life

  // The data layer's start-up state (onboarding status, failure, facade, reminder port, tick),
  // copied on every change of the run that the start-up effect begins.
  const [data, setData] = useState<DataLayerPageState>(() => initialPageState(services.placeholderReminderPort()));
  const [onboardedNow, setOnboardedNow] = useState(false);
  const [toast, setToast] = useState<ToastState>(emptyToast);
  const [menuAnchor, setMenuAnchor] = useState<MenuAnchor | null>(null);
  const [tab, setTab] = useState<PaneId>('today');
  const [paletteOpen, setPaletteOpen] = useState(false);
  const [paletteTasks, setPaletteTasks] = useState<Task[]>([]);
  const [planOpen, setPlanOpen] = useState(false);
  const [reviewOpen, setReviewOpen] = useState(false);
  const [stack, setStack] = useState<StackItem[]>(() => [{ key: 0, entry: { k: 'main' } }]);
  const [selection, setSelection] = useState<number[]>([]);
  const [selectBusy, setSelectBusy] = useState(false);
  const [mini, setMini] = useState(() => readMiniMode());
  const [tabbar, setTabbarState] = useState<TabbarSlots>(() => parseTabbar(readStored(TABBAR_KEY)));

  const { facade: repo, reminder, tick } = data;

  // Values the operations read at the moment they run.
  const alive = useRef(true);
  const page = useRef<DataLayerPage | null>(null);
  const selectionRef = useRef<number[]>([]);
  const anchorRef = useRef(0);
  const busyRef = useRef(false);
  const menuRef = useRef<MenuAnchor | null>(null);
  const miniRef = useRef(mini);
  const pendingUndo = useRef<PendingUndo | null>(null);
  const undoTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const toastCounter = useRef(0);
  const stackKey = useRef(0);
  menuRef.current = menuAnchor;

  // ---- toast and data version ----

  const showToast = useCallback((msg: string, action: ToastAction | null = null): number => {
    toastCounter.current += 1;
    const id = toastCounter.current;
    if (alive.current) setToast({ id, msg, action });
    return id;
  }, []);

  const toastText = useCallback((msg: string) => {
    showToast(msg);
  }, []);

  /** The facade of the running start-up; null until it is ready. */
  const currentRepo = () => page.current?.state.facade ?? null;

  const bump = useCallback(() => {
    page.current?.bump();
  }, []);

  // ---- page stack ----

  const push = useCallback((entry: PageEntry) => {
    stackKey.current += 1;
    const key = stackKey.current;
    setStack((s) => [...s, { key, entry }]);
  }, []);

  const pop = useCallback(() => {
    setStack((s) => (s.length > 1 ? s.slice(0, -1) : s));
  }, []);

  /** Closes one entry (its own page asked); the main entry never goes. */
  const closeEntry = useCallback((key: number) => {
    setStack((s) => (key === 0 ? s : s.filter((item) => item.key !== key)));
  }, []);

  const openTask = useCallback((id: number) => push({ k: 'edit', taskId: id, draftDay: 0 }), []);
  const newTask = useCallback((day?: number) => push({ k: 'edit', taskId: 0, draftDay: day ?? 0 }), []);
  const openSettings = useCallback((section: string) => push({ k: 'settings', section }), []);

  // ---- selection ----

  const setSel = useCallback((next: number[]) => {
    if (sameIds(next, selectionRef.current)) return;
    selectionRef.current = next;
    if (alive.current) setSelection(next);
  }, []);

  const setBusy = useCallback((on: boolean) => {
    busyRef.current = on;
    if (alive.current) setSelectBusy(on);
  }, []);

  const selectTask = useCallback((id: number, range: boolean, visibleIds: readonly number[]) => {
    if (!(id > 0)) return;
    const sel = selectionRef.current;
    const anchor = anchorRef.current;
    let next: number[];
    if (range) next = anchor > 0 && anchor !== id ? unionIds(sel, rangeIds(visibleIds, anchor, id)) : unionIds(sel, [id]);
    else next = toggleId(sel, id);
    anchorRef.current = id;
    setSel(next);
  }, []);

  const clearSelection = useCallback(() => {
    anchorRef.current = 0;
    if (selectionRef.current.length === 0) return;
    setSel([]);
  }, []);

  const selectAllToggle = useCallback((visibleIds: readonly number[]) => {
    setSel(selectAllOrNone(visibleIds, selectionRef.current));
  }, []);

  const pruneSelection = useCallback((visibleIds: readonly number[]) => {
    const sel = selectionRef.current;
    if (visibleIds.length === 0 || sel.length === 0) return;
    const next = keepVisible(sel, visibleIds);
    if (next.length === sel.length) return;
    setSel(next);
  }, []);

  const selectTab = useCallback((id: PaneId) => {
    setTab(id);
  }, []);

  useEffect(() => {
    clearSelection();
  }, [tab]);

  // ---- task operations ----

  /** Completion toggle of the start-up's run, which toasts the next date through `onToggled`. */
  const toggleTask = useCallback(async (id: number): Promise<CompletionResult> => {
    const run = page.current;
    return run ? run.toggleTask(id) : { ...notReadyResult, reminderFailedIds: [] };
  }, []);

  const onToggled = useCallback((result: CompletionResult, now: number) => {
    if (result.nextDueAt > 0) showToast('下一次 · ' + relativeDayLabel(result.nextDueAt, now));
  }, []);

  const undoDelete = useCallback(async (): Promise<void> => {
    const pending = pendingUndo.current;
    if (undoTimer.current !== null) clearTimeout(undoTimer.current);
    undoTimer.current = null;
    pendingUndo.current = null;
    const r = currentRepo();
    if (!pending || !r) return;
    try {
      await services.restoreSnapshot({ tasks: r.tasks, tags: r.tags }, pending.snapshot, Date.now());
    } catch (e) {
      // Nothing may be lost: the snapshot stays pending (unless a newer deletion took its place)
      // with a fresh undo toast, so that the undo can be tried again.
      if (alive.current && pendingUndo.current === null) armUndo(pending.snapshot, pending.count);
      bump();
      logError('[App]', 'undo restore failed', e);
      throw e;
    }
    bump();
    showToast(restoredCountMessage(pending.count, pending.snapshot.title));
  }, []);

  const armUndo = useCallback((snapshot: DeleteSnapshot, count: number) => {
    if (undoTimer.current !== null) clearTimeout(undoTimer.current);
    pendingUndo.current = { snapshot, count };
    const toastId = showToast(deletedCountMessage(count, snapshot.title), { label: '撤销', onClick: () => void undoDelete() });
    undoTimer.current = setTimeout(() => {
      undoTimer.current = null;
      pendingUndo.current = null;
      if (alive.current) setToast((t) => (t.id === toastId ? emptyToast : t));
    }, UNDO_MS);
  }, []);

  const deleteTaskWithUndo = useCallback(async (id: number): Promise<boolean> => {
    const r = currentRepo();
    if (!r || !(id > 0)) return false;
    const snapshot = await services.snapshotTaskTree({ tasks: r.tasks, tags: r.tags }, id);
    if (!snapshot) return false;
    try {
      await services.deleteTaskTree(r, id);
    } catch (e) {
      // Part of the tree may be gone already: it stays restorable through the undo.
      bump();
      armUndo(snapshot, 1);
      throw e;
    }
    bump();
    armUndo(snapshot, 1);
    return true;
  }, []);

  const rescheduleTask = useCallback(async (id: number, day: number): Promise<boolean> => {
    const run = page.current;
    return run ? run.rescheduleTask(id, day) : false;
  }, []);

  const renameTask = useCallback(async (id: number, title: string): Promise<boolean> => {
    const r = currentRepo();
    if (!r || !(id > 0)) return false;
    const task = await r.tasks.queryById(id);
    if (!task) return false;
    if (services.isBlankTitle(title)) {
      showToast('标题不能为空');
      return false;
    }
    const next = services.withNewTitle(task, title, Date.now());
    if (!next) return false;
    const ok = await r.tasks.update(next);
    if (ok) bump();
    return ok;
  }, []);

  const postponeTomorrow = useCallback(async (id: number): Promise<void> => {
    const ok = await rescheduleTask(id, tomorrowStart(Date.now()));
    showToast(ok ? '已改到' + '明天' : '改期失败');
  }, []);

  const pickRescheduleChoice = useCallback(async (choice: string): Promise<void> => {
    const anchor = menuRef.current;
    menuRef.current = null;
    setMenuAnchor(null);
    if (!anchor) return;
    if (choice === 'custom') {
      openTask(anchor.id);
      return;
    }
    if (choice === 'clear') {
      const ok = await rescheduleTask(anchor.id, 0);
      showToast(ok ? '已清除日期' : '改期失败');
      return;
    }
    const target = choice as RescheduleTarget;
    const ok = await rescheduleTask(anchor.id, services.rescheduleTargetDay(target, Date.now()));
    showToast(ok ? '已改到' + services.rescheduleTargetLabel(target) : '改期失败');
  }, []);

  const openTaskMenu = useCallback((id: number, x: number, y: number) => {
    const anchor = { id, x, y };
    menuRef.current = anchor;
    setMenuAnchor(anchor);
  }, []);

  const openPlanToday = useCallback(() => {
    selectTab('today');
    setPlanOpen(true);
  }, []);

  const openReview = useCallback(() => setReviewOpen(true), []);

  const setTabbar = useCallback((value: TabbarSlots) => {
    const next = normalizeTabbar(value.slot4, value.slot5);
    setTabbarState(next);
    try {
      writeStoredOrThrow(TABBAR_KEY, serializeTabbar(next));
    } catch (e) {
      logWarn('[App]', 'write mirv.tabbar failed', e);
    }
  }, []);

  // ---- batch operations on the selection ----

  const completeSelected = useCallback(async (): Promise<void> => {
    const r = currentRepo();
    if (!r || selectionRef.current.length === 0 || busyRef.current) return;
    const ids = [...selectionRef.current];
    setBusy(true);
    let count = 0;
    try {
      for (const id of ids) {
        const task = await r.tasks.queryById(id);
        if (!task || task.done) continue;
        const result = await services.toggleComplete({ tasks: r.tasks, tags: r.tags, reminder: page.current!.state.reminder }, id, Date.now());
        if (result.ok) count += 1;
      }
    } finally {
      setBusy(false);
    }
    clearSelection();
    if (count > 0) {
      bump();
      showToast(completedCountText(count));
    } else {
      showToast('没有可完成的任务');
    }
  }, []);

  const rescheduleSelectedTomorrow = useCallback(async (): Promise<void> => {
    const r = currentRepo();
    if (!r || selectionRef.current.length === 0 || busyRef.current) return;
    const ids = [...selectionRef.current];
    setBusy(true);
    let count = 0;
    try {
      const now = Date.now();
      const day = tomorrowStart(now);
      for (const id of ids) {
        const task = await r.tasks.queryById(id);
        if (!task) continue;
        if (await r.tasks.upsertFull(services.withDueDay(task, day, now))) count += 1;
      }
    } finally {
      setBusy(false);
    }
    clearSelection();
    if (count > 0) {
      bump();
      showToast(rescheduledCountText('明天', count));
    } else {
      showToast('改期失败');
    }
  }, []);

  const deleteSelected = useCallback(async (): Promise<void> => {
    const r = currentRepo();
    if (!r || selectionRef.current.length === 0 || busyRef.current) return;
    const ids = [...selectionRef.current];
    setBusy(true);
    let snapshot: DeleteSnapshot | null;
    let failure: { error: unknown } | null = null;
    try {
      snapshot = await services.snapshotTaskTrees({ tasks: r.tasks, tags: r.tags }, ids);
      if (snapshot) {
        try {
          for (const id of ids) await services.deleteTaskTree(r, id);
        } catch (e) {
          // Some trees may be gone already: they stay restorable through the undo.
          failure = { error: e };
        }
      }
    } finally {
      setBusy(false);
    }
    clearSelection();
    if (!snapshot) {
      showToast('删除失败');
      return;
    }
    bump();
    armUndo(snapshot, ids.length);
    if (failure) throw failure.error;
  }, []);

  // ---- palette actions ----

  const paletteImport = useCallback(async (): Promise<void> => {
    const r = currentRepo();
    if (!r) return;
    try {
      // The import refreshes the pages itself whenever it committed anything.
      const result = await services.runImport(services.importDeps(r), bump);
      showToast(result.message);
    } catch (e) {
      logError('[App]', 'palette import failed', e);
      showToast('导入失败，请重试');
    }
  }, []);

  const paletteExport = useCallback(async (): Promise<void> => {
    const r = currentRepo();
    if (!r) return;
    try {
      const data = await services.loadExportData(r);
      const result = await services.runExport('json', data);
      showToast(result.status === 'canceled' ? '导出已取消' : result.message);
    } catch (e) {
      logError('[App]', 'palette export failed', e);
      showToast('导出失败，请重试');
    }
  }, []);

  // ---- window ----

  const toggleMiniMode = useCallback(async (): Promise<void> => {
    const next = !miniRef.current;
    miniRef.current = next;
    writeMiniMode(next);
    setMini(next);
    const ok = await services.applyWindowMode(next);
    if (!ok) showToast('窗口模式切换失败（可能被系统策略拦截）');
    else showToast(next ? 'mini 模式：已收窄并置顶' : '已恢复普通窗口');
  }, []);

  const focusQuickAdd = useCallback(() => {
    selectTab('today');
    const focus = (): boolean => {
      const el = document.querySelector<HTMLElement>('[data-quickadd]');
      el?.focus();
      return el !== null;
    };
    requestAnimationFrame(() => {
      if (!focus()) setTimeout(focus, QUICKADD_RETRY_MS);
    });
  }, []);

  // ---- start-up, once: the data layer's run, with the event bridges and the tray's next task ----

  useEffect(() => {
    alive.current = true;
    const run = startDataLayerForPage({
      services,
      openTask,
      newTask: () => newTask(),
      postponeTask: postponeTomorrow,
      onToggled,
      onChange: (state) => setData({ ...state }),
    });
    page.current = run;
    // The stored window mode, once, without a toast.
    void services.applyWindowMode(miniRef.current);
    return () => {
      alive.current = false;
      run.stop();
      if (undoTimer.current !== null) clearTimeout(undoTimer.current);
      undoTimer.current = null;
    };
  }, []);

  // ---- palette tasks: loaded when it opens and on every tick while open ----

  useEffect(() => {
    if (!paletteOpen || !repo) return undefined;
    let cancelled = false;
    repo.tasks.queryAllForExport().then(
      (tasks) => {
        if (!cancelled && alive.current) setPaletteTasks(tasks);
      },
      (e: unknown) => logWarn('[App]', 'palette load failed', e),
    );
    return () => {
      cancelled = true;
    };
  }, [paletteOpen, repo, tick]);

  // ---- keyboard ----

  const top = stack[stack.length - 1]!;
  const menuShown = menuAnchor !== null && !!views.RescheduleMenu;
  const overlayOpen =
    menuShown || (paletteOpen && !!views.CommandPalette) || (planOpen && !!views.PlanFlow) || (reviewOpen && !!views.ReviewFlow);

  const onKey = useRef<(e: KeyboardEvent) => void>(() => undefined);
  onKey.current = (e: KeyboardEvent) => {
    const action = matchGlobalShortcut(e);
    if (action) {
      e.preventDefault();
      if (action === 'toggleWindow') void services.toggleMainWindow();
      else focusQuickAdd();
      return;
    }
    if (e.key === 'Escape') {
      if (overlayOpen) return;
      if (top.entry.k === 'settings') pop();
      else if (selectionRef.current.length > 0) clearSelection();
      else pop();
      return;
    }
    if (primaryModifier(e) && (e.key === 'n' || e.key === 'N')) {
      e.preventDefault();
      newTask();
      return;
    }
    if (primaryModifier(e) && (e.key === 'k' || e.key === 'K')) {
      e.preventDefault();
      setPaletteOpen((open) => !open);
    }
  };
  useEffect(() => {
    const listener = (e: KeyboardEvent) => onKey.current(e);
    window.addEventListener('keydown', listener);
    return () => window.removeEventListener('keydown', listener);
  }, []);

  // ---- context value ----

  const ctx = useMemo<AppContextValue | null>(
    () =>
      repo
        ? {
            repo,
            reminder,
            tick,
            bump,
            toggleTask,
            toast: toastText,
            openTask,
            newTask,
            openSettings,
            tabbar,
            setTabbar,
            openTab: selectTab,
            deleteTaskWithUndo,
            undoDelete,
            rescheduleTask,
            renameTask,
            openTaskMenu,
            openPlanToday,
            openReview,
            selection,
            selectBusy,
            selectTask,
            clearSelection,
            selectAllToggle,
            pruneSelection,
            completeSelected,
            rescheduleSelectedTomorrow,
            deleteSelected,
          }
        : null,
    [repo, reminder, tick, tabbar, selection, selectBusy],
  );

  const closePalette = useCallback(() => setPaletteOpen(false), []);
  const onMarkDone = useCallback(() => {
    void services.markOnboardingDone();
    setOnboardedNow(true);
  }, []);

  // ---- what the window shows ----

  if (data.failureText !== '') return <Frame main={data.failureText} sub={data.failureDetail} />;
  if (!data.ready || data.onboarding === null || !ctx) return <Frame main="正在准备数据…" />;
  if (!data.onboarding && !onboardedNow) return <OnboardingView onDone={onMarkDone} />;

  const { TaskEdit, SettingsView, RescheduleMenu, PlanFlow, ReviewFlow, CommandPalette } = views;
  const shellShown = top.entry.k === 'main';

  const renderEntry = (item: StackItem) => {
    const entry = item.entry;
    if (entry.k === 'edit') {
      return TaskEdit ? (
        <TaskEdit taskId={entry.taskId} draftDay={entry.draftDay} onClose={() => closeEntry(item.key)} />
      ) : (
        <BlankPage />
      );
    }
    if (entry.k === 'settings') {
      return SettingsView ? <SettingsView section={entry.section} onBack={() => closeEntry(item.key)} /> : <BlankPage />;
    }
    return null;
  };

  return (
    <AppCtxProvider value={ctx}>
      <div data-shell-host="" style={{ display: shellShown ? 'contents' : 'none' }} aria-hidden={shellShown ? undefined : 'true'}>
        <PageActiveProvider active={shellShown}>
          <AppShell tab={tab} onSelectTab={selectTab} tabbar={tabbar} panes={panes} />
        </PageActiveProvider>
      </div>
      {stack.slice(1).map((item) => {
        const active = item === top;
        return (
          <div
            key={item.key}
            data-page-host={item.entry.k}
            style={{ display: active ? 'contents' : 'none' }}
            aria-hidden={active ? undefined : 'true'}
          >
            <PageActiveProvider active={active}>{renderEntry(item)}</PageActiveProvider>
          </div>
        );
      })}
      <button
        type="button"
        class={mini ? 'mini-toggle mini-toggle--on' : 'mini-toggle'}
        aria-pressed={mini ? 'true' : 'false'}
        title={mini ? '恢复普通窗口' : 'mini 模式：窗口收窄到 420px 并置顶'}
        onClick={() => void toggleMiniMode()}
      >
        {miniToggleLabel(mini)}
      </button>
      {RescheduleMenu ? (
        <RescheduleMenu
          anchor={menuAnchor}
          onPick={(choice) => void pickRescheduleChoice(choice)}
          onClose={() => {
            menuRef.current = null;
            setMenuAnchor(null);
          }}
        />
      ) : null}
      {PlanFlow ? (
        <PlanFlow
          open={planOpen}
          onClose={() => {
            setPlanOpen(false);
            bump();
          }}
        />
      ) : null}
      {ReviewFlow ? (
        <ReviewFlow
          open={reviewOpen}
          onClose={() => {
            setReviewOpen(false);
            bump();
          }}
        />
      ) : null}
      {CommandPalette ? (
        <CommandPalette
          open={paletteOpen}
          tasks={paletteTasks}
          onClose={closePalette}
          onNavigate={selectTab}
          onNewTask={() => newTask()}
          onPlanToday={openPlanToday}
          onImport={() => void paletteImport()}
          onExport={() => void paletteExport()}
          onOpenTask={openTask}
        />
      ) : null}
      <Toast key={toast.id} message={toast.msg} action={toast.action} onDismiss={() => setToast(emptyToast)} />
    </AppCtxProvider>
  );
}
