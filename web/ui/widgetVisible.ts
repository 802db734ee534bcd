// The widget's shown flag (`mirv.widget.visible`), alone: the main page reads it at its start
// (whether the widget's page is to be made) without the rest of the widget's preferences.
import { logWarn } from './logHelpers';
import { pageStorage } from './storage';

const WINDOW_TAG = '[widgetWindow]';

export const WIDGET_VISIBLE_KEY = 'mirv.widget.visible';

/** False only when the stored text is exactly "false". */
export function loadWidgetVisible(storage: Storage | null = pageStorage()): boolean {
  if (!storage) return true;
  try {
    return storage.getItem(WIDGET_VISIBLE_KEY) !== 'false';
  } catch (e) {
    logWarn(WINDOW_TAG, 'load visible pref failed', e);
    return true;
  }
}

export function storeWidgetVisible(visible: boolean, storage: Storage | null = pageStorage()): void {
  if (!storage) return;
  try {
    storage.setItem(WIDGET_VISIBLE_KEY, visible ? 'true' : 'false');
  } catch (e) {
    logWarn(WINDOW_TAG, 'save visible pref failed', e);
  }
}
