// What the restore of a damaged store checks: how a backup file is counted as it is read (and
// why one cannot be used, in the person's words), and whether the restored store holds every
// record of the backup, with the words that name what it would lack.
import type { DatabaseHandle } from '../../data/db';
import { errorText, logWarn } from '../../data/log';
import { leftOutParts, NEWER_BACKUP_TEXT, NOT_A_BACKUP_TEXT } from '../../exchange/exportImport';
import { countBackupChunks, type RootRefusal } from '../../exchange/importer';
import type { BackupHolds, ImportLeftOut } from '../../exchange/types';
import type { TextRead } from '../../runtime/stream';
import type { RestoreSource, StoreShortfall } from '../app/ports';

export const BACKUP_UNREADABLE_TEXT = '无法读取这份备份';
/** A backup cut short (its JSON sound up to where it ends), or one without its lists. */
export const BACKUP_INVALID_TEXT = '不是完整的 Mirv 备份';
/** A backup whose task rows are all unusable (the import would refuse it). */
export const BACKUP_NO_TASKS_TEXT = '备份里没有可用的任务';
/** A file that holds nothing (or only blanks). */
export const BACKUP_EMPTY_TEXT = '文件是空的';
/** A backup of a newer version than this program reads: the import's words, and what to do. */
export const BACKUP_NEWER_TEXT = `${NEWER_BACKUP_TEXT}，请先把岚 Mirv 更新到新版本`;

/** Why a backup the reading refused cannot be used, as the import names it. */
export function refusedWhy(refusal: RootRefusal | { code: 'E6' }): string {
  switch (refusal.code) {
    case 'E1':
      if (!('end' in refusal) || refusal.end === undefined) return NOT_A_BACKUP_TEXT;
      return refusal.end === 'empty' ? BACKUP_EMPTY_TEXT : BACKUP_INVALID_TEXT;
    case 'E2':
      return NOT_A_BACKUP_TEXT;
    case 'E3':
      return BACKUP_NEWER_TEXT;
    case 'E6':
      return BACKUP_NO_TASKS_TEXT;
    default:
      return BACKUP_INVALID_TEXT;
  }
}
/** Why a file cannot be read, by what the file system answered. */
export const NOT_A_FILE_TEXT = '这不是普通文件（可能是管道、设备或套接字），不能当作备份读取';
export const A_FOLDER_TEXT = '这是一个文件夹，不是备份文件';
export const MISSING_FILE_TEXT = '找不到这个文件，可能已被移动或删除';
export const NO_PERMISSION_TEXT = '没有读取这个文件的权限';

/** Why a backup file could not be read, in the person's words (the file system's answer kept for the log). */
export function unreadableWhy(error: unknown): string {
  const text = errorText(error);
  logWarn('[storeRecovery]', 'backup read failed', error);
  if (/not a regular file/i.test(text)) return NOT_A_FILE_TEXT;
  if (/is a directory/i.test(text)) return A_FOLDER_TEXT;
  if (/no such file/i.test(text)) return MISSING_FILE_TEXT;
  if (/permission denied|forbidden path/i.test(text)) return NO_PERMISSION_TEXT;
  return BACKUP_UNREADABLE_TEXT;
}

/**
 * A backup as a restore source, opened by `open` and counted as it is read (nothing of it is
 * kept), with the identity of the file counted; or why it cannot be one: it cannot be read, it is
 * empty, cut short, no backup or of a newer version, or its task rows are all unusable.
 */
export async function countBackup(
  kind: RestoreSource['kind'],
  label: string,
  path: string,
  at: number,
  open: () => Promise<TextRead>,
  now: number,
): Promise<RestoreSource | { why: string }> {
  let counted;
  let identity = '';
  try {
    const read = await open();
    identity = read.identity;
    counted = await countBackupChunks(read.chunks, now);
  } catch (e) {
    return { why: unreadableWhy(e) };
  }
  if ('code' in counted) return { why: refusedWhy(counted) };
  return { kind, label, path, at: at > 0 ? at : counted.exportedAt, tasks: counted.holds.tasks, ...(identity ? { identity } : {}) };
}

const KINDS: readonly [keyof StoreShortfall, string][] = [
  ['tasks', '条任务'],
  ['tags', '个标签'],
  ['links', '条标签关联'],
  ['categories', '个分类'],
];

/** What the restored store lacks of the backup's records, by kind. */
export async function shortfallOf(db: DatabaseHandle, holds: BackupHolds): Promise<StoreShortfall> {
  const [row] = await db.select(
    'SELECT (SELECT count(*) FROM tasks) AS tasks, (SELECT count(*) FROM tags) AS tags, ' +
      '(SELECT count(*) FROM task_tags) AS links, (SELECT count(*) FROM categories) AS categories',
  );
  const lack = (k: keyof StoreShortfall) => Math.max(0, holds[k] - Number(row?.[k] ?? 0));
  return { tasks: lack('tasks'), tags: lack('tags'), links: lack('links'), categories: lack('categories') };
}

/** Whether the store lacks more of any kind than the person accepted. */
export function beyond(short: StoreShortfall, accept: StoreShortfall | undefined): boolean {
  return KINDS.some(([k]) => short[k] > (accept?.[k] ?? 0));
}

/** The words of a refused swap: what the restored store would lack, why, and what else the import changed. */
export function shortfallText(short: StoreShortfall, leftOut: ImportLeftOut | undefined): string {
  const lacks = KINDS.filter(([k]) => short[k] > 0)
    .map(([k, unit]) => `${short[k]} ${unit}`)
    .join('、');
  // The restored store was not put in place: its changes are said as ones a restore would make.
  const { missing, changed } = leftOut ? leftOutParts(leftOut, false) : { missing: [], changed: [] };
  return (
    `恢复出的数据库会比这份备份少 ${lacks}，所以没有替换损坏的文件。` +
    (missing.length > 0 ? `原因：${missing.join('，')}。` : '') +
    (changed.length > 0 ? `此外，${changed.join('；')}。` : '')
  );
}
