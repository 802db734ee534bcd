// The statistics page's figures of a week or a month counted in SQL, in one statement: the same
// numbers `periodFigures` (stats.ts) counts from every row, without reading the rows.
import { startOfDay } from './dates';
import type { DatabaseHandle } from './db';
import { IMPORTANT_MAX_PRIORITY, URGENT_WINDOW_MS } from './quadrant';
import { normalizeRange, statsRange, trendDays, type PeriodFigures } from './stats';
import { toNumber } from './task';

// About the terms, each the row rule of `periodFigures`: `done` is 1 for a done task and 0 for
// an open one; an all-day task is overdue from the midnight after its day, a timed one once its
// instant has passed. The trend counts, at each day's instant, the dated tasks due before it
// that were open then: open still, or done at or after it (a done task without a done instant
// counts as done all along). Those can only be open tasks due before the period's end and tasks
// done since its start: read once (MATERIALIZED), then counted per day. The done rows come
// through the index of completion times ("+due_at" keeps the engine off the due index, which
// would walk the whole done history).
const FIGURES_SQL = `WITH
  days(i, at, sod) AS (SELECT CAST(key AS INTEGER), json_extract(value, '$[0]'), json_extract(value, '$[1]') FROM json_each($1)),
  late(due_at, is_all_day, done, done_at) AS MATERIALIZED (
    SELECT due_at, is_all_day, done, done_at FROM tasks WHERE done = 0 AND due_at > 0 AND due_at < $3
    UNION ALL
    SELECT due_at, is_all_day, done, done_at FROM tasks WHERE done = 1 AND done_at > 0 AND done_at >= $2 AND +due_at > 0 AND +due_at < $3)
SELECT
  (SELECT COUNT(*) FROM tasks WHERE done = 1 AND done_at > 0 AND done_at >= $2 AND done_at < $3) AS done_count,
  (SELECT COUNT(*) FROM tasks WHERE done = 0 AND due_at > 0 AND due_at >= $2 AND due_at < $3
     AND due_at < $4 AND (is_all_day <> 1 OR due_at < $5)) AS pending_count,
  (SELECT json_array(
     TOTAL(priority <= ${IMPORTANT_MAX_PRIORITY} AND due_at > 0 AND due_at <= $6),
     TOTAL(priority <= ${IMPORTANT_MAX_PRIORITY} AND NOT (due_at > 0 AND due_at <= $6)),
     TOTAL(NOT (priority <= ${IMPORTANT_MAX_PRIORITY}) AND due_at > 0 AND due_at <= $6),
     TOTAL(NOT (priority <= ${IMPORTANT_MAX_PRIORITY}) AND NOT (due_at > 0 AND due_at <= $6)))
   FROM tasks WHERE done = 0 AND parent_id = 0) AS quadrant_counts,
  (SELECT json_group_array(json_array(i, n)) FROM (
     SELECT days.i AS i, (SELECT COUNT(*) FROM late WHERE late.due_at < days.at AND (late.is_all_day <> 1 OR late.due_at < days.sod)
       AND (late.done = 0 OR late.done_at >= days.at)) AS n
     FROM days)) AS trend`;

function numbers(text: unknown): unknown[] {
  try {
    const value: unknown = typeof text === 'string' ? JSON.parse(text) : null;
    return Array.isArray(value) ? value : [];
  } catch {
    return [];
  }
}

/** The figures of the week or month around `now`, counted by the database in one statement. */
export async function queryPeriodFigures(db: DatabaseHandle, range: unknown, now: number): Promise<PeriodFigures> {
  const { start, end } = statsRange(normalizeRange(range), now);
  const instants: number[] = [];
  for (const { at } of trendDays(range, now)) if (at !== null) instants.push(at);
  const rows = await db.select(FIGURES_SQL, [
    JSON.stringify(instants.map((at) => [at, startOfDay(at)])),
    start,
    end,
    now,
    startOfDay(now),
    now + URGENT_WINDOW_MS,
  ]);
  const row = rows[0] ?? {};
  const q = numbers(row.quadrant_counts).map(toNumber);
  const trend = instants.map(() => 0);
  for (const pair of numbers(row.trend)) {
    if (!Array.isArray(pair)) continue;
    const i = toNumber(pair[0]);
    if (i >= 0 && i < trend.length) trend[i] = toNumber(pair[1]);
  }
  return {
    done: toNumber(row.done_count),
    pendingOverdue: toNumber(row.pending_count),
    quadrantCounts: { q1: q[0] ?? 0, q2: q[1] ?? 0, q3: q[2] ?? 0, q4: q[3] ?? 0 },
    trend,
  };
}
