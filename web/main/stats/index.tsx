// The 统计 page of the tab shell.
export { StatsPage } from './StatsPage';
