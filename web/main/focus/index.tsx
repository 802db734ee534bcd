// The focus timer page with its background noise.
// Drawn by the tab shell in its "focus" pane; takes no props and reads the application context
// (useApp, or the narrower hooks of app/appContext). Not built yet: the pane stays empty.
import './focus.css';

export function FocusTab() {
  return null;
}
