// What the main page's start-up hands down to the root component and the pages: the runtime
// object, the data layer and the data exchange (each made once), the first-run marker and the
// main window's control. Read with `usePorts` (appContext).
import type { RepoFacade } from '../../data/bootstrap';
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

/** The way out of a damaged store: the newest automatic backup, imported into a new one. */
export interface StoreRecoveryPort {
  /** The newest automatic backup, by name and local instant; null when there is none. */
  newestBackup(): Promise<{ name: string; at: number } | null>;
  /** Reads and checks the backup before anything is moved; throws a message the page can show. */
  readBackup(name: string): Promise<string>;
  /** Imports the text into the store of `facade`; answers the import's message, throws one when it failed. */
  importBackup(facade: RepoFacade, text: string, name: string): Promise<string>;
}

export interface MainPorts {
  runtime: Runtime;
  data: DataLayer;
  exchange: Exchange;
  onboarding: OnboardingPort;
  window: MainWindowControl;
  /** Offered when mirv.db is damaged; missing: no offer. */
  recovery?: StoreRecoveryPort;
}
