// The command palette: open or closed, the read of its tasks (the palette asks for each query and
// again on every data change while open), and its backup import and export.
import { useCallback, useState, type MutableRef } from 'preact/hooks';
import type { RepoFacade } from '../../data/bootstrap';
import { PALETTE_TASK_LIMIT as TASK_LIMIT, type PaletteTask } from '../../data/paletteSearch';
import { gatherExportData } from '../../exchange/backupDocument';
import { buildImportPort } from '../../exchange/exchange';
import { logError } from '../../ui/logHelpers';
import type { MainPorts } from './ports';
import type { ToastControl } from './useToast';

export interface PaletteDeps {
  alive: MutableRef<boolean>;
  exchange: MainPorts['exchange'];
  repo: RepoFacade | null;
  currentRepo(): RepoFacade | null;
  bump(): void;
  toast: Pick<ToastControl, 'showToast'>;
}

export interface Palette {
  paletteOpen: boolean;
  /** The tasks the palette lists for a query, read from the database for each query. */
  findPaletteTasks(query: string): Promise<PaletteTask[]>;
  togglePalette(): void;
  closePalette(): void;
  paletteImport(): Promise<void>;
  paletteExport(): Promise<void>;
}

export function usePalette(deps: PaletteDeps): Palette {
  const { alive, exchange, repo, currentRepo, bump, toast } = deps;
  const [paletteOpen, setPaletteOpen] = useState(false);

  const findPaletteTasks = useCallback(
    async (query: string): Promise<PaletteTask[]> => {
      if (!repo || !alive.current) return [];
      return repo.tasks.queryPaletteTasks(query, TASK_LIMIT);
    },
    [repo],
  );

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

  return { paletteOpen, findPaletteTasks, togglePalette, closePalette, paletteImport, paletteExport };
}
