// The Today page with its day strip and timeline.
import './today.css';

export { TodayPage } from './TodayPage';
export { DayStrip, type DayStripProps } from './DayStrip';
export { Timeline, type TimelineProps } from './Timeline';

import { TodayPage as TodayTabPage } from './TodayPage';
/** The tab shell's name for the page. */
export const TodayTab = TodayTabPage;
