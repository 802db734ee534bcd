// The pages of the tab shell's panes, each from its page folder, and the habit pane's own text.
// Today is the first screen and comes with the page script; every other tab's page is a module
// of its own, loaded when its tab is first shown or by the prefetch once the start is at rest
// (`lazyPanes`). Until it is in, its pane keeps its frame and stays empty.
import type { PaneRegistry } from '../app/AppShell';
import { TodayPage } from '../today';
import { lazyView } from './lazyView';

const CalendarPage = lazyView('calendar', () => import('../calendar').then((m) => m.CalendarPage));
const ListTab = lazyView('list', () => import('../list').then((m) => m.ListTab));
const QuadrantTab = lazyView('quadrant', () => import('../quadrant').then((m) => m.QuadrantTab));
const FocusTab = lazyView('focus', () => import('../focus').then((m) => m.FocusTab));
const StatsTab = lazyView('stats', () => import('../stats').then((m) => m.StatsTab));
const MineTab = lazyView('mine', () => import('../mine').then((m) => m.MineTab));

/** The panes whose code loads on demand, in the order the prefetch loads them. */
export const lazyPanes = [QuadrantTab, ListTab, CalendarPage, MineTab, FocusTab, StatsTab];

export function HabitPane() {
  return (
    <>
      <div class="page-head">
        <h1 class="page-head__title">习惯</h1>
      </div>
      <div class="card card--gap">
        <div class="muted" style={{ fontSize: '13px', lineHeight: 1.6 }}>
          习惯页还没上线（功能栏里已可选）。先去「今天 / 清单」记账，习惯打卡会在后续批次里接上。
        </div>
      </div>
    </>
  );
}

export const shellPanes: PaneRegistry = {
  today: TodayPage,
  calendar: CalendarPage,
  list: ListTab,
  quadrant: QuadrantTab,
  focus: FocusTab,
  stats: StatsTab,
  habit: HabitPane,
  mine: MineTab,
};
