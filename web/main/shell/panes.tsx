// The pages of the tab shell's panes, each from its page folder, and the habit pane's own text.
import type { PaneRegistry } from '../app/AppShell';
import { CalendarPage } from '../calendar';
import { FocusTab } from '../focus';
import { ListTab } from '../list';
import { MineTab } from '../mine';
import { QuadrantTab } from '../quadrant';
import { StatsTab } from '../stats';
import { TodayPage } from '../today';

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
