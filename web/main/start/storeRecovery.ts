// The way out of a damaged mirv.db: the newest automatic backup, read and checked before anything
// is moved, then imported into the new store the page made in the damaged file's place.
import type { RepoFacade } from '../../data/bootstrap';
import { nativeAutoBackupStore, parseAutoBackupName, type AutoBackupStore } from '../../exchange/autoBackup';
import { buildImportPort, type Exchange } from '../../exchange/exchange';
import { stripBom } from '../../exchange/exportImport';
import { validate } from '../../exchange/importer';
import type { StoreRecoveryPort } from '../app/ports';
import type { Runtime } from '../../runtime/runtime';

export const BACKUP_UNREADABLE_TEXT = '无法读取这份自动备份';
export const BACKUP_INVALID_TEXT = '这份自动备份无法使用（不是完整的 Mirv 备份）';

/** The newest valid backup name not dated after `now`, with its instant; null when none. */
export function newestAutoBackup(names: readonly string[], now: number): { name: string; at: number } | null {
  let best: { name: string; at: number } | null = null;
  for (const name of names) {
    const at = parseAutoBackupName(name);
    if (at > 0 && at <= now && (!best || at > best.at)) best = { name, at };
  }
  return best;
}

export interface RecoveryPorts {
  runtime: Pick<Runtime, 'invoke' | 'paths' | 'fs'>;
  exchange: Pick<Exchange, 'runTextImport'>;
  backups?: AutoBackupStore;
  now?: () => number;
}

export function storeRecovery(ports: RecoveryPorts): StoreRecoveryPort {
  const backups = ports.backups ?? nativeAutoBackupStore(ports.runtime.invoke);
  const now = ports.now ?? (() => Date.now());
  return {
    async newestBackup() {
      return newestAutoBackup(await backups.list(), now());
    },
    async readBackup(name) {
      let text: string;
      try {
        const dir = await ports.runtime.paths.appConfigDir();
        text = stripBom(await ports.runtime.fs.readTextFile(await ports.runtime.paths.join(dir, 'auto-backups', name)));
      } catch {
        throw new Error(BACKUP_UNREADABLE_TEXT);
      }
      if ('code' in validate(text, now())) throw new Error(BACKUP_INVALID_TEXT);
      return text;
    },
    async importBackup(facade: RepoFacade, text, name) {
      const result = await ports.exchange.runTextImport(buildImportPort(facade), text, name);
      if (result.status !== 'ok') throw new Error(result.message);
      return result.message;
    },
  };
}
