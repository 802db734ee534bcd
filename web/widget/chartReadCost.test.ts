// What the widget's card costs, counted at the database connection (one statement = one bridge
// call, its answer the JSON that crosses it): in a store ten times larger its chart modules and
// its lists send the same statements and about the same bytes, while what they count grows with it;
// and at 100,000 tasks none of its statements reads the task table from end to end (as SQLite
// counts the steps).
import { rmSync } from 'node:fs';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { costStore, total } from '../data/testing/costStore';
import { wholeTableReads } from '../data/testing/statementSteps';
import { makeTempDir } from '../data/testing/harness';
import { NodeDriver } from '../data/testing/nodeDriver';
import { buildSnapshot, loadChartStats, loadWidgetData, ROW_LIMIT_WITH_BLOCKS, SIDE_ROW_CAP } from './widgetData';

let dir = '';
let driver: NodeDriver;

beforeEach(() => {
  dir = makeTempDir();
  driver = new NodeDriver();
});

afterEach(async () => {
  await driver.closeAll();
  rmSync(dir, { recursive: true, force: true });
});

/** The chart modules over a store, in each trend mode: what that sent, and the numbers. */
async function charts(count: number) {
  const { counting, db } = await costStore(driver, dir, count);
  counting.sent = [];
  const now = Date.now();
  const stats = [];
  for (const mode of ['load', 'burndown', 'done'] as const) stats.push(await loadChartStats(db, now, mode));
  const cost = total(counting.sent);
  console.info(`widget charts at ${count} tasks: ${cost.statements} statements, ${cost.rows} rows, ${cost.bytes} bytes of JSON`);
  return { ...cost, stats };
}

/** The card's lists and today's numbers over a store: what that sent, and the overdue count. */
async function card(count: number) {
  const { counting, db } = await costStore(driver, dir, count);
  counting.sent = [];
  const now = Date.now();
  const data = await loadWidgetData(db, now, { wantSnapshot: true, wantRows: true, withUpcoming: true, rowLimit: ROW_LIMIT_WITH_BLOCKS });
  const cost = total(counting.sent);
  console.info(`widget card at ${count} tasks: ${cost.statements} statements, ${cost.rows} rows, ${cost.bytes} bytes of JSON`);
  const snapshot = buildSnapshot(data.snapshot!);
  return { ...cost, overdue: snapshot.overdueCount, today: snapshot.todayTotal, listed: data.rows!.length };
}

describe('the widget reads what it shows, not the store', () => {
  it("its lists and today's numbers", async () => {
    const small = await card(10_000);
    const large = await card(100_000);
    expect(large.statements).toBe(small.statements);
    expect(large.overdue).toBeGreaterThan(5 * small.overdue);
    expect(large.listed).toBe(ROW_LIMIT_WITH_BLOCKS);
    // Today's tasks (all of them: the ring counts them), the first overdue and coming ones, the
    // categories; the store has no tags.
    expect(large.rows).toBeLessThanOrEqual(large.today + 2 * SIDE_ROW_CAP + 20);
  }, 180_000);

  it('its chart modules in the three trend modes', async () => {
    const small = await charts(10_000);
    const large = await charts(100_000);
    expect(large.queries).toEqual(small.queries);
    expect(large.bytes).toBeLessThanOrEqual(small.bytes * 1.2);
    expect(large.bytes).toBeLessThan(40_000);
    // The dots of the quadrants and one row per counted span.
    expect(large.rows).toBeLessThanOrEqual(3 * (4 * 3 + 1 + 2 * 15));
    // Counted over the whole store: ten times the open tasks.
    const open = (s: (typeof small.stats)[number]) => s.quadrant.reduce((n, g) => n + g.total, 0);
    expect(open(large.stats[0]!)).toBeGreaterThan(5 * open(small.stats[0]!));
  }, 180_000);

  it('a refresh with every module shown reads no table from end to end at 100,000 tasks', async () => {
    const { counting, db } = await costStore(driver, dir, 100_000);
    counting.sent = [];
    const now = Date.now();
    await loadWidgetData(db, now, { wantSnapshot: true, wantRows: true, withUpcoming: true, rowLimit: ROW_LIMIT_WITH_BLOCKS });
    for (const mode of ['load', 'burndown', 'done'] as const) await loadChartStats(db, now, mode);
    expect(counting.sent.length).toBeGreaterThan(5);
    expect(wholeTableReads(db.path, counting.sent, 'the widget refresh, every module, 100,000 tasks')).toEqual([]);
  }, 180_000);
});
