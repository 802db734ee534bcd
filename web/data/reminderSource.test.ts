import { CATCH_UP_MS, LOOKAHEAD_MS } from './reminder';
import { PENDING_LIMIT, SqlReminderSource, rowToReminderRow } from './reminderSource';
import { openTestDb, type TestDb } from './testing/harness';

const NOW = 1_800_000_000_000;
const MIN = 60_000;

let t: TestDb;
let source: SqlReminderSource;

beforeEach(async () => {
  t = await openTestDb();
  source = new SqlReminderSource(async () => t.db);
});
afterEach(async () => {
  await t.close();
});

interface Seed {
  id: number;
  due: number;
  remind?: number;
  done?: number;
  marker?: number;
}

function seed(rows: Seed[]): void {
  const insert = t.conn.raw.prepare('INSERT INTO tasks (id, title, due_at, remind_minutes, done, reminder_id) VALUES (?, ?, ?, ?, ?, ?)');
  t.conn.raw.transaction(() => {
    for (const r of rows) insert.run(r.id, 'task ' + r.id, r.due, r.remind ?? 0, r.done ?? 0, r.marker ?? -1);
  })();
}

describe('queryPendingRows', () => {
  it('returns fire times within 24 h either side, both ends included, in fire-time then id order', async () => {
    seed([
      { id: 1, due: NOW - CATCH_UP_MS },
      { id: 2, due: NOW - CATCH_UP_MS - 1 },
      { id: 3, due: NOW + LOOKAHEAD_MS },
      { id: 4, due: NOW + LOOKAHEAD_MS + 1 },
      { id: 6, due: NOW + 15 * MIN, remind: 15 },
      { id: 5, due: NOW },
      { id: 7, due: NOW, done: 1 },
      { id: 8, due: 0 },
      { id: 9, due: NOW, remind: -1 },
    ]);
    const rows = await source.queryPendingRows(NOW);
    expect(rows.map((r) => r.id)).toEqual([1, 5, 6, 3]);
    expect(rows[2]).toEqual({
      id: 6,
      title: 'task 6',
      note: '',
      dueAt: NOW + 15 * MIN,
      isAllDay: false,
      remindMinutes: 15,
      done: false,
      reminderId: -1,
    });
    expect(t.rec.log[0].values).toEqual([NOW + LOOKAHEAD_MS, NOW - CATCH_UP_MS]);
  });

  it('leaves out reminders already delivered, so the limit counts only what is still to deliver', async () => {
    const delivered: Seed[] = [];
    for (let i = 1; i <= PENDING_LIMIT + 20; i++) delivered.push({ id: i, due: NOW - 60 * MIN + i, marker: NOW - 60 * MIN + i });
    seed([...delivered, { id: 10_000, due: NOW + 30 * MIN }, { id: 10_001, due: NOW - MIN, marker: NOW - 2 * MIN }]);
    const rows = await source.queryPendingRows(NOW);
    expect(rows.map((r) => r.id)).toEqual([10_001, 10_000]);
  });
});

describe('row conversion', () => {
  it.each([
    ['a text number', { remind_minutes: '5' }, 'remindMinutes', 5],
    ['a text that is no number', { remind_minutes: 'x' }, 'remindMinutes', -1],
    ['an empty text', { due_at: '' }, 'dueAt', 0],
    ['NULL marker', { reminder_id: null }, 'reminderId', -1],
    ['missing marker', {}, 'reminderId', -1],
    ['infinite due', { due_at: Number.POSITIVE_INFINITY }, 'dueAt', 0],
    ['all-day 2', { is_all_day: 2 }, 'isAllDay', false],
    ['all-day 1', { is_all_day: 1 }, 'isAllDay', true],
    ['done as text 1', { done: '1' }, 'done', true],
    ['a title that is no text', { title: 42 }, 'title', ''],
  ])('%s', (_name, row, key, expected) => {
    expect(rowToReminderRow(row as Record<string, unknown>)[key as 'id']).toBe(expected);
  });
});

describe('markers', () => {
  it('refuses bad arguments without a statement, and answers false for a missing task', async () => {
    seed([{ id: 3, due: NOW }]);
    expect(await source.markFired(0, NOW)).toBe(false);
    expect(await source.markFired(3, Number.NaN)).toBe(false);
    expect(await source.clearFired(-1)).toBe(false);
    expect(t.rec.log).toEqual([]);
    expect(await source.markFired(99, NOW)).toBe(false);
  });

  it('stores the fire time rounded down, and reads and clears it', async () => {
    seed([{ id: 3, due: NOW }]);
    expect(await source.markFired(3, NOW + 0.9)).toBe(true);
    expect(await source.readMarker(3)).toBe(NOW);
    expect(await source.clearFired(3)).toBe(true);
    expect(await source.readMarker(3)).toBe(-1);
    expect(await source.readMarker(99)).toBe(-1);
  });

  it('goes into the file the rows were read from, never into the row with the same id of the file opened since', async () => {
    seed([{ id: 3, due: NOW }]);
    const other = await openTestDb();
    try {
      other.conn.raw.prepare('INSERT INTO tasks (id, title, due_at, remind_minutes) VALUES (3, ?, ?, 0)').run('别的库的 3', NOW);
      let handle = t.db;
      const swapping = new SqlReminderSource(async () => handle);
      const rows = await swapping.queryPendingRows(NOW);
      expect(rows.map((r) => r.id)).toEqual([3]);
      // The store is another file from here on: the opener answers its handle.
      handle = other.db;
      expect(await swapping.markFired(3, NOW, rows)).toBe(true);
      expect(await source.readMarker(3)).toBe(NOW);
      expect(other.conn.raw.prepare('SELECT reminder_id FROM tasks WHERE id = 3').pluck().get()).toBe(-1);
    } finally {
      await other.close();
    }
  });
});
