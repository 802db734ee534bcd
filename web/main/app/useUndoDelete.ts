// Deletion with undo: the snapshot of the latest deletion stays pending for 8,000 ms behind an
// undo toast; only the latest deletion can be undone.
import { useCallback, useEffect, useRef, type MutableRef } from 'preact/hooks';
import type { RepoFacade } from '../../data/bootstrap';
import {
  deletedCountMessage,
  deleteTaskTree,
  restoredCountMessage,
  restoreSnapshot,
  snapshotRows,
  snapshotTaskTree,
  type DeleteSnapshot,
} from '../../data/edits';
import { logError } from '../../ui/logHelpers';
import type { Bump } from './appContext';
import type { ToastControl } from './useToast';

export const UNDO_MS = 8_000;
/** A deleted or restored tree changes task rows and their tag links. */
const TREE = ['tasks', 'tags'] as const;

interface PendingUndo {
  snapshot: DeleteSnapshot;
  count: number;
  /** The store it was deleted from: an undo restores there or nowhere (never into a file that took its place). */
  repo: RepoFacade | null;
}

export interface UndoDelete {
  /**
   * Makes the snapshot the pending undo (dropping an earlier one) with its undo toast and timer;
   * `repo` is the store it was deleted from (the current one when not given).
   */
  armUndo(snapshot: DeleteSnapshot, count: number, repo?: RepoFacade | null): void;
  undoDelete(): Promise<void>;
  deleteTaskWithUndo(id: number): Promise<boolean>;
}

export interface UndoDeps {
  alive: MutableRef<boolean>;
  currentRepo(): RepoFacade | null;
  bump: Bump;
  toast: Pick<ToastControl, 'showToast' | 'clearToastIf'>;
}

export function useUndoDelete(deps: UndoDeps): UndoDelete {
  const { alive, currentRepo, bump, toast } = deps;
  const pendingUndo = useRef<PendingUndo | null>(null);
  const undoTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  // The two refer to each other: the toast's button undoes, a failed undo arms again.
  const self = useRef<UndoDelete | null>(null);

  const undoDelete = useCallback(async (): Promise<void> => {
    const pending = pendingUndo.current;
    if (undoTimer.current !== null) clearTimeout(undoTimer.current);
    undoTimer.current = null;
    pendingUndo.current = null;
    const r = pending?.repo ?? null;
    if (!pending || !r) return;
    try {
      await restoreSnapshot({ tasks: r.tasks, tags: r.tags }, pending.snapshot, Date.now());
    } catch (e) {
      // Nothing may be lost: the snapshot stays pending (unless a newer deletion took its place)
      // with a fresh undo toast, so that the undo can be tried again.
      if (alive.current && pendingUndo.current === null) self.current!.armUndo(pending.snapshot, pending.count, r);
      bump(TREE, snapshotRows(pending.snapshot));
      logError('[App]', 'undo restore failed', e);
      throw e;
    }
    bump(TREE, snapshotRows(pending.snapshot));
    toast.showToast(restoredCountMessage(pending.count, pending.snapshot.title));
  }, []);

  const armUndo = useCallback((snapshot: DeleteSnapshot, count: number, repo?: RepoFacade | null) => {
    if (undoTimer.current !== null) clearTimeout(undoTimer.current);
    pendingUndo.current = { snapshot, count, repo: repo === undefined ? currentRepo() : repo };
    const toastId = toast.showToast(deletedCountMessage(count, snapshot.title), { label: '撤销', onClick: () => void undoDelete() });
    undoTimer.current = setTimeout(() => {
      undoTimer.current = null;
      pendingUndo.current = null;
      toast.clearToastIf(toastId);
    }, UNDO_MS);
  }, []);

  const deleteTaskWithUndo = useCallback(async (id: number): Promise<boolean> => {
    const r = currentRepo();
    if (!r || !(id > 0)) return false;
    const snapshot = await snapshotTaskTree({ tasks: r.tasks, tags: r.tags }, id);
    if (!snapshot) return false;
    try {
      await deleteTaskTree(r.tasks, id);
    } catch (e) {
      // Part of the tree may be gone already: it stays restorable through the undo.
      bump(TREE, snapshotRows(snapshot));
      armUndo(snapshot, 1, r);
      throw e;
    }
    bump(TREE, snapshotRows(snapshot));
    armUndo(snapshot, 1, r);
    return true;
  }, []);

  // A running undo timer goes with the page.
  useEffect(
    () => () => {
      if (undoTimer.current !== null) clearTimeout(undoTimer.current);
      undoTimer.current = null;
    },
    [],
  );

  const api: UndoDelete = { armUndo, undoDelete, deleteTaskWithUndo };
  self.current = api;
  return api;
}
