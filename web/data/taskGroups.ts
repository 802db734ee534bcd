// The groups of tasks the pages list: which rows belong to a group, told twice (as SQL for the
// database and as a rule for a row in hand, which must agree), and the order the group is shown
// in (as SQL and as a comparator, which must agree too).
//
// A page reads a group's count in SQL and only its first rows (a window); after a write whose
// rows it knows, it patches its windows from those rows alone where that gives what a fresh read
// would give, and reads a window again only where it cannot tell.
import { addDays, startOfDay } from './dates';
import { isOverdue } from './overdue';
import { isPlanWaiting, PLAN_UNDATED_MAX_PRIORITY } from './planReview';
import { compareInQuadrant, IMPORTANT_MAX_PRIORITY, URGENT_WINDOW_MS, type QuadrantKey } from './quadrant';
import { compareTasks, type Task } from './task';

/**
 * A group of tasks. Every group holds top-level tasks only.
 * - `overdue`: the undone tasks the overdue rule calls overdue at `now`;
 * - `due`: the tasks due in [from, to); with `open` the undone ones only; with `notOverdueAt`
 *   without those overdue at that instant (they stand in the overdue group);
 * - `undated`: the undone tasks without a due instant;
 * - `category`: the tasks of a category id, done or not;
 * - `quadrant`: the undone tasks of one quadrant at `now` among those undated or due before
 *   `before`; without `before`, among all of them whatever their due (one before 1970 included);
 * - `dayPlan`: the tasks due or starting in [from, to) (a day's timeline);
 * - `top`: every task, or with `done` the done ones;
 * - `plan`: the tasks that still wait for a day (the plan-today queue) at `now`, `planned` the
 *   ids the plan flow has put on today already;
 * - `passing`: the undone timed tasks due in [from, to): those that turn overdue between two instants.
 */
export type TaskGroup =
  | { kind: 'overdue'; now: number }
  | { kind: 'due'; from: number; to: number; open?: boolean; notOverdueAt?: number }
  | { kind: 'undated' }
  | { kind: 'category'; categoryId: number }
  | { kind: 'quadrant'; key: QuadrantKey; now: number; before?: number }
  | { kind: 'dayPlan'; from: number; to: number }
  | { kind: 'top'; done?: boolean }
  | { kind: 'plan'; now: number; planned: readonly number[] }
  | { kind: 'passing'; from: number; to: number };

/** The order a group is shown in. */
type GroupOrder = 'list' | 'quadrant' | 'sheet';

function orderOf(group: TaskGroup): GroupOrder {
  if (group.kind === 'quadrant') return 'quadrant';
  if (group.kind === 'top') return 'sheet';
  return 'list';
}

// ---- the rule for a row in hand -----------------------------------------------------------

function inRange(t: number, from: number, to: number): boolean {
  return t >= from && t < to;
}

/** Whether the task belongs to the group (the same answer the group's SQL gives for its row). */
export function isMember(group: TaskGroup, t: Task): boolean {
  if (t.parentId !== 0) return false;
  switch (group.kind) {
    case 'overdue':
      return isOverdue(t, group.now);
    case 'due':
      return (
        inRange(t.dueAt, group.from, group.to) &&
        !(group.open && t.done) &&
        !(group.notOverdueAt !== undefined && isOverdue(t, group.notOverdueAt))
      );
    case 'undated':
      return !t.done && t.dueAt === 0;
    case 'category':
      return t.categoryId === group.categoryId;
    case 'quadrant': {
      if (t.done) return false;
      if (group.before !== undefined && !(t.dueAt === 0 || (t.dueAt > 0 && t.dueAt < group.before))) return false;
      const important = t.priority <= IMPORTANT_MAX_PRIORITY;
      const urgent = t.dueAt > 0 && t.dueAt <= group.now + URGENT_WINDOW_MS;
      const key: QuadrantKey = important ? (urgent ? 'q1' : 'q2') : urgent ? 'q3' : 'q4';
      return key === group.key;
    }
    case 'dayPlan':
      return inRange(t.dueAt, group.from, group.to) || inRange(t.startAt, group.from, group.to);
    case 'top':
      return group.done ? t.done : true;
    case 'plan':
      return isPlanWaiting(t, group.now, new Set(group.planned));
    case 'passing':
      return !t.done && !t.isAllDay && inRange(t.dueAt, group.from, group.to) && t.dueAt > 0;
  }
}

/** Undone tasks first (dated before undated), then done ones, the latest completion first. */
export function compareInSheet(a: Task, b: Task): number {
  if (a.done !== b.done) return a.done ? 1 : -1;
  if (!a.done) {
    const da = a.dueAt > 0 ? 0 : 1;
    const db = b.dueAt > 0 ? 0 : 1;
    return da - db || compareTasks(a, b);
  }
  return b.doneAt - a.doneAt || compareTasks(a, b);
}

export function comparatorOf(group: TaskGroup): (a: Task, b: Task) => number {
  switch (orderOf(group)) {
    case 'quadrant':
      return compareInQuadrant;
    case 'sheet':
      return compareInSheet;
    default:
      return compareTasks;
  }
}

// ---- the same in SQL ----------------------------------------------------------------------

/** Hands out the numbered parameters of one statement. */
class Params {
  readonly values: unknown[] = [];
  add(value: unknown): string {
    this.values.push(value);
    return '$' + String(this.values.length);
  }
}

/** The overdue rule in SQL at the instant `$now` (whose day began at `$sod`). */
function overdueSql(p: Params, now: number): string {
  return `(done = 0 AND due_at > 0 AND due_at < ${p.add(now)} AND (is_all_day <> 1 OR due_at < ${p.add(startOfDay(now))}))`;
}

// About the terms: "+parent_id = 0" keeps the engine off the index of `parent_id`, which nearly
// every row matches; the range or equality on the due time (or the category) picks the index.
// `done` and `is_all_day` are true exactly when 1, as the rows are read.

/** The condition of the group's rows in SQL. */
function whereOf(group: TaskGroup, p: Params): string {
  switch (group.kind) {
    case 'overdue':
      return `${overdueSql(p, group.now)} AND +parent_id = 0`;
    case 'due': {
      let where = `due_at >= ${p.add(group.from)} AND due_at < ${p.add(group.to)} AND +parent_id = 0`;
      if (group.open) where = 'done = 0 AND ' + where;
      if (group.notOverdueAt !== undefined) where += ` AND NOT ${overdueSql(p, group.notOverdueAt)}`;
      return where;
    }
    case 'undated':
      return 'done = 0 AND due_at = 0 AND +parent_id = 0';
    case 'category':
      return `category_id = ${p.add(group.categoryId)} AND parent_id = 0`;
    case 'quadrant': {
      const important = group.key === 'q1' || group.key === 'q2';
      const urgent = group.key === 'q1' || group.key === 'q3';
      const urgentSql = `(due_at > 0 AND due_at <= ${p.add(group.now + URGENT_WINDOW_MS)})`;
      // Undated (due 0) or due before `before`: one range of the due index; without `before`
      // every undone task.
      const dated = group.before === undefined ? '' : ` AND due_at >= 0 AND due_at < ${p.add(group.before)}`;
      return (
        `done = 0${dated} AND +parent_id = 0` +
        ` AND ${important ? '' : 'NOT '}(priority <= ${IMPORTANT_MAX_PRIORITY})` +
        ` AND ${urgent ? '' : 'NOT '}${urgentSql}`
      );
    }
    case 'dayPlan':
      return (
        `((due_at >= ${p.add(group.from)} AND due_at < ${p.add(group.to)}) OR ` +
        `(start_at >= ${p.add(group.from)} AND start_at < ${p.add(group.to)})) AND +parent_id = 0`
      );
    case 'top':
      return group.done ? 'done = 1 AND parent_id = 0' : 'parent_id = 0';
    case 'plan':
      return '(' + planParts(group, p).join(') OR (') + ')';
    case 'passing':
      // One lower bound (a due above 0 and at or after `from`): with two the range would start at the first.
      return `done = 0 AND due_at >= ${p.add(Math.max(group.from, 1))} AND due_at < ${p.add(group.to)} AND is_all_day <> 1 AND +parent_id = 0`;
  }
}

/** The plan queue's three buckets (overdue from before today, today's not yet planned, undated P0 and P1), each one range of the due index. */
function planParts(group: Extract<TaskGroup, { kind: 'plan' }>, p: Params): string[] {
  const sod = startOfDay(group.now);
  const tomorrow = startOfDay(addDays(sod, 1));
  return [
    `done = 0 AND due_at > 0 AND due_at < ${p.add(sod)} AND +parent_id = 0`,
    `done = 0 AND due_at >= ${p.add(sod)} AND due_at < ${p.add(tomorrow)} AND +parent_id = 0 ` +
      `AND id NOT IN (SELECT value FROM json_each(${p.add(JSON.stringify([...group.planned]))}))`,
    // Undated to the rule: a due instant of 0 or before 1970.
    `done = 0 AND due_at <= 0 AND priority <= ${PLAN_UNDATED_MAX_PRIORITY} AND +parent_id = 0`,
  ];
}

const ORDER_SQL: Readonly<Record<GroupOrder, string>> = {
  list: '(done = 1) ASC, (is_all_day = 1) DESC, due_at ASC, priority ASC, id ASC',
  quadrant: '(due_at = 0) ASC, (is_all_day = 1) DESC, due_at ASC, priority ASC, id ASC',
  sheet:
    '(done = 1) ASC, (CASE WHEN done = 1 THEN 0 WHEN due_at > 0 THEN 0 ELSE 1 END) ASC, ' +
    '(CASE WHEN done = 1 THEN done_at ELSE 0 END) DESC, (is_all_day = 1) DESC, due_at ASC, priority ASC, id ASC',
};

/** The group's order in SQL. */
function orderSqlOf(group: TaskGroup): string {
  return ORDER_SQL[orderOf(group)];
}

/**
 * The statement of `limit` rows of the group from `offset` on, in its order. The rows are
 * chosen by id first: the group's terms and order read only columns that the wide indexes hold
 * (QUERY_INDEXES), so the choice is made on index entries alone, and only the chosen rows are
 * read whole (a group of thousands of tasks costs its index entries, not its rows).
 */
export function groupStatement(group: TaskGroup, limit: number, offset = 0): { query: string; values: unknown[] } {
  const p = new Params();
  const where = whereOf(group, p);
  const lim = p.add(Math.max(0, Math.floor(limit)));
  const off = p.add(Math.max(0, Math.floor(offset)));
  const order = orderSqlOf(group);
  return {
    query: `SELECT * FROM tasks WHERE id IN (SELECT id FROM tasks WHERE ${where} ORDER BY ${order} LIMIT ${lim} OFFSET ${off}) ORDER BY ${order}`,
    values: p.values,
  };
}

/** One statement that counts every group; the answer's column `cN` is the count of group N. */
export function countStatement(groups: readonly TaskGroup[]): { query: string; values: unknown[] } {
  const p = new Params();
  const countOf = (g: TaskGroup): string =>
    // The buckets of the plan queue do not overlap: counted apart, each is one range of an index.
    g.kind === 'plan'
      ? '(' +
        planParts(g, p)
          .map((w) => `(SELECT COUNT(*) FROM tasks WHERE ${w})`)
          .join(' + ') +
        ')'
      : `(SELECT COUNT(*) FROM tasks WHERE ${whereOf(g, p)})`;
  const columns = groups.map((g, i) => `${countOf(g)} AS c${i}`);
  return { query: 'SELECT ' + (columns.length > 0 ? columns.join(', ') : '0 AS none'), values: p.values };
}

// ---- windows ------------------------------------------------------------------------------

/** The first rows of a group as a page shows them, with the group's count. */
export interface TaskWindow {
  group: TaskGroup;
  /** How many rows the page wants to show (Infinity: all). */
  limit: number;
  /** The group's count when it was read. */
  total: number;
  /** The first rows of the group, at most `limit`, in the group's order. */
  rows: Task[];
}

/** Whether the window holds every row of its group. */
function isComplete(w: Pick<TaskWindow, 'rows' | 'total'>): boolean {
  return w.rows.length >= w.total;
}

/** Whether the two describe the same group (for `now`-bound groups: apart from their instant). */
export function sameGroup(a: TaskGroup, b: TaskGroup): boolean {
  return JSON.stringify(withoutNow(a)) === JSON.stringify(withoutNow(b));
}

function withoutNow(g: TaskGroup): unknown {
  switch (g.kind) {
    case 'overdue':
      return { kind: g.kind };
    case 'due':
      return { ...g, notOverdueAt: g.notOverdueAt === undefined ? undefined : true };
    case 'quadrant':
    case 'plan':
      return { ...g, now: undefined };
    default:
      return g;
  }
}

/** The instant a group's membership depends on, or null. */
function nowOf(g: TaskGroup): number | null {
  switch (g.kind) {
    case 'overdue':
    case 'quadrant':
    case 'plan':
      return g.now;
    case 'due':
      return g.notOverdueAt ?? null;
    default:
      return null;
  }
}

/**
 * What a group read at one instant may have lost or gained by the time `next` is read, other than
 * by a write: null when nothing; 'all' when a new day began between (a new day is read anew);
 * else a group whose count is not 0 exactly when some row has moved in or out.
 */
export function movedByTime(prev: TaskGroup, next: TaskGroup): TaskGroup | 'all' | null {
  const a = nowOf(prev);
  const b = nowOf(next);
  if (a === null || b === null || a === b) return null;
  if (startOfDay(a) !== startOfDay(b)) return 'all';
  const [from, to] = a < b ? [a, b] : [b, a];
  switch (next.kind) {
    case 'quadrant':
      // A task turns urgent as `now` comes within a day of its due.
      return { kind: 'due', from: from + URGENT_WINDOW_MS + 1, to: to + URGENT_WINDOW_MS + 1, open: true };
    case 'plan':
      return null;
    default:
      // A timed task turns overdue once its instant has passed; an all-day one only on a new day.
      return { kind: 'passing', from, to };
  }
}

/**
 * The window after a change from the window read before it (`prev`), the changed rows as they
 * are now (`fresh`: id → the row, or null once deleted) and the group's count now; null where
 * the change leaves the window's rows unknown, and the window must be read again.
 *
 * Every row that is not a changed one keeps its place in the order. So a window that held the
 * whole group holds it still after taking out the changed rows and putting in those that belong
 * now; a window that held the first rows holds, of these, those up to its former last row, and
 * is known as far as they reach.
 */
export function patchWindow(
  prev: TaskWindow,
  group: TaskGroup,
  limit: number,
  fresh: ReadonlyMap<number, Task | null>,
  total: number,
): TaskWindow | null {
  const compare = comparatorOf(group);
  const kept = prev.rows.filter((t) => !fresh.has(t.id));
  const coming: Task[] = [];
  for (const t of fresh.values()) if (t && isMember(group, t)) coming.push(t);
  const last = prev.rows[prev.rows.length - 1];
  let known: Task[];
  if (isComplete(prev)) {
    known = [...kept, ...coming].sort(compare);
    if (known.length !== total) return null;
  } else {
    if (!last) return null;
    known = [...kept, ...coming.filter((t) => compare(t, last) <= 0)].sort(compare);
  }
  const want = Math.min(limit, total);
  if (known.length < want) return null;
  return { group, limit, total, rows: known.slice(0, want) };
}
