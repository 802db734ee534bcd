// The calendar page with the month grid, the solar terms and the focus heat of each day.
import './calendar.css';

export { CalendarPage } from './CalendarPage';
export { MonthGrid, type MonthGridProps } from './MonthGrid';

import { CalendarPage } from './CalendarPage';
/** The tab shell's name for the page: takes no props, reads the application context. */
export const CalendarTab = CalendarPage;
