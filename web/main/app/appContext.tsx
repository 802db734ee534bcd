// The application context: the state and operations that every page of the main window reads.
//
// It is split so that a page redraws only for what it reads:
//   useData()            repo, reminder, tick, changes, today, bump — changes with every data change (`tick`)
//   useDataVersion(kinds) the version of the kinds of data a page shows (see data/changes)
//   useActions()         every operation of the root       — stable: never changes
//   useSelectionState()  selection, selectBusy             — changes with the multi-selection
//   useTabbar()          tabbar                            — changes when the tab-bar choice does
//   useClock()           now (ms)                          — changes once a minute and with the day
//   usePorts()           runtime, data layer, exchange, onboarding, window — fixed for the page
//   usePageActive()      whether the page-stack entry it sits in is the top one
//   useDataLive()        whether its tab pane is the one shown (a hidden pane holds its data)
// `useApp()` gives the whole `AppContextValue` (all but the clock and the ports) and redraws
// for any change of it; pages may use it, but the narrow hooks above are cheaper.
// A tab pane that is not shown holds the data part as it was (`HeldDataProvider`): its page
// does not redraw or reload while hidden, and catches up on what changed when it is shown.
import { createContext, type ComponentChildren } from 'preact';
import { useContext, useEffect, useMemo, useRef, useState } from 'preact/hooks';
import {
  everyKindAt,
  rowsChangedSince,
  versionOf,
  type ChangeEntry,
  type ChangeVersions,
  type DataKind,
  type RowChange,
} from '../../data/changes';
import { startOfDay } from '../../data/dates';
import type { CompletionResult } from '../../data/completion';
import type { RepoFacade } from '../../data/bootstrap';
import type { ReminderPort } from '../../data/reminderPort';
import type { MainPorts } from './ports';
import type { PaneId, TabbarSlots } from './tabbarConfig';

export type PageEntry = { k: 'main' } | { k: 'edit'; taskId: number; draftDay: number } | { k: 'settings'; section: string };

export interface ToastAction {
  label: string;
  onClick: () => void;
}

export interface ToastState {
  id: number;
  msg: string;
  action: ToastAction | null;
}

export const emptyToast: Readonly<ToastState> = Object.freeze({ id: 0, msg: '', action: null });

export interface MenuAnchor {
  id: number;
  x: number;
  y: number;
}

/**
 * A writer's signal: the kinds of data it changed (none named: everything) and, where it knows
 * them, the ids of the task rows it wrote (a subtask's parent among them).
 */
export type Bump = (kinds?: readonly DataKind[], rows?: readonly number[]) => void;

/** The data part: what every page that shows data reads, and re-reads when what it shows changed. */
export interface AppData {
  repo: RepoFacade;
  reminder: ReminderPort;
  /** The data version, raised by every change. */
  tick: number;
  /** Per kind of data, the `tick` of its last change. */
  changes: ChangeVersions;
  /** The latest changes with the rows each wrote (see `rowsChangedSince`). */
  log: readonly ChangeEntry[];
  /**
   * The local midnight of the day the data is shown for. The data layer moves it when the day
   * changes, together with the versions of what depends on the day.
   */
  today: number;
  bump: Bump;
}

/** The operations of the root component; each keeps its identity for the page's life. */
export interface AppActions {
  bump: Bump;
  toggleTask: (id: number) => Promise<CompletionResult>;
  toast: (msg: string) => void;
  openTask: (id: number) => void;
  newTask: (day?: number) => void;
  openSettings: (section: string) => void;
  setTabbar: (value: TabbarSlots) => void;
  openTab: (id: PaneId) => void;
  deleteTaskWithUndo: (id: number) => Promise<boolean>;
  undoDelete: () => Promise<void>;
  rescheduleTask: (id: number, day: number) => Promise<boolean>;
  renameTask: (id: number, title: string) => Promise<boolean>;
  openTaskMenu: (id: number, x: number, y: number) => void;
  openPlanToday: () => void;
  openReview: () => void;
  selectTask: (id: number, range: boolean, visibleIds: readonly number[]) => void;
  clearSelection: () => void;
  selectAllToggle: (visibleIds: readonly number[]) => void;
  pruneSelection: (visibleIds: readonly number[]) => void;
  completeSelected: () => Promise<void>;
  rescheduleSelectedTomorrow: () => Promise<void>;
  deleteSelected: () => Promise<void>;
}

export interface AppSelection {
  selection: number[];
  selectBusy: boolean;
}

export interface AppContextValue extends Omit<AppData, 'changes' | 'log' | 'today'>, AppActions, AppSelection {
  /** Absent: every `tick` counts as a change of every kind. */
  changes?: ChangeVersions;
  /** Absent: no change names its rows (readers read everything again). */
  log?: readonly ChangeEntry[];
  /** Absent: the day the provider was first drawn on. */
  today?: number;
  tabbar: TabbarSlots;
}

const DataCtx = createContext<AppData | null>(null);
const ActionsCtx = createContext<AppActions | null>(null);
const SelectionCtx = createContext<AppSelection | null>(null);
const TabbarCtx = createContext<TabbarSlots | null>(null);
const ClockCtx = createContext<number | null>(null);
const PortsCtx = createContext<MainPorts | null>(null);

const OUTSIDE = 'useApp 必须在 <AppCtxProvider> 内使用';

function need<T>(value: T | null): T {
  if (value === null) throw new Error(OUTSIDE);
  return value;
}

export const CLOCK_MS = 60_000;

const noLog: readonly ChangeEntry[] = Object.freeze([]);

/**
 * The minute clock of the pages: `now` taken again every 60,000 ms, when the window comes back
 * (the focus regained, shown again: the minutes it was away show at once) and when the day changes.
 */
function ClockProvider({ today, children }: { today: number; children?: ComponentChildren }) {
  const [beat, setBeat] = useState(0);
  useEffect(() => {
    const again = () => setBeat((n) => n + 1);
    const onVisible = () => {
      if (document.visibilityState !== 'hidden') again();
    };
    const timer = setInterval(again, CLOCK_MS);
    window.addEventListener('focus', again);
    document.addEventListener('visibilitychange', onVisible);
    return () => {
      clearInterval(timer);
      window.removeEventListener('focus', again);
      document.removeEventListener('visibilitychange', onVisible);
    };
  }, []);
  const now = useMemo(() => Date.now(), [beat, today]);
  return <ClockCtx.Provider value={now}>{children}</ClockCtx.Provider>;
}

/**
 * Provides the application context. The value is split into its parts, each kept as long as
 * its members are the same, so that a part's readers redraw only when that part changes.
 */
export function AppCtxProvider({ value, children }: { value: AppContextValue; children?: ComponentChildren }) {
  const { repo, reminder, tick, bump, selection, selectBusy, tabbar } = value;
  const changes = value.changes;
  const log = value.log ?? noLog;
  const [firstDay] = useState(() => startOfDay(Date.now()));
  const today = value.today ?? firstDay;
  const data = useMemo<AppData>(
    () => ({ repo, reminder, tick, changes: changes ?? everyKindAt(tick), log, today, bump }),
    [repo, reminder, tick, changes, log, today, bump],
  );
  const selectionPart = useMemo<AppSelection>(() => ({ selection, selectBusy }), [selection, selectBusy]);
  const actionList = [
    value.bump,
    value.toggleTask,
    value.toast,
    value.openTask,
    value.newTask,
    value.openSettings,
    value.setTabbar,
    value.openTab,
    value.deleteTaskWithUndo,
    value.undoDelete,
    value.rescheduleTask,
    value.renameTask,
    value.openTaskMenu,
    value.openPlanToday,
    value.openReview,
    value.selectTask,
    value.clearSelection,
    value.selectAllToggle,
    value.pruneSelection,
    value.completeSelected,
    value.rescheduleSelectedTomorrow,
    value.deleteSelected,
  ];
  const actions = useMemo<AppActions>(
    () => ({
      bump: value.bump,
      toggleTask: value.toggleTask,
      toast: value.toast,
      openTask: value.openTask,
      newTask: value.newTask,
      openSettings: value.openSettings,
      setTabbar: value.setTabbar,
      openTab: value.openTab,
      deleteTaskWithUndo: value.deleteTaskWithUndo,
      undoDelete: value.undoDelete,
      rescheduleTask: value.rescheduleTask,
      renameTask: value.renameTask,
      openTaskMenu: value.openTaskMenu,
      openPlanToday: value.openPlanToday,
      openReview: value.openReview,
      selectTask: value.selectTask,
      clearSelection: value.clearSelection,
      selectAllToggle: value.selectAllToggle,
      pruneSelection: value.pruneSelection,
      completeSelected: value.completeSelected,
      rescheduleSelectedTomorrow: value.rescheduleSelectedTomorrow,
      deleteSelected: value.deleteSelected,
    }),
    actionList,
  );
  return (
    <ActionsCtx.Provider value={actions}>
      <DataCtx.Provider value={data}>
        <SelectionCtx.Provider value={selectionPart}>
          <TabbarCtx.Provider value={tabbar}>
            <ClockProvider today={today}>{children}</ClockProvider>
          </TabbarCtx.Provider>
        </SelectionCtx.Provider>
      </DataCtx.Provider>
    </ActionsCtx.Provider>
  );
}

export function useData(): AppData {
  return need(useContext(DataCtx));
}

/**
 * The version of the data a page shows: it moves only when a change touched one of `kinds`.
 * A load that lists it among its inputs runs again exactly then.
 */
export function useDataVersion(...kinds: DataKind[]): number {
  return versionOf(useData().changes, kinds);
}

/**
 * What changed of the `kinds` a page shows since it read them at data version `since`: the task
 * rows written, or null when it must read everything again (see `rowsChangedSince`).
 */
export function changedRowsSince(
  data: Pick<AppData, 'log' | 'changes' | 'tick'>,
  since: number,
  kinds: readonly DataKind[],
): RowChange | null {
  return rowsChangedSince(data.log, since, data.tick, kinds);
}

/**
 * Gives its children the data part as it was when `live` was last true: while not live they
 * see no change (and do not redraw for one); once live again they see the latest.
 */
export function HeldDataProvider({ live, children }: { live: boolean; children?: ComponentChildren }) {
  const data = useContext(DataCtx);
  const held = useRef(data);
  if (live) held.current = data;
  return (
    <DataCtx.Provider value={held.current}>
      <LiveCtx.Provider value={live}>{children}</LiveCtx.Provider>
    </DataCtx.Provider>
  );
}

const LiveCtx = createContext<boolean>(true);

/** Whether the data a page sees is live: its tab pane is the one shown (outside a pane: true). */
export function useDataLive(): boolean {
  return useContext(LiveCtx);
}

export function useActions(): AppActions {
  return need(useContext(ActionsCtx));
}

export function useSelectionState(): AppSelection {
  return need(useContext(SelectionCtx));
}

export function useTabbar(): TabbarSlots {
  return need(useContext(TabbarCtx));
}

/** The current time in ms, taken again every minute. */
export function useClock(): number {
  return need(useContext(ClockCtx));
}

/** The whole application context; redraws for every change of any of its parts. */
export function useApp(): AppContextValue {
  const data = useContext(DataCtx);
  const actions = useContext(ActionsCtx);
  const selection = useContext(SelectionCtx);
  const tabbar = useContext(TabbarCtx);
  const value = useMemo(
    () => (data && actions && selection && tabbar ? { ...actions, ...data, ...selection, tabbar } : null),
    [data, actions, selection, tabbar],
  );
  return need(value);
}

/** The page's runtime object, data layer, exchange, onboarding and window, made once by its start-up. */
export function PortsProvider({ ports, children }: { ports: MainPorts; children?: ComponentChildren }) {
  return <PortsCtx.Provider value={ports}>{children}</PortsCtx.Provider>;
}

export function usePorts(): MainPorts {
  const ports = useContext(PortsCtx);
  if (!ports) throw new Error('usePorts 必须在 <PortsProvider> 内使用');
  return ports;
}

// Every page-stack entry stays mounted so that nothing typed into a covered page is lost; only
// the top entry is shown. A page that listens on the window (a save key, say) acts only while
// `usePageActive` is true.
const PageActiveCtx = createContext<boolean>(true);

export function PageActiveProvider({ active, children }: { active: boolean; children?: ComponentChildren }) {
  return <PageActiveCtx.Provider value={active}>{children}</PageActiveCtx.Provider>;
}

export function usePageActive(): boolean {
  return useContext(PageActiveCtx);
}
