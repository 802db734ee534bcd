// The calendar page with the month grid, the solar terms and the focus heat of each day; the
// anniversary card that the 我的 page places; the lunar calendar and anniversary rules.
import './calendar.css';

export { CalendarPage } from './CalendarPage';
export { MonthGrid, type MonthGridProps } from './MonthGrid';
/** The card 倒计时与纪念日; it takes no props and reads the application context. */
export { AnniversaryCard } from './AnniversaryCard';
export { lunarCalendar, type LunarOccurrence } from './lunar';
export { anniversaryModel } from './anniversaryModel';

import { CalendarPage } from './CalendarPage';
/** The tab shell's name for the page: takes no props, reads the application context. */
export const CalendarTab = CalendarPage;
