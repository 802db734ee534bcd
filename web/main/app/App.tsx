// The root component of the main page: runs the data layer's start-up, decides what the window
// shows, and holds the application state that the pages read through the context (see
// appContext): the page stack above the tab shell, the overlays, the toast with its undo, the
// selection, mini mode and the tab bar. The state and its operations live in the hooks beside it.
import type { ComponentChildren } from 'preact';
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { relativeDayLabel } from '../../data/dates';
import { usePageTab } from '../../ui/layer';
import type { CompletionResult } from '../../data/completion';
import { AppCtxProvider, PageActiveProvider, PortsProvider, type AppContextValue } from './appContext';
import { AppShell, type PaneRegistry } from './AppShell';
import type { PaneId } from './tabbarConfig';
import { miniToggleLabel, toggleMainWindow } from './mainWindow';
import { OnboardingView } from './OnboardingView';
import { PageFrame } from './PageFrame';
import type { MainPorts } from './ports';
import { LogsAsideNotice, RecoveryScreen, StoreNotice, WithPaths } from './RecoveryScreen';
import { Toast } from './Toast';
import { focusQuickAddInput, useAppKeys } from './useAppKeys';
import { useAlive } from './useAlive';
import { useBatchActions } from './useBatchActions';
import { useFlows } from './useFlows';
import { useMiniMode } from './useMiniMode';
import { usePageStack, type StackItem } from './usePageStack';
import { usePalette } from './usePalette';
import { useSelection } from './useSelection';
import { useStartup } from './useStartup';
import { useTabs } from './useTabs';
import { mainWindowSeen, sayTrayFailure, tellWhileHidden, type TrayFailurePorts } from './trayFailure';
import { RESCHEDULE_FAILED, useTaskMenu } from './useTaskMenu';
import { useToast } from './useToast';
import { useUndoDelete } from './useUndoDelete';
import type { AppViews } from './viewProps';
import './app.css';

export { UNDO_MS } from './useUndoDelete';
export { QUICKADD_RETRY_MS } from './useAppKeys';

export interface AppProps {
  /** What the page's start-up made: runtime, data layer, exchange, onboarding, window. */
  ports: MainPorts;
  /** The full pages and overlays (the build's are in shell/; tests hand their own). */
  views?: AppViews;
  /** The pages of the shell's panes (the build's are in shell/; tests hand their own). */
  panes?: PaneRegistry;
}

/** The loading and failure screens: the page frame with one empty-state block, and a notice above it. */
function Frame({ main, sub, banner, children }: { main: string; sub?: string; banner?: ComponentChildren; children?: ComponentChildren }) {
  return (
    <div class="app">
      {banner}
      <div class="app__content">
        <div class="empty">
          <div class="empty__main">{main}</div>
          {sub ? (
            <div class="empty__sub">
              <WithPaths text={sub} />
            </div>
          ) : null}
          {children}
        </div>
      </div>
    </div>
  );
}

/**
 * A page stacked over the tabs: only the top one is drawn, and it keeps Tab among its own
 * controls (see ui/layer: the tabs it covers are not drawn and not inert).
 */
function PageHost({ kind, active, children }: { kind: string; active: boolean; children?: ComponentChildren }) {
  const ref = useRef<HTMLDivElement>(null);
  usePageTab(active, ref);
  return (
    <div
      ref={ref}
      data-page-host={kind}
      class="page-host"
      tabIndex={-1}
      style={active ? undefined : { display: 'none' }}
      aria-hidden={active ? undefined : 'true'}
      data-covered={active ? undefined : ''}
    >
      <PageActiveProvider active={active}>{children}</PageActiveProvider>
    </div>
  );
}

const noViews: AppViews = {};
const noPanes: PaneRegistry = {};

export function App({ ports, views = noViews, panes = noPanes }: AppProps) {
  const alive = useAlive();
  const toast = useToast(alive);
  const pages = usePageStack();
  const tabs = useTabs();
  const sel = useSelection(alive);

  // A tray item that failed is said in the window, and by a notification while it is hidden.
  const trayPorts: TrayFailurePorts = {
    toast: (text) => toast.showToast(text),
    windowSeen: () => mainWindowSeen(() => ports.window.isVisible()),
    notify: (title, body) => ports.data.notifier.notifyText(title, body, 0),
  };

  // The run calls back for tray, widget and notification events; `menu` is made below.
  const startup = useStartup(ports, {
    openTask: pages.openTask,
    newTask: () => pages.newTask(),
    postponeTask: async (id) => {
      if (!(await menu.postponeTomorrow(id))) await tellWhileHidden(RESCHEDULE_FAILED, trayPorts);
    },
    onToggled: (result: CompletionResult, now: number) => {
      if (result.nextDueAt > 0) toast.showToast('下一次 · ' + relativeDayLabel(result.nextDueAt, now));
    },
    trayFailed: (text) => void sayTrayFailure(text, trayPorts),
  });
  const { state, bump, currentRepo } = startup;
  const { facade: repo, reminder, tick, changes, log, today } = state;

  const menu = useTaskMenu({
    currentRepo,
    bump,
    rescheduleTask: startup.rescheduleTask,
    openTask: pages.openTask,
    toast,
  });
  const undo = useUndoDelete({ alive, currentRepo, bump, toast });
  const batch = useBatchActions({ currentRepo, currentReminder: startup.currentReminder, bump, selection: sel, toast, undo });
  const palette = usePalette({ alive, exchange: ports.exchange, repo, currentRepo, bump, toast });
  const flows = useFlows({ openTab: tabs.openTab, bump });
  const mini = useMiniMode(ports.window, toast);

  const [onboardedNow, setOnboardedNow] = useState(false);

  // mirv.db replaced, moved away or deleted: whatever holds ids of the file the page showed goes
  // with its cards, before the file now at the place is adopted (open pages, the selection,
  // the task menu, the toast with its undo).
  useLayoutEffect(() => {
    if (state.dropped === 0) return;
    for (const item of pages.stack.slice(1)) pages.closeEntry(item.key);
    sel.clearSelection();
    menu.closeTaskMenu();
    toast.dismiss();
  }, [state.dropped]);

  // Every change of the current tab clears the selection.
  const openTab = tabs.openTab;
  useEffect(() => {
    sel.clearSelection();
  }, [tabs.tab]);

  // The palette's jumps and 计划今天 act on the tabs: a page stacked over them goes first, so that
  // what they do is shown.
  const paletteTab = useCallback((id: PaneId) => {
    pages.toMain();
    openTab(id);
  }, []);
  const palettePlanToday = useCallback(() => {
    pages.toMain();
    flows.openPlanToday();
  }, []);

  const focusQuickAdd = useCallback(() => {
    openTab('today');
    focusQuickAddInput();
  }, []);

  const top = pages.top;
  const menuShown = menu.menuAnchor !== null && !!views.RescheduleMenu;
  const overlayOpen =
    menuShown ||
    (palette.paletteOpen && !!views.CommandPalette) ||
    (flows.planOpen && !!views.PlanFlow) ||
    (flows.reviewOpen && !!views.ReviewFlow);

  useAppKeys({
    overlayOpen,
    paletteOpen: palette.paletteOpen && !!views.CommandPalette,
    settingsOnTop: top.entry.k === 'settings',
    hasSelection: () => sel.selectionRef.current.length > 0,
    toggleWindow: () => void toggleMainWindow(() => ports.window),
    focusQuickAdd,
    pop: pages.pop,
    clearSelection: sel.clearSelection,
    newTask: () => pages.newTask(),
    togglePalette: palette.togglePalette,
  });

  const ctx = useMemo<AppContextValue | null>(
    () =>
      repo
        ? {
            repo,
            reminder,
            tick,
            changes,
            log,
            today,
            bump,
            toggleTask: startup.toggleTask,
            toast: toast.toastText,
            openTask: pages.openTask,
            newTask: pages.newTask,
            openSettings: pages.openSettings,
            tabbar: tabs.tabbar,
            setTabbar: tabs.setTabbar,
            openTab,
            deleteTaskWithUndo: undo.deleteTaskWithUndo,
            undoDelete: undo.undoDelete,
            rescheduleTask: startup.rescheduleTask,
            renameTask: menu.renameTask,
            openTaskMenu: menu.openTaskMenu,
            openPlanToday: flows.openPlanToday,
            openReview: flows.openReview,
            selection: sel.selection,
            selectBusy: sel.selectBusy,
            selectTask: sel.selectTask,
            clearSelection: sel.clearSelection,
            selectAllToggle: sel.selectAllToggle,
            pruneSelection: sel.pruneSelection,
            completeSelected: batch.completeSelected,
            rescheduleSelectedTomorrow: batch.rescheduleSelectedTomorrow,
            deleteSelected: batch.deleteSelected,
          }
        : null,
    [repo, reminder, tick, changes, log, today, tabs.tabbar, sel.selection, sel.selectBusy],
  );

  const onOnboarded = useCallback(() => {
    void ports.onboarding.markDone();
    setOnboardedNow(true);
  }, []);

  // ---- what the window shows ----

  // Logs of committed changes set aside are told above whatever the window shows, until seen.
  const logsNotice =
    state.logsAside.length > 0 ? <LogsAsideNotice path={state.storePath} logs={state.logsAside} onSeen={startup.seeLogsAside} /> : null;

  if (state.failureText !== '')
    return (
      <Frame main={state.failureText} sub={state.failureDetail} banner={logsNotice}>
        {state.failureFault === 'damaged' && ports.recovery ? (
          <RecoveryScreen port={ports.recovery} recover={startup.recoverStore} onRecovered={(message) => toast.toastText(message)} />
        ) : null}
      </Frame>
    );
  // Another program holds the store: said, with where it is, until the start gets through.
  if (!state.ready && state.waiting !== '') return <Frame main={state.waiting} sub={state.waitingDetail} banner={logsNotice} />;
  if (!state.ready || state.onboarding === null || !ctx) return <Frame main="正在准备数据…" banner={logsNotice} />;
  if (!state.onboarding && !onboardedNow) return <OnboardingView onDone={onOnboarded} />;

  const { TaskEdit, SettingsView, RescheduleMenu, PlanFlow, ReviewFlow, CommandPalette } = views;
  const shellShown = top.entry.k === 'main';

  const renderEntry = (item: StackItem) => {
    const entry = item.entry;
    if (entry.k === 'edit') {
      return TaskEdit ? (
        <TaskEdit taskId={entry.taskId} draftDay={entry.draftDay} onClose={() => pages.closeEntry(item.key)} />
      ) : (
        <PageFrame />
      );
    }
    if (entry.k === 'settings') {
      return SettingsView ? <SettingsView section={entry.section} onBack={() => pages.closeEntry(item.key)} /> : <PageFrame />;
    }
    return null;
  };

  return (
    <PortsProvider ports={ports}>
      <AppCtxProvider value={ctx}>
        {/* A page stacked over the tabs covers them: the tabs stay as they are, only not drawn (see app.css), and the page keeps Tab. */}
        <div
          data-shell-host=""
          class={shellShown ? 'shell-host' : 'shell-host shell-host--covered'}
          aria-hidden={shellShown ? undefined : 'true'}
          // Covered, it is out of reach whole; shown, a dialog over the window looks into it (see ui/layer).
          data-covered={shellShown ? undefined : ''}
          data-layer-split={shellShown ? '' : undefined}
        >
          <PageActiveProvider active={shellShown}>
            <AppShell
              tab={tabs.tab}
              onSelectTab={openTab}
              tabbar={tabs.tabbar}
              panes={panes}
              banner={
                <>
                  {logsNotice}
                  {state.notice !== '' ? <StoreNotice text={state.notice} detail={state.noticeDetail} /> : null}
                </>
              }
            />
          </PageActiveProvider>
        </div>
        {pages.stack.slice(1).map((item) => (
          <PageHost key={item.key} kind={item.entry.k} active={item === top}>
            {renderEntry(item)}
          </PageHost>
        ))}
        <button
          type="button"
          class={mini.mini ? 'mini-toggle mini-toggle--on' : 'mini-toggle'}
          aria-pressed={mini.mini ? 'true' : 'false'}
          title={mini.mini ? '恢复普通窗口' : 'mini 模式：窗口收窄到 420px 并置顶'}
          onClick={() => void mini.toggleMiniMode()}
        >
          {miniToggleLabel(mini.mini)}
        </button>
        {RescheduleMenu ? (
          <RescheduleMenu
            anchor={menu.menuAnchor}
            onPick={(choice) => void menu.pickRescheduleChoice(choice)}
            onClose={menu.closeTaskMenu}
          />
        ) : null}
        {PlanFlow ? <PlanFlow open={flows.planOpen} onClose={flows.closePlan} /> : null}
        {ReviewFlow ? <ReviewFlow open={flows.reviewOpen} onClose={flows.closeReview} /> : null}
        {CommandPalette ? (
          <CommandPalette
            open={palette.paletteOpen}
            findTasks={palette.findPaletteTasks}
            version={changes.tasks}
            onClose={palette.closePalette}
            onNavigate={paletteTab}
            onNewTask={() => pages.newTask()}
            onPlanToday={palettePlanToday}
            onImport={() => void palette.paletteImport()}
            onExport={() => void palette.paletteExport()}
            onOpenTask={pages.openTask}
          />
        ) : null}
        <Toast key={toast.toast.id} message={toast.toast.msg} action={toast.toast.action} onDismiss={toast.dismiss} />
      </AppCtxProvider>
    </PortsProvider>
  );
}
