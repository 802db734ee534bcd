// The quadrant page and its chart.
// Drawn by the tab shell in its "quadrant" pane; takes no props and reads the application context
// (useApp, or the narrower hooks of app/appContext). Not built yet: the pane stays empty.
import './quadrant.css';

export function QuadrantTab() {
  return null;
}
