// What the main page's start-up hands down to the root component and the pages: the runtime
// object, the data layer and the data exchange (each made once), the first-run marker and the
// main window's control. Read with `usePorts` (appContext).
import type { DataLayer } from '../../data/dataLayer';
import type { RestoreStanding } from '../../data/store';
import type { Exchange } from '../../exchange/exchange';
import type { Runtime } from '../../runtime/runtime';
import type { MainWindowControl } from './mainWindow';

/** Whether the first-run slides are done, and recording that they are. */
export interface OnboardingPort {
  /** A failure counts as not done (the caller decides). */
  isDone(): Promise<boolean>;
  markDone(): Promise<void>;
}

/** A backup the damaged store can be restored from: read, checked, and held until it is used. */
export interface RestoreSource {
  /** An automatic backup, or a file the person picked. */
  kind: 'auto' | 'file';
  /** The backup's name (automatic) or the file's path. */
  label: string;
  /** The instant the backup stands for (its name's, or the document's `exportedAt`); 0 when unknown. */
  at: number;
  /** The backup text. */
  text: string;
  /** The ids of the backup's valid tasks: the restored store must hold every one. */
  taskIds: readonly number[];
}

/** An automatic backup that could not be used, and why. */
export interface UnusableBackup {
  name: string;
  at: number;
  why: string;
}

/** The way out of a damaged store: a backup restored into a new store, or an empty one. */
export interface StoreRecoveryPort {
  /** mirv.db's path (the damaged file's place). */
  storePath(): Promise<string>;
  /**
   * The automatic backups, newest first, each read and checked until one can be used: that one
   * (null when none can), and the newer ones that could not be used, with why.
   */
  findBackup(): Promise<{ backup: RestoreSource | null; unusable: UnusableBackup[] }>;
  /** Asks for a backup file (the import dialog), reads and checks it; null when none was picked. Throws a message the page can show. */
  pickBackup(): Promise<RestoreSource | null>;
  /**
   * Builds the restored store from the backup beside the damaged one, checks it, and only then
   * puts it in the damaged file's place; answers where the damaged file went and the import's
   * message. A failure throws a message the page can show.
   */
  restore(source: RestoreSource): Promise<{ aside: string; message: string }>;
  /** Sets the damaged file aside so that a new, empty store is made in its place; answers where it went. */
  setAside(): Promise<string>;
  /** How a restore from a backup stands: what the start did not finish of one, and whether a swap waits for a restart. */
  restoreStanding(): Promise<RestoreStanding>;
  /** Starts the program anew: the only way on once a swap has begun and not ended. */
  restart(): Promise<void>;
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
