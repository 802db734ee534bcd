// Export and import as the backup card and the settings page's data section start them: one at
// a time (a second call while one runs returns at once), each outcome told by one toast, and the
// pages refreshed after an import that committed changes.
import { useRef, useState } from 'preact/hooks';
import type { ExportKind } from '../../exchange/types';
import { gatherExportData } from '../../exchange/backupDocument';
import { buildImportPort } from '../../exchange/exchange';
import { logError } from '../../ui/logHelpers';
import { useActions, useData, usePorts } from '../app/appContext';
import { useAlive } from '../app/useAlive';

export interface ExportChoice {
  kind: ExportKind;
  /** The text after "导出 " on a button or row. */
  label: string;
}

/** The four export choices, in the order the card and the settings rows show them. */
export const exportChoices: readonly ExportChoice[] = Object.freeze([
  { kind: 'json', label: 'JSON' },
  { kind: 'csv', label: 'CSV' },
  { kind: 'md', label: 'Markdown' },
  { kind: 'ics', label: 'ICS' },
]);

export const EXPORT_CANCELED_TEXT = '导出已取消';
export const IMPORT_CANCELED_TEXT = '导入已取消';
export const EXPORT_FAILED_TEXT = '导出失败，请重试';
export const IMPORT_FAILED_TEXT = '导入失败，请重试';

export interface BackupActions {
  /** An export or import runs. */
  busy: boolean;
  doExport(kind: ExportKind): Promise<void>;
  doImport(): Promise<void>;
}

export function useBackupActions(): BackupActions {
  const { repo } = useData();
  const { bump, toast } = useActions();
  const { exchange } = usePorts();
  const alive = useAlive();
  const [busy, setBusy] = useState(false);
  const running = useRef(false);
  // The latest repository for work started from an older render.
  const repoRef = useRef(repo);
  repoRef.current = repo;

  const run = async (work: () => Promise<void>) => {
    if (running.current) return;
    running.current = true;
    setBusy(true);
    try {
      await work();
    } finally {
      running.current = false;
      if (alive.current) setBusy(false);
    }
  };

  const doExport = (kind: ExportKind) =>
    run(async () => {
      try {
        const data = await gatherExportData(repoRef.current);
        const result = await exchange.runExport(kind, data);
        toast(result.status === 'canceled' ? EXPORT_CANCELED_TEXT : result.message);
      } catch (e) {
        logError('[BackupCard]', 'export failed', e);
        toast(EXPORT_FAILED_TEXT);
      }
    });

  const doImport = () =>
    run(async () => {
      try {
        // The import refreshes the pages itself once it committed anything.
        const result = await exchange.runImport(buildImportPort(repoRef.current), bump);
        toast(result.status === 'canceled' ? IMPORT_CANCELED_TEXT : result.message);
      } catch (e) {
        logError('[BackupCard]', 'import failed', e);
        toast(IMPORT_FAILED_TEXT);
      }
    });

  return { busy, doExport, doImport };
}

/** The same hook under the name the cards and the settings page know it by. */
export const backupActions = useBackupActions;
