// Start-up of the main page: the stored theme and reduced motion first (before the first
// drawing), the script-error hook, then the root component over the ports made once here.
import '../styles/tokens.css';
import '../styles/frame.css';
import { render } from 'preact';
import { answerQuitFlush } from '../../data/pendingWrites';
import { markStep, PAGE_SCRIPT_MARK } from '../../data/startMarks';
import { createRuntime } from '../../runtime/runtime';
import { installCrashHook } from '../app/crashHook';
import { loadAllPages, MainApp } from '../shell';
import { SPLIT_ATTR } from '../../ui/layer';
import { initReduceMotion } from '../../ui/reduceMotion';
import { initTheme } from '../../ui/theme';
import { LIST_PAINTED_MARK } from '../today/TodayPage';
import { idleMoment, sayDrawnAfterPaint } from './afterPaint';
import { buildMainPorts } from './ports';

export { buildMainPorts } from './ports';

export function startMainPage(): void {
  markStep(PAGE_SCRIPT_MARK);
  initTheme();
  initReduceMotion();
  const runtime = createRuntime();
  installCrashHook({ bridge: runtime.bridge, invoke: runtime.invoke });
  // A quit waits for the statements this page has taken (a task just entered) to be answered.
  void answerQuitFlush(runtime.events).catch((e: unknown) => console.warn('[main] quit answer not set up', e));
  // The code of the other tabs and pages comes once the start is at rest, so that a first click
  // on them does not wait for it; a failure is logged where it happens.
  const ports = buildMainPorts(runtime, () => void loadAllPages(idleMoment));
  const root = document.getElementById('root');
  if (!root) return;
  // The root holds the tabs and the pages over them: a dialog or menu over the window makes its
  // parts inert one by one, not the root whole (see ui/layer).
  root.setAttribute(SPLIT_ATTR, '');
  render(<MainApp ports={ports} />, root);
  void sayDrawnAfterPaint((cmd) => runtime.invoke(cmd), LIST_PAINTED_MARK);
}
