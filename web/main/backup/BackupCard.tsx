// The backup card of 我的 → 数据: one chip per export kind and one that imports a JSON backup.
// The work and its toasts belong to the backup actions; the card only offers the buttons and
// keeps them disabled while one of its operations runs.
import { exportChoices, useBackupActions } from './backupActions';

export const BACKUP_CARD_LABEL = '数据备份（导出为明文，请妥善保管）';
export const IMPORT_BUTTON_TEXT = '导入 JSON';

export function BackupCard() {
  const { busy, doExport, doImport } = useBackupActions();
  return (
    <section class="card card--gap backup-card" aria-label="数据备份" aria-busy={busy} data-backup-card="">
      <div class="card__label">{BACKUP_CARD_LABEL}</div>
      <div class="chipgroup backup-card__actions">
        {exportChoices.map((c) => (
          <button
            key={c.kind}
            type="button"
            class="chip-btn"
            disabled={busy}
            data-backup-export={c.kind}
            onClick={() => void doExport(c.kind)}
          >
            {'导出 ' + c.label}
          </button>
        ))}
        <button type="button" class="chip-btn" disabled={busy} data-backup-import="" onClick={() => void doImport()}>
          {IMPORT_BUTTON_TEXT}
        </button>
      </div>
    </section>
  );
}
