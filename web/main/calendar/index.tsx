// The calendar page with the month grid, the solar terms and the focus heat of each day.
import './calendar.css';

export { CalendarPage } from './CalendarPage';
export { MonthGrid, type MonthGridProps } from './MonthGrid';
