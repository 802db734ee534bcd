// The check box of a card answers at once: the card shows the new done state while the write
// is on its way, and takes it back with a message when the write fails. The page's own data
// takes over once it shows the new state, or once a load that began after the write has come.
import { useEffect, useState } from 'preact/hooks';
import type { CompletionResult } from '../../data/completion';
import { writeFailureText } from '../../data/store';
import type { Task } from '../../data/task';
import { logWarn } from '../../ui/logHelpers';

/** What a failed check says; a write the store refused adds why, as quick add does. */
export const TOGGLE_FAILED_TEXT = '没能保存，已恢复原来的状态';

/** The text of a failed check: the refusal's cause when the store refused the write. */
export function toggleFailureText(error: unknown): string {
  return writeFailureText(TOGGLE_FAILED_TEXT, error);
}

/**
 * A check of a page without the card's instant state: writes, and says so when the write failed,
 * with the refusal's cause when the store refused it (a refusal rejects, another failure answers
 * a result that is not ok). Answers the result of a write that went through, else null; never
 * throws.
 */
export async function toggleAndSay(
  toggleTask: (id: number) => Promise<CompletionResult>,
  id: number,
  toast: (msg: string) => void,
  tag: string,
): Promise<CompletionResult | null> {
  try {
    const result = await toggleTask(id);
    if (result.ok) return result;
    toast(toggleFailureText(result.message));
    return null;
  } catch (e) {
    logWarn(tag, 'toggle failed', e);
    toast(toggleFailureText(e));
    return null;
  }
}

interface Pending {
  done: boolean;
  /** While the write runs, Infinity; then the number of the page's loads begun by its end. */
  after: number;
}

export interface QuickToggleDeps {
  toggleTask(id: number): Promise<CompletionResult>;
  toast(msg: string): void;
  /** How many loads the page has begun so far (read when a write ends). */
  loadsBegun(): number;
  /** The number of the load whose answer the page shows (1 for the first). */
  shownLoad: number;
  /** A tag for the warning log line of a failed write. */
  tag: string;
}

export interface QuickToggle {
  /** The task as its card shows it: with the done state of a click whose answer is not in yet. */
  shown(task: Task): Task;
  /** Flips the card at once and writes; a failed write puts the card back and says so. */
  toggle(task: Task): void;
}

export function useQuickToggle(deps: QuickToggleDeps): QuickToggle {
  const [pending, setPending] = useState<ReadonlyMap<number, Pending>>(new Map());

  const expired = (p: Pending) => deps.shownLoad > p.after;

  // Drop what the page's data has taken over.
  useEffect(() => {
    if ([...pending.values()].some(expired)) {
      setPending((m) => new Map([...m].filter(([, p]) => !expired(p))));
    }
  }, [pending, deps.shownLoad]);

  const shown = (task: Task): Task => {
    const p = pending.get(task.id);
    if (!p || expired(p) || p.done === task.done) return task;
    return { ...task, done: p.done, doneAt: p.done ? Date.now() : 0 };
  };

  const toggle = (task: Task) => {
    const id = task.id;
    const done = !shown(task).done;
    const mine: Pending = { done, after: Infinity };
    setPending((m) => new Map(m).set(id, mine));
    const settle = (ok: boolean) =>
      setPending((m) => {
        if (m.get(id) !== mine) return m;
        const next = new Map(m);
        if (ok) next.set(id, { done, after: deps.loadsBegun() });
        else next.delete(id);
        return next;
      });
    void toggleAndSay(deps.toggleTask, id, deps.toast, deps.tag).then((result) => settle(result !== null));
  };

  return { shown, toggle };
}
