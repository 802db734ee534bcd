// The 我的 page with its cards and the category management.
// Drawn by the tab shell in its "mine" pane; takes no props and reads the application context
// (useApp, or the narrower hooks of app/appContext). Not built yet: the pane stays empty.
import './mine.css';

export function MineTab() {
  return null;
}
