// What a write changed. Every writer names the kinds of data it touched; every reader names the
// kinds it shows and reads again only when one of them changed. A change that names nothing (an
// import, an agent's write, an older sender) counts as a change of everything.

/**
 * The kinds of data a page can show:
 * - `tasks`: task rows, subtasks included (done state, dates, titles, their category id);
 * - `tags`: the tags and the tag links of tasks;
 * - `categories`, `anniversaries`, `subscriptions`, `focus` (focus sessions), `reviews` (review logs);
 * - `prefs`: the interface choices kept in web storage that pages read with their data (the block length).
 */
export const DATA_KINDS = ['tasks', 'tags', 'categories', 'anniversaries', 'subscriptions', 'focus', 'reviews', 'prefs'] as const;

export type DataKind = (typeof DATA_KINDS)[number];

/**
 * The kinds whose reading depends on the local day: which tasks are overdue or due today, the
 * countdowns of anniversaries, today's focus sessions and today's review. A new local day is
 * announced as a change of these, by the path a write takes.
 */
export const DAY_KINDS: readonly DataKind[] = ['tasks', 'anniversaries', 'focus', 'reviews'];

/** Per kind, the data version (`tick`) of the last change that touched it; 0 = none yet. */
export type ChangeVersions = Readonly<Record<DataKind, number>>;

/** The versions where every kind last changed at `tick`. */
export function everyKindAt(tick: number): ChangeVersions {
  const v = {} as Record<DataKind, number>;
  for (const k of DATA_KINDS) v[k] = tick;
  return v;
}

function isKind(value: unknown): value is DataKind {
  return typeof value === 'string' && (DATA_KINDS as readonly string[]).includes(value);
}

/** The kinds a change names, each once; nothing named (or nothing known) means every kind. */
export function changedKinds(kinds?: readonly unknown[] | null): DataKind[] {
  const named = DATA_KINDS.filter((k) => kinds?.includes(k));
  return named.length > 0 && kinds!.every(isKind) ? named : [...DATA_KINDS];
}

/** The versions after the change `kinds` raised the data version to `tick`. */
export function applyChange(versions: ChangeVersions, tick: number, kinds: readonly DataKind[]): ChangeVersions {
  const next = { ...versions };
  for (const k of kinds) next[k] = tick;
  return next;
}

/** The version of what a reader shows: the latest change of any of its kinds. */
export function versionOf(versions: ChangeVersions, kinds: readonly DataKind[]): number {
  let v = 0;
  for (const k of kinds) v = Math.max(v, versions[k] ?? 0);
  return v;
}

/** Whether a change of `kinds` touches anything of `wanted`. */
export function touches(kinds: readonly DataKind[], wanted: readonly DataKind[]): boolean {
  return kinds.some((k) => wanted.includes(k));
}

/** The payload of "mirv://data-changed": the kinds the change touched. */
export function changePayload(kinds: readonly DataKind[]): { kinds: DataKind[] } {
  return { kinds: [...kinds] };
}

/** The kinds of a "mirv://data-changed" payload; a payload without a list of known kinds means everything. */
export function kindsOfPayload(payload: unknown): DataKind[] {
  const list = payload !== null && typeof payload === 'object' ? (payload as { kinds?: unknown }).kinds : undefined;
  return changedKinds(Array.isArray(list) ? list : null);
}

// ---- the rows a change touched ------------------------------------------------------------

/**
 * One change as the data signal keeps it: its version, the kinds it touched and, when the writer
 * named them, the ids of the task rows it wrote (inserted, changed or deleted). A writer that
 * changes a subtask names its parent too, whose subtask counts change with it.
 */
export interface ChangeEntry {
  tick: number;
  kinds: readonly DataKind[];
  /** null: the writer did not say which rows (an import, an agent, a new day): any row may have changed. */
  rows: readonly number[] | null;
}

/** How many of the latest changes the signal keeps; a reader further behind reads everything again. */
export const CHANGE_LOG_SIZE = 64;

/** The log after the change `entry` (the oldest entries dropped beyond CHANGE_LOG_SIZE). */
export function logChange(log: readonly ChangeEntry[], entry: ChangeEntry): ChangeEntry[] {
  const next = [...log, entry];
  return next.length > CHANGE_LOG_SIZE ? next.slice(next.length - CHANGE_LOG_SIZE) : next;
}

/** What changed of what a reader shows since it read: the rows written, and whether tag links were among them. */
export interface RowChange {
  rows: number[];
  /** The tag links of these rows may have changed. */
  tags: boolean;
}

/**
 * The task rows written after version `since` by the changes that touched any of `wanted`, up to
 * version `now`; null when one of them did not name its rows or the log no longer holds them all
 * (then everything must be read again). No such change: no rows.
 */
export function rowsChangedSince(log: readonly ChangeEntry[], since: number, now: number, wanted: readonly DataKind[]): RowChange | null {
  if (now <= since) return { rows: [], tags: false };
  const after = log.filter((e) => e.tick > since && e.tick <= now);
  // Versions go up by one per change: a gap means entries that fell out of the log.
  if (after.length !== now - since) return null;
  const rows = new Set<number>();
  let tags = false;
  for (const e of after) {
    if (!touches(e.kinds, wanted)) continue;
    if (e.rows === null) return null;
    for (const id of e.rows) rows.add(id);
    if (e.kinds.includes('tags')) tags = true;
  }
  return { rows: [...rows].sort((a, b) => a - b), tags };
}
