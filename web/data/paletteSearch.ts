// The tasks of the command palette: the five most recently changed ones, or the five best title
// matches of a typed text. The rule (how a title matches, how the matches are ranked) is told once
// in plain code; the database read gives what the rule gives over every row while reading only
// a page or two of candidates.
//
// The rule lower-cases with the script engine's default Unicode mapping and counts UTF-16 units,
// which SQLite cannot do (its lower() and LIKE fold ASCII only, instr() counts code points). So
// the statement only narrows and orders: a GLOB pattern lets through every title whose lower-cased
// text can hold the query (a superset of the matches), and an order key that is never above a
// title's true score, ties broken as the rule breaks them. The rule then scores the rows read, and
// the reading stops as soon as no row still unread can rank among those kept.
import type { DatabaseHandle } from './db';
import { rowToTask, type Task } from './task';

export const PALETTE_TASK_LIMIT = 5;

/** The fields the palette ranks and shows. */
export type PaletteTask = Pick<Task, 'id' | 'title' | 'done' | 'updatedAt' | 'dueAt' | 'isAllDay' | 'startAt'>;

// ---- the rule -----------------------------------------------------------------------------

/**
 * How well `query` matches `title`; lower is better, −1 is no match. A substring scores its
 * position (0 for a prefix); otherwise the query's characters in order score 1,000 plus the
 * position of the first one. Case-insensitive; positions in UTF-16 code units.
 */
export function paletteMatchScore(title: string, query: string): number {
  const q = query.trim().toLowerCase();
  if (q === '') return 0;
  const t = title.toLowerCase();
  const at = t.indexOf(q);
  if (at >= 0) return at;
  let from = 0;
  let first = -1;
  for (let i = 0; i < q.length; i++) {
    const hit = t.indexOf(q[i]!, from);
    if (hit < 0) return -1;
    if (i === 0) first = hit;
    from = hit + 1;
  }
  return 1000 + first;
}

function newerFirst(a: PaletteTask, b: PaletteTask): number {
  return b.updatedAt - a.updatedAt || b.id - a.id;
}

/** Open tasks before done ones, then the latest change first, then the higher id. */
export function recentPaletteTasks<T extends PaletteTask>(tasks: readonly T[], limit = PALETTE_TASK_LIMIT): T[] {
  const sorted = [...tasks].sort((a, b) => Number(a.done) - Number(b.done) || newerFirst(a, b));
  return limit > 0 ? sorted.slice(0, limit) : sorted;
}

/** The recent tasks for an empty query; else the best matches (done tasks are not moved back). */
export function searchPaletteTasks<T extends PaletteTask>(tasks: readonly T[], query: string, limit = PALETTE_TASK_LIMIT): T[] {
  if (query.trim() === '') return recentPaletteTasks(tasks, limit);
  const scored: { task: T; score: number }[] = [];
  for (const task of tasks) {
    const score = paletteMatchScore(task.title, query);
    if (score >= 0) scored.push({ task, score });
  }
  scored.sort((a, b) => a.score - b.score || newerFirst(a.task, b.task));
  const hits = scored.map((s) => s.task);
  return limit > 0 ? hits.slice(0, limit) : hits;
}

// ---- the patterns -------------------------------------------------------------------------

/** A lower-cased unit: the characters whose lower-cased form can give it where the title holds them. */
interface CaseTable {
  sources: Map<string, string[]>;
  /** Units that a character gives only after another unit of its own (the dot of "İ" → "i̇"). */
  tails: Set<string>;
}

let table: CaseTable | null = null;

/**
 * Which characters lower-case to which units, taken from the engine's own mapping: every
 * character of the Basic Multilingual Plane whose lower-cased form differs from it, alone and after
 * a letter (a capital sigma ends a word as "ς"). No character beyond that plane lower-cases to
 * one within it, so a query unit of the plane is given only by characters of the plane.
 */
function caseTable(): CaseTable {
  if (table) return table;
  const sources = new Map<string, string[]>();
  const tails = new Set<string>();
  const add = (unit: string, source: string) => {
    const list = sources.get(unit);
    if (!list) sources.set(unit, [source]);
    else if (!list.includes(source)) list.push(source);
  };
  for (let cp = 0; cp < 0x10000; cp++) {
    if (cp >= 0xd800 && cp <= 0xdfff) continue;
    const ch = String.fromCharCode(cp);
    const alone = ch.toLowerCase();
    const after = ('A' + ch).toLowerCase().slice(1);
    for (const lower of alone === after ? [alone] : [alone, after]) {
      if (lower === ch) continue;
      add(lower[0]!, ch);
      for (let i = 1; i < lower.length; i++) tails.add(lower[i]!);
    }
  }
  table = { sources, tails };
  return table;
}

/** The GLOB text of one position that any of `chars` (single characters) fills. */
function globClass(chars: readonly string[]): string {
  if (chars.length === 1) {
    const c = chars[0]!;
    return c === '*' || c === '?' || c === '[' ? '[' + c + ']' : c;
  }
  // In a class "]" is plain only first, "-" only last, and "^" anywhere but first.
  const plain = chars.filter((c) => c !== ']' && c !== '-' && c !== '^');
  const ordered = [...(chars.includes(']') ? [']'] : []), ...plain, ...(chars.includes('^') ? ['^'] : [])];
  if (chars.includes('-')) {
    if (ordered[0] === '^') ordered.unshift('-');
    else ordered.push('-');
  }
  return '[' + ordered.join('') + ']';
}

/** One position of the query in a pattern: a class of characters, any one character, or any run. */
type Slot = { kind: 'class'; chars: string[] } | { kind: 'one' } | { kind: 'any' };

function isHigh(unit: string): boolean {
  const c = unit.charCodeAt(0);
  return c >= 0xd800 && c <= 0xdbff;
}

function isSurrogate(unit: string): boolean {
  const c = unit.charCodeAt(0);
  return c >= 0xd800 && c <= 0xdfff;
}

function isLow(unit: string): boolean {
  const c = unit.charCodeAt(0);
  return c >= 0xdc00 && c <= 0xdfff;
}

/**
 * The positions of a lower-cased query, each standing for the characters of a title that can give
 * its unit. A unit that only follows another of the same character (or a NUL, which ends a pattern)
 * may take no character at all; a surrogate pair (or a lone half) takes one character.
 */
function slotsOf(q: string): Slot[] {
  const { sources, tails } = caseTable();
  const slots: Slot[] = [];
  for (let i = 0; i < q.length; i++) {
    const unit = q[i]!;
    if (isSurrogate(unit)) {
      if (isHigh(unit) && i + 1 < q.length && isLow(q[i + 1]!)) i++;
      slots.push({ kind: 'one' });
    } else if (unit === '\0' || tails.has(unit)) {
      slots.push({ kind: 'any' });
    } else {
      slots.push({ kind: 'class', chars: [unit, ...(sources.get(unit) ?? [])] });
    }
  }
  return slots;
}

function slotGlob(s: Slot): string {
  return s.kind === 'class' ? globClass(s.chars) : s.kind === 'one' ? '?' : '*';
}

export interface PalettePatterns {
  /** Every title that holds the query's units in order (after lower-casing) matches it. */
  inOrder: string;
  /** Every title that holds the query side by side (after lower-casing) matches it. */
  sideBySide: string;
  /** The characters that can give the query's first unit; empty when any can. */
  first: string[];
}

/** The patterns of a lower-cased, trimmed, not empty query. */
export function palettePatterns(q: string): PalettePatterns {
  const slots = slotsOf(q);
  const head = slots[0];
  return {
    inOrder: '*' + slots.map(slotGlob).join('*') + '*',
    sideBySide: '*' + slots.map(slotGlob).join('') + '*',
    first: head && head.kind === 'class' ? head.chars : [],
  };
}

// ---- the reads ----------------------------------------------------------------------------

const FIELDS = 'id, title, done, updated_at, due_at, is_all_day, start_at';
/** `updated_at` as a row read into a record gives it: a number, else 0. */
const UPDATED = "(CASE WHEN typeof(updated_at) IN ('integer', 'real') THEN updated_at ELSE 0 END)";
/** Candidates per page: the first page nearly always holds the answer. */
export const PALETTE_PAGE = 25;

function paletteTask(row: Record<string, unknown>): PaletteTask {
  const t = rowToTask(row);
  return { id: t.id, title: t.title, done: t.done, updatedAt: t.updatedAt, dueAt: t.dueAt, isAllDay: t.isAllDay, startAt: t.startAt };
}

/** The recently changed tasks: open before done, the latest change first, then the higher id. */
async function recentTasks(db: DatabaseHandle, limit: number): Promise<PaletteTask[]> {
  const rows = await db.select(`SELECT ${FIELDS} FROM tasks ORDER BY (done = 1) ASC, ${UPDATED} DESC, id DESC LIMIT $1`, [limit]);
  return rows.map(paletteTask);
}

/** The rank of a row by the rule: score, then the later change, then the higher id. */
function compareRank(a: { score: number; task: PaletteTask }, b: { score: number; task: PaletteTask }): number {
  return a.score - b.score || newerFirst(a.task, b.task);
}

/**
 * The statement of one page of candidates, in the order of a key that is never above a title's
 * score: a title that holds a NUL (which ends the text for GLOB) counts as 0; else 0 or 1,000 (as
 * the title may hold the query side by side or not) plus the number of characters before the
 * first one that can give the query's first unit, which is never more than the UTF-16 units
 * before its first appearance in the lower-cased title (each character gives at least one).
 */
function pageStatement(p: PalettePatterns): string {
  const lead =
    p.first.length === 0
      ? '0'
      : 'max(0, min(' +
        p.first.map((_c, i) => `(CASE WHEN instr(title, $${4 + i}) > 0 THEN instr(title, $${4 + i}) ELSE 2147483647 END)`).join(', ') +
        ', 2147483647) - 1)';
  const key = `(CASE WHEN instr(title, char(0)) > 0 THEN 0 ELSE (CASE WHEN title GLOB $2 THEN 0 ELSE 1000 END) + ${lead} END)`;
  return (
    `SELECT ${FIELDS}, ${key} AS rank_key, ${UPDATED} AS rank_updated FROM tasks ` +
    `WHERE title GLOB $1 OR instr(title, char(0)) > 0 ` +
    `ORDER BY rank_key ASC, rank_updated DESC, id DESC LIMIT $3 OFFSET ${'$' + String(4 + p.first.length)}`
  );
}

/**
 * `searchPaletteTasks` over every task of the database: the recent tasks for an empty query,
 * else the best `limit` matches. Pages of candidates are read in key order until every row
 * still unread ranks after the last one kept.
 */
export async function queryPaletteTasks(db: DatabaseHandle, query: string, limit = PALETTE_TASK_LIMIT): Promise<PaletteTask[]> {
  const want = Math.max(1, Math.floor(limit));
  const q = query.trim().toLowerCase();
  if (q === '') return recentTasks(db, want);
  const patterns = palettePatterns(q);
  const sql = pageStatement(patterns);
  let kept: { score: number; task: PaletteTask }[] = [];
  for (let offset = 0, page = PALETTE_PAGE; ; offset += page, page *= 2) {
    const rows = await db.select(sql, [patterns.inOrder, patterns.sideBySide, page, ...patterns.first, offset]);
    for (const row of rows) {
      const task = paletteTask(row);
      const score = paletteMatchScore(task.title, q);
      if (score >= 0) kept.push({ score, task });
    }
    kept = kept.sort(compareRank).slice(0, want);
    if (rows.length < page) break;
    const last = rows[rows.length - 1]!;
    const bound = { score: Number(last.rank_key), task: { ...paletteTask(last), updatedAt: Number(last.rank_updated) } };
    // Every unread row's rank is at least its key, which comes after the last row's.
    if (kept.length === want && compareRank(kept[want - 1]!, bound) <= 0) break;
  }
  return kept.map((k) => k.task);
}
