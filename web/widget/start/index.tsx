// Start-up of the two widget pages: reduced motion (and, for the popup, the application theme)
// before the first drawing, then the page's component over the ports made once here.
import { render } from 'preact';
import { createRuntime } from '../../runtime/runtime';
import { initReduceMotion } from '../../ui/reduceMotion';
import { initTheme } from '../../ui/theme';
import { CardSettings } from '../CardSettings';
import { WidgetView } from '../WidgetView';
import { buildCardSettingsPorts, buildWidgetPorts } from './ports';

export { buildCardSettingsPorts, buildWidgetPorts } from './ports';

export function startWidgetPage(): void {
  initReduceMotion();
  const ports = buildWidgetPorts(createRuntime());
  const root = document.getElementById('root');
  if (root) render(<WidgetView ports={ports} />, root);
}

export function startCardSettingsPage(): void {
  initTheme();
  initReduceMotion();
  const ports = buildCardSettingsPorts(createRuntime());
  const root = document.getElementById('root');
  if (root) render(<CardSettings ports={ports} />, root);
}
