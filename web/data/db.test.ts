import { join } from 'node:path';
import { rmSync } from 'node:fs';
import {
  asDatabaseFileError,
  columnExists,
  createDatabaseHandle,
  createDatabaseOpener,
  databasePath,
  DatabaseFileError,
  migrateDatabase,
  MIGRATIONS,
  QUERY_INDEXES,
  runInTransaction,
  runMigrationStatements,
  SCHEMA_VERSION,
  type DatabaseHandle,
  type DatabasePathService,
} from './db';
import type { DatabaseConnection, DatabaseDriver } from './driver';
import {
  DAMAGED_READ_REFUSAL,
  DAMAGED_REFUSAL,
  REPLACED_READ_REFUSAL,
  REPLACED_REFUSAL,
  REWRITING_READ_REFUSAL,
  REWRITING_REFUSAL,
} from './store';
import { settle } from './testing/fakeClock';
import { makeTempDir, openTestDb, RecordingConnection, type TestDb } from './testing/harness';
import { NodeDriver } from './testing/nodeDriver';
import { SwappedStoreDriver } from './testing/swappedStore';

type Shape = Record<string, unknown>;

/** Everything about a file's schema that a migration decides. */
async function schemaOf(db: DatabaseHandle): Promise<Shape> {
  const tables = await db.select("SELECT name FROM sqlite_master WHERE type = 'table' AND name <> 'sqlite_sequence' ORDER BY name");
  const shape: Shape = {};
  for (const t of tables) {
    const name = String(t.name);
    shape[`table ${name}`] = await db.select(`PRAGMA table_info(${name})`);
  }
  const indexes = await db.select("SELECT name, tbl_name FROM sqlite_master WHERE type = 'index' ORDER BY name");
  for (const ix of indexes) {
    shape[`index ${String(ix.name)}`] = { table: ix.tbl_name, columns: await db.select(`PRAGMA index_info(${String(ix.name)})`) };
  }
  shape.categories = await db.select('SELECT * FROM categories ORDER BY id');
  shape.version = (await db.select('PRAGMA user_version'))[0].user_version;
  return shape;
}

/** A file as an older program left it: the migrations up to `version`, then that version. */
async function fixtureAt(version: number): Promise<TestDb> {
  const t = await openTestDb({ migrate: false });
  for (const m of MIGRATIONS) if (m.version <= version) await runMigrationStatements(t.db, m.statements);
  await t.db.execute(`PRAGMA user_version = ${version}`);
  t.rec.clear();
  return t;
}

const open: TestDb[] = [];
async function track(t: Promise<TestDb>): Promise<TestDb> {
  const v = await t;
  open.push(v);
  return v;
}
afterEach(async () => {
  for (const t of open.splice(0)) await t.close();
  vi.restoreAllMocks();
});

let freshShape: Shape;
beforeAll(async () => {
  const t = await openTestDb();
  freshShape = await schemaOf(t.db);
  await t.close();
});

describe('migrations', () => {
  it('builds a new file at version 5 with the seeded categories, every table, twelve indexes and the query indexes', async () => {
    expect(MIGRATIONS.map((m) => m.statements.length)).toEqual([18, 5, 1, 1, 9]);
    expect(freshShape.version).toBe(SCHEMA_VERSION);
    expect(freshShape.categories).toEqual([
      { id: 1, name: '工作', color: '#A93B2F', sort: 1, created_at: 0 },
      { id: 2, name: '生活', color: '#44607A', sort: 2, created_at: 0 },
      { id: 3, name: '学习', color: '#B07B3E', sort: 3, created_at: 0 },
      { id: 4, name: '健康', color: '#5B7B52', sort: 4, created_at: 0 },
    ]);
    const cols = (table: string) => (freshShape[`table ${table}`] as { name: string }[]).map((c) => c.name);
    expect(cols('tasks')).toEqual([
      'id',
      'title',
      'note',
      'due_at',
      'is_all_day',
      'remind_minutes',
      'priority',
      'category',
      'done',
      'done_at',
      'created_at',
      'updated_at',
      'reminder_id',
      'parent_id',
      'repeat_rule',
      'nag_minutes',
      'nag_id2',
      'nag_id3',
      'category_id',
      'start_at',
    ]);
    expect(cols('focus_sessions')).toEqual([
      'id',
      'task_id',
      'start_at',
      'end_at',
      'minutes',
      'plan_minutes',
      'completed',
      'reminder_id',
      'kind',
      'started_at',
      'ended_at',
      'created_at',
    ]);
    expect(cols('anniversaries')).toEqual([
      'id',
      'title',
      'date',
      'yearly',
      'remind_days',
      'created_at',
      'reminder_id',
      'calendar_type',
      'lunar_leap',
    ]);
    expect(
      Object.keys(freshShape)
        .filter((k) => k.startsWith('table '))
        .sort(),
    ).toEqual(
      [
        'anniversaries',
        'categories',
        'focus_sessions',
        'habit_logs',
        'habits',
        'review_logs',
        'subscriptions',
        'tags',
        'task_tags',
        'tasks',
        'templates',
      ].map((n) => `table ${n}`),
    );
    const named = Object.keys(freshShape).filter((k) => k.startsWith('index idx_'));
    expect(named).toHaveLength(12 + QUERY_INDEXES.length);
  });

  it.each([1, 2, 3, 4])('brings a file at version %i to the same schema as a new file', async (version) => {
    const t = await track(fixtureAt(version));
    await migrateDatabase(t.db);
    expect(await schemaOf(t.db)).toEqual(freshShape);
  });

  it('maps the legacy category codes of a version-1 file', async () => {
    const t = await track(fixtureAt(1));
    for (const c of ['work', 'life', 'study', 'health', 'other']) {
      await t.db.execute('INSERT INTO tasks (title, category) VALUES ($1, $2)', [c, c]);
    }
    await migrateDatabase(t.db);
    const rows = await t.db.select('SELECT title, category_id, start_at FROM tasks ORDER BY id');
    expect(rows.map((r) => r.category_id)).toEqual([1, 2, 3, 4, 0]);
    expect(rows.every((r) => r.start_at === 0)).toBe(true);
  });

  it('gives a version-2 file versions 3 to 5 only and keeps its category ids', async () => {
    const t = await track(fixtureAt(2));
    await t.db.execute("INSERT INTO tasks (title, category, category_id) VALUES ('x', 'work', 3)");
    t.rec.clear();
    await migrateDatabase(t.db);
    const run = t.rec.statements();
    expect(run).not.toContain(MIGRATIONS[1].statements[3]);
    expect(run).toContain(MIGRATIONS[2].statements[0]);
    const [row] = await t.db.select('SELECT category_id, start_at FROM tasks');
    expect(row).toEqual({ category_id: 3, start_at: 0 });
  });

  it('seeds no category into a table that already has rows', async () => {
    const t = await track(fixtureAt(1));
    await runMigrationStatements(t.db, [MIGRATIONS[1].statements[0]]);
    await t.db.execute("INSERT INTO categories (name, color, sort) VALUES ('自定义', '#000000', 9)");
    await migrateDatabase(t.db);
    const rows = await t.db.select('SELECT name FROM categories');
    expect(rows).toEqual([{ name: '自定义' }]);
  });

  it('leaves a file at version 5 at its version, making only the query indexes', async () => {
    const t = await track(openTestDb({ migrate: false }));
    await t.db.execute('PRAGMA user_version = 5');
    t.rec.clear();
    await migrateDatabase(t.db);
    expect(t.rec.statements()).toEqual([
      'PRAGMA foreign_keys = ON',
      'PRAGMA user_version',
      "SELECT name, sql FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL",
      ...QUERY_INDEXES,
    ]);
    expect((await t.db.select('PRAGMA user_version'))[0].user_version).toBe(5);
  });

  it.each([6, 9])('refuses a file of the newer version %i, writing nothing and keeping its version', async (version) => {
    const t = await track(openTestDb({ migrate: false }));
    await t.db.execute(`PRAGMA user_version = ${version}`);
    t.rec.clear();
    const refused = await migrateDatabase(t.db).then(
      () => null,
      (e: unknown) => e,
    );
    expect(refused).toBeInstanceOf(DatabaseFileError);
    expect(refused).toMatchObject({ fault: 'newer', version, path: t.db.path });
    expect(t.rec.statements()).toEqual(['PRAGMA foreign_keys = ON', 'PRAGMA user_version']);
    expect((await t.db.select('PRAGMA user_version'))[0].user_version).toBe(version);
  });

  it('restores a dropped focus_sessions table with the columns the focus log writes and counts', async () => {
    const t = await track(fixtureAt(4));
    await t.db.execute('DROP TABLE focus_sessions');
    const info = vi.spyOn(console, 'info').mockImplementation(() => {});
    await migrateDatabase(t.db);
    expect(info.mock.calls.map((c) => c[0])).toEqual([
      '[db] skip ALTER (column exists): focus_sessions.kind',
      '[db] skip ALTER (column exists): focus_sessions.started_at',
      '[db] skip ALTER (column exists): focus_sessions.ended_at',
      '[db] skip ALTER (column exists): focus_sessions.created_at',
    ]);
    const session = {
      id: 0,
      taskId: 3,
      kind: 'work',
      minutes: 25,
      startedAt: 1000,
      endedAt: 1000 + 25 * 60_000,
      createdAt: 2000,
      completed: true,
    };
    expect(await t.repo.insertFocusSession(session)).toBeGreaterThan(0);
    expect(await t.repo.countFocusSessions(0, 5000)).toBe(1);
    expect(await t.repo.listFocusSessions(0, 5000)).toEqual([{ ...session, id: 1 }]);
  });

  it('keeps the version after a failed statement and runs the pending migration again on the next start', async () => {
    const t = await track(fixtureAt(4));
    const third = MIGRATIONS[4].statements[2];
    t.rec.failWhen = (q) => (q === third ? 'disk I/O error' : null);
    await expect(migrateDatabase(t.db)).rejects.toBe('disk I/O error');
    expect((await t.db.select('PRAGMA user_version'))[0].user_version).toBe(4);
    expect(await columnExists(t.db, 'focus_sessions', 'kind')).toBe(true);

    t.rec.failWhen = null;
    t.rec.clear();
    const info = vi.spyOn(console, 'info').mockImplementation(() => {});
    await migrateDatabase(t.db);
    expect(t.rec.statements()).toContain(MIGRATIONS[4].statements[0]);
    expect(info).toHaveBeenCalledWith('[db] skip ALTER (column exists): focus_sessions.kind');
    expect(await schemaOf(t.db)).toEqual(freshShape);
  });

  it('runs the ALTER anyway when the column test fails, and goes on when the foreign-keys pragma fails', async () => {
    const t = await track(fixtureAt(2));
    t.rec.failWhen = (q) =>
      q === 'PRAGMA foreign_keys = ON' ? 'pragma refused' : q === 'PRAGMA table_info(tasks)' ? 'no table info' : null;
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    await migrateDatabase(t.db);
    expect(warn.mock.calls.map((c) => c[0])).toEqual([
      '[db] pragma foreign_keys failed: pragma refused',
      '[db] table_info failed, running ALTER anyway: no table info',
    ]);
    expect(t.rec.statements()).toContain('ALTER TABLE tasks ADD COLUMN start_at INTEGER NOT NULL DEFAULT 0');
    expect((await t.db.select('PRAGMA user_version'))[0].user_version).toBe(5);
  });

  it('passes a failed version query on without changing anything', async () => {
    const t = await track(openTestDb({ migrate: false }));
    t.rec.failWhen = (q) => (q === 'PRAGMA user_version' ? 'database is locked' : null);
    await expect(migrateDatabase(t.db)).rejects.toBe('database is locked');
    expect(t.rec.statements()).toEqual(['PRAGMA foreign_keys = ON', 'PRAGMA user_version']);
  });

  it('reads a column test with exact letter case and answers false for a missing table', async () => {
    const t = await track(openTestDb());
    expect(await columnExists(t.db, 'tasks', 'due_at')).toBe(true);
    expect(await columnExists(t.db, 'tasks', 'DUE_AT')).toBe(false);
    expect(await columnExists(t.db, 'no_such_table', 'id')).toBe(false);
  });
});

describe('createDatabaseOpener', () => {
  let dir: string;
  let paths: DatabasePathService;
  beforeEach(() => {
    dir = makeTempDir();
    paths = { appConfigDir: async () => join(dir, 'config'), join: async (...p) => join(...p) };
  });
  afterEach(() => {
    rmSync(dir, { recursive: true, force: true });
  });

  it('loads mirv.db in the config folder once and hands every caller the same handle', async () => {
    const driver = new NodeDriver();
    const openDatabase = createDatabaseOpener(driver, paths);
    expect(await databasePath(paths)).toBe(join(dir, 'config', 'mirv.db'));
    const [a, b] = await Promise.all([openDatabase(), openDatabase()]);
    const c = await openDatabase();
    expect(a).toBe(b);
    expect(a).toBe(c);
    expect(driver.loads).toBe(1);
    expect(a.path).toBe(join(dir, 'config', 'mirv.db'));
    await migrateDatabase(a);
    expect(await a.select('SELECT COUNT(*) AS n FROM categories')).toEqual([{ n: 4 }]);
    // Each opener keeps its own handle: nothing is shared through the module.
    const other = await createDatabaseOpener(driver, paths)();
    expect(other).not.toBe(a);
    await driver.closeAll();
  });

  it('tries again after a failed load; callers of the failed load share its failure', async () => {
    const node = new NodeDriver();
    let failures = 1;
    const urls: string[] = [];
    const driver: DatabaseDriver = {
      async load(url) {
        urls.push(url);
        if (failures-- > 0) throw 'unable to open database file';
        return node.load(url);
      },
    };
    const openDatabase = createDatabaseOpener(driver, paths);
    const first = openDatabase();
    const second = openDatabase();
    // The failure names the file it concerns.
    const failure = { message: 'unable to open database file', fault: 'other', path: join(dir, 'config', 'mirv.db') };
    await expect(first).rejects.toMatchObject(failure);
    await expect(second).rejects.toMatchObject(failure);
    expect(urls).toHaveLength(1);
    const handle = await openDatabase();
    expect(urls).toEqual(['sqlite:' + join(dir, 'config', 'mirv.db'), 'sqlite:' + join(dir, 'config', 'mirv.db')]);
    expect(await openDatabase()).toBe(handle);
    await node.closeAll();
  });

  it('keeps nothing when the path cannot be resolved', async () => {
    const driver = new NodeDriver();
    let fail = true;
    const openDatabase = createDatabaseOpener(driver, {
      appConfigDir: async () => {
        if (fail) throw new Error('no app config dir');
        return join(dir, 'config');
      },
      join: async (...p) => join(...p),
    });
    await expect(openDatabase()).rejects.toThrow('no app config dir');
    fail = false;
    await expect(openDatabase()).resolves.toBeDefined();
    expect(driver.loads).toBe(1);
    await driver.closeAll();
  });
});

describe('a handle bound to the file it opened', () => {
  it('refuses every statement once another file stands at mirv.db (and tells of it); a forgotten opener binds to the file there', async () => {
    const dir = makeTempDir();
    const paths: DatabasePathService = { appConfigDir: async () => dir, join: async (...p) => join(...p) };
    const driver = new SwappedStoreDriver({ a: join(dir, 'a.db'), b: join(dir, 'b.db') });
    let told = 0;
    const openDatabase = createDatabaseOpener(driver, paths, { onReplaced: () => (told += 1) });
    try {
      const first = await openDatabase();
      expect(first.file).toBe('a');
      await migrateDatabase(first);
      await first.execute("INSERT INTO tasks (title) VALUES ('买牛奶')");
      expect(await first.fileNow()).toBe('a');

      driver.swapTo('b');
      expect(await first.fileNow()).toBe('b');
      const ranBefore = driver.ran.length;
      await expect(first.execute('UPDATE tasks SET done = 1 WHERE id = 1')).rejects.toThrow(REPLACED_REFUSAL);
      await expect(first.select('SELECT * FROM tasks')).rejects.toThrow(REPLACED_REFUSAL);
      await expect(first.batch([{ query: 'DELETE FROM tasks WHERE id = 1' }])).rejects.toThrow(REPLACED_REFUSAL);
      // Its read connection and its transactions are bound to the same file.
      await expect(first.readSnapshot((snap) => snap.select('SELECT * FROM tasks'))).rejects.toThrow(REPLACED_REFUSAL);
      await expect(runInTransaction(first, (tx) => tx.execute('DELETE FROM tasks'))).rejects.toThrow(REPLACED_REFUSAL);
      expect(driver.ran.length).toBe(ranBefore);
      expect(told).toBe(5);
      // Kept until forgotten; then the file at the place gets a handle of its own.
      expect(await openDatabase()).toBe(first);
      openDatabase.forget();
      const second = await openDatabase();
      expect(second).not.toBe(first);
      expect(second.file).toBe('b');
      await migrateDatabase(second);
      expect(await second.select('SELECT COUNT(*) AS n FROM tasks')).toEqual([{ n: 0 }]);

      // Nothing there: that is told, and no handle opens.
      driver.swapTo(null);
      expect(await second.fileNow()).toBeNull();
      openDatabase.forget();
      await expect(openDatabase()).rejects.toThrow(REPLACED_REFUSAL);
      driver.swapTo('a');
      expect(await first.select('SELECT title, done FROM tasks')).toEqual([{ title: '买牛奶', done: 0 }]);
    } finally {
      await driver.closeAll();
      rmSync(dir, { recursive: true, force: true });
    }
  });
});

describe('a statement refused in words', () => {
  it('a read refused because the file is another one now tells of it as a write refused so does', async () => {
    // The native half answers a read that met a file no longer at mirv.db's place in a read's words.
    const refusals: Record<string, string> = {
      'SELECT * FROM tasks': `${REPLACED_READ_REFUSAL} (the file holds another database)`,
      'UPDATE tasks SET done = 1': REPLACED_REFUSAL,
      'SELECT * FROM tags': `${DAMAGED_READ_REFUSAL} (database disk image is malformed)`,
      'SELECT * FROM notes': `${REWRITING_READ_REFUSAL} (the file is being written)`,
      'UPDATE tasks SET done = 2': REWRITING_REFUSAL,
    };
    const connection: DatabaseConnection = {
      execute: async (query) => {
        throw new Error(refusals[query]);
      },
      select: async (query) => {
        throw new Error(refusals[query]);
      },
      batch: async (statements) => statements.map((s) => ({ error: refusals[s.query] })),
    };
    let told = 0;
    let rewriting = 0;
    const db = createDatabaseHandle(connection, '/d/mirv.db', undefined, {
      file: 'a',
      onReplaced: () => (told += 1),
      onRewriting: () => (rewriting += 1),
    });
    await expect(db.select('SELECT * FROM tasks')).rejects.toThrow(REPLACED_READ_REFUSAL);
    expect(told).toBe(1);
    await expect(db.execute('UPDATE tasks SET done = 1')).rejects.toThrow(REPLACED_REFUSAL);
    expect(told).toBe(2);
    await db.batch([{ query: 'SELECT * FROM tasks' }]);
    expect(told).toBe(3);
    // A damaged file's read is no word of another file.
    await expect(db.select('SELECT * FROM tags')).rejects.toThrow(DAMAGED_READ_REFUSAL);
    expect(told).toBe(3);
    // Another program writing the file now: a word of its own (the file may be another once it holds still).
    await expect(db.select('SELECT * FROM notes')).rejects.toThrow(REWRITING_READ_REFUSAL);
    await db.batch([{ query: 'UPDATE tasks SET done = 2' }]);
    expect([told, rewriting]).toEqual([3, 2]);
  });

  it('a failure at the open or the migration in the damaged words of a read or a write is a damaged file', () => {
    const cases: Array<[string, string]> = [
      [`${DAMAGED_READ_REFUSAL} (database disk image is malformed)`, 'damaged'],
      [DAMAGED_REFUSAL, 'damaged'],
      ['file is not a database', 'damaged'],
      [`${REPLACED_READ_REFUSAL} (the file holds another database)`, 'other'],
      ['attempt to write a readonly database', 'readonly'],
    ];
    for (const [words, fault] of cases) expect([words, asDatabaseFileError(new Error(words), '/d/mirv.db').fault]).toEqual([words, fault]);
  });
});

describe('runInTransaction', () => {
  async function taskTitles(t: TestDb): Promise<string[]> {
    return (await t.db.select('SELECT title FROM tasks ORDER BY id')).map((r) => String(r.title));
  }

  it('commits and answers the result of its function', async () => {
    const t = await track(openTestDb());
    const result = await runInTransaction(t.db, async (tx) => {
      await tx.execute("INSERT INTO tasks (title) VALUES ('a')");
      return 42;
    });
    expect(result).toBe(42);
    expect(t.rec.statements()).toEqual(['BEGIN IMMEDIATE', "INSERT INTO tasks (title) VALUES ('a')", 'COMMIT']);
    expect(await taskTitles(t)).toEqual(['a']);
  });

  it('rolls back and passes the failure of the function or of COMMIT on', async () => {
    const t = await track(openTestDb());
    await expect(
      runInTransaction(t.db, async (tx) => {
        await tx.execute("INSERT INTO tasks (title) VALUES ('lost')");
        throw new Error('import broke');
      }),
    ).rejects.toThrow('import broke');
    expect(t.rec.statements().at(-1)).toBe('ROLLBACK');
    expect(await taskTitles(t)).toEqual([]);

    t.rec.failWhen = (q) => (q === 'COMMIT' ? 'commit refused' : null);
    await expect(runInTransaction(t.db, async (tx) => tx.execute("INSERT INTO tasks (title) VALUES ('x')"))).rejects.toBe('commit refused');
    expect(await taskTitles(t)).toEqual([]);
  });

  it('logs a failed ROLLBACK and still passes the first failure on', async () => {
    const t = await track(openTestDb());
    t.rec.failWhen = (q) => (q === 'ROLLBACK' ? 'rollback refused' : null);
    const err = vi.spyOn(console, 'error').mockImplementation(() => {});
    await expect(runInTransaction(t.db, async () => Promise.reject('unit failed'))).rejects.toBe('unit failed');
    expect(err.mock.calls).toEqual([['[db] rollback failed: rollback refused']]);
    await t.conn.execute('ROLLBACK');
  });

  it('does not run the function when BEGIN IMMEDIATE fails', async () => {
    const t = await track(openTestDb());
    t.rec.failWhen = (q) => (q === 'BEGIN IMMEDIATE' ? 'database is locked' : null);
    const fn = vi.fn(async () => 1);
    await expect(runInTransaction(t.db, fn)).rejects.toBe('database is locked');
    expect(fn).not.toHaveBeenCalled();
    expect(t.rec.statements()).toEqual(['BEGIN IMMEDIATE']);
    // The connection is free again.
    t.rec.failWhen = null;
    await expect(runInTransaction(t.db, fn)).resolves.toBe(1);
  });

  it('holds other statements of the page back until it ends, so a rollback does not take them along', async () => {
    const t = await track(openTestDb());
    const id = await t.repo.insert({ ...(await import('./task')).defaultTask(1000), title: 'pay rent' });
    let releaseImport!: () => void;
    const importMayFail = new Promise<void>((r) => (releaseImport = r));
    let opened!: () => void;
    const inside = new Promise<void>((r) => (opened = r));
    const importRun = t.repo.withTx(async (tx) => {
      opened();
      await tx.insert({ ...(await import('./task')).defaultTask(1000), title: 'imported' });
      await importMayFail;
      throw new Error('import failed');
    });
    // Once the transaction is open, complete a task from elsewhere on the page.
    await inside;
    expect(t.rec.statements()).toContain('BEGIN IMMEDIATE');
    let completed = false;
    const completion = t.repo.setDone(id, true, 5000).then((v) => {
      completed = true;
      return v;
    });
    await settle();
    expect(completed).toBe(false);
    releaseImport();
    await expect(importRun).rejects.toThrow('import failed');
    expect(await completion).toBe(true);
    const rows = await t.db.select('SELECT title, done FROM tasks ORDER BY id');
    expect(rows).toEqual([{ title: 'pay rent', done: 1 }]);
    const order = t.rec.statements();
    expect(order.indexOf('ROLLBACK')).toBeLessThan(order.findIndex((q) => q.startsWith('UPDATE tasks SET done')));
  });

  it('runs two transactions of the page one after the other and closes the handle it gave out', async () => {
    const t = await track(openTestDb());
    let leaked: DatabaseHandle | null = null;
    const a = runInTransaction(t.db, async (tx) => {
      leaked = tx;
      await tx.execute("INSERT INTO tasks (title) VALUES ('a1')");
      await settle(); // room for the other transaction to cut in, if it could
      await tx.execute("INSERT INTO tasks (title) VALUES ('a2')");
    });
    const b = runInTransaction(t.db, async (tx) => {
      await tx.execute("INSERT INTO tasks (title) VALUES ('b')");
    });
    await Promise.all([a, b]);
    expect(await taskTitles(t)).toEqual(['a1', 'a2', 'b']);
    await expect(leaked!.execute('SELECT 1')).rejects.toThrow('transaction already ended');
  });

  it('refuses a transaction inside a transaction without running the inner function', async () => {
    const t = await track(openTestDb());
    const inner = vi.fn(async () => 0);
    await expect(runInTransaction(t.db, (tx) => runInTransaction(tx, inner))).rejects.toMatch(/within a transaction/);
    expect(inner).not.toHaveBeenCalled();
  });
});

describe('readSnapshot', () => {
  const titles = async (db: DatabaseHandle) => (await db.select('SELECT title FROM tasks ORDER BY id')).map((r) => String(r.title));
  const add = (db: DatabaseHandle, title: string) => db.execute('INSERT INTO tasks (title) VALUES ($1)', [title]);

  it("reads one instant on the page's read connection while the page's writes go on", async () => {
    const t = await track(openTestDb());
    await add(t.db, 'a');
    const seen = await t.db.readSnapshot(async (snap) => {
      const first = await titles(snap);
      // Neither held back nor seen: the page's own write meanwhile, and one of the page's transactions.
      await add(t.db, 'b');
      await t.repo.withTx(async (tx) => {
        await tx.db.execute("INSERT INTO tasks (title) VALUES ('c')");
      });
      return [first, await titles(snap)];
    });
    expect(seen).toEqual([['a'], ['a']]);
    expect(await titles(t.db)).toEqual(['a', 'b', 'c']);
    const read = t.rec.log.filter((r) => r.reader).map((r) => r.query);
    expect(read).toEqual(['BEGIN', expect.stringMatching(/^SELECT/), expect.stringMatching(/^SELECT/), 'COMMIT']);
    // It never writes, whatever it is given.
    await expect(t.db.readSnapshot((snap) => add(snap, 'x'))).rejects.toMatch(/read-only/);
    expect(await titles(t.db)).toEqual(['a', 'b', 'c']);
  });

  it('runs one snapshot at a time, and one that failed ends so the next reads the store as it is then', async () => {
    const t = await track(openTestDb());
    await add(t.db, 'a');
    const order: string[] = [];
    const first = t.db.readSnapshot(async (snap) => {
      order.push('first');
      await settle();
      await titles(snap);
      order.push('first done');
    });
    const second = t.db.readSnapshot(async () => void order.push('second'));
    await Promise.all([first, second]);
    expect(order).toEqual(['first', 'first done', 'second']);

    await expect(
      t.db.readSnapshot(async (snap) => {
        await titles(snap);
        throw new Error('the writer failed');
      }),
    ).rejects.toThrow('the writer failed');
    await add(t.db, 'b');
    expect(await t.db.readSnapshot(titles)).toEqual(['a', 'b']);
  });

  it('passes a failed load of the read connection on and tries again next time', async () => {
    const t = await track(openTestDb());
    let loads = 0;
    const db = createDatabaseHandle(t.rec, t.path, async () => {
      if (loads++ === 0) throw 'unable to open database file';
      return t.driver.load('sqlite:' + t.path + '?mode=ro');
    });
    await expect(db.readSnapshot(titles)).rejects.toBe('unable to open database file');
    expect(await db.readSnapshot(titles)).toEqual([]);
    expect(loads).toBe(2);
  });

  it('without a read connection, reads in a transaction of its own connection; inside a transaction, in that one', async () => {
    const t = await track(openTestDb());
    const plain = createDatabaseHandle(t.rec, t.path);
    t.rec.clear();
    await plain.readSnapshot(titles);
    expect(t.rec.statements()).toEqual(['BEGIN', 'SELECT title FROM tasks ORDER BY id', 'COMMIT']);
    t.rec.clear();
    await runInTransaction(t.db, async (tx) => {
      await add(tx, 'in');
      expect(await tx.readSnapshot(titles)).toEqual(['in']);
    });
    expect(t.rec.statements()).toEqual([
      'BEGIN IMMEDIATE',
      'INSERT INTO tasks (title) VALUES ($1)',
      'SELECT title FROM tasks ORDER BY id',
      'COMMIT',
    ]);
  });
});

describe('DatabaseHandle over a foreign connection', () => {
  it('answers an empty list when the bridge gives no row list', async () => {
    const conn: DatabaseConnection = {
      execute: async () => ({ rowsAffected: 0 }),
      select: async <T>() => null as T,
    };
    expect(await createDatabaseHandle(conn).select('SELECT 1')).toEqual([]);
  });
});

describe('Node driver', () => {
  it('binds $N by name, integers as integers, booleans as 0/1, and refuses writes through select', async () => {
    const t = await track(openTestDb({ migrate: false }));
    await t.conn.execute('CREATE TABLE v (id INTEGER PRIMARY KEY AUTOINCREMENT, a, b)');
    const res = await t.conn.execute('INSERT INTO v (b, a) VALUES ($2, $1)', ['first', 'second']);
    expect(res).toEqual({ rowsAffected: 1, lastInsertId: 1 });
    expect(await t.conn.select('SELECT a, b FROM v')).toEqual([{ a: 'first', b: 'second' }]);
    expect(await t.conn.select('SELECT typeof($1) AS i, typeof($2) AS r, $3 AS t, $4 AS n, $5 AS missing', [5, 2.5, true, null])).toEqual([
      { i: 'integer', r: 'real', t: 1, n: null, missing: null },
    ]);
    await expect(t.conn.select("INSERT INTO v (a) VALUES ('x')")).rejects.toMatch(/read-only/);
    await expect(t.conn.execute('INSERT INTO nowhere VALUES (1)')).rejects.toBe('no such table: nowhere');
    await t.conn.execute('BEGIN IMMEDIATE');
    await t.conn.execute("INSERT INTO v (a) VALUES ('tx')");
    await t.conn.execute('ROLLBACK');
    expect(await t.conn.select('SELECT COUNT(*) AS n FROM v')).toEqual([{ n: 1 }]);
  });

  it('creates the file and its folder, and refuses relative paths', async () => {
    const dir = makeTempDir();
    const driver = new NodeDriver();
    const conn = await driver.load('sqlite:' + join(dir, 'a', 'b', 'x.db'));
    expect(await conn.select('PRAGMA user_version')).toEqual([{ user_version: 0 }]);
    await expect(driver.load('sqlite:rel.db')).rejects.toMatch(/not absolute/);
    await driver.closeAll();
    rmSync(dir, { recursive: true, force: true });
  });
});
