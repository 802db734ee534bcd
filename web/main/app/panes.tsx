// The pages of the tab shell's panes. A pane whose page is not part of the build stays empty.
import type { ComponentType } from 'preact';
import { TodayPage } from '../today';
import type { PaneId } from './tabbarConfig';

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

export type PaneRegistry = Partial<Record<PaneId, ComponentType>>;

export const shellPanes: PaneRegistry = {
  today: TodayPage,
  habit: HabitPane,
};
