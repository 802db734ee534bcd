// Tab ids, labels and icons, and the two user-chosen slots of the tab bar (`mirv.tabbar`).

export type PaneId = 'today' | 'calendar' | 'quadrant' | 'list' | 'focus' | 'habit' | 'stats' | 'mine';
export type TabId = PaneId | 'none';
export type Slot4 = 'calendar' | 'quadrant';
export type Slot5 = 'calendar' | 'focus' | 'habit' | 'stats' | 'none';

export interface TabbarSlots {
  slot4: Slot4;
  slot5: Slot5;
}

export interface TabItem {
  id: PaneId;
  label: string;
  icon: string;
}

export const TABBAR_KEY = 'mirv.tabbar';

export const slot4Choices: readonly Slot4[] = ['calendar', 'quadrant'];
export const slot5Choices: readonly Slot5[] = ['calendar', 'focus', 'habit', 'stats', 'none'];

export const DEFAULT_SLOT4: Slot4 = 'quadrant';
export const DEFAULT_SLOT5: Slot5 = 'calendar';
export const defaultTabbar: Readonly<TabbarSlots> = { slot4: DEFAULT_SLOT4, slot5: DEFAULT_SLOT5 };

/** The panes of the shell in their document order. */
export const paneOrder: readonly PaneId[] = ['today', 'calendar', 'list', 'quadrant', 'focus', 'stats', 'habit', 'mine'];

const tabTable: Readonly<Record<TabId, { label: string; icon: string }>> = {
  today: { label: '今天', icon: '\u2600' },
  calendar: { label: '日历', icon: '\u25A6' },
  quadrant: { label: '四象限', icon: '\u25A4' },
  list: { label: '清单', icon: '\u2630' },
  focus: { label: '专注', icon: '\u25D4' },
  habit: { label: '习惯', icon: '\u2713' },
  stats: { label: '统计', icon: '\u25A5' },
  mine: { label: '我的', icon: '\u25CD' },
  none: { label: '无', icon: '' },
};

function has(id: unknown): id is TabId {
  return typeof id === 'string' && Object.prototype.hasOwnProperty.call(tabTable, id);
}

export function normalizeTabbar(slot4: unknown, slot5: unknown): TabbarSlots {
  let s4: Slot4 = (slot4Choices as readonly unknown[]).includes(slot4) ? (slot4 as Slot4) : DEFAULT_SLOT4;
  const s5: Slot5 = (slot5Choices as readonly unknown[]).includes(slot5) ? (slot5 as Slot5) : DEFAULT_SLOT5;
  // Both slots on the calendar: the fifth keeps the user's latest choice.
  if (s4 === s5) s4 = DEFAULT_SLOT4;
  return { slot4: s4, slot5: s5 };
}

export function parseTabbar(text: string | null | undefined): TabbarSlots {
  if (typeof text !== 'string' || text.trim() === '') return { ...defaultTabbar };
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return { ...defaultTabbar };
  }
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return { ...defaultTabbar };
  const o = value as Record<string, unknown>;
  return normalizeTabbar(o.slot4, o.slot5);
}

export function serializeTabbar(slots: TabbarSlots): string {
  const n = normalizeTabbar(slots.slot4, slots.slot5);
  return JSON.stringify({ slot4: n.slot4, slot5: n.slot5 });
}

function item(id: PaneId): TabItem {
  const t = tabTable[id];
  return { id, label: t.label, icon: t.icon };
}

export function tabItems(slots: TabbarSlots): TabItem[] {
  const n = normalizeTabbar(slots.slot4, slots.slot5);
  const ids: PaneId[] = ['today', n.slot4, 'list'];
  if (n.slot5 !== 'none') ids.push(n.slot5);
  ids.push('mine');
  return ids.map(item);
}

export function isTabInBar(slots: TabbarSlots, id: string): boolean {
  return tabItems(slots).some((t) => t.id === id);
}

export function tabLabel(id: string): string {
  return has(id) ? tabTable[id].label : '';
}
