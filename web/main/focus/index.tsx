// The 专注 page of the tab shell: drawn in its "focus" pane; takes no props and reads the
// application context.
import './focus.css';
import { FocusPage } from './FocusPage';

export { FocusPage };
export const FocusTab = FocusPage;
