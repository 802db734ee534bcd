// The Today page.
// Drawn by the tab shell in its "today" pane; takes no props and reads the application context
// (useApp, or the narrower hooks of app/appContext). Not built yet: the pane stays empty.
import './today.css';

export function TodayTab() {
  return null;
}
