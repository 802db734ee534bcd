// The statistics page.
// Drawn by the tab shell in its "stats" pane; takes no props and reads the application context
// (useApp, or the narrower hooks of app/appContext). Not built yet: the pane stays empty.
import './stats.css';

export function StatsTab() {
  return null;
}
