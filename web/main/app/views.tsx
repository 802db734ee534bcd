// Full pages and overlays that the root component draws above the tab shell. Each is plugged in
// here when its module is part of the build; a missing one is simply not drawn.
import type { ComponentType } from 'preact';
import type { Task } from '../../data/task';
import { RescheduleMenu } from '../cards';
import type { MenuAnchor } from './appContext';
import type { PaneId } from './tabbarConfig';

export interface TaskEditProps {
  taskId: number;
  draftDay: number;
  onClose: () => void;
}

export interface SettingsViewProps {
  section: string;
  onBack: () => void;
}

export interface RescheduleMenuProps {
  anchor: MenuAnchor | null;
  onPick: (choice: string) => void;
  onClose: () => void;
}

export interface FlowProps {
  open: boolean;
  onClose: () => void;
}

export interface CommandPaletteProps {
  open: boolean;
  tasks: Task[];
  onClose: () => void;
  onNavigate: (id: PaneId) => void;
  onNewTask: () => void;
  onPlanToday: () => void;
  onImport: () => void;
  onExport: () => void;
  onOpenTask: (id: number) => void;
}

export interface AppViews {
  TaskEdit?: ComponentType<TaskEditProps>;
  SettingsView?: ComponentType<SettingsViewProps>;
  RescheduleMenu?: ComponentType<RescheduleMenuProps>;
  PlanFlow?: ComponentType<FlowProps>;
  ReviewFlow?: ComponentType<FlowProps>;
  CommandPalette?: ComponentType<CommandPaletteProps>;
}

export const appViews: AppViews = { RescheduleMenu };
