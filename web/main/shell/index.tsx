// The main window as the user sees it: the root component with the page folders' pages in the
// tab shell's panes and on the page stack. The pages import main/app; only this folder (and
// start/, which draws it) imports the pages.
// The pages come first so that their styles precede the frame's (app.css) in the bundle.
import { shellPanes } from './panes';
import { appViews } from './views';
import { App } from '../app/App';
import type { MainPorts } from '../app/ports';

export { appViews } from './views';
export { HabitPane, shellPanes } from './panes';

export function MainApp({ ports }: { ports: MainPorts }) {
  return <App ports={ports} views={appViews} panes={shellPanes} />;
}
