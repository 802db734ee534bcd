// The list and search page with the categories and the smart views.
// Drawn by the tab shell in its "list" pane; takes no props and reads the application context
// (useApp, or the narrower hooks of app/appContext). Not built yet: the pane stays empty.
import './list.css';

export function ListTab() {
  return null;
}
