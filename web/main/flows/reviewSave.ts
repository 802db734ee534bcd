// Saving the daily review: a task for tomorrow from every filled line, then today's review log.
// Both go in one transaction, so a save that fails half-way leaves nothing behind and saving
// again never makes the same tasks twice.
import type { RepoFacade } from '../../data/bootstrap';
import { reviewDayKey, reviewNoteText, tomorrowLines, tomorrowTask } from '../../data/planReview';

export type ReviewSaveOutcome =
  /** Written: `created` tasks for tomorrow and the log. */
  | { kind: 'saved'; created: number; logId: number }
  /** The log was not written (the insert answered no id); nothing of the save stays. */
  | { kind: 'unlogged' };

/** Thrown inside the transaction to roll it back when the log answers no id. */
class LogNotWritten extends Error {
  constructor() {
    super('review log not written');
  }
}

/**
 * Writes the review of the day of `now` from the three tomorrow texts. A failing statement
 * rejects with its error after the transaction was rolled back.
 */
export async function saveReview(repo: Pick<RepoFacade, 'withTx'>, texts: readonly unknown[], now: number): Promise<ReviewSaveOutcome> {
  const day = reviewDayKey(now);
  const lines = tomorrowLines(texts);
  try {
    return await repo.withTx(async (tx) => {
      let created = 0;
      for (const line of lines) {
        const task = tomorrowTask(line, day, now);
        if (!task) continue;
        if ((await tx.insert(task)) > 0) created++;
      }
      const logId = await tx.insertReviewLog({ id: 0, day, note: reviewNoteText(lines), createdAt: now });
      if (!(logId > 0)) throw new LogNotWritten();
      return { kind: 'saved', created, logId } as const;
    });
  } catch (e) {
    if (e instanceof LogNotWritten) return { kind: 'unlogged' };
    throw e;
  }
}

/** The toast after a successful save. */
export function savedText(created: number): string {
  return created > 0 ? '今日复盘已记录 · 明天 ' + String(created) + ' 件事' : '今日复盘已记录';
}
