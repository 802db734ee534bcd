// The ways out of a damaged mirv.db. A backup (an automatic one, or a file the person picks) is
// read as a stream and counted before anything is moved (its text is never held); the restored
// store is then built beside the damaged one under a temporary name (the native half names it,
// and the agent server writes nothing meanwhile), imported into from the same stream as an
// import reads (of the very file that was counted: one replaced or rewritten since is counted
// again and offered again, never restored), checked to hold every task, tag, link and category
// of the backup (or what the person accepted to lose), and only then put in the damaged file's
// place by the native half. A crash at any step leaves the damaged file with its offer, or the
// whole restored store (runtime/store_restore). The last way out sets the damaged file aside for
// a new, empty store. Once a swap has begun and not ended (the native half answers
// `RESTORE_UNFINISHED`), only a restart goes on: the next start finishes it, and says what it
// could not finish (`restoreStanding`).
import { openRepository, type RepoFacade } from '../../data/bootstrap';
import { errorText, logWarn } from '../../data/log';
import type { DataLayer } from '../../data/dataLayer';
import { createDatabaseHandle, databasePath, type DatabaseHandle } from '../../data/db';
import { readStoreStatus, RESTORE_NONE, RESTORE_UNFINISHED } from '../../data/store';
import { nativeAutoBackupStore, parseAutoBackupName, type AutoBackupStore } from '../../exchange/autoBackup';
import { buildImportPort, type Exchange } from '../../exchange/exchange';
import { fileFilterFor } from '../../exchange/exportImport';
import type { StreamingFileGateway } from '../../exchange/fileGateway';
import { BackupChangedError, RestoreShortfallError, type FoundBackup, type RestoreSource, type StoreRecoveryPort } from '../app/ports';
import type { Runtime } from '../../runtime/runtime';
import { isFileChanged, type TextRead } from '../../runtime/stream';
import { beyond, countBackup, shortfallOf, shortfallText, unreadableWhy } from './restoreChecks';

export {
  A_FOLDER_TEXT,
  BACKUP_INVALID_TEXT,
  BACKUP_NO_TASKS_TEXT,
  BACKUP_UNREADABLE_TEXT,
  MISSING_FILE_TEXT,
  NO_PERMISSION_TEXT,
  NOT_A_FILE_TEXT,
} from './restoreChecks';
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

export interface RecoveryPorts {
  runtime: Pick<Runtime, 'invoke' | 'paths' | 'fs' | 'sql'>;
  exchange: Pick<Exchange, 'runChunkImport'>;
  data: Pick<DataLayer, 'setAsideStore'>;
  /** The import dialog and the reading of the picked file (as a stream). */
  files: Pick<StreamingFileGateway, 'askOpenPath' | 'openTextRead'>;
  backups?: AutoBackupStore;
  now?: () => number;
}

export function storeRecovery(ports: RecoveryPorts): StoreRecoveryPort {
  const { runtime } = ports;
  const backups = ports.backups ?? nativeAutoBackupStore(runtime.invoke);
  const now = ports.now ?? (() => Date.now());
  const storePath = () => databasePath(runtime.paths);
  // The backup opened now (only the file of `identity`, when given), its text read as its bytes
  // arrive, the way an import reads a file.
  const openOf = (source: Pick<RestoreSource, 'kind' | 'path'>, identity?: string): Promise<TextRead> =>
    source.kind === 'auto' ? runtime.fs.openTextRead(source.path, identity) : ports.files.openTextRead(source.path, identity);
  const count = (kind: RestoreSource['kind'], label: string, path: string, at: number) =>
    countBackup(kind, label, path, at, () => openOf({ kind, path }), now());
  /** The refusal of a backup that is no longer the file counted: what it is now, counted again. */
  const changed = async (was: RestoreSource): Promise<BackupChangedError> =>
    new BackupChangedError(was, await count(was.kind, was.label, was.path, was.kind === 'auto' ? was.at : 0));

  return {
    storePath,
    async *findBackups(): AsyncGenerator<FoundBackup> {
      const found = autoBackupsNewestFirst(await backups.list(), now());
      if (found.length === 0) return;
      const dir = await runtime.paths.join(await runtime.paths.appConfigDir(), 'auto-backups');
      for (const { name, at } of found) {
        const path = await runtime.paths.join(dir, name);
        const counted = await count('auto', name, path, at);
        yield 'why' in counted ? { name, at, why: counted.why } : counted;
      }
    },
    async pickBackup() {
      const path = await ports.files.askOpenPath(fileFilterFor('json'));
      if (!path) return null;
      const counted = await count('file', path, path, 0);
      if ('why' in counted) throw new Error(counted.why);
      return counted;
    },
    async restore(source, accept) {
      const path = await storePath();
      // The file the person confirmed, opened before anything moves: the same file (its identity)
      // or none.
      let read: TextRead;
      try {
        read = await openOf(source, source.identity || undefined);
      } catch (e) {
        if (isFileChanged(e)) throw await changed(source);
        throw new Error(unreadableWhy(e));
      }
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
        const result = await ports.exchange.runChunkImport(buildImportPort(facade), read.chunks, source.label);
        if (result.status !== 'ok' || !result.holds) throw new Error(result.message);
        // Rewritten in place while it was read: not the backup that was counted.
        if (result.holds.tasks !== source.tasks) throw await changed(source);
        // Every record of the backup must be in the restored store, or its lack accepted.
        const short = await shortfallOf(db, result.holds);
        if (beyond(short, accept)) throw new RestoreShortfallError(shortfallText(short, result.leftOut), short);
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
