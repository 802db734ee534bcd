// What the page shows about mirv.db besides its content: the notice of a store opened read-only
// (above the pages, for as long as the page runs), and the way out of a damaged store on the
// failure screen (the newest automatic backup, imported into a new store).
import { useEffect, useState } from 'preact/hooks';
import type { RepoFacade } from '../../data/bootstrap';
import { formatDate, formatTime } from '../../data/dates';
import { readableErrorText } from '../../data/log';
import type { StoreRecoveryPort } from './ports';

export const NO_BACKUP_TEXT = '没有找到自动备份，无法自动恢复。可以把这个文件移到别处后重启应用，再经「导入」选用手头的备份。';
export const RECOVER_LABEL = '用这份备份恢复';
export const RECOVERING_LABEL = '正在恢复…';
export const RECOVER_FAILED_PREFIX = '恢复失败：';

/** The notice of a store opened read-only: the main line, and where and why. */
export function StoreNotice({ text, detail }: { text: string; detail: string }) {
  return (
    <div class="store-notice" role="status">
      <div class="store-notice__text">{text}</div>
      {detail !== '' ? <div class="store-notice__detail">{detail}</div> : null}
    </div>
  );
}

export interface StoreRecoveryProps {
  port: StoreRecoveryPort;
  /** The page run's way out (sets the damaged file aside, opens a new store, fills it); answers where the file went. */
  recover(fill: (facade: RepoFacade) => Promise<void>): Promise<string>;
  /** Called with the toast text once the page runs on the restored store. */
  onRecovered(message: string): void;
}

type Backup = { name: string; at: number } | null;

/** The offer of the newest automatic backup on the failure screen of a damaged store. */
export function StoreRecovery({ port, recover, onRecovered }: StoreRecoveryProps) {
  const [backup, setBackup] = useState<Backup | undefined>(undefined);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');

  useEffect(() => {
    let live = true;
    port.newestBackup().then(
      (b) => live && setBackup(b),
      () => live && setBackup(null),
    );
    return () => {
      live = false;
    };
  }, []);

  if (backup === undefined) return null;
  if (backup === null) return <div class="store-recovery store-recovery--none">{NO_BACKUP_TEXT}</div>;

  const run = async () => {
    if (busy) return;
    setBusy(true);
    setError('');
    try {
      // Read and checked before anything is moved: a backup that cannot be used leaves all as it is.
      const text = await port.readBackup(backup.name);
      let imported = '';
      const aside = await recover(async (facade) => {
        imported = await port.importBackup(facade, text, backup.name);
      });
      const name = aside.slice(aside.lastIndexOf('/') + 1);
      onRecovered(`已用自动备份恢复（${imported.replace(/^导入完成：/, '')}）；损坏的文件已保留为 ${name}`);
    } catch (e) {
      setError(RECOVER_FAILED_PREFIX + readableErrorText(e, '导入没有完成'));
      setBusy(false);
    }
  };

  return (
    <div class="store-recovery">
      <div class="store-recovery__backup">
        最新的自动备份：{formatDate(backup.at)} {formatTime(backup.at)}
      </div>
      <button type="button" class="empty__action" disabled={busy} aria-busy={busy ? 'true' : undefined} onClick={() => void run()}>
        {busy ? RECOVERING_LABEL : RECOVER_LABEL}
      </button>
      {error !== '' ? (
        <div class="store-recovery__error" role="alert">
          {error}
        </div>
      ) : null}
    </div>
  );
}
