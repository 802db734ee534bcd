// What the main window does to the desktop widget: read and set its shown flag and reset it to
// the standard preset. All of it goes through web storage (shared by the three windows) and the
// event "mirv://widget-visible"; the widget window applies both itself (shows, hides, moves).
import type { AppEvents } from '../data/widgetBridge';
import { logWarn } from './logHelpers';
import { pageStorage } from './storage';
import { loadWidgetPrefs, modulesForPreset, presetGeometry, writeWidgetPrefs, type WidgetGeometry, type WorkArea } from './widgetPrefs';

export const WIDGET_VISIBLE_KEY = 'mirv.widget.visible';
export const WIDGET_GEOMETRY_KEY = 'mirv.widget.geometry';
export const DEFAULT_WIDGET_GEOMETRY: Readonly<WidgetGeometry> = Object.freeze({ x: 60, y: 60, w: 360, h: 300 });

const TAG = '[widgetWindow]';

/** How a page tells the widget window its new flag. */
export type WidgetVisibleEmitter = Pick<AppEvents, 'emitWidgetVisible'>;

/** False only when the stored flag is exactly "false"; no storage, no key or a failed read: shown. */
export function readWidgetVisible(storage: Storage | null = pageStorage()): boolean {
  if (!storage) return true;
  try {
    return storage.getItem(WIDGET_VISIBLE_KEY) !== 'false';
  } catch (e) {
    logWarn(TAG, 'load visible pref failed', e);
    return true;
  }
}

/** The same reader under the widget window's name for it. */
export const loadWidgetVisible = readWidgetVisible;

function storeWidgetVisible(visible: boolean, storage: Storage | null): void {
  if (!storage) return;
  try {
    storage.setItem(WIDGET_VISIBLE_KEY, visible ? 'true' : 'false');
  } catch (e) {
    logWarn(TAG, 'save visible pref failed', e);
  }
}

/** Stores the flag and tells the widget window; never fails (the emitter logs its own failure). */
export async function setWidgetVisible(visible: boolean, events: WidgetVisibleEmitter, storage: Storage | null = pageStorage()): Promise<void> {
  storeWidgetVisible(visible, storage);
  try {
    await events.emitWidgetVisible(visible);
  } catch (e) {
    logWarn('[widgetBridge]', 'emit mirv://widget-visible failed', e);
  }
}

/** The screen's available area in physical pixels, or null when the page cannot tell. */
export function screenWorkArea(): WorkArea {
  try {
    if (typeof window === 'undefined' || !window.screen) return null;
    const ratio = typeof window.devicePixelRatio === 'number' && window.devicePixelRatio > 0 ? window.devicePixelRatio : 1;
    const s = window.screen as Screen & { availLeft?: number; availTop?: number };
    const round = (v: number) => Math.floor(v * ratio + 0.5);
    const w = round(s.availWidth);
    const h = round(s.availHeight);
    if (!(w > 0) || !(h > 0)) return null;
    return { x: round(s.availLeft ?? 0), y: round(s.availTop ?? 0), w, h };
  } catch (e) {
    logWarn(TAG, 'screen box failed', e);
    return null;
  }
}

/** The stored geometry (each missing number takes its default), or null when none is stored. */
export function loadWidgetGeometry(storage: Storage | null = pageStorage()): WidgetGeometry | null {
  if (!storage) return null;
  try {
    const text = storage.getItem(WIDGET_GEOMETRY_KEY);
    if (text === null) return null;
    const value: unknown = JSON.parse(text);
    if (value === null) throw new Error('null geometry');
    const o = (typeof value === 'object' ? value : {}) as Record<string, unknown>;
    const num = (key: keyof WidgetGeometry) => (typeof o[key] === 'number' ? (o[key] as number) : DEFAULT_WIDGET_GEOMETRY[key]);
    return { x: num('x'), y: num('y'), w: num('w'), h: num('h') };
  } catch (e) {
    logWarn(TAG, 'load geometry failed', e);
    return null;
  }
}

export function saveWidgetGeometry(g: WidgetGeometry, storage: Storage | null = pageStorage()): void {
  if (!storage) return;
  try {
    storage.setItem(WIDGET_GEOMETRY_KEY, JSON.stringify(g));
  } catch (e) {
    logWarn(TAG, 'save geometry failed', e);
  }
}

/**
 * Gives the card the standard preset's size (right edge and top kept, fitted to the screen),
 * the standard preset's modules, and shows it. False when the new geometry and preferences
 * could not be stored (no web storage, a refused write): the widget would not change, so the
 * page must not say it did. Visibility is then left alone.
 */
export async function resetWidgetToStandard(
  events: WidgetVisibleEmitter,
  storage: Storage | null = pageStorage(),
  area: () => WorkArea = screenWorkArea,
): Promise<boolean> {
  try {
    if (!storage) throw new Error('web storage unavailable');
    const current = loadWidgetGeometry(storage) ?? { ...DEFAULT_WIDGET_GEOMETRY };
    storage.setItem(WIDGET_GEOMETRY_KEY, JSON.stringify(presetGeometry(current, 'standard', area())));
    const prefs = loadWidgetPrefs(storage);
    writeWidgetPrefs({ ...prefs, modules: modulesForPreset('standard'), preset: 'standard' }, storage);
  } catch (e) {
    logWarn(TAG, 'reset to standard failed', e);
    return false;
  }
  await setWidgetVisible(true, events, storage);
  return true;
}
