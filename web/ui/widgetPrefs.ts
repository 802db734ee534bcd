// What the desktop widget shows and where it sits, as the three pages share it through web
// storage: the preferences (`mirv.widget.prefs`) with the module catalogue and the four size
// presets, the card's geometry (`mirv.widget.geometry`), the shown flag (`mirv.widget.visible`),
// and the geometry arithmetic against the screen's work area. Sizes and positions are physical
// screen pixels (CSS pixels × the device pixel ratio). Nothing is kept in memory here.
import { logWarn } from './logHelpers';
import { pageStorage } from './storage';

const PREFS_TAG = '[widgetPrefs]';
const WINDOW_TAG = '[widgetWindow]';

export const WIDGET_PREFS_KEY = 'mirv.widget.prefs';
export const WIDGET_GEOMETRY_KEY = 'mirv.widget.geometry';
export const WIDGET_VISIBLE_KEY = 'mirv.widget.visible';

// ---- modules and presets ------------------------------------------------------------------

export type WidgetModuleId = 'ring' | 'next' | 'list' | 'overdue' | 'upcoming' | 'quadrant' | 'trend' | 'doneToday';

export interface WidgetModuleEntry {
  id: WidgetModuleId;
  visible: boolean;
}

export interface WidgetModuleInfo {
  id: WidgetModuleId;
  name: string;
  desc: string;
}

export const MODULE_CATALOGUE: readonly WidgetModuleInfo[] = [
  { id: 'ring', name: '今日进度环', desc: '完成数 / 总数，附逾期数与倒计时' },
  { id: 'next', name: '下一条', desc: '最近一件待办的标题与剩余时间' },
  { id: 'list', name: '迷你清单', desc: '逐条显示今日与逾期，可直接勾选' },
  { id: 'overdue', name: '待补', desc: '之前没做完的单独成块；开它后清单里自动让位' },
  { id: 'upcoming', name: '接下来', desc: '未来几天要做的事单独成块；开它后清单里自动让位' },
  { id: 'quadrant', name: '四象限缩略', desc: '2×2 小格子，显示各象限数量' },
  { id: 'trend', name: '趋势曲线', desc: '迷你折线：工作量 / 燃尽 / 节奏' },
  { id: 'doneToday', name: '今日完成数', desc: '大数字，对比昨天' },
];

export const WIDGET_MODULE_IDS: readonly WidgetModuleId[] = MODULE_CATALOGUE.map((m) => m.id);
export const TODAY_MODULE_IDS: readonly WidgetModuleId[] = ['ring', 'next', 'list'];
export const CHART_MODULE_IDS: readonly WidgetModuleId[] = ['quadrant', 'trend', 'doneToday'];

export type WidgetPresetId = 'mini' | 'strip' | 'standard' | 'rich';
export type WidgetPresetChoice = WidgetPresetId | 'custom';

export interface WidgetPreset {
  id: WidgetPresetId;
  name: string;
  w: number;
  h: number;
  modules: readonly WidgetModuleId[];
  hint: string;
}

export const WIDGET_PRESETS: readonly WidgetPreset[] = [
  { id: 'mini', name: '迷你', w: 320, h: 132, modules: ['ring', 'next'], hint: '环 + 下一条，塞在角落' },
  { id: 'strip', name: '横条', w: 520, h: 168, modules: ['next', 'list'], hint: '下一条 + 迷你清单' },
  { id: 'standard', name: '标准', w: 360, h: 300, modules: ['ring', 'list'], hint: '环 + 迷你清单（默认）' },
  { id: 'rich', name: '舒展', w: 460, h: 420, modules: ['ring', 'next', 'list', 'doneToday'], hint: '环 + 下一条 + 清单 + 今日完成' },
];

export const WIDGET_MIN_W = 260;
export const WIDGET_MIN_H = 120;
export const WIDGET_MAX_W = 960;
export const WIDGET_MAX_H = 900;
export const EDGE_MARGIN = 4;
export const EDGE_MARGIN_BOTTOM = 8;
export const PRESET_SIZE_TOLERANCE = 2;
export const FONT_SCALES: readonly number[] = [0.85, 1, 1.2, 1.45];
export const FONT_SCALE_LABELS: readonly string[] = ['小', '标准', '大', '特大'];
export const FONT_SCALE_MIN = 0.7;
export const FONT_SCALE_MAX = 1.8;
export const OPACITY_MIN = 0.2;
export const OPACITY_MAX = 1;
export const UPCOMING_DAYS_OPTIONS: readonly number[] = [3, 7, 14];
export const DEFAULT_UPCOMING_DAYS = 7;

export type TrendMode = 'load' | 'burndown' | 'done';
export const TREND_MODES: readonly TrendMode[] = ['load', 'burndown', 'done'];

// ---- preferences --------------------------------------------------------------------------

export interface WidgetPrefs {
  fontScale: number;
  opacity: number;
  theme: 'light' | 'dark';
  modules: WidgetModuleEntry[];
  preset: WidgetPresetChoice;
  listOverdue: boolean;
  listUpcoming: boolean;
  upcomingDays: number;
  trendMode: TrendMode;
  showCountdown: boolean;
  locked: boolean;
  wallpaperLayer: boolean;
  alwaysOnTop: boolean;
}

function modulesWithVisible(visible: readonly WidgetModuleId[]): WidgetModuleEntry[] {
  return WIDGET_MODULE_IDS.map((id) => ({ id, visible: visible.includes(id) }));
}

export const DEFAULT_MODULES: readonly WidgetModuleEntry[] = Object.freeze(modulesWithVisible(['ring', 'list']));

const defaultModules = (): WidgetModuleEntry[] => DEFAULT_MODULES.map((m) => ({ ...m }));

export const DEFAULT_WIDGET_PREFS: Readonly<WidgetPrefs> = Object.freeze({
  fontScale: 1,
  opacity: 0.55,
  theme: 'dark',
  modules: defaultModules(),
  preset: 'standard',
  listOverdue: true,
  listUpcoming: false,
  upcomingDays: DEFAULT_UPCOMING_DAYS,
  trendMode: 'load',
  showCountdown: true,
  locked: false,
  wallpaperLayer: false,
  alwaysOnTop: false,
});

/** A fresh copy of the defaults (the caller may change it). */
export function defaultWidgetPrefs(): WidgetPrefs {
  return { ...DEFAULT_WIDGET_PREFS, modules: defaultModules() };
}

function isModuleId(v: unknown): v is WidgetModuleId {
  return typeof v === 'string' && (WIDGET_MODULE_IDS as readonly string[]).includes(v);
}

function isRecord(v: unknown): v is Record<string, unknown> {
  return v !== null && typeof v === 'object';
}

/** Repairs a stored module list: eight entries, each id once, at least one visible. */
export function normalizeModules(value: unknown, showRing: boolean, showList: boolean): WidgetModuleEntry[] {
  if (!Array.isArray(value)) {
    return WIDGET_MODULE_IDS.map((id) => ({
      id,
      visible: id === 'ring' ? showRing : id === 'list' ? showList : id === 'next' ? !showList : false,
    }));
  }
  const taken: WidgetModuleEntry[] = [];
  const seen = new Set<WidgetModuleId>();
  for (const el of value) {
    if (!isRecord(el) || !isModuleId(el.id) || seen.has(el.id)) continue;
    seen.add(el.id);
    taken.push({ id: el.id, visible: typeof el.visible === 'boolean' ? el.visible : true });
  }
  if (taken.length === 0) return defaultModules();
  for (const id of WIDGET_MODULE_IDS) if (!seen.has(id)) taken.push({ id, visible: false });
  if (!taken.some((m) => m.visible)) return defaultModules();
  return taken;
}

function presetKey(ids: readonly string[]): string {
  return [...ids].sort().join('|');
}

/** The preset whose visible module set equals the list's, else "custom". */
export function presetForModules(modules: readonly WidgetModuleEntry[]): WidgetPresetChoice {
  const key = presetKey(modules.filter((m) => m.visible).map((m) => m.id));
  for (const p of WIDGET_PRESETS) if (presetKey(p.modules) === key) return p.id;
  return 'custom';
}

/** The preset with that id; the standard preset for any other text. */
export function presetById(id: string): WidgetPreset {
  return WIDGET_PRESETS.find((p) => p.id === id) ?? WIDGET_PRESETS[2];
}

/** A preset's module list in catalogue order; "compact" counts as "mini". */
export function modulesForPreset(id: string): WidgetModuleEntry[] {
  return modulesWithVisible(presetById(id === 'compact' ? 'mini' : id).modules);
}

/** The preset of a module list at a card size (within 2 px per axis), else "custom". */
export function presetForLayout(modules: readonly WidgetModuleEntry[], w: number, h: number): WidgetPresetChoice {
  const p = presetForModules(modules);
  if (p === 'custom') return 'custom';
  if (!(typeof w === 'number' && w > 0) || !(typeof h === 'number' && h > 0)) return p;
  const preset = presetById(p);
  return Math.abs(w - preset.w) <= PRESET_SIZE_TOLERANCE && Math.abs(h - preset.h) <= PRESET_SIZE_TOLERANCE ? p : 'custom';
}

function clamp(v: number, lo: number, hi: number): number {
  return Math.min(hi, Math.max(lo, v));
}

/** Rounds to the nearest integer, halves toward positive infinity. */
function roundHalfUp(v: number): number {
  return Math.round(v);
}

export function clampOpacity(v: number): number {
  return clamp(v, OPACITY_MIN, OPACITY_MAX);
}

function finiteOr(v: unknown, fallback: number): number {
  return typeof v === 'number' && Number.isFinite(v) ? v : fallback;
}

function boolOr(v: unknown, fallback: boolean): boolean {
  return typeof v === 'boolean' ? v : fallback;
}

/** The one validation of the preferences: every key present with a valid value, no other key. */
export function normalizeWidgetPrefs(value: unknown): WidgetPrefs {
  if (!isRecord(value)) return defaultWidgetPrefs();
  const v = value;
  const modules = normalizeModules(v.modules, boolOr(v.showRing, true), boolOr(v.showList, true));
  let preset: WidgetPresetChoice;
  if (v.preset === 'compact') preset = 'mini';
  else if (v.preset === 'custom' || WIDGET_PRESETS.some((p) => p.id === v.preset)) preset = v.preset as WidgetPresetChoice;
  else preset = presetForModules(modules);
  return {
    fontScale: clamp(finiteOr(v.fontScale, 1), FONT_SCALE_MIN, FONT_SCALE_MAX),
    opacity: clampOpacity(finiteOr(v.opacity, 0.55)),
    theme: v.theme === 'light' ? 'light' : 'dark',
    modules,
    preset,
    listOverdue: boolOr(v.listOverdue, true),
    listUpcoming: boolOr(v.listUpcoming, false),
    upcomingDays:
      typeof v.upcomingDays === 'number' && UPCOMING_DAYS_OPTIONS.includes(v.upcomingDays) ? v.upcomingDays : DEFAULT_UPCOMING_DAYS,
    trendMode: (TREND_MODES as readonly unknown[]).includes(v.trendMode) ? (v.trendMode as TrendMode) : 'load',
    showCountdown: boolOr(v.showCountdown, true),
    locked: boolOr(v.locked, false),
    wallpaperLayer: boolOr(v.wallpaperLayer, false),
    alwaysOnTop: boolOr(v.alwaysOnTop, false),
  };
}

/** The stored preferences, normalised; the defaults when nothing usable is stored. */
export function loadWidgetPrefs(storage: Storage | null = pageStorage()): WidgetPrefs {
  if (!storage) return defaultWidgetPrefs();
  try {
    const text = storage.getItem(WIDGET_PREFS_KEY);
    if (text === null) return defaultWidgetPrefs();
    return normalizeWidgetPrefs(JSON.parse(text));
  } catch (e) {
    logWarn(PREFS_TAG, 'load failed', e);
    return defaultWidgetPrefs();
  }
}

/** Stores the normalised record; lets a refused write through to the caller. */
export function writeWidgetPrefs(prefs: unknown, storage: Storage): void {
  storage.setItem(WIDGET_PREFS_KEY, JSON.stringify(normalizeWidgetPrefs(prefs)));
}

/** Stores the normalised form of the record; a refused write is only logged. */
export function saveWidgetPrefs(prefs: unknown, storage: Storage | null = pageStorage()): void {
  if (!storage) return;
  try {
    writeWidgetPrefs(prefs, storage);
  } catch (e) {
    logWarn(PREFS_TAG, 'save failed', e);
  }
}

export function isModuleVisible(modules: readonly WidgetModuleEntry[], id: WidgetModuleId): boolean {
  return modules.some((m) => m.id === id && m.visible);
}

export function anyModuleVisible(modules: readonly WidgetModuleEntry[], ids: readonly WidgetModuleId[]): boolean {
  return ids.some((id) => isModuleVisible(modules, id));
}

/** A copy with that module's visibility flipped; the last visible module stays visible. */
export function toggleModule(modules: readonly WidgetModuleEntry[], id: WidgetModuleId): WidgetModuleEntry[] {
  const copy = modules.map((m) => ({ ...m }));
  const i = copy.findIndex((m) => m.id === id);
  if (i < 0) return copy;
  const visibleCount = copy.filter((m) => m.visible).length;
  if (copy[i].visible && visibleCount <= 1) return copy;
  copy[i].visible = !copy[i].visible;
  return copy;
}

/** A copy with that entry moved by `offset` places; unchanged when it would leave the list. */
export function moveModule(modules: readonly WidgetModuleEntry[], id: WidgetModuleId, offset: number): WidgetModuleEntry[] {
  const copy = modules.map((m) => ({ ...m }));
  const i = copy.findIndex((m) => m.id === id);
  const to = i + offset;
  if (i < 0 || to < 0 || to >= copy.length) return copy;
  const [entry] = copy.splice(i, 1);
  copy.splice(to, 0, entry);
  return copy;
}

// ---- geometry -----------------------------------------------------------------------------

export interface WidgetGeometry {
  x: number;
  y: number;
  w: number;
  h: number;
}

/** The screen's available area in physical pixels; null when unknown. */
export type WorkArea = WidgetGeometry | null;

export const DEFAULT_WIDGET_GEOMETRY: Readonly<WidgetGeometry> = Object.freeze({ x: 60, y: 60, w: 360, h: 300 });

/** Width and height rounded and limited to 260…960 × 120…900 (non-numbers: 360 × 300). */
export function clampWidgetSize(w: number, h: number): { w: number; h: number } {
  const one = (v: number, fallback: number, lo: number, hi: number) =>
    clamp(typeof v === 'number' && Number.isFinite(v) ? roundHalfUp(v) : fallback, lo, hi);
  return { w: one(w, 360, WIDGET_MIN_W, WIDGET_MAX_W), h: one(h, 300, WIDGET_MIN_H, WIDGET_MAX_H) };
}

export function presetSize(id: string): { w: number; h: number } {
  const p = presetById(id);
  return clampWidgetSize(p.w, p.h);
}

function usableArea(area: WorkArea | undefined): area is WidgetGeometry {
  return !!area && area.w > 0 && area.h > 0 && Number.isFinite(area.x) && Number.isFinite(area.y);
}

/** The size limited, and the card kept inside the work area (4 px margins, 8 px at the bottom). */
export function fitGeometryToArea(g: WidgetGeometry, area: WorkArea | undefined): WidgetGeometry {
  let { w, h } = clampWidgetSize(g.w, g.h);
  if (!usableArea(area)) return { x: g.x, y: g.y, w, h };
  w = Math.min(w, Math.max(WIDGET_MIN_W, area.w - 2 * EDGE_MARGIN));
  h = Math.min(h, Math.max(WIDGET_MIN_H, area.h - EDGE_MARGIN - EDGE_MARGIN_BOTTOM));
  const left = area.x + EDGE_MARGIN;
  const top = area.y + EDGE_MARGIN;
  const right = area.x + area.w - EDGE_MARGIN - w;
  const bottom = area.y + area.h - EDGE_MARGIN_BOTTOM - h;
  const x = g.x > right ? right : g.x < left ? left : g.x;
  const y = g.y > bottom ? bottom : g.y < top ? top : g.y;
  return { x: roundHalfUp(x), y: roundHalfUp(y), w, h };
}

/** The geometry a card takes for a preset: the preset's size, right and top edges kept, fitted. */
export function presetGeometry(g: WidgetGeometry, id: string, area: WorkArea | undefined): WidgetGeometry {
  const { w, h } = presetSize(id);
  const x = g.w > 0 ? g.x + (g.w - w) : g.x;
  return fitGeometryToArea({ x, y: g.y, w, h }, area);
}

/** "360×300". */
export function sizeLabel(w: number, h: number): string {
  return `${roundHalfUp(w)}\u00d7${roundHalfUp(h)}`;
}

interface ScreenLike {
  availLeft?: number;
  availTop?: number;
  availWidth: number;
  availHeight: number;
}

/** The screen's available area (the screen minus panels) of this page's window, in physical pixels. */
export function screenWorkArea(): WorkArea {
  try {
    if (typeof window === 'undefined' || !window.screen) return null;
    const s = window.screen as ScreenLike;
    const ratio = window.devicePixelRatio;
    const d = typeof ratio === 'number' && ratio > 0 ? ratio : 1;
    const w = roundHalfUp(s.availWidth * d);
    const h = roundHalfUp(s.availHeight * d);
    if (!(w > 0) || !(h > 0)) return null;
    const x = roundHalfUp((typeof s.availLeft === 'number' ? s.availLeft : 0) * d);
    const y = roundHalfUp((typeof s.availTop === 'number' ? s.availTop : 0) * d);
    return { x, y, w, h };
  } catch (e) {
    logWarn(WINDOW_TAG, 'screen box failed', e);
    return null;
  }
}

/** The stored geometry as stored (missing keys take their defaults); null when none or unreadable. */
export function loadWidgetGeometry(storage: Storage | null = pageStorage()): WidgetGeometry | null {
  if (!storage) return null;
  try {
    const text = storage.getItem(WIDGET_GEOMETRY_KEY);
    if (text === null) return null;
    const parsed: unknown = JSON.parse(text);
    if (parsed === null) throw new Error('stored geometry is null');
    const v = isRecord(parsed) ? parsed : {};
    const pick = (key: keyof WidgetGeometry) => (typeof v[key] === 'number' ? (v[key] as number) : DEFAULT_WIDGET_GEOMETRY[key]);
    return { x: pick('x'), y: pick('y'), w: pick('w'), h: pick('h') };
  } catch (e) {
    logWarn(WINDOW_TAG, 'load geometry failed', e);
    return null;
  }
}

export function saveWidgetGeometry(g: WidgetGeometry, storage: Storage | null = pageStorage()): void {
  if (!storage) return;
  try {
    storage.setItem(WIDGET_GEOMETRY_KEY, JSON.stringify(g));
  } catch (e) {
    logWarn(WINDOW_TAG, 'save geometry failed', e);
  }
}

// ---- the shown flag -----------------------------------------------------------------------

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

// ---- reset to the standard card -----------------------------------------------------------

/**
 * The standard card at the stored place (right and top edges kept), fitted to `area`, with the
 * standard modules; stores both and leaves every other preference alone. False (and a warning)
 * when that failed — no web storage, or a refused write: the card would not change, so nobody
 * may say it did. Moves no window and shows nothing itself.
 */
export function storeStandardWidget(area: WorkArea, storage: Storage | null = pageStorage()): boolean {
  try {
    if (!storage) throw new Error('web storage unavailable');
    const g = loadWidgetGeometry(storage) ?? { ...DEFAULT_WIDGET_GEOMETRY };
    storage.setItem(WIDGET_GEOMETRY_KEY, JSON.stringify(presetGeometry(g, 'standard', area)));
    const prefs = loadWidgetPrefs(storage);
    writeWidgetPrefs({ ...prefs, modules: modulesForPreset('standard'), preset: 'standard' }, storage);
    return true;
  } catch (e) {
    logWarn(WINDOW_TAG, 'reset to standard failed', e);
    return false;
  }
}
