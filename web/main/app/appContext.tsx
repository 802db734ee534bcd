// The application context: the state and operations that every page of the main window reads.
import { createContext, type ComponentChildren } from 'preact';
import { useContext } from 'preact/hooks';
import type { TabbarSlots, PaneId } from './tabbarConfig';
import type { CompletionResult, RepoFacade, ReminderPort } from './services';

export type PageEntry =
  | { k: 'main' }
  | { k: 'edit'; taskId: number; draftDay: number }
  | { k: 'settings'; section: string };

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

export interface AppContextValue {
  repo: RepoFacade;
  reminder: ReminderPort;
  tick: number;
  bump: () => void;
  toggleTask: (id: number) => Promise<CompletionResult>;
  toast: (msg: string) => void;
  openTask: (id: number) => void;
  newTask: (day?: number) => void;
  openSettings: (section: string) => void;
  tabbar: TabbarSlots;
  setTabbar: (value: TabbarSlots) => void;
  openTab: (id: PaneId) => void;
  deleteTaskWithUndo: (id: number) => Promise<boolean>;
  undoDelete: () => Promise<void>;
  rescheduleTask: (id: number, day: number) => Promise<boolean>;
  renameTask: (id: number, title: string) => Promise<boolean>;
  openTaskMenu: (id: number, x: number, y: number) => void;
  openPlanToday: () => void;
  openReview: () => void;
  selection: number[];
  selectBusy: boolean;
  selectTask: (id: number, range: boolean, visibleIds: readonly number[]) => void;
  clearSelection: () => void;
  selectAllToggle: (visibleIds: readonly number[]) => void;
  pruneSelection: (visibleIds: readonly number[]) => void;
  completeSelected: () => Promise<void>;
  rescheduleSelectedTomorrow: () => Promise<void>;
  deleteSelected: () => Promise<void>;
}

const AppCtx = createContext<AppContextValue | null>(null);

export function AppCtxProvider({ value, children }: { value: AppContextValue; children?: ComponentChildren }) {
  return <AppCtx.Provider value={value}>{children}</AppCtx.Provider>;
}

export function useApp(): AppContextValue {
  const value = useContext(AppCtx);
  if (!value) throw new Error('useApp 必须在 <AppCtxProvider> 内使用');
  return value;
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
