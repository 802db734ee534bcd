// The daily automatic backup.
//
// Once per load of the main page `runAutoBackup` looks at the shell's backup folder: when the
// newest valid backup is at least 24 hours old (or there is none) and the store holds any data,
// it writes a backup document under a time-stamped name and keeps only the newest seven. A
// name dated after the run's `now` (a clock set back, a file placed by hand) is not taken for
// the newest backup nor ranked among the seven: it never stops the daily backup, and it is
// never deleted. The document is read from the store and written a page of rows at a time, so
// the run holds one page and its text, never the store; all its reads belong to one read
// snapshot, so the document is the store at one instant.
import { atOneInstant, backupDocumentSlices, backupPagesOf, type ExportSource } from './backupDocument';
import { APP_VERSION } from '../runtime/version';
import type { Invoke } from '../runtime/runtime';
import { textWriterAt } from '../runtime/stream';

export const AUTO_BACKUP_INTERVAL_MS = 86_400_000;
export const AUTO_BACKUP_KEEP = 7;
export const AUTO_BACKUP_PREFIX = 'mirv-backup-';
export const AUTO_BACKUP_SUFFIX = '.json';
export const NO_AUTO_BACKUP_TEXT = '暂无自动备份';

export interface AutoBackupStatus {
  count: number;
  lastAt: number;
  text: string;
}

/** A backup written in pieces: it appears under its name only once closed. */
export interface BackupWriter {
  write(text: string): Promise<void>;
  close(): Promise<unknown>;
  /** Nothing is written; never rejects. */
  abort(): Promise<void>;
}

/** The shell's backup folder: names in ascending text order, backups written in pieces, deletions. */
export interface AutoBackupStore {
  list(): Promise<string[]>;
  /** A new backup under `name`, written in pieces. */
  open(name: string): Promise<BackupWriter>;
  remove(names: string[]): Promise<void>;
}

/**
 * The shell's backup folder through its commands `auto_backup_list`, `auto_backup_open` (a
 * one-time address that the backup's bytes are streamed to, outside the script messages) and
 * `auto_backup_delete`. (The shell's `auto_backup_write`, which takes a whole text in one script
 * message, is not used: a backup never travels whole.)
 */
export function nativeAutoBackupStore(invoke: Invoke): AutoBackupStore {
  return {
    list: () => invoke<string[]>('auto_backup_list'),
    open: async (name) => textWriterAt((await invoke<{ url: string }>('auto_backup_open', { name })).url),
    remove: async (names) => {
      await invoke('auto_backup_delete', { names });
    },
  };
}

function pad(n: number, width: number): string {
  return String(n).padStart(width, '0');
}

/** "mirv-backup-YYYYMMDD-HHMMSS.json" from the local wall-clock time of the instant. */
export function autoBackupName(now: number): string {
  const d = new Date(now);
  return (
    AUTO_BACKUP_PREFIX +
    pad(d.getFullYear(), 4) +
    pad(d.getMonth() + 1, 2) +
    pad(d.getDate(), 2) +
    '-' +
    pad(d.getHours(), 2) +
    pad(d.getMinutes(), 2) +
    pad(d.getSeconds(), 2) +
    AUTO_BACKUP_SUFFIX
  );
}

const DIGITS = /^\d{8}-\d{6}$/;

/**
 * The local instant a backup name stands for, or 0 when the name is not one. Time fields carry
 * over (10:61:00 is 11:01:00), but the date must be the one written.
 */
export function parseAutoBackupName(name: string): number {
  if (typeof name !== 'string' || !name.startsWith(AUTO_BACKUP_PREFIX) || !name.endsWith(AUTO_BACKUP_SUFFIX)) return 0;
  const stamp = name.slice(AUTO_BACKUP_PREFIX.length, name.length - AUTO_BACKUP_SUFFIX.length);
  if (!DIGITS.test(stamp)) return 0;
  const year = Number(stamp.slice(0, 4));
  const month = Number(stamp.slice(4, 6));
  const day = Number(stamp.slice(6, 8));
  const d = new Date(2000, 0, 1, 0, 0, 0, 0);
  d.setFullYear(year, month - 1, day);
  d.setHours(Number(stamp.slice(9, 11)), Number(stamp.slice(11, 13)), Number(stamp.slice(13, 15)), 0);
  if (d.getFullYear() !== year || d.getMonth() !== month - 1 || d.getDate() !== day) return 0;
  return d.getTime();
}

/** Valid names beyond the newest `keep`, newest first; names dated after `now` are left out. */
export function autoBackupsToPrune(names: readonly string[], keep: number, now = Infinity): string[] {
  const valid = names.filter((n) => {
    const at = parseAutoBackupName(n);
    return at > 0 && at <= now;
  });
  valid.sort((a, b) => (a < b ? -1 : a > b ? 1 : 0)).reverse();
  return valid.slice(Math.max(0, keep));
}

export function autoBackupStatusOf(names: readonly string[]): AutoBackupStatus {
  let count = 0;
  let lastAt = 0;
  for (const n of names) {
    const at = parseAutoBackupName(n);
    if (at > 0) {
      count++;
      if (at > lastAt) lastAt = at;
    }
  }
  const text = count <= 0 || lastAt <= 0 ? NO_AUTO_BACKUP_TEXT : `已保留 ${count} 份`;
  return { count, lastAt, text };
}

export async function autoBackupStatus(store: AutoBackupStore): Promise<AutoBackupStatus> {
  return autoBackupStatusOf(await store.list());
}

/** Writes the slices as backup `name`, one piece after another; a failure leaves no backup. */
async function writeSlices(store: AutoBackupStore, name: string, slices: AsyncIterable<string>): Promise<void> {
  const writer = await store.open(name);
  try {
    for await (const slice of slices) await writer.write(slice);
    await writer.close();
  } catch (e) {
    await writer.abort();
    throw e;
  }
}

/**
 * One run of the policy. Any failure ends the run with that error (a failed write deletes
 * nothing). The answer is the status of the folder afterwards, or before when nothing was due.
 * The store is read, written and dropped a page of rows at a time: the run never holds it whole.
 */
export async function runAutoBackup(repo: ExportSource, now: number, store: AutoBackupStore): Promise<AutoBackupStatus> {
  const names = await store.list();
  const before = autoBackupStatusOf(names);
  // The newest backup that is not dated in the future decides whether one is due.
  const lastAt = names.reduce((newest, n) => {
    const at = parseAutoBackupName(n);
    return at > newest && at <= now ? at : newest;
  }, 0);
  if (lastAt > 0 && !(now - lastAt >= AUTO_BACKUP_INTERVAL_MS)) return before;
  const name = autoBackupName(now);
  // Every slice is read, and written, inside one read snapshot: the backup is the store at one
  // instant whatever the page or the agent write meanwhile.
  const written = await atOneInstant(repo, async (source) => {
    const slices = await backupDocumentSlices(backupPagesOf(source), now, APP_VERSION);
    if (slices === null) return false;
    await writeSlices(store, name, slices);
    return true;
  });
  if (!written) return before;
  const prune = autoBackupsToPrune([...names, name], AUTO_BACKUP_KEEP, now);
  if (prune.length > 0) await store.remove(prune);
  return autoBackupStatus(store);
}
