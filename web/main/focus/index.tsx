// The 专注 page of the tab shell.
export { FocusPage } from './FocusPage';
