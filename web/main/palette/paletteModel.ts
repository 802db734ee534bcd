// What the command palette lists: the jump targets, the actions and up to five tasks (the most
// recently changed ones, or the best title matches of the typed text, found by the data layer).
// Pure functions; the component owns the query, the active row and the callbacks.
import { dueLabel } from '../../data/dates';
import { PALETTE_TASK_LIMIT, type PaletteTask } from '../../data/paletteSearch';
import type { PaneId } from '../app/tabbarConfig';

export { paletteMatchScore, recentPaletteTasks, searchPaletteTasks, type PaletteTask } from '../../data/paletteSearch';

export const GROUP_NAV = '跳转';
export const GROUP_ACTION = '动作';
export const GROUP_TASK = '最近任务';
export const TASK_LIMIT = PALETTE_TASK_LIMIT;
export const DONE_HINT = '已完成';
export const EMPTY_TEXT = '没有匹配的命令或任务';
export const PLACEHOLDER = '搜索命令或任务…';
export const FOOT_TEXT = '↑↓ 选择 · 回车执行 · Esc 关闭';

export interface PaletteItem {
  key: string;
  group: string;
  label: string;
  /** Shown at the right; empty means none. */
  hint: string;
  run: () => void;
}

/** The jump targets in list order; the hint is the tab's icon. */
export const NAV_TARGETS: readonly { tab: PaneId; label: string; hint: string }[] = [
  { tab: 'today', label: '今天', hint: '\u2600' },
  { tab: 'calendar', label: '日历', hint: '\u25A6' },
  { tab: 'list', label: '清单', hint: '\u2630' },
  { tab: 'quadrant', label: '四象限', hint: '\u25A4' },
  { tab: 'mine', label: '我的', hint: '\u25CD' },
];

export type PaletteAction = 'new' | 'plan' | 'import' | 'export';

export const ACTIONS: readonly { act: PaletteAction; label: string; hint: string }[] = [
  { act: 'new', label: '新建任务', hint: '' },
  { act: 'plan', label: '计划今天', hint: '' },
  { act: 'import', label: '导入', hint: 'JSON 备份' },
  { act: 'export', label: '导出', hint: 'JSON 备份' },
];

export interface PaletteCallbacks {
  onNavigate: (id: PaneId) => void;
  onNewTask: () => void;
  onPlanToday: () => void;
  onImport: () => void;
  onExport: () => void;
  onOpenTask: (id: number) => void;
}

/**
 * The whole list for a query: jumps and actions whose label holds it, then the tasks found for it
 * (`searchPaletteTasks` of the query over every task, at most five).
 */
export function paletteItems(query: string, found: readonly PaletteTask[], cb: PaletteCallbacks, now: number): PaletteItem[] {
  const q = query.trim().toLowerCase();
  const items: PaletteItem[] = [];
  for (const nav of NAV_TARGETS) {
    if (!nav.label.toLowerCase().includes(q)) continue;
    items.push({ key: 'nav_' + nav.tab, group: GROUP_NAV, label: nav.label, hint: nav.hint, run: () => cb.onNavigate(nav.tab) });
  }
  const runs: Record<PaletteAction, () => void> = {
    new: () => cb.onNewTask(),
    plan: () => cb.onPlanToday(),
    import: () => cb.onImport(),
    export: () => cb.onExport(),
  };
  for (const a of ACTIONS) {
    if (!a.label.toLowerCase().includes(q)) continue;
    items.push({ key: 'act_' + a.act, group: GROUP_ACTION, label: a.label, hint: a.hint, run: runs[a.act] });
  }
  for (const t of found.slice(0, TASK_LIMIT)) {
    items.push({
      key: 'task_' + String(t.id),
      group: GROUP_TASK,
      label: t.title,
      hint: t.done ? DONE_HINT : dueLabel(t, now),
      run: () => cb.onOpenTask(t.id),
    });
  }
  return items;
}

/** The active row: −1 for an empty list, the last row when the stored index lies past the end. */
export function effectiveIndex(stored: number, length: number): number {
  if (length === 0) return -1;
  if (stored >= length) return length - 1;
  return stored < 0 ? 0 : stored;
}
