// What the main window does to the desktop widget: read and set its shown flag and reset it to
// the standard preset. All of it goes through web storage (shared by the three windows) and the
// event "mirv://widget-visible"; the widget window applies both itself (shows, hides, moves).
import type { AppEvents } from '../data/widgetBridge';
import { logWarn } from './logHelpers';
import { pageStorage } from './storage';
import {
  loadWidgetVisible,
  screenWorkArea,
  storeStandardWidget,
  storeWidgetVisible,
  WIDGET_VISIBLE_KEY,
  type WorkArea,
} from './widgetPrefs';

export {
  DEFAULT_WIDGET_GEOMETRY,
  loadWidgetGeometry,
  loadWidgetVisible,
  saveWidgetGeometry,
  screenWorkArea,
  WIDGET_GEOMETRY_KEY,
  WIDGET_VISIBLE_KEY,
} from './widgetPrefs';

/**
 * Calls `listener` with the shown flag whenever another window stores it (the widget hiding
 * itself from its menu, say); answers the remover.
 */
export function onWidgetVisibleStored(
  listener: (visible: boolean) => void,
  target: Pick<Window, 'addEventListener' | 'removeEventListener'> = window,
): () => void {
  const onStorage = (e: StorageEvent) => {
    if (e.key === WIDGET_VISIBLE_KEY || e.key === null) listener(readWidgetVisible());
  };
  target.addEventListener('storage', onStorage);
  return () => target.removeEventListener('storage', onStorage);
}

/** How a page tells the widget window its new flag. */
export type WidgetVisibleEmitter = Pick<AppEvents, 'emitWidgetVisible'>;

/** False only when the stored flag is exactly "false"; no storage, no key or a failed read: shown. */
export function readWidgetVisible(storage: Storage | null = pageStorage()): boolean {
  return loadWidgetVisible(storage);
}

/** Stores the flag and tells the widget window; never fails (a failed emit is only logged). */
export async function setWidgetVisible(
  visible: boolean,
  events: WidgetVisibleEmitter,
  storage: Storage | null = pageStorage(),
): Promise<void> {
  storeWidgetVisible(visible, storage);
  try {
    await events.emitWidgetVisible(visible);
  } catch (e) {
    logWarn('[widgetBridge]', 'emit mirv://widget-visible failed', e);
  }
}

/**
 * Gives the card the standard preset's size (right edge and top kept, fitted to the screen),
 * the standard preset's modules, and shows it. False when the new geometry and preferences
 * could not be stored: visibility is then left alone.
 */
export async function resetWidgetToStandard(
  events: WidgetVisibleEmitter,
  storage: Storage | null = pageStorage(),
  area: () => WorkArea = screenWorkArea,
): Promise<boolean> {
  if (!storeStandardWidget(area(), storage)) return false;
  await setWidgetVisible(true, events, storage);
  return true;
}
