// The full pages and overlays that the root component draws above the tab shell, each from its
// page folder. Tests hand the root their own set.
import type { ComponentType } from 'preact';
import { RescheduleMenu } from '../cards';
import { TaskEdit } from '../editor';
import { PlanFlow, ReviewFlow } from '../flows';
import { CommandPalette } from '../palette';
import { SettingsView } from '../settings';
import type { CommandPaletteProps, FlowProps, RescheduleMenuProps, SettingsViewProps, TaskEditProps } from './viewProps';

export type { CommandPaletteProps, FlowProps, RescheduleMenuProps, SettingsViewProps, TaskEditProps } from './viewProps';

/** A missing page is drawn as the bare page frame, a missing overlay not at all. */
export interface AppViews {
  TaskEdit?: ComponentType<TaskEditProps>;
  SettingsView?: ComponentType<SettingsViewProps>;
  RescheduleMenu?: ComponentType<RescheduleMenuProps>;
  PlanFlow?: ComponentType<FlowProps>;
  ReviewFlow?: ComponentType<FlowProps>;
  CommandPalette?: ComponentType<CommandPaletteProps>;
}

export const appViews: AppViews = { TaskEdit, SettingsView, RescheduleMenu, PlanFlow, ReviewFlow, CommandPalette };
