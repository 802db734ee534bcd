// What the widget's chart modules cost, counted at the database connection (one statement = one
// bridge call, its answer the JSON that crosses it): in a store ten times larger they send the
// same statements and about the same bytes, while what they count grows with it.
import { rmSync } from 'node:fs';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { costStore, total } from '../data/testing/costStore';
import { makeTempDir } from '../data/testing/harness';
import { NodeDriver } from '../data/testing/nodeDriver';
import { loadChartStats } from './widgetData';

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

describe('the widget reads what it shows, not the store', () => {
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
});
