// A check made on the desktop widget: the widget only reads the store, so the main page writes
// it. One that could not be saved is said (the widget's own card cannot say why).
import type { CompletionResult } from './completion';
import { logWarn } from './log';
import { writeFailureText } from './store';

const TAG = '[widgetCheck]';

/** What a check on the widget that was not saved says; a refusal of the store adds why. */
export const WIDGET_CHECK_FAILED = '小组件上的勾选没能保存';

/**
 * Writes a check made on the widget: '' when it went through, else what to tell (with the
 * store's reason when it refused the write, as every other path says it). Never throws.
 */
export async function widgetCheckSaid(toggle: (taskId: number) => Promise<CompletionResult>, taskId: number): Promise<string> {
  try {
    const result = await toggle(taskId);
    if (result.ok) return '';
    logWarn(TAG, 'check refused', result.message);
    return writeFailureText(WIDGET_CHECK_FAILED, result.message);
  } catch (e) {
    logWarn(TAG, 'check failed', e);
    return writeFailureText(WIDGET_CHECK_FAILED, e);
  }
}
