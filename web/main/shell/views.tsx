// The full pages and overlays that the root component draws above the tab shell, each from its
// page folder. Tests hand the root their own set.
import type { AppViews } from '../app/viewProps';
import { RescheduleMenu } from '../cards';
import { TaskEdit } from '../editor';
import { PlanFlow, ReviewFlow } from '../flows';
import { CommandPalette } from '../palette';
import { SettingsView } from '../settings';

export const appViews: AppViews = { TaskEdit, SettingsView, RescheduleMenu, PlanFlow, ReviewFlow, CommandPalette };
