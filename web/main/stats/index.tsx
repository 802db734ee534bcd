// The 统计 page of the tab shell: drawn in its "stats" pane; takes no props and reads the
// application context.
import './stats.css';
import { StatsPage } from './StatsPage';

export { StatsPage };
export const StatsTab = StatsPage;
