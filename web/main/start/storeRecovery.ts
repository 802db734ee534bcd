// The ways out of a damaged mirv.db. A backup (the newest automatic one that can be used, or a
// file the person picks) is read and checked before anything is moved; the restored store is
// then built beside the damaged one under a temporary name (the native half names it, and the
// agent server writes nothing meanwhile), imported into, checked to hold every task of the
// backup, and only then put in the damaged file's place by the native half. A crash at any step
// leaves the damaged file with its offer, or the whole restored store (runtime/store_restore).
// The last way out sets the damaged file aside for a new, empty store. Once a swap has begun and
// not ended (the native half answers `RESTORE_UNFINISHED`), only a restart goes on: the next
// start finishes it, and says what it could not finish (`restoreStanding`).
import { openRepository, type RepoFacade } from '../../data/bootstrap';
import { errorText, logWarn } from '../../data/log';
import type { DataLayer } from '../../data/dataLayer';
import { createDatabaseHandle, databasePath, type DatabaseHandle } from '../../data/db';
import { readStoreStatus, RESTORE_NONE, RESTORE_UNFINISHED } from '../../data/store';
import { nativeAutoBackupStore, parseAutoBackupName, type AutoBackupStore } from '../../exchange/autoBackup';
import { buildImportPort, type Exchange } from '../../exchange/exchange';
import { fileFilterFor, stripBom } from '../../exchange/exportImport';
import type { FileGateway } from '../../exchange/fileGateway';
import { parseRoot, validateRows } from '../../exchange/importer';
import type { RestoreSource, StoreRecoveryPort, UnusableBackup } from '../app/ports';
import type { Runtime } from '../../runtime/runtime';

export const BACKUP_UNREADABLE_TEXT = '无法读取这份备份';
export const BACKUP_INVALID_TEXT = '不是完整的 Mirv 备份';
/** A backup whose task rows are all unusable (the import would refuse it). */
export const BACKUP_NO_TASKS_TEXT = '备份里没有可用的任务';
export const STAGE_FAILED_TEXT = '无法在数据文件夹里新建数据库，损坏的文件保持原样';
export const SWAP_FAILED_TEXT = '没能用恢复出的数据库替换损坏的文件，损坏的文件保持原样';
/** The swap began and did not end: the next start finishes it (runtime/store_restore). */
export const UNFINISHED_TEXT = RESTORE_UNFINISHED;

/** Whether a failure is the native half's answer for a swap that has begun and not ended. */
export function isUnfinished(error: unknown): boolean {
  return errorText(error).includes(RESTORE_UNFINISHED);
}

/** A failure of the native half's step, in the page's words (its own go to the log). */
function stepFailure(error: unknown, words: string): Error {
  logWarn('[storeRecovery]', 'restore step failed', error);
  return new Error(isUnfinished(error) ? UNFINISHED_TEXT : words);
}

/** Valid backup names not dated after `now`, newest first, with their instants. */
export function autoBackupsNewestFirst(names: readonly string[], now: number): { name: string; at: number }[] {
  const out: { name: string; at: number }[] = [];
  for (const name of names) {
    const at = parseAutoBackupName(name);
    if (at > 0 && at <= now) out.push({ name, at });
  }
  return out.sort((a, b) => b.at - a.at);
}

/**
 * A backup text as a restore source, or why it cannot be one: not a backup document (a
 * truncated file included), or one whose task rows are all unusable.
 */
export function checkBackup(
  kind: RestoreSource['kind'],
  label: string,
  at: number,
  text: string,
  now: number,
): RestoreSource | { why: string } {
  const check = parseRoot(text);
  if ('code' in check) return { why: BACKUP_INVALID_TEXT };
  const valid = validateRows(check.root, now);
  if (valid.tasks.length === 0 && valid.skipped > 0) return { why: BACKUP_NO_TASKS_TEXT };
  const exported = check.root.exportedAt;
  const when = at > 0 ? at : typeof exported === 'number' && Number.isFinite(exported) && exported > 0 ? exported : 0;
  return { kind, label, at: when, text, taskIds: valid.tasks.map((t) => t.id) };
}

/** Every task of the backup in the restored store; throws what is missing. */
async function checkRestored(db: DatabaseHandle, taskIds: readonly number[]): Promise<void> {
  const rows = await db.select('SELECT id FROM tasks');
  const held = new Set(rows.map((r) => Number(r.id)));
  const missing = taskIds.filter((id) => !held.has(id)).length;
  if (missing > 0) throw new Error(`恢复出的数据库缺少备份里的 ${missing} 条任务，没有替换损坏的文件`);
}

export interface RecoveryPorts {
  runtime: Pick<Runtime, 'invoke' | 'paths' | 'fs' | 'sql'>;
  exchange: Pick<Exchange, 'runTextImport'>;
  data: Pick<DataLayer, 'setAsideStore'>;
  /** The import dialog and the reading of the picked file. */
  files: Pick<FileGateway, 'askOpenPath' | 'readText'>;
  backups?: AutoBackupStore;
  now?: () => number;
}

export function storeRecovery(ports: RecoveryPorts): StoreRecoveryPort {
  const { runtime } = ports;
  const backups = ports.backups ?? nativeAutoBackupStore(runtime.invoke);
  const now = ports.now ?? (() => Date.now());
  const storePath = () => databasePath(runtime.paths);

  const readAutoBackup = async (name: string): Promise<string> => {
    const dir = await runtime.paths.appConfigDir();
    return stripBom(await runtime.fs.readTextFile(await runtime.paths.join(dir, 'auto-backups', name)));
  };

  return {
    storePath,
    async findBackup() {
      const unusable: UnusableBackup[] = [];
      for (const { name, at } of autoBackupsNewestFirst(await backups.list(), now())) {
        let text: string;
        try {
          text = await readAutoBackup(name);
        } catch {
          unusable.push({ name, at, why: BACKUP_UNREADABLE_TEXT });
          continue;
        }
        const checked = checkBackup('auto', name, at, text, now());
        if ('why' in checked) unusable.push({ name, at, why: checked.why });
        else return { backup: checked, unusable };
      }
      return { backup: null, unusable };
    },
    async pickBackup() {
      const path = await ports.files.askOpenPath(fileFilterFor('json'));
      if (!path) return null;
      let text: string;
      try {
        text = stripBom(await ports.files.readText(path));
      } catch {
        throw new Error(BACKUP_UNREADABLE_TEXT);
      }
      const checked = checkBackup('file', path, 0, text, now());
      if ('why' in checked) throw new Error(checked.why);
      return checked;
    },
    async restore(source) {
      const path = await storePath();
      // The native half refuses unless the file is damaged; from here the agent writes nothing.
      const staged = await runtime.invoke<string>('store_restore_begin', { path }).catch((e: unknown) => {
        throw stepFailure(e, STAGE_FAILED_TEXT);
      });
      let connection: Awaited<ReturnType<Runtime['sql']['load']>> | null = null;
      try {
        let facade: RepoFacade;
        let db: DatabaseHandle;
        try {
          connection = await runtime.sql.load('sqlite:' + staged);
          db = createDatabaseHandle(connection, staged);
          const handle = db;
          facade = await openRepository({ openDatabase: async () => handle });
        } catch (e) {
          throw stepFailure(e, STAGE_FAILED_TEXT);
        }
        const result = await ports.exchange.runTextImport(buildImportPort(facade), source.text, source.label);
        if (result.status !== 'ok') throw new Error(result.message);
        await checkRestored(db, source.taskIds);
        // Closed before the swap: the file is checked and renamed whole, its log folded in.
        const closing = connection;
        connection = null;
        await closing.close();
        const aside = await runtime.invoke<string>('store_restore_commit', { path }).catch((e: unknown) => {
          throw stepFailure(e, SWAP_FAILED_TEXT);
        });
        return { aside, message: result.message };
      } catch (e) {
        if (connection) await connection.close().catch(() => undefined);
        await runtime.invoke('store_restore_abort', { path }).catch(() => undefined);
        throw e;
      }
    },
    setAside: () => ports.data.setAsideStore(),
    async restoreStanding() {
      try {
        return readStoreStatus(await runtime.invoke('store_status', { path: await storePath() })).restore ?? { ...RESTORE_NONE };
      } catch {
        return { ...RESTORE_NONE };
      }
    },
    async restart() {
      await runtime.invoke('plugin:process|restart');
    },
  };
}
