// The 我的 page's entry cards: their fixed table and groups, and the user's order and hidden
// set, kept in web storage under `mirv.mine.order` and `mirv.mine.hidden`.
import { logWarn } from '../../ui/logHelpers';
import { pageStorage } from '../../ui/storage';

export type MineCardId = 'categories' | 'anniversary' | 'subscriptions' | 'stats' | 'views' | 'review' | 'sync' | 'transfer';
export type MineGroupId = 'content' | 'view' | 'data';

export interface MineCard {
  id: MineCardId;
  group: MineGroupId;
  label: string;
}

export interface MineLayout {
  order: MineCardId[];
  hidden: MineCardId[];
}

export const MINE_ORDER_KEY = 'mirv.mine.order';
export const MINE_HIDDEN_KEY = 'mirv.mine.hidden';

export const mineCards: readonly MineCard[] = [
  { id: 'categories', group: 'content', label: '分类' },
  { id: 'anniversary', group: 'content', label: '倒计时与纪念日' },
  { id: 'subscriptions', group: 'content', label: '订阅日历' },
  { id: 'stats', group: 'view', label: '统计复盘' },
  { id: 'views', group: 'view', label: '日历 / 四象限 / 专注' },
  { id: 'review', group: 'view', label: '每日复盘' },
  { id: 'sync', group: 'data', label: '同步与备份' },
  { id: 'transfer', group: 'data', label: '导入导出与体检' },
];

export const mineGroups: ReadonlyArray<{ id: MineGroupId; title: string }> = [
  { id: 'content', title: '内容' },
  { id: 'view', title: '查看' },
  { id: 'data', title: '数据' },
];

const cardIds: readonly MineCardId[] = mineCards.map((c) => c.id);

function isCardId(value: unknown): value is MineCardId {
  return typeof value === 'string' && (cardIds as readonly string[]).includes(value);
}

export function mineCard(id: MineCardId): MineCard {
  return mineCards.find((c) => c.id === id)!;
}

export function defaultMineLayout(): MineLayout {
  return { order: [...cardIds], hidden: [] };
}

/** Known ids only, first occurrence only, in the given order; anything but an array is empty. */
function knownIds(value: unknown): MineCardId[] {
  if (!Array.isArray(value)) return [];
  const out: MineCardId[] = [];
  for (const v of value) if (isCardId(v) && !out.includes(v)) out.push(v);
  return out;
}

export function normalizeMineLayout(order: unknown, hidden: unknown): MineLayout {
  const o = knownIds(order);
  for (const id of cardIds) if (!o.includes(id)) o.push(id);
  return { order: o, hidden: knownIds(hidden) };
}

function readJson(storage: Storage, key: string): unknown {
  let text: string | null;
  try {
    text = storage.getItem(key);
  } catch {
    return null;
  }
  if (text === null) return null;
  try {
    return JSON.parse(text) as unknown;
  } catch (e) {
    logWarn('[mine]', 'read ' + key + ' failed', e);
    return null;
  }
}

export function loadMineLayout(storage: Storage | null = pageStorage()): MineLayout {
  if (!storage) return defaultMineLayout();
  return normalizeMineLayout(readJson(storage, MINE_ORDER_KEY), readJson(storage, MINE_HIDDEN_KEY));
}

export function saveMineLayout(layout: MineLayout, storage: Storage | null = pageStorage()): void {
  if (!storage) return;
  try {
    storage.setItem(MINE_ORDER_KEY, JSON.stringify(layout.order));
    storage.setItem(MINE_HIDDEN_KEY, JSON.stringify(layout.hidden));
  } catch (e) {
    logWarn('[mine]', 'save layout failed', e);
  }
}

export function moveMineCard(layout: MineLayout, id: MineCardId, delta: number): MineLayout {
  if (typeof delta !== 'number' || !Number.isFinite(delta)) return layout;
  const step = Math.round(delta);
  const from = layout.order.indexOf(id);
  if (from < 0 || step === 0) return layout;
  const to = Math.min(layout.order.length - 1, Math.max(0, from + step));
  if (to === from) return layout;
  const order = layout.order.filter((x) => x !== id);
  order.splice(to, 0, id);
  return { order, hidden: [...layout.hidden] };
}

export function toggleMineCard(layout: MineLayout, id: MineCardId): MineLayout {
  const hidden = layout.hidden.includes(id) ? layout.hidden.filter((x) => x !== id) : [...layout.hidden, id];
  return { order: [...layout.order], hidden };
}

export function isMineCardVisible(layout: MineLayout, id: MineCardId): boolean {
  return !layout.hidden.includes(id);
}

export function mineCardsOfGroup(layout: MineLayout, group: MineGroupId): MineCard[] {
  return layout.order.map(mineCard).filter((c) => c.group === group && isMineCardVisible(layout, c.id));
}
