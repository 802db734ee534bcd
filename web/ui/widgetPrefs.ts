// The desktop widget's preferences and size presets as every page reaches them: the record kept
// under `mirv.widget.prefs` (normalised on load and on save), the module catalogue, the four
// presets, and the geometry arithmetic that fits a card into the screen's work area. Pure except
// for the two storage operations; module lists are never changed in place.
import { logWarn } from './logHelpers';
import { pageStorage } from './storage';

export const WIDGET_PREFS_KEY = 'mirv.widget.prefs';

export type WidgetModuleId = 'ring' | 'next' | 'list' | 'overdue' | 'upcoming' | 'quadrant' | 'trend' | 'doneToday';
export type WidgetPresetId = 'mini' | 'strip' | 'standard' | 'rich';
export type TrendMode = 'load' | 'burndown' | 'done';

export interface WidgetModuleEntry {
  id: WidgetModuleId;
  visible: boolean;
}

export interface WidgetModuleInfo {
  id: WidgetModuleId;
  name: string;
  desc: string;
}

export interface WidgetPreset {
  id: WidgetPresetId;
  name: string;
  w: number;
  h: number;
  modules: readonly WidgetModuleId[];
  hint: string;
}

export interface WidgetPrefs {
  fontScale: number;
  opacity: number;
  theme: 'light' | 'dark';
  modules: WidgetModuleEntry[];
  preset: WidgetPresetId | 'custom';
  listOverdue: boolean;
  listUpcoming: boolean;
  upcomingDays: number;
  trendMode: TrendMode;
  showCountdown: boolean;
  locked: boolean;
  wallpaperLayer: boolean;
  alwaysOnTop: boolean;
}

/** A card's place and size in physical screen pixels. */
export interface WidgetGeometry {
  x: number;
  y: number;
  w: number;
  h: number;
}

/** The screen's available area in physical pixels, or null when unknown. */
export type WorkArea = WidgetGeometry | null;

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
export const OPACITY_MIN = 0.2;
export const OPACITY_MAX = 1;
export const DEFAULT_UPCOMING_DAYS = 7;
export const UPCOMING_DAYS_OPTIONS: readonly number[] = [3, 7, 14];

const FONT_SCALE_MIN = 0.7;
const FONT_SCALE_MAX = 1.8;
const TAG = '[widgetPrefs]';

function isModuleId(id: unknown): id is WidgetModuleId {
  return typeof id === 'string' && (WIDGET_MODULE_IDS as readonly string[]).includes(id);
}

function isPresetId(id: unknown): id is WidgetPresetId {
  return typeof id === 'string' && WIDGET_PRESETS.some((p) => p.id === id);
}

/** The eight modules in catalogue order, only `ring` and `list` visible. */
export function defaultModules(): WidgetModuleEntry[] {
  return WIDGET_MODULE_IDS.map((id) => ({ id, visible: id === 'ring' || id === 'list' }));
}

export function defaultWidgetPrefs(): WidgetPrefs {
  return {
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
  };
}

export function presetById(id: string): WidgetPreset {
  return WIDGET_PRESETS.find((p) => p.id === id) ?? WIDGET_PRESETS[2];
}

/** All eight ids in catalogue order, visible exactly for the preset's modules ("compact" is "mini"). */
export function modulesForPreset(id: string): WidgetModuleEntry[] {
  const preset = presetById(id === 'compact' ? 'mini' : id);
  return WIDGET_MODULE_IDS.map((m) => ({ id: m, visible: preset.modules.includes(m) }));
}

function visibleKey(ids: readonly string[]): string {
  return [...ids].sort().join('|');
}

/** The preset whose visible set equals the list's (order ignored), else "custom". */
export function presetForModules(modules: readonly WidgetModuleEntry[]): WidgetPresetId | 'custom' {
  const key = visibleKey(modules.filter((m) => m.visible).map((m) => m.id));
  return WIDGET_PRESETS.find((p) => visibleKey(p.modules) === key)?.id ?? 'custom';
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
  for (const item of value) {
    if (item === null || typeof item !== 'object') continue;
    const { id, visible } = item as { id?: unknown; visible?: unknown };
    if (!isModuleId(id) || taken.some((m) => m.id === id)) continue;
    taken.push({ id, visible: typeof visible === 'boolean' ? visible : true });
  }
  if (taken.length === 0) return defaultModules();
  for (const id of WIDGET_MODULE_IDS) if (!taken.some((m) => m.id === id)) taken.push({ id, visible: false });
  if (!taken.some((m) => m.visible)) return defaultModules();
  return taken;
}

function finiteOr(value: unknown, fallback: number): number {
  return typeof value === 'number' && Number.isFinite(value) ? value : fallback;
}

function clamp(x: number, lo: number, hi: number): number {
  return Math.min(hi, Math.max(lo, x));
}

export function clampOpacity(x: number): number {
  return clamp(finiteOr(x, 0.55), OPACITY_MIN, OPACITY_MAX);
}

function bool(value: unknown, fallback: boolean): boolean {
  return typeof value === 'boolean' ? value : fallback;
}

/** The only validation the preferences get: every key repaired on its own, unknown keys dropped. */
export function normalizeWidgetPrefs(value: unknown): WidgetPrefs {
  if (value === null || typeof value !== 'object') return defaultWidgetPrefs();
  const o = value as Record<string, unknown>;
  const modules = normalizeModules(o.modules, bool(o.showRing, true), bool(o.showList, true));
  const stored = o.preset === 'compact' ? 'mini' : o.preset;
  const preset = stored === 'custom' || isPresetId(stored) ? stored : presetForModules(modules);
  const trend = o.trendMode;
  return {
    fontScale: clamp(finiteOr(o.fontScale, 1), FONT_SCALE_MIN, FONT_SCALE_MAX),
    opacity: clampOpacity(finiteOr(o.opacity, 0.55)),
    theme: o.theme === 'light' ? 'light' : 'dark',
    modules,
    preset,
    listOverdue: bool(o.listOverdue, true),
    listUpcoming: bool(o.listUpcoming, false),
    upcomingDays: typeof o.upcomingDays === 'number' && UPCOMING_DAYS_OPTIONS.includes(o.upcomingDays) ? o.upcomingDays : DEFAULT_UPCOMING_DAYS,
    trendMode: trend === 'load' || trend === 'burndown' || trend === 'done' ? trend : 'load',
    showCountdown: bool(o.showCountdown, true),
    locked: bool(o.locked, false),
    wallpaperLayer: bool(o.wallpaperLayer, false),
    alwaysOnTop: bool(o.alwaysOnTop, false),
  };
}

export function loadWidgetPrefs(storage: Storage | null = pageStorage()): WidgetPrefs {
  if (!storage) return defaultWidgetPrefs();
  try {
    const text = storage.getItem(WIDGET_PREFS_KEY);
    if (text === null) return defaultWidgetPrefs();
    return normalizeWidgetPrefs(JSON.parse(text));
  } catch (e) {
    logWarn(TAG, 'load failed', e);
    return defaultWidgetPrefs();
  }
}

/** Stores the normalised record; lets a refused write through to the caller. */
export function writeWidgetPrefs(prefs: unknown, storage: Storage): void {
  storage.setItem(WIDGET_PREFS_KEY, JSON.stringify(normalizeWidgetPrefs(prefs)));
}

export function saveWidgetPrefs(prefs: unknown, storage: Storage | null = pageStorage()): void {
  if (!storage) return;
  try {
    writeWidgetPrefs(prefs, storage);
  } catch (e) {
    logWarn(TAG, 'save failed', e);
  }
}

// ---- sizes and the work area ------------------------------------------------------------------

/** Halves upward, as the card's sizes and positions are rounded everywhere. */
function roundHalfUp(x: number): number {
  return Math.floor(x + 0.5);
}

export function clampWidgetSize(w: number, h: number): { w: number; h: number } {
  const width = Number.isFinite(w) ? roundHalfUp(w) : 360;
  const height = Number.isFinite(h) ? roundHalfUp(h) : 300;
  return { w: clamp(width, WIDGET_MIN_W, WIDGET_MAX_W), h: clamp(height, WIDGET_MIN_H, WIDGET_MAX_H) };
}

export function presetSize(id: string): { w: number; h: number } {
  const p = presetById(id);
  return clampWidgetSize(p.w, p.h);
}

/** Keeps the card inside the work area: 4 px from its left, top and right edges, 8 px from its bottom. */
export function fitGeometryToArea(g: WidgetGeometry, area: WorkArea): WidgetGeometry {
  let { w, h } = clampWidgetSize(g.w, g.h);
  let x = g.x;
  let y = g.y;
  if (!area || !(area.w > 0) || !(area.h > 0) || !Number.isFinite(area.x) || !Number.isFinite(area.y)) return { x, y, w, h };
  w = Math.min(w, Math.max(WIDGET_MIN_W, area.w - 2 * EDGE_MARGIN));
  h = Math.min(h, Math.max(WIDGET_MIN_H, area.h - EDGE_MARGIN - EDGE_MARGIN_BOTTOM));
  const left = area.x + EDGE_MARGIN;
  const top = area.y + EDGE_MARGIN;
  const right = area.x + area.w - EDGE_MARGIN - w;
  const bottom = area.y + area.h - EDGE_MARGIN_BOTTOM - h;
  if (x > right) x = right;
  else if (x < left) x = left;
  if (y > bottom) y = bottom;
  else if (y < top) y = top;
  return { x: roundHalfUp(x), y: roundHalfUp(y), w, h };
}

/** The card at a preset's size, its right edge and top kept, fitted into the work area. */
export function presetGeometry(g: WidgetGeometry, id: string, area: WorkArea): WidgetGeometry {
  const size = presetSize(id);
  const x = g.w > 0 ? g.x + (g.w - size.w) : g.x;
  return fitGeometryToArea({ x, y: g.y, w: size.w, h: size.h }, area);
}
