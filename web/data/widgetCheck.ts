// A check made on the desktop widget: the widget only reads the store, so the main page writes
// it. One that could not be saved is said (the widget's own card cannot say why).
import type { CompletionResult } from './completion';
import { writeSaid } from './store';

const TAG = '[widgetCheck]';

/** What a check on the widget that was not saved says; a refusal of the store adds why. */
export const WIDGET_CHECK_FAILED = '小组件上的勾选没能保存';

/**
 * Writes a check made on the widget: '' when it went through, else what to tell (with the
 * store's reason when it refused the write, as every other path says it). Never throws.
 */
export function widgetCheckSaid(toggle: (taskId: number) => Promise<CompletionResult>, taskId: number): Promise<string> {
  return writeSaid(WIDGET_CHECK_FAILED, TAG, () => toggle(taskId));
}
