// The batch operations on the selection: one busy flag guards them; each works on a copy of the
// selection, clears the selection when it ends and reports with a toast.
import { useCallback } from 'preact/hooks';
import * as batch from '../../data/batch';
import { snapshotRows } from '../../data/edits';
import type { RepoFacade } from '../../data/bootstrap';
import type { ReminderPort } from '../../data/reminderPort';
import { completedCountText, rescheduledCountText } from './selectionRules';
import type { SelectionControl } from './useSelection';
import type { Bump } from './appContext';
import type { ToastControl } from './useToast';
import type { UndoDelete } from './useUndoDelete';

export interface BatchDeps {
  currentRepo(): RepoFacade | null;
  currentReminder(): ReminderPort;
  bump: Bump;
  selection: Pick<SelectionControl, 'selectionRef' | 'busyRef' | 'setBusy' | 'clearSelection'>;
  toast: Pick<ToastControl, 'showToast'>;
  undo: Pick<UndoDelete, 'armUndo'>;
}

export interface BatchActions {
  completeSelected(): Promise<void>;
  rescheduleSelectedTomorrow(): Promise<void>;
  deleteSelected(): Promise<void>;
}

export function useBatchActions(deps: BatchDeps): BatchActions {
  const { currentRepo, currentReminder, bump, selection, toast, undo } = deps;

  /** The guard: the repository, a selection and no batch running; answers the work list. */
  const begin = (): { repo: RepoFacade; ids: number[] } | null => {
    const repo = currentRepo();
    if (!repo || selection.selectionRef.current.length === 0 || selection.busyRef.current) return null;
    const ids = [...selection.selectionRef.current];
    selection.setBusy(true);
    return { repo, ids };
  };

  const completeSelected = useCallback(async (): Promise<void> => {
    const work = begin();
    if (!work) return;
    let count: number;
    try {
      const { repo, ids } = work;
      count = await batch.completeSelected({ tasks: repo.tasks, tags: repo.tags, reminder: currentReminder() }, ids, Date.now());
    } finally {
      selection.setBusy(false);
    }
    selection.clearSelection();
    if (count > 0) {
      // Repeating tasks' next instances take their tags.
      bump(['tasks', 'tags']);
      toast.showToast(completedCountText(count));
    } else {
      toast.showToast('没有可完成的任务');
    }
  }, []);

  const rescheduleSelectedTomorrow = useCallback(async (): Promise<void> => {
    const work = begin();
    if (!work) return;
    let count: number;
    try {
      count = await batch.rescheduleSelectedTomorrow(work.repo.tasks, work.ids, Date.now());
    } finally {
      selection.setBusy(false);
    }
    selection.clearSelection();
    if (count > 0) {
      bump(['tasks'], work.ids);
      toast.showToast(rescheduledCountText('明天', count));
    } else {
      toast.showToast('改期失败');
    }
  }, []);

  const deleteSelected = useCallback(async (): Promise<void> => {
    const work = begin();
    if (!work) return;
    let outcome: batch.BatchDeletion;
    try {
      outcome = await batch.deleteSelected({ tasks: work.repo.tasks, tags: work.repo.tags }, work.ids);
    } finally {
      selection.setBusy(false);
    }
    selection.clearSelection();
    if (!outcome.snapshot) {
      toast.showToast('删除失败');
      return;
    }
    bump(['tasks', 'tags'], snapshotRows(outcome.snapshot));
    undo.armUndo(outcome.snapshot, work.ids.length, work.repo);
    // Some trees may be gone already: they stay restorable through the undo.
    if (outcome.failure) throw outcome.failure.error;
  }, []);

  return { completeSelected, rescheduleSelectedTomorrow, deleteSelected };
}
