// What the main page's start-up hands down to the root component and the pages: the runtime
// object, the data layer and the data exchange (each made once), the first-run marker and the
// main window's control. Read with `usePorts` (appContext).
import type { RepoFacade } from '../../data/bootstrap';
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

/** A backup the damaged store can be restored from: read and counted, not held. */
export interface RestoreSource {
  /** An automatic backup, or a file the person picked. */
  kind: 'auto' | 'file';
  /** The backup's name (automatic) or the file's path. */
  label: string;
  /** Where the backup is read from (again) when it is restored. */
  path: string;
  /** The instant the backup stands for (its name's, or the document's `exportedAt`); 0 when unknown. */
  at: number;
  /** How many tasks it holds (its valid task rows, one per id). */
  tasks: number;
  /**
   * Which file was counted (device, inode, size, modification time, as the native half names
   * it): the restore reads that file or none. Missing: not known (any file at the path is read).
   */
  identity?: string;
}

/** An automatic backup that could not be used, and why. */
export interface UnusableBackup {
  name: string;
  at: number;
  why: string;
}

/** What an automatic backup came to when it was read: an offer, or why it cannot be one. */
export type FoundBackup = RestoreSource | UnusableBackup;

/** How many of a backup's records of each kind a restored store would lack. */
export interface StoreShortfall {
  tasks: number;
  tags: number;
  links: number;
  categories: number;
}

/**
 * A restore refused because the restored store would hold fewer records than the backup: the
 * words naming what it would lack (and why, as the import found it), and the shortfall, which
 * the person may accept knowingly.
 */
export class RestoreShortfallError extends Error {
  constructor(
    message: string,
    readonly shortfall: StoreShortfall,
  ) {
    super(message);
    this.name = 'RestoreShortfallError';
  }
}

/**
 * A restore refused because the backup is no longer the file that was counted and confirmed (it
 * was replaced or rewritten since): the offer as it was, and what the file is now, counted again
 * (or why it cannot be used), to be offered again.
 */
export class BackupChangedError extends Error {
  constructor(
    readonly was: RestoreSource,
    readonly now: RestoreSource | { why: string },
  ) {
    super('the backup changed after it was counted');
    this.name = 'BackupChangedError';
  }
}

/** The way out of a damaged store: a backup restored into a new store, or an empty one. */
export interface StoreRecoveryPort {
  /** mirv.db's path (the damaged file's place). */
  storePath(): Promise<string>;
  /**
   * The automatic backups, newest first, each read and counted as it comes (the file is read as
   * a stream and not kept): an offer with its time and task count, or why it cannot be used.
   */
  findBackups(): AsyncIterable<FoundBackup>;
  /**
   * Asks for a backup file (the import dialog), reads and counts it; null when none was picked.
   * Throws a message the page can show (why the file cannot be used).
   */
  pickBackup(): Promise<RestoreSource | null>;
  /**
   * Builds the restored store from the backup (read again, as a stream) beside the damaged one,
   * checks that it holds every record of the backup, and only then puts it in the damaged
   * file's place; answers where the damaged file went and the import's message. Only the file
   * that was counted is read: one replaced or rewritten since (another identity, or another count
   * of tasks once read) is refused with BackupChangedError before anything is swapped. A store
   * that would lack records is refused with RestoreShortfallError unless `accept` covers what it
   * lacks. Any other failure throws a message the page can show.
   */
  restore(source: RestoreSource, accept?: StoreShortfall): Promise<{ aside: string; message: string }>;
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
  /** The first screen's reads, made before the page is ready; missing: none. Never throws. */
  readAhead?(facade: RepoFacade): Promise<void>;
}
