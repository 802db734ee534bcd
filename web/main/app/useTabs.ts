// The current tab (any pane, in the bar or not) and the tab-bar choice stored under `mirv.tabbar`.
import { useCallback, useState } from 'preact/hooks';
import { logWarn } from '../../ui/logHelpers';
import { readStored, writeStoredOrThrow } from '../../ui/storage';
import { normalizeTabbar, parseTabbar, serializeTabbar, TABBAR_KEY, type PaneId, type TabbarSlots } from './tabbarConfig';

export interface Tabs {
  tab: PaneId;
  openTab(id: PaneId): void;
  tabbar: TabbarSlots;
  setTabbar(value: TabbarSlots): void;
}

export function useTabs(): Tabs {
  const [tab, setTab] = useState<PaneId>('today');
  const [tabbar, setTabbarState] = useState<TabbarSlots>(() => parseTabbar(readStored(TABBAR_KEY)));

  const openTab = useCallback((id: PaneId) => {
    setTab(id);
  }, []);

  const setTabbar = useCallback((value: TabbarSlots) => {
    const next = normalizeTabbar(value.slot4, value.slot5);
    setTabbarState(next);
    try {
      writeStoredOrThrow(TABBAR_KEY, serializeTabbar(next));
    } catch (e) {
      logWarn('[App]', 'write mirv.tabbar failed', e);
    }
  }, []);

  return { tab, openTab, tabbar, setTabbar };
}
