// The backup card of 我的 → 数据: one chip per export kind and one that imports a JSON backup.
// The work and its toasts belong to the backup actions; the card only offers the buttons and
// keeps them disabled while one of its operations runs. Below them it keeps what the last import
// left out or changed (its message, which a toast shows only for a while), across restarts, until
// the next import.
import { useEffect, useState } from 'preact/hooks';
import { formatMonthDay, formatTime, isSameDay } from '../../data/dates';
import type { Exchange, ImportNote } from '../../exchange/exchange';
import { usePorts } from '../app/appContext';
import { exportChoices, useBackupActions } from './backupActions';

export const BACKUP_CARD_LABEL = '数据备份（导出为明文，请妥善保管）';
export const IMPORT_BUTTON_TEXT = '导入 JSON';

/** The heading of the last import's note, with the time it ended (and its day, when not today). */
export function importNoteHeading(note: ImportNote, now = Date.now()): string {
  const when = isSameDay(note.at, now) ? formatTime(note.at) : `${formatMonthDay(note.at)} ${formatTime(note.at)}`;
  return `上次导入（${when}）`;
}

/** The last import's note, kept current. */
function useImportNote(exchange: Pick<Exchange, 'lastImportNote' | 'onImportNote'>): ImportNote | null {
  const [note, setNote] = useState(() => exchange.lastImportNote());
  useEffect(() => exchange.onImportNote(setNote), [exchange]);
  return note;
}

export function BackupCard() {
  const { busy, doExport, doImport } = useBackupActions();
  const note = useImportNote(usePorts().exchange);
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
      {note ? (
        <div class="backup-card__note" role="note" data-import-note="">
          <div class="backup-card__note-head">{importNoteHeading(note)}</div>
          <div class="backup-card__note-text">{note.message}</div>
        </div>
      ) : null}
    </section>
  );
}
