// Batch operations on a selection of tasks, over the repository: complete, move to tomorrow,
// delete with one snapshot for undo. Each works through the ids in the order given and answers
// what it did; the page guards, clears its selection, refreshes and reports.
import { toggleTaskDone, type CompletionDeps } from './completion';
import { deleteTaskTree, rescheduledTask, snapshotTaskTrees, tomorrowStart, type DeleteSnapshot, type SnapshotDeps } from './edits';
import type { TaskRepository } from './repository';

/**
 * Completes each task that exists and is not done yet, through the same toggle as a single
 * completion (a repeating task gets its next instance). Answers how many completions succeeded.
 */
export async function completeSelected(deps: CompletionDeps, ids: readonly number[], now: number): Promise<number> {
  let count = 0;
  for (const id of ids) {
    const task = await deps.tasks.queryById(id);
    if (!task || task.done) continue;
    const result = await toggleTaskDone(deps, id, now);
    if (result.ok) count += 1;
  }
  return count;
}

/** Moves every task that exists (done ones too) to tomorrow as an all-day task; answers how many were written. */
export async function rescheduleSelectedTomorrow(
  tasks: Pick<TaskRepository, 'queryById' | 'upsertFull'>,
  ids: readonly number[],
  now: number,
): Promise<number> {
  const day = tomorrowStart(now);
  let count = 0;
  for (const id of ids) {
    const task = await tasks.queryById(id);
    if (!task) continue;
    if (await tasks.upsertFull(rescheduledTask(task, day, now))) count += 1;
  }
  return count;
}

export interface BatchDeletion {
  /** Every selected task with its subtasks and tag names; null when none of them exists any more. */
  snapshot: DeleteSnapshot | null;
  /**
   * The failure that ended the deletions part-way, if any. What was removed before it stays
   * restorable through the snapshot.
   */
  failure: { error: unknown } | null;
}

/** Takes one snapshot of all the selected trees, then deletes each tree (nothing when there is no snapshot). */
export async function deleteSelected(
  deps: { tasks: SnapshotDeps['tasks'] & Pick<TaskRepository, 'deleteTask' | 'clearTaskTags'>; tags: Pick<TaskRepository, 'listTagNames'> },
  ids: readonly number[],
): Promise<BatchDeletion> {
  const snapshot = await snapshotTaskTrees(deps, ids);
  if (!snapshot) return { snapshot: null, failure: null };
  try {
    for (const id of ids) await deleteTaskTree(deps.tasks, id);
  } catch (e) {
    return { snapshot, failure: { error: e } };
  }
  return { snapshot, failure: null };
}
