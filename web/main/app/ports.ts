// What the main page's start-up hands down to the root component and the pages: the runtime
// object, the data layer and the data exchange (each made once), the first-run marker and the
// main window's control. Read with `usePorts` (appContext).
import type { DataLayer } from '../../data/dataLayer';
import type { Exchange } from '../../exchange/exchange';
import type { Runtime } from '../../runtime/runtime';
import type { MainWindowControl } from './mainWindow';

/** Whether the first-run slides are done, and recording that they are. */
export interface OnboardingPort {
  /** A failure counts as not done (the caller decides). */
  isDone(): Promise<boolean>;
  markDone(): Promise<void>;
}

export interface MainPorts {
  runtime: Runtime;
  data: DataLayer;
  exchange: Exchange;
  onboarding: OnboardingPort;
  window: MainWindowControl;
}
