// The main window as the user sees it: the root component with the page folders' pages in the
// tab shell's panes and on the page stack. The pages import main/app; only this folder (and
// start/, which draws it) imports the pages.
// The pages' styles come first so that they precede the frame's (app.css) in the page's one
// style sheet, in the order they had when the pages came with the page script: the pages whose
// code loads later (panes.tsx, views.tsx) bring no style sheet of their own.
import './styles';
import { lazyPanes, shellPanes } from './panes';
import { lazyViews, appViews } from './views';
import { App } from '../app/App';
import type { MainPorts } from '../app/ports';
import { loadInTurn } from './lazyView';

export { appViews } from './views';
export { HabitPane, shellPanes } from './panes';

/**
 * Loads the code of every page and overlay that is not in the page script, one module at a time
 * as the page is idle (`idle`): after the start, so that a first click on a tab or a task does
 * not wait for it. Settles when all are in; tests await it before they draw the pages.
 */
export function loadAllPages(idle: () => Promise<void> = async () => undefined): Promise<void> {
  return loadInTurn([...lazyPanes, ...lazyViews], idle);
}

export function MainApp({ ports }: { ports: MainPorts }) {
  return <App ports={ports} views={appViews} panes={shellPanes} />;
}
