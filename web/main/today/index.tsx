// The Today page with its day strip and timeline.
import './today.css';

export { TodayPage } from './TodayPage';
export { DayStrip, type DayStripProps } from './DayStrip';
export { Timeline, type TimelineProps } from './Timeline';
