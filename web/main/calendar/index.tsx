// The calendar page with the month grid, the solar terms and the anniversaries.
// Drawn by the tab shell in its "calendar" pane; takes no props and reads the application context
// (useApp, or the narrower hooks of app/appContext). Not built yet: the pane stays empty.
import './calendar.css';

export function CalendarTab() {
  return null;
}

/** The anniversary card that the 我的 page places. Not built yet: it draws nothing. */
export function AnniversaryCard() {
  return null;
}
