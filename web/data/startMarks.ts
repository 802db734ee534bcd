// The steps of the main page's start, as user-timing marks on the page's timeline: how long a
// morning start takes from step to step is read from there (the automation build prints every
// mark; the program users run only keeps them in the page).

/** The page's script runs (its files are loaded and parsed). */
export const PAGE_SCRIPT_MARK = 'main-page-script';
/** The database answered its open and migration: the facade exists. */
export const STORE_OPENED_MARK = 'store-opened';
/** The store's integrity check has answered (pages may show the store from here on). */
export const STORE_CHECKED_MARK = 'store-checked';
/** The daily automatic backup starts its work, and has ended it (written, or nothing to do). */
export const AUTO_BACKUP_START_MARK = 'auto-backup-start';
export const AUTO_BACKUP_END_MARK = 'auto-backup-end';

/** Sets the user-timing mark `name`; nothing where the page has no user timing. */
export function markStep(name: string): void {
  try {
    performance.mark(name);
  } catch {
    /* no user timing: nothing to record */
  }
}
