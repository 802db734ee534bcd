// Reading what a page shows of its task groups: each group's count, counted in SQL, and its
// first rows (a window); after a change whose rows are known, the windows are patched from those
// rows where that gives what a fresh read would, and read again only where it cannot. The card
// decorations (subtask counts and tags) are read for the rows on screen only.
import type { RowChange } from './changes';
import type { ChildStat, TaskRepository } from './repository';
import { movedByTime, patchWindow, sameGroup, type TaskGroup, type TaskWindow } from './taskGroups';
import type { Task, TaskTagRow } from './task';

/** A window a page wants: its key, its group and how many rows it shows (Infinity: all). */
export interface WindowWant {
  key: string;
  group: TaskGroup;
  limit: number;
}

export type Windows = Readonly<Record<string, TaskWindow>>;

export interface WindowsRead {
  windows: Windows;
  /** The counts of the extra groups asked for, in their order. */
  counts: number[];
  /** The changed rows as read now (id → row, or null once deleted); empty when nothing known was written. */
  fresh: ReadonlyMap<number, Task | null>;
}

type Repo = Pick<TaskRepository, 'countGroups' | 'queryGroup' | 'queryByIds'>;

function dedupe(rows: readonly Task[]): Task[] {
  const seen = new Set<number>();
  return rows.filter((t) => (seen.has(t.id) ? false : (seen.add(t.id), true)));
}

/**
 * Reads the windows `wants` and the counts of `counts`. With `previous` (the windows read
 * before) and `change` (what was written since: null when unknown), a window of the same group
 * is patched where it can be; a window whose limit grew reads the rows it lacks. Statements: one
 * count of every group, the written rows once when something known was written, and per window
 * read again or grown one read of its rows.
 */
export async function readWindows(
  repo: Repo,
  wants: readonly WindowWant[],
  counts: readonly TaskGroup[],
  previous: Windows | null,
  change: RowChange | null,
): Promise<WindowsRead> {
  // A window is patched from the window of the same group read before, when what was written
  // since is known, and no row has moved in or out of its group as time passed (a group that
  // depends on the instant: its count of such rows is read with the others).
  const plans = wants.map((w) => {
    const p = previous?.[w.key];
    if (!p || change === null || !sameGroup(p.group, w.group)) return { prev: null, check: null };
    const moved = movedByTime(p.group, w.group);
    if (moved === 'all') return { prev: null, check: null };
    return { prev: p, check: moved };
  });
  // Windows of one instant ask the same check: it is counted once.
  const checkKeys = [...new Set(plans.flatMap((x) => (x.check ? [JSON.stringify(x.check)] : [])))];
  const checks = checkKeys.map((k) => JSON.parse(k) as TaskGroup);
  const allCounts = await repo.countGroups([...wants.map((w) => w.group), ...counts, ...checks]);
  const extra = allCounts.slice(wants.length, wants.length + counts.length);
  const checked = allCounts.slice(wants.length + counts.length);
  const patchable = plans.map((x) => (x.check !== null && checked[checkKeys.indexOf(JSON.stringify(x.check))] !== 0 ? null : x.prev));

  // The written rows as they are now, once (also for the decorations).
  const changed = change?.rows ?? [];
  let fresh: Map<number, Task | null> = new Map();
  if (changed.length > 0) {
    const found = new Map((await repo.queryByIds(changed)).map((t) => [t.id, t]));
    fresh = new Map(changed.map((id) => [id, found.get(id) ?? null]));
  }

  const windows: Record<string, TaskWindow> = {};
  for (const [i, w] of wants.entries()) {
    const total = allCounts[i] ?? 0;
    const p = patchable[i];
    let next: TaskWindow | null = null;
    if (p) {
      // Nothing written: the same rows, unless the count says otherwise.
      if (changed.length === 0) next = p.total === total ? { ...p, group: w.group, limit: w.limit, rows: p.rows.slice(0, w.limit) } : null;
      else next = patchWindow(p, w.group, w.limit, fresh, total);
    }
    if (next) {
      // Rows the window lacks now that its limit grew.
      const want = Math.min(w.limit, total);
      if (next.rows.length < want) {
        const more = await repo.queryGroup(w.group, want - next.rows.length, next.rows.length);
        next = { ...next, rows: dedupe([...next.rows, ...more]) };
      }
    } else {
      const rows = total > 0 ? await repo.queryGroup(w.group, Math.min(w.limit, total)) : [];
      next = { group: w.group, limit: w.limit, total, rows };
    }
    windows[w.key] = next;
  }
  return { windows, counts: extra, fresh };
}

// ---- decorations --------------------------------------------------------------------------

/** The subtask counts and tag rows of the cards on screen. */
export interface Decorations {
  /** The ids of the tasks these were read for. */
  ids: readonly number[];
  childStats: ChildStat[];
  tagRows: TaskTagRow[];
}

export const NO_DECORATIONS: Decorations = Object.freeze({ ids: [], childStats: [], tagRows: [] }) as Decorations;

type DecorationRepo = Pick<TaskRepository, 'queryChildStatsOf' | 'loadTaskTagsOf'>;

/**
 * The decorations of the tasks `shown`. From `previous` (read for earlier cards) are kept those
 * of cards still shown that the change leaves as they were; read are those of cards new on
 * screen, the tags of changed rows when their tag links changed, and the subtask counts of the
 * parents of changed rows. `change` null (unknown) reads all again. A read that fails keeps what
 * `previous` had for those cards and reports `failed`.
 */
export async function readDecorations(
  repo: DecorationRepo,
  shown: readonly number[],
  previous: Decorations | null,
  change: RowChange | null,
  fresh: ReadonlyMap<number, Task | null>,
  onFailure?: (what: string, e: unknown) => void,
): Promise<Decorations & { failed: boolean }> {
  const ids = [...new Set(shown)];
  const had = new Set(previous && change ? previous.ids : []);
  const isNew = (id: number) => !had.has(id);
  const changed = new Set(change?.rows ?? []);
  // The parents whose subtask counts a change may have moved: of a changed subtask, and of a
  // deleted row that was no card (it may have been a subtask of a changed parent).
  const parents = new Set<number>();
  let unknownGone = false;
  for (const id of changed) {
    const row = fresh.get(id);
    if (row && row.parentId > 0) parents.add(row.parentId);
    if (row === null && !had.has(id)) unknownGone = true;
  }
  const statIds = ids.filter((id) => isNew(id) || parents.has(id) || (unknownGone && changed.has(id)));
  const tagIds = ids.filter((id) => isNew(id) || (change?.tags === true && changed.has(id)));

  const keep = new Set(ids);
  let failed = false;
  let childStats = (previous?.childStats ?? []).filter((s) => keep.has(s.parentId));
  if (statIds.length > 0) {
    try {
      const read = await repo.queryChildStatsOf(statIds);
      const again = new Set(statIds);
      childStats = [...childStats.filter((s) => !again.has(s.parentId)), ...read];
    } catch (e) {
      failed = true;
      onFailure?.('child stats', e);
    }
  }
  let tagRows = (previous?.tagRows ?? []).filter((r) => keep.has(r.taskId));
  if (tagIds.length > 0) {
    try {
      const read = await repo.loadTaskTagsOf(tagIds);
      const again = new Set(tagIds);
      tagRows = [...tagRows.filter((r) => !again.has(r.taskId)), ...read];
    } catch (e) {
      failed = true;
      onFailure?.('task tags', e);
    }
  }
  // A card whose read failed counts as not read, so that the next load reads it again.
  const covered = failed ? ids.filter((id) => !statIds.includes(id) && !tagIds.includes(id)) : ids;
  return { ids: covered, childStats, tagRows, failed };
}
