// The command palette: open or closed, its task list (loaded when it opens and on every data
// change while open, a late load dropped), and its backup import and export.
import { useCallback, useEffect, useState, type MutableRef } from 'preact/hooks';
import type { RepoFacade } from '../../data/bootstrap';
import type { Task } from '../../data/task';
import { gatherExportData } from '../../exchange/backupDocument';
import { buildImportPort } from '../../exchange/exchange';
import { logError, logWarn } from '../../ui/logHelpers';
import type { MainPorts } from './ports';
import type { ToastControl } from './useToast';

export interface PaletteDeps {
  alive: MutableRef<boolean>;
  exchange: MainPorts['exchange'];
  repo: RepoFacade | null;
  /** The version of the tasks: the open palette reads them again when it moves. */
  tasksVersion: number;
  currentRepo(): RepoFacade | null;
  bump(): void;
  toast: Pick<ToastControl, 'showToast'>;
}

export interface Palette {
  paletteOpen: boolean;
  paletteTasks: Task[];
  togglePalette(): void;
  closePalette(): void;
  paletteImport(): Promise<void>;
  paletteExport(): Promise<void>;
}

export function usePalette(deps: PaletteDeps): Palette {
  const { alive, exchange, repo, tasksVersion, currentRepo, bump, toast } = deps;
  const [paletteOpen, setPaletteOpen] = useState(false);
  const [paletteTasks, setPaletteTasks] = useState<Task[]>([]);

  useEffect(() => {
    if (!paletteOpen || !repo) return undefined;
    let cancelled = false;
    repo.tasks.queryAllForExport().then(
      (tasks) => {
        if (!cancelled && alive.current) setPaletteTasks(tasks);
      },
      (e: unknown) => logWarn('[App]', 'palette load failed', e),
    );
    return () => {
      cancelled = true;
    };
  }, [paletteOpen, repo, tasksVersion]);

  const togglePalette = useCallback(() => setPaletteOpen((open) => !open), []);
  const closePalette = useCallback(() => setPaletteOpen(false), []);

  const paletteImport = useCallback(async (): Promise<void> => {
    const r = currentRepo();
    if (!r) return;
    try {
      // The import refreshes the pages itself whenever it committed anything.
      const result = await exchange.runImport(buildImportPort(r), bump);
      toast.showToast(result.message);
    } catch (e) {
      logError('[App]', 'palette import failed', e);
      toast.showToast('导入失败，请重试');
    }
  }, []);

  const paletteExport = useCallback(async (): Promise<void> => {
    const r = currentRepo();
    if (!r) return;
    try {
      const data = await gatherExportData(r);
      const result = await exchange.runExport('json', data);
      toast.showToast(result.status === 'canceled' ? '导出已取消' : result.message);
    } catch (e) {
      logError('[App]', 'palette export failed', e);
      toast.showToast('导出失败，请重试');
    }
  }, []);

  return { paletteOpen, paletteTasks, togglePalette, closePalette, paletteImport, paletteExport };
}
