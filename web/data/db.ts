// The database module: where mirv.db lives, how a page opens it (once per opener), the migration
// runner that brings a file to SCHEMA_VERSION and the transaction runner.
import {
  READ_CONNECTION_SUFFIX,
  type BatchAnswer,
  type BatchStatement,
  type DatabaseConnection,
  type DatabaseDriver,
  type ExecuteResult,
} from './driver';
import { errorText, logError, logWarn } from './log';
import { DAMAGED_READ_REFUSAL, DAMAGED_REFUSAL, isReplacedRefusal, isRewritingRefusal, READ_ONLY_REFUSAL, type StoreCause } from './store';
import { ALTER_ADD_COLUMN_PATTERN, MIGRATIONS, QUERY_INDEXES, SCHEMA_VERSION } from './migrations';
import { pagePendingWrites } from './pendingWrites';
import { placeholders, toNumber, type Row } from './task';

export { MIGRATIONS, SCHEMA_VERSION, ALTER_ADD_COLUMN_PATTERN, QUERY_INDEXES } from './migrations';

export type { Row } from './task';

export const DB_FILE_NAME = 'mirv.db';
const TAG = '[db]';

interface Gate {
  /** Settles when the open transaction ends; null while none is open. */
  lock: Promise<void> | null;
}

/** Loads the page's read connection to the same file (see READ_CONNECTION_SUFFIX). */
export type ReadConnectionOpener = () => Promise<DatabaseConnection>;

/**
 * The file a handle's statements are for (`DatabaseConnection.identify`), and whom to tell when
 * one of them was refused because mirv.db is another file now (or none).
 */
export interface HandleFile {
  file: string;
  onReplaced(): void;
  /** A statement was refused because another program is writing the file now: it may be another one once it holds still. */
  onRewriting?(): void;
}

/** True for a failure because mirv.db is no longer the file a statement was for (a write's or a read's words). */
export { isReplacedRefusal };

/**
 * `load` run once, on the first call: every caller gets the same answer. A load that fails is
 * not kept: callers waiting on it get its failure, and the next call tries again.
 */
function loadOnce<T>(load: () => Promise<T>): () => Promise<T> {
  let slot: Promise<T> | null = null;
  return () => {
    if (slot) return slot;
    const pending = load();
    slot = pending;
    pending.catch(() => {
      if (slot === pending) slot = null;
    });
    return pending;
  };
}

/**
 * The page's database: the loaded connection with `execute` and `select`.
 *
 * While `runInTransaction` holds a transaction open, statements sent through any other handle
 * of the same connection wait until it has committed or rolled back, so they never become part
 * of it (and are never rolled back with it). The statements of the transaction itself go through
 * the handle that `runInTransaction` gives its function.
 */
export class DatabaseHandle {
  readonly path: string;
  private readonly connection: DatabaseConnection;
  private readonly gate: Gate;
  private readonly txState: { open: boolean } | null;
  /** The read connection's handle: loaded on first use (see `loadOnce`). */
  private readonly reader: (() => Promise<DatabaseHandle>) | null;
  private readonly bound: HandleFile | null;

  constructor(
    connection: DatabaseConnection,
    path = '',
    gate?: Gate,
    txState?: { open: boolean },
    openReader?: ReadConnectionOpener | null,
    bound?: HandleFile | null,
  ) {
    this.connection = connection;
    this.path = path;
    this.gate = gate ?? { lock: null };
    this.txState = txState ?? null;
    this.bound = bound ?? null;
    this.reader = openReader ? loadOnce(async () => new DatabaseHandle(await openReader(), path, undefined, undefined, null, bound)) : null;
  }

  /**
   * The file every statement of this handle is for ('' when the driver cannot tell files apart):
   * once mirv.db is another file (or none), each is refused unrun. A page that shows rows read
   * through this handle writes by their ids through it alone.
   */
  get file(): string {
    return this.bound?.file ?? '';
  }

  /**
   * Which file is at mirv.db's place now: its name as `file` gives it, null when there is none
   * (moved away or deleted), undefined when that cannot be told (no driver support, another failure).
   */
  async fileNow(): Promise<string | null | undefined> {
    if (!this.connection.identify) return undefined;
    try {
      return await this.connection.identify();
    } catch (e) {
      if (isReplacedRefusal(e)) return null;
      logWarn(TAG, 'which file is the store not told', e);
      return undefined;
    }
  }

  /**
   * Runs `fn` with a handle whose reads all see the file at one instant: a transaction of reads
   * on the page's read connection, a connection of its own to the same file, so that the
   * page's writes (and any other writer's) go on meanwhile. One such run at a time; a second
   * waits for the first. A handle without a read connection runs the reads in a transaction of
   * its own connection instead (its other statements then wait for it), and the handle of a
   * running transaction runs them in that transaction.
   */
  async readSnapshot<T>(fn: (snapshot: DatabaseHandle) => Promise<T>): Promise<T> {
    if (this.txState) return fn(this);
    return runInReadTransaction(this.reader ? await this.reader() : this, fn);
  }

  /** True for the handle that a running transaction hands to its function. */
  get inTransaction(): boolean {
    return this.txState !== null;
  }

  execute(query: string, values: unknown[] = []): Promise<ExecuteResult> {
    return pagePendingWrites.track(
      query,
      this.send(() => this.connection.execute(query, values)),
    );
  }

  /**
   * Sends many statements together: they run in order, each exactly as its own `execute`, and
   * each gets its answer (a failure stops nothing after it). Through the driver's `batch` when
   * it has one, else as that many `execute` calls sent without waiting in between.
   */
  batch(statements: readonly BatchStatement[]): Promise<BatchAnswer[]> {
    if (statements.length === 0) return Promise.resolve([]);
    const connection = this.connection;
    return this.track(statements[0].query, () => {
      if (connection.batch) return connection.batch(statements);
      return Promise.all(
        statements.map((s) =>
          connection.execute(s.query, s.values ?? []).then(
            (r): BatchAnswer => r,
            (e: unknown): BatchAnswer => ({ error: errorText(e) }),
          ),
        ),
      );
    });
  }

  async select(query: string, values: unknown[] = []): Promise<Row[]> {
    // Reads count too: a write that reads first (or after) is on its way meanwhile.
    const rows = await pagePendingWrites.track(
      query,
      this.send(() => this.connection.select<unknown>(query, values)),
    );
    return Array.isArray(rows) ? (rows as Row[]) : [];
  }

  private track<T>(what: string, run: () => Promise<T>): Promise<T> {
    return pagePendingWrites.track(what, this.send(run));
  }

  private send<T>(run: () => Promise<T>): Promise<T> {
    const watched = this.bound ? () => this.watch(run) : run;
    if (this.txState) {
      if (!this.txState.open) return Promise.reject(new Error('transaction already ended'));
      return watched();
    }
    if (!this.gate.lock) return watched();
    return this.afterTransaction(watched);
  }

  /**
   * Runs `run`; a refusal because mirv.db is another file now, or because another program is
   * writing it (the whole call's or one statement's of a batch), is told.
   */
  private async watch<T>(run: () => Promise<T>): Promise<T> {
    let answer: T;
    try {
      answer = await run();
    } catch (e) {
      this.tell(e);
      throw e;
    }
    if (Array.isArray(answer)) for (const a of answer) if (a !== null && typeof a === 'object' && 'error' in a) this.tell(a.error);
    return answer;
  }

  private tell(error: unknown): void {
    if (isReplacedRefusal(error)) this.bound?.onReplaced();
    else if (isRewritingRefusal(error)) this.bound?.onRewriting?.();
  }

  private async afterTransaction<T>(run: () => Promise<T>): Promise<T> {
    while (this.gate.lock) await this.gate.lock;
    return run();
  }

  /** Waits for the connection to be free of transactions and takes it; answers the release. */
  async acquireTransaction(): Promise<{ handle: DatabaseHandle; release: () => void }> {
    while (this.gate.lock) await this.gate.lock;
    let settle!: () => void;
    const lock = new Promise<void>((resolve) => {
      settle = resolve;
    });
    this.gate.lock = lock;
    const state = { open: true };
    const handle = new DatabaseHandle(this.connection, this.path, this.gate, state, null, this.bound);
    return {
      handle,
      release: () => {
        state.open = false;
        if (this.gate.lock === lock) this.gate.lock = null;
        settle();
      },
    };
  }
}

/**
 * Wraps a loaded connection as the data layer's handle, with its read connection's opener when it
 * has one, and the file its statements are for when the connection is bound to one.
 */
export function createDatabaseHandle(
  connection: DatabaseConnection,
  path = '',
  openReader?: ReadConnectionOpener,
  bound?: HandleFile,
): DatabaseHandle {
  return new DatabaseHandle(connection, path, undefined, undefined, openReader ?? null, bound ?? null);
}

/** The URL of the read connection to the file at `path`. */
export function readConnectionUrl(path: string): string {
  return 'sqlite:' + path + READ_CONNECTION_SUFFIX;
}

// ---- what can keep the file from opening --------------------------------------------------

/**
 * Why mirv.db could not be brought up: written by a newer version of the program (never
 * written here), damaged (left as it is), read-only where it had to be written (an older file
 * to migrate), or anything else.
 */
export type DatabaseFault = 'newer' | 'damaged' | 'readonly' | 'other';

/** A failure to open or migrate mirv.db, with the file it concerns. */
export class DatabaseFileError extends Error {
  readonly fault: DatabaseFault;
  readonly path: string;
  /** The file's schema version when `fault` is "newer", else 0. */
  readonly version: number;

  constructor(message: string, fault: DatabaseFault, path: string, version = 0) {
    super(message);
    this.name = 'DatabaseFileError';
    this.fault = fault;
    this.path = path;
    this.version = version;
  }
}

/**
 * SQLite's own words for a file that is no database or whose pages are broken, and the native
 * half's refusals of a write or a read of a file it found so.
 */
const DAMAGED_PATTERN = new RegExp(
  ['file is not a database', 'database disk image is malformed', 'malformed database schema', DAMAGED_REFUSAL, DAMAGED_READ_REFUSAL].join(
    '|',
  ),
  'i',
);
/** A write refused because the file cannot be written. */
const READ_ONLY_PATTERN = new RegExp('attempt to write a readonly database|' + READ_ONLY_REFUSAL, 'i');

/** What stands in a file's place, in the words of the native half's refusal of an open. */
const KIND_WORDS: ReadonlyArray<[string, StoreCause]> = [
  ['is a folder', 'folder'],
  ['is a symbolic link', 'link'],
  ['is not a regular file', 'not_regular'],
];
const COMPANIONS = ['-wal', '-shm', '-journal'];

/** Why an open of mirv.db was refused, as the refusal itself says it (see `openRefusalCause`). */
export interface OpenRefusalCause {
  cause: StoreCause;
  /** The companion it concerns ("-wal", "-shm", "-journal"); '' for mirv.db itself. */
  part: string;
  /** The file owner's user name (other_owner). */
  owner: string;
}

/**
 * Why the native half refused to open mirv.db (at `path`), from the words of that refusal: what
 * stands in the place of the file or of a companion of it, another user's file, one this user may
 * not read. The record of the file says the same, but the refusal is this open's own answer: a
 * record read a moment later may be another open's look at the file under way, which has not
 * said yet. null for any other failure.
 */
export function openRefusalCause(error: unknown, path: string): OpenRefusalCause | null {
  const text = errorText(error);
  const owned = /unable to (?:open|write) database file: owned by ([^:]+): /.exec(text);
  if (owned) return { cause: 'other_owner', part: '', owner: owned[1] };
  if (text.includes('unable to open database file: permission denied: ')) return { cause: 'no_permission', part: '', owner: '' };
  if (path === '') return null;
  for (const [words, cause] of KIND_WORDS) {
    for (const part of ['', ...COMPANIONS]) {
      if (text.includes(`unable to open database file: ${path}${part} ${words}`)) return { cause, part, owner: '' };
    }
  }
  return null;
}

/** The failure as a `DatabaseFileError` of `path` (one already of that kind is kept). */
export function asDatabaseFileError(error: unknown, path: string): DatabaseFileError {
  if (error instanceof DatabaseFileError) return error;
  const text = errorText(error);
  const fault: DatabaseFault = DAMAGED_PATTERN.test(text) ? 'damaged' : READ_ONLY_PATTERN.test(text) ? 'readonly' : 'other';
  return new DatabaseFileError(text, fault, path);
}

// ---- where the file lives and how it is opened ---------------------------------------------

/** The two path operations `databasePath` needs from the runtime's path service. */
export interface DatabasePathService {
  appConfigDir(): Promise<string>;
  join(...parts: string[]): Promise<string>;
}

/** The full path of mirv.db in the per-user application-config folder. */
export async function databasePath(paths: DatabasePathService): Promise<string> {
  const dir = await paths.appConfigDir();
  return paths.join(dir, DB_FILE_NAME);
}

/** Opens mirv.db for one page; made once by the page's data layer. */
export type DatabaseOpener = () => Promise<DatabaseHandle>;

/** The opener of a page's mirv.db, which can be made to open the file now at its place. */
export interface StoreOpener extends DatabaseOpener {
  /**
   * Forgets the handle opened so far: the next call opens the file now at mirv.db's place, with
   * a handle of its own (the old one keeps refusing every statement on any other file).
   */
  forget(): void;
}

/**
 * Opens mirv.db once per opener; every caller gets the same handle. A load that fails is not
 * kept: callers waiting on it get its failure, and the next call tries again. Where the driver
 * tells files apart, the handle is bound to the file it opened (see `DatabaseHandle.file`) and
 * `onReplaced` hears of each statement refused because mirv.db is another file now.
 */
export function createDatabaseOpener(
  driver: DatabaseDriver,
  paths: DatabasePathService,
  options: { onReplaced?: () => void; onRewriting?: () => void } = {},
): StoreOpener {
  let open = makeOpener();
  function makeOpener(): DatabaseOpener {
    return loadOnce(async () => {
      const path = await databasePath(paths);
      let connection: DatabaseConnection;
      let file = '';
      try {
        connection = await driver.load('sqlite:' + path);
        if (connection.identify && connection.bind) {
          file = await connection.identify();
          if (file !== '') connection = connection.bind(file);
        }
      } catch (e) {
        throw asDatabaseFileError(e, path);
      }
      const openReader = async (): Promise<DatabaseConnection> => {
        const reader = await driver.load(readConnectionUrl(path));
        return file !== '' && reader.bind ? reader.bind(file) : reader;
      };
      const bound =
        file === '' ? undefined : { file, onReplaced: () => options.onReplaced?.(), onRewriting: () => options.onRewriting?.() };
      return createDatabaseHandle(connection, path, openReader, bound);
    });
  }
  const opener = (() => open()) as StoreOpener;
  opener.forget = () => {
    open = makeOpener();
  };
  return opener;
}

// ---- migrations -------------------------------------------------------------------------

/** True when `table` has a column named exactly `column`; a missing table has none. */
export async function columnExists(db: DatabaseHandle, table: string, column: string): Promise<boolean> {
  const rows = await db.select('PRAGMA table_info(' + table + ')');
  return rows.some((r) => r.name === column);
}

/** Runs one migration's statements in order, skipping an ALTER that would add an existing column. */
export async function runMigrationStatements(db: DatabaseHandle, statements: readonly string[]): Promise<void> {
  for (const statement of statements) {
    const m = ALTER_ADD_COLUMN_PATTERN.exec(statement);
    if (m) {
      const [, table, column] = m;
      let exists = false;
      try {
        exists = await columnExists(db, table, column);
      } catch (e) {
        logWarn(TAG, 'table_info failed, running ALTER anyway', e);
      }
      if (exists) {
        console.info(`${TAG} skip ALTER (column exists): ${table}.${column}`);
        continue;
      }
    }
    await db.execute(statement);
  }
}

/** The file's `user_version`: the schema version its last migration wrote (0 for a new file). */
export async function schemaVersionOf(db: DatabaseHandle): Promise<number> {
  const rows = await db.select('PRAGMA user_version');
  const raw = rows.length > 0 ? rows[0].user_version : 0;
  return typeof raw === 'number' && Number.isFinite(raw) ? raw : Number(raw) || 0;
}

/**
 * Whether the main page has migrated the file: its version is written only after every
 * statement of the migration succeeded. A page that only reads waits for this.
 */
export async function isSchemaReady(db: DatabaseHandle): Promise<boolean> {
  return (await schemaVersionOf(db)) >= SCHEMA_VERSION;
}

/**
 * Brings the file to SCHEMA_VERSION. The version is written only after every statement succeeded.
 * A file of a newer version is refused (`DatabaseFileError` "newer"): nothing is written to it and
 * its version is never lowered.
 */
export async function migrateDatabase(db: DatabaseHandle): Promise<void> {
  try {
    await db.execute('PRAGMA foreign_keys = ON');
  } catch (e) {
    logWarn(TAG, 'pragma foreign_keys failed', e);
  }
  const current = await schemaVersionOf(db);
  if (current > SCHEMA_VERSION) {
    throw new DatabaseFileError(
      `database created by a newer version (user_version ${String(current)}, this version knows ${String(SCHEMA_VERSION)})`,
      'newer',
      db.path,
      current,
    );
  }
  if (current < SCHEMA_VERSION) {
    for (const migration of MIGRATIONS) {
      if (migration.version <= current) continue;
      await runMigrationStatements(db, migration.statements);
    }
    await db.execute('PRAGMA user_version = ' + String(SCHEMA_VERSION));
  }
  await ensureQueryIndexes(db);
}

/** An index statement as SQLite keeps it, compared without "IF NOT EXISTS", white space or case. */
function indexShape(sql: string): string {
  return sql
    .replace(/\bIF\s+NOT\s+EXISTS\b/i, '')
    .replace(/\s+/g, '')
    .toLowerCase();
}

/**
 * Makes the query indexes a file lacks (see QUERY_INDEXES), and makes again one that an
 * earlier version made under the same name with other columns. An index that is already as
 * wanted costs no statement. They only speed reads up, so one that cannot be made (a read-only
 * or full disk) is logged and the file opens all the same.
 */
export async function ensureQueryIndexes(db: DatabaseHandle): Promise<void> {
  let made = new Map<string, string>();
  try {
    const rows = await db.select("SELECT name, sql FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL");
    made = new Map(rows.map((r) => [String(r.name), String(r.sql)]));
  } catch (e) {
    logWarn(TAG, 'query indexes not listed', e);
  }
  for (const statement of QUERY_INDEXES) {
    const name = /INDEX\s+IF\s+NOT\s+EXISTS\s+(\w+)/i.exec(statement)?.[1] ?? '';
    const have = made.get(name);
    if (have !== undefined && indexShape(have) === indexShape(statement)) continue;
    try {
      if (have !== undefined) await db.execute('DROP INDEX IF EXISTS ' + name);
      await db.execute(statement);
    } catch (e) {
      logWarn(TAG, 'query index not made', e);
    }
  }
}

// ---- transactions -----------------------------------------------------------------------

/**
 * Runs `fn` between "BEGIN IMMEDIATE" and "COMMIT"; on a failure of `fn` or of the commit it
 * rolls back and passes that failure on. `fn` receives the transaction's handle and must send
 * its statements through it: other statements of the page wait until the transaction ends.
 */
export function runInTransaction<T>(db: DatabaseHandle, fn: (tx: DatabaseHandle) => Promise<T>): Promise<T> {
  // Counted as a whole: between its statements, the work of `fn` is on its way too.
  return pagePendingWrites.track('transaction', writeTransaction(db, fn));
}

async function writeTransaction<T>(db: DatabaseHandle, fn: (tx: DatabaseHandle) => Promise<T>): Promise<T> {
  // Inside a transaction already: BEGIN goes to that transaction and SQLite refuses it.
  const taken = db.inTransaction ? null : await db.acquireTransaction();
  const tx = taken ? taken.handle : db;
  try {
    await tx.execute('BEGIN IMMEDIATE');
    try {
      const result = await fn(tx);
      await tx.execute('COMMIT');
      return result;
    } catch (e) {
      try {
        await tx.execute('ROLLBACK');
      } catch (rollbackError) {
        logError(TAG, 'rollback failed', rollbackError);
      }
      throw e;
    }
  } finally {
    taken?.release();
  }
}

/**
 * Runs `fn` inside a transaction of reads ("BEGIN": its first read fixes the instant all its
 * reads see) and ends it; a failure of `fn` is passed on. `db` is taken for the time.
 */
async function runInReadTransaction<T>(db: DatabaseHandle, fn: (tx: DatabaseHandle) => Promise<T>): Promise<T> {
  const taken = await db.acquireTransaction();
  const tx = taken.handle;
  try {
    await tx.execute('BEGIN');
    let result: T;
    try {
      result = await fn(tx);
    } catch (e) {
      try {
        await tx.execute('ROLLBACK');
      } catch (rollbackError) {
        logWarn(TAG, 'read transaction not ended', rollbackError);
      }
      throw e;
    }
    // Nothing was written: whichever way it ends, nothing is lost.
    try {
      await tx.execute('COMMIT');
    } catch (e) {
      logWarn(TAG, 'read transaction not committed', e);
      await tx.execute('ROLLBACK').catch((rollbackError: unknown) => logWarn(TAG, 'read transaction not ended', rollbackError));
    }
    return result;
  } finally {
    taken.release();
  }
}

// ---- the repository's helpers -------------------------------------------------------------

/** The first row's `cnt` as a number; 0 when no row comes back. */
export async function scalar(db: DatabaseHandle, query: string, values: unknown[] = []): Promise<number> {
  const rows = await db.select(query, values);
  return rows.length === 0 ? 0 : toNumber(rows[0].cnt);
}

/**
 * The rows `query` answers for the given ids (each once, those above 0, in ascending order), at
 * most `batch` ids per statement: `query` is handed the placeholders of one statement's ids.
 */
export async function selectByIds(
  db: DatabaseHandle,
  ids: readonly number[],
  batch: number,
  query: (marks: string) => string,
): Promise<Row[]> {
  const wanted = [...new Set(ids)].filter((id) => id > 0).sort((a, b) => a - b);
  const out: Row[] = [];
  for (let i = 0; i < wanted.length; i += batch) {
    const part = wanted.slice(i, i + batch);
    out.push(...(await db.select(query(placeholders(1, part.length)), part)));
  }
  return out;
}
