// The task queries are written so that a selective index serves them, and the indexes they
// need are made at every open. Both must leave every answer as it was: each repository method
// is run once as it is and once with its statements swapped for the text they had before, over
// one real SQLite file full of ties, undated, done, subtasks, deleted rows and tags.
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createDatabaseHandle, migrateDatabase, QUERY_INDEXES, SCHEMA_VERSION } from './db';
import type { DatabaseConnection, ExecuteResult } from './driver';
import { CATCH_UP_MS, LOOKAHEAD_MS } from './reminder';
import { PENDING_REMINDERS_SQL } from './reminderSource';
import { createTaskRepository, type TaskRepository } from './repository';
import { local, openTestDb, useTimeZone, type TestDb } from './testing/harness';
import { STATEMENTS_BEFORE } from './testing/statementsBefore';
import { NodeDriver } from './testing/nodeDriver';

useTimeZone('Asia/Shanghai');

const DAY = 86_400_000;
const NOW = local(2025, 3, 10, 14, 30);
const D0 = local(2025, 3, 10);

const INDEX_NAMES = QUERY_INDEXES.map((s) => /INDEX IF NOT EXISTS (\w+)/.exec(s)?.[1] ?? '');

/** Answers each select with the statement from `swap` in its place, in the order they are sent. */
class SwappingConnection implements DatabaseConnection {
  sent = 0;
  constructor(
    private readonly inner: DatabaseConnection,
    private readonly swap: readonly string[],
  ) {}
  execute(query: string, values?: unknown[]): Promise<ExecuteResult> {
    return this.inner.execute(query, values);
  }
  select<T = unknown>(query: string, values?: unknown[]): Promise<T> {
    const old = this.swap[this.sent++];
    if (old === undefined) throw new Error(`unexpected statement: ${query}`);
    return this.inner.select<T>(old, values);
  }
}

interface QueryCase {
  name: string;
  run: (repo: TaskRepository) => Promise<unknown>;
  /** The statements as they were written before, in the order the method sends them. */
  before: readonly string[];
}

const cases: QueryCase[] = [
  {
    name: 'today',
    run: (r) => r.queryRange(D0, D0 + DAY),
    before: STATEMENTS_BEFORE.queryRange,
  },
  {
    name: 'a month',
    run: (r) => r.queryRange(local(2025, 3, 1), local(2025, 4, 1)),
    before: STATEMENTS_BEFORE.queryRange,
  },
  {
    name: 'overdue',
    run: (r) => r.queryOverdue(NOW),
    before: STATEMENTS_BEFORE.queryOverdue,
  },
  {
    name: 'overdue at an instant',
    run: (r) => r.queryOverdueAt(NOW),
    before: STATEMENTS_BEFORE.queryOverdueAt,
  },
  {
    name: 'undated',
    run: (r) => r.queryNoDate(),
    before: STATEMENTS_BEFORE.queryNoDate,
  },
  {
    name: 'timeline blocks',
    run: (r) => r.queryBlocksByStart(D0 - 3 * DAY, D0 + 4 * DAY),
    before: STATEMENTS_BEFORE.queryBlocksByStart,
  },
  {
    name: 'child stats',
    run: (r) => r.queryChildStats(),
    before: STATEMENTS_BEFORE.queryChildStats,
  },
  {
    name: 'count by category',
    run: (r) => r.countByCategory(),
    before: STATEMENTS_BEFORE.countByCategory,
  },
  { name: 'count by category id', run: (r) => r.countByCategoryId(), before: STATEMENTS_BEFORE.countByCategoryId },
  {
    name: 'summary',
    run: (r) => r.countSummary(NOW),
    before: STATEMENTS_BEFORE.countSummary,
  },
  {
    name: 'one category by id',
    run: (r) => r.queryByCategoryId(2),
    before: STATEMENTS_BEFORE.queryByCategoryId,
  },
  {
    name: 'one category by text',
    run: (r) => r.queryByCategory('study'),
    before: STATEMENTS_BEFORE.queryByCategory,
  },
  {
    name: 'search, more than 100 hits with ties at the cut',
    run: (r) => r.queryByKeyword('会议'),
    before: STATEMENTS_BEFORE.queryByKeyword,
  },
  {
    name: 'search, two words',
    run: (r) => r.queryByTokens(['会议', '周']),
    before: STATEMENTS_BEFORE.queryByTokens,
  },
  {
    name: 'search by tag',
    run: (r) => r.queryByTagName('标签1'),
    before: STATEMENTS_BEFORE.queryByTagName,
  },
  {
    name: 'every task’s tags',
    run: (r) => r.loadAllTaskTags(),
    before: STATEMENTS_BEFORE.loadAllTaskTags,
  },
  {
    name: 'repeat successors',
    run: (r) => r.queryRepeatSuccessors({ id: 3, title: '会议 周报', repeatRule: 'daily' }),
    before: STATEMENTS_BEFORE.queryRepeatSuccessors,
  },
];

/**
 * 600 tasks: due times from a handful of instants (ties everywhere, a few before 1970),
 * every seventh undated, a third done, subtasks (some of parents deleted later), a fifth with a
 * start time, two category keys, repeat rules, links to three tags; then every 13th row deleted.
 */
function fill(t: TestDb): void {
  const raw = t.conn.raw;
  const dues = [D0 - 400 * DAY, -DAY, D0 - DAY, D0 + 9 * 3_600_000, D0 + 9 * 3_600_000, D0 + 86_340_000, D0 + 5 * DAY];
  const words = ['会议 周报', '会议', '周会 会议记录', '买菜', '跑步'];
  const insert = raw.prepare(
    `INSERT INTO tasks (id, title, note, due_at, is_all_day, remind_minutes, priority, category, category_id, done,
       done_at, parent_id, repeat_rule, start_at, reminder_id)
     VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)`,
  );
  raw.transaction(() => {
    for (let g = 1; g <= 3; g++) raw.prepare('INSERT INTO tags (id, name, name_key) VALUES (?, ?, ?)').run(g, `标签${g}`, `标签${g}`);
    for (let i = 1; i <= 600; i++) {
      const due = i % 7 === 0 ? 0 : dues[(i * 5) % dues.length];
      const done = i % 3 === 0 ? 1 : 0;
      insert.run(
        i,
        words[i % words.length],
        i % 4 === 0 ? '周末' : '',
        due,
        due === D0 + 86_340_000 ? 1 : 0,
        i % 4 === 1 ? 15 : -1,
        i % 4,
        ['work', 'life', 'study', 'x'][i % 4],
        i % 5,
        done,
        done ? D0 : 0,
        i % 10 === 0 ? i - 1 - (i % 20) : 0,
        i % 9 === 0 ? 'daily' : '',
        i % 5 === 0 && due !== 0 ? due - 3_600_000 : 0,
        -1,
      );
      if (i % 2 === 0) raw.prepare('INSERT INTO task_tags (task_id, tag_id) VALUES (?, ?)').run(i, 1 + (i % 3));
      if (i % 6 === 0) raw.prepare('INSERT OR IGNORE INTO task_tags (task_id, tag_id) VALUES (?, ?)').run(i, 1);
    }
    raw.prepare('DELETE FROM tasks WHERE id % 13 = 0').run();
  })();
}

function indexNames(t: TestDb): string[] {
  return (
    t.conn.raw.prepare("SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'tasks'").all() as Array<{ name: string }>
  ).map((r) => r.name);
}

describe('the rewritten task queries', () => {
  let t: TestDb;
  // The same rows in a file as the previous version left it: without the query indexes. The
  // statements before answered ties after a LIMIT in the order of the index they read.
  let before: TestDb;
  beforeAll(async () => {
    t = await openTestDb();
    fill(t);
    before = await openTestDb({ migrate: false });
    await before.driver.closeAll();
    rmSync(before.path, { force: true });
    t.conn.raw.exec(`VACUUM INTO '${before.path}'`);
    before.conn = await before.driver.load('sqlite:' + before.path);
    for (const name of INDEX_NAMES) before.conn.raw.exec(`DROP INDEX ${name}`);
  });
  afterAll(async () => {
    await t.close();
    await before.close();
  });

  it.each(cases)('$name: the same answer as the statement before', async ({ run, before: statements }) => {
    t.rec.clear();
    const now = await run(t.repo);
    const sent = t.rec.log.filter((l) => l.kind === 'select');
    expect(sent).toHaveLength(statements.length);
    const swapping = new SwappingConnection(before.conn, statements);
    const old = await run(createTaskRepository(createDatabaseHandle(swapping, before.path)));
    expect(swapping.sent).toBe(statements.length);
    expect(now).toEqual(old);
    // The fixture shows something: an empty answer would prove nothing.
    expect(JSON.stringify(now)).not.toMatch(/^\[\]$|"total":0,"done":0,"overdue":0/);
  });

  it('the limited searches cut ties by id, as the statements before did', async () => {
    const hits = await t.repo.queryByKeyword('会议');
    expect(hits).toHaveLength(100);
    const all = t.conn.raw
      .prepare("SELECT id, due_at FROM tasks WHERE parent_id = 0 AND (title LIKE '%会议%' OR note LIKE '%会议%') ORDER BY due_at, id")
      .all() as Array<{ id: number }>;
    expect(all.length).toBeGreaterThan(100);
    expect(hits.map((h) => h.id).sort((a, b) => a - b)).toEqual(
      all
        .slice(0, 100)
        .map((r) => r.id)
        .sort((a, b) => a - b),
    );
  });

  it('pending reminders: the same rows in the same order, delivered ones left out, with or without the index', () => {
    // A few reminders already delivered for their current fire time, in both files.
    const mark = 'UPDATE tasks SET reminder_id = due_at - remind_minutes * 60000 WHERE remind_minutes >= 0 AND id % 8 = 1';
    const unmark = 'UPDATE tasks SET reminder_id = -1';
    t.conn.raw.exec(mark);
    before.conn.raw.exec(mark);
    try {
      for (const now of [NOW, D0, D0 + 8 * 3_600_000, D0 - 400 * DAY + 3_600_000]) {
        const params = { 1: now + LOOKAHEAD_MS, 2: now - CATCH_UP_MS };
        const rows = t.conn.raw.prepare(PENDING_REMINDERS_SQL).all(params) as Array<{ id: number }>;
        expect(rows).toEqual(before.conn.raw.prepare(STATEMENTS_BEFORE.pendingReminders[0]).all(params));
        // Where the index could not be made, the statement still answers the same.
        expect(before.conn.raw.prepare(PENDING_REMINDERS_SQL).all(params)).toEqual(rows);
        if (now === NOW) {
          expect(rows.length).toBeGreaterThan(0);
          expect(rows.some((r) => r.id % 8 === 1)).toBe(false);
          expect(
            (
              before.conn.raw.prepare(STATEMENTS_BEFORE.pendingReminders[0].replace(/AND IFNULL[^)]*\)[^)]*\) /, '')).all(params) as Array<{
                id: number;
              }>
            ).some((r) => r.id % 8 === 1),
          ).toBe(true);
        }
      }
    } finally {
      t.conn.raw.exec(unmark);
      before.conn.raw.exec(unmark);
    }
  });

  it('pending reminders are read through the partial index on the fire time, in its order (no sort)', () => {
    const plan = (t.conn.raw.prepare('EXPLAIN QUERY PLAN ' + PENDING_REMINDERS_SQL).all({ 1: NOW, 2: NOW }) as Array<{ detail: string }>)
      .map((r) => r.detail)
      .join('\n');
    expect(plan).toMatch(/^SEARCH tasks USING INDEX idx_tasks_remind_at \(<expr>>\? AND <expr><\?\)$/);
    // The program links the system's SQLite, which plans on its own: the same plan there.
    const shell = spawnSync('sqlite3', [t.path, 'EXPLAIN QUERY PLAN ' + PENDING_REMINDERS_SQL + ';'], { encoding: 'utf8' });
    expect(shell.status, shell.stderr).toBe(0);
    expect(shell.stdout).toMatch(/SEARCH tasks USING INDEX idx_tasks_remind_at \(<expr>>\? AND <expr><\?\)/);
    expect(shell.stdout).not.toMatch(/TEMP B-TREE/);
  });

  it('no top-level query reads through the parent index, which matches nearly every row', async () => {
    for (const c of cases) {
      t.rec.clear();
      await c.run(t.repo);
      for (const { query, values } of t.rec.log) {
        const params = Object.fromEntries(values.map((v, i) => [String(i + 1), v]));
        const plan = (t.conn.raw.prepare('EXPLAIN QUERY PLAN ' + query).all(params) as Array<{ detail: string }>).map((r) => r.detail);
        expect(plan.join('\n'), `${c.name}: ${query}`).not.toMatch(/idx_tasks_parent \(parent_id=\?\)/);
      }
    }
  });
});

describe('the query indexes', () => {
  let dir: string;
  beforeEach(() => {
    dir = mkdtempSync(join(tmpdir(), 'mirv-indexes-'));
  });
  afterEach(() => {
    rmSync(dir, { recursive: true, force: true });
  });

  async function open(): Promise<{ names: string[]; version: number; close: () => Promise<void>; raw: TestDb['conn']['raw'] }> {
    const t = await openTestDb({ dir });
    return {
      names: indexNames(t),
      version: Number(t.conn.raw.pragma('user_version', { simple: true })),
      raw: t.conn.raw,
      close: () => t.close(),
    };
  }

  it('exist after an open, leave the schema version alone, and a second open changes nothing', async () => {
    const first = await open();
    expect(first.names).toEqual(expect.arrayContaining(INDEX_NAMES));
    expect(first.version).toBe(SCHEMA_VERSION);
    const schema = first.raw.prepare('SELECT type, name, sql FROM sqlite_master ORDER BY name').all();
    await first.close();

    const second = await open();
    expect(second.version).toBe(SCHEMA_VERSION);
    expect(second.raw.prepare('SELECT type, name, sql FROM sqlite_master ORDER BY name').all()).toEqual(schema);
    await second.close();
  });

  it('come back on a file of this version that lacks them, without touching a table or the version', async () => {
    const first = await open();
    for (const name of INDEX_NAMES) first.raw.exec(`DROP INDEX ${name}`);
    const tables = first.raw.prepare("SELECT name, sql FROM sqlite_master WHERE type = 'table' ORDER BY name").all();
    await first.close();

    const again = await open();
    expect(again.names).toEqual(expect.arrayContaining(INDEX_NAMES));
    expect(again.version).toBe(SCHEMA_VERSION);
    expect(again.raw.prepare("SELECT name, sql FROM sqlite_master WHERE type = 'table' ORDER BY name").all()).toEqual(tables);
    await again.close();
  });

  it('are made again where an earlier version made one narrower, and cost no statement once as wanted', async () => {
    const first = await open();
    first.raw.exec('DROP INDEX idx_tasks_done_due; CREATE INDEX idx_tasks_done_due ON tasks(done, due_at)');
    first.raw.exec('DROP INDEX idx_tasks_done_at; CREATE INDEX idx_tasks_done_at ON tasks(done, done_at)');
    await first.close();

    const t = await openTestDb({ dir, migrate: false });
    try {
      await migrateDatabase(t.db);
      const sql = (name: string) => (t.conn.raw.prepare('SELECT sql FROM sqlite_master WHERE name = ?').get(name) as { sql: string }).sql;
      expect(sql('idx_tasks_done_due')).toBe('CREATE INDEX idx_tasks_done_due ON tasks(done, due_at, id, is_all_day, parent_id, priority)');
      expect(sql('idx_tasks_done_at')).toBe('CREATE INDEX idx_tasks_done_at ON tasks(done, done_at, priority)');
      expect(t.rec.statements().filter((q) => q.startsWith('DROP INDEX'))).toEqual([
        'DROP INDEX IF EXISTS idx_tasks_done_due',
        'DROP INDEX IF EXISTS idx_tasks_done_at',
      ]);
      t.rec.clear();
      await migrateDatabase(t.db);
      expect(t.rec.statements().filter((q) => /^(DROP|CREATE) INDEX/.test(q))).toEqual([]);
    } finally {
      await t.close();
    }
  });

  it('are not made in a file of a newer version, which is left as it is', async () => {
    const driver = new NodeDriver();
    const path = join(dir, 'mirv.db');
    const conn = await driver.load('sqlite:' + path);
    conn.raw.exec(`CREATE TABLE tasks (id INTEGER PRIMARY KEY); PRAGMA user_version = ${SCHEMA_VERSION + 1}`);
    await expect(migrateDatabase(createDatabaseHandle(conn, path))).rejects.toMatchObject({ fault: 'newer' });
    expect(conn.raw.prepare("SELECT COUNT(*) AS n FROM sqlite_master WHERE type = 'index'").get()).toEqual({ n: 0 });
    await driver.closeAll();
  });

  it('a failure to make one is logged and the file opens all the same', async () => {
    const t = await openTestDb({ migrate: false });
    try {
      const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
      t.rec.failWhen = (q) => (q.startsWith('CREATE INDEX IF NOT EXISTS idx_tasks_start') ? 'disk I/O error' : null);
      await migrateDatabase(t.db);
      expect(indexNames(t)).not.toContain('idx_tasks_start');
      expect(indexNames(t)).toContain('idx_tasks_done_due');
      expect(warn).toHaveBeenCalled();
      warn.mockRestore();
    } finally {
      await t.close();
    }
  });
});
