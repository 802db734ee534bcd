// The full pages and overlays that the root component draws above the tab shell, each from its
// page folder. Tests hand the root their own set. The reschedule menu belongs to the card kit,
// which Today draws anyway; the others are modules of their own, loaded when first opened (the
// editor and the settings draw the bare page frame until then, a closed overlay nothing) or by
// the prefetch once the start is at rest (`lazyViews`).
import { PageFrame } from '../app/PageFrame';
import type { AppViews, CommandPaletteProps, FlowProps, SettingsViewProps, TaskEditProps } from '../app/viewProps';
import { RescheduleMenu } from '../cards';
import { lazyView } from './lazyView';

const bareFrame = () => <PageFrame />;
const TaskEdit = lazyView<TaskEditProps>('editor', () => import('../editor').then((m) => m.TaskEdit), { waiting: bareFrame });
const SettingsView = lazyView<SettingsViewProps>('settings', () => import('../settings').then((m) => m.SettingsView), {
  waiting: bareFrame,
});
const whenOpen = ({ open }: { open: boolean }) => open;
const PlanFlow = lazyView<FlowProps>('plan', () => import('../flows').then((m) => m.PlanFlow), { needed: whenOpen });
const ReviewFlow = lazyView<FlowProps>('review', () => import('../flows').then((m) => m.ReviewFlow), { needed: whenOpen });
const CommandPalette = lazyView<CommandPaletteProps>('palette', () => import('../palette').then((m) => m.CommandPalette), {
  needed: whenOpen,
});

/** The views whose code loads on demand, in the order the prefetch loads them. */
export const lazyViews = [TaskEdit, CommandPalette, SettingsView, PlanFlow, ReviewFlow];

export const appViews: AppViews = { TaskEdit, SettingsView, RescheduleMenu, PlanFlow, ReviewFlow, CommandPalette };
