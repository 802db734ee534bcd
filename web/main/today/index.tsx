// The Today page with its model, day strip, timeline and time-block rules.
import './today.css';

export { TodayPage } from './TodayPage';
export { DayStrip, type DayStripProps } from './DayStrip';
export { Timeline, type TimelineProps } from './Timeline';
export * from './todayModel';
export * from './timeBlocks';
export * from './dayCellDrag';

import { TodayPage as TodayTabPage } from './TodayPage';
/** The tab shell's name for the page. */
export const TodayTab = TodayTabPage;
