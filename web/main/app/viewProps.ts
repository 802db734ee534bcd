// What the root component hands to the full pages and overlays it draws above the tab shell.
// Each page folder exports its component with these props (shell/views.tsx says who is drawn).
import type { ComponentType } from 'preact';
import type { PaletteTask } from '../../data/paletteSearch';
import type { MenuAnchor } from './appContext';
import type { PaneId } from './tabbarConfig';

/** `TaskEdit` (editor/): drawn for every edit entry of the page stack, afresh for each entry. */
export interface TaskEditProps {
  /** 0 = a new task. */
  taskId: number;
  /** A day instant in ms proposed for a new task; 0 = none. */
  draftDay: number;
  /** Pops this page. */
  onClose: () => void;
}

/** `SettingsView` (settings/): drawn for a settings entry of the page stack. */
export interface SettingsViewProps {
  /** A settings section id. */
  section: string;
  /** Pops this page. */
  onBack: () => void;
}

/** `RescheduleMenu` (cards/): always drawn; open while `anchor` is not null. */
export interface RescheduleMenuProps {
  anchor: MenuAnchor | null;
  /** "today", "tomorrow", "nextMonday", "clear" or "custom". */
  onPick: (choice: string) => void;
  onClose: () => void;
}

/** `PlanFlow` and `ReviewFlow` (flows/): always drawn; `onClose` closes and refreshes. */
export interface FlowProps {
  open: boolean;
  onClose: () => void;
}

/** `CommandPalette` (palette/): always drawn. */
export interface CommandPaletteProps {
  open: boolean;
  /** The tasks listed for a query (trimmed and lower-cased): at most five, read for each query. */
  findTasks: (query: string) => Promise<PaletteTask[]>;
  /** The version of the tasks: the open palette asks again when it moves. */
  version: number;
  onClose: () => void;
  onNavigate: (id: PaneId) => void;
  onNewTask: () => void;
  onPlanToday: () => void;
  onImport: () => void;
  onExport: () => void;
  onOpenTask: (id: number) => void;
}

/** The full pages and overlays. A missing page is drawn as the bare page frame, a missing overlay not at all. */
export interface AppViews {
  TaskEdit?: ComponentType<TaskEditProps>;
  SettingsView?: ComponentType<SettingsViewProps>;
  RescheduleMenu?: ComponentType<RescheduleMenuProps>;
  PlanFlow?: ComponentType<FlowProps>;
  ReviewFlow?: ComponentType<FlowProps>;
  CommandPalette?: ComponentType<CommandPaletteProps>;
}
