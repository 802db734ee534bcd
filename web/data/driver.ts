// The SQL driver seam of the data layer. In the program the runtime's SQL bridge
// (`Database` of web/runtime/sql.ts) is the driver; the Node tests plug in a better-sqlite3
// driver that behaves the same. The data layer never picks either itself: the page's start-up
// hands the driver to `createDataLayer`.

/** What `execute` answers: rows changed and the row id of the last insert. */
export interface ExecuteResult {
  rowsAffected: number;
  lastInsertId?: number;
}

/** One statement of a batch: its text and the values bound to `$1`, `$2`, …. */
export interface BatchStatement {
  query: string;
  values?: unknown[];
}

/** What one statement of a batch answered: its result, or the error text it failed with. */
export type BatchAnswer = ExecuteResult | { error: string };

/**
 * One loaded database. Values bind to `$1`, `$2`, … by name; `select` answers rows keyed by
 * column name. All statements of one connection run on one SQLite connection, in the order
 * they are sent, with no commit of their own between calls.
 */
export interface DatabaseConnection {
  execute(query: string, bindValues?: unknown[]): Promise<ExecuteResult>;
  select<T = unknown>(query: string, bindValues?: unknown[]): Promise<T>;
  /**
   * Many statements in one call, in order, each exactly as its own `execute` (no transaction
   * of their own; a failure stops nothing after it); one answer per statement. A driver
   * without it gets the statements sent one after the other without waiting in between.
   */
  batch?(statements: readonly BatchStatement[]): Promise<BatchAnswer[]>;
  /**
   * Which file the connection is on now (it follows mirv.db to the file at its place): a text
   * that names that file for as long as it stays there ('' when it cannot tell); rejects with the
   * refusal's words when there is none. A driver without it cannot tell files apart.
   */
  identify?(): Promise<string>;
  /**
   * The same connection, its statements run only while it is on the file `identify` named:
   * on another one each is refused unrun (with REPLACED_REFUSAL's words).
   */
  bind?(file: string): DatabaseConnection;
}

/**
 * The end of a URL that asks for a read connection: "sqlite:" + path + READ_CONNECTION_SUFFIX is
 * a second connection to the same file, opened read-only, that runs only statements which read
 * (BEGIN, COMMIT and ROLLBACK among them): a transaction of reads on it sees the file at one
 * instant while the page's own connection goes on writing.
 */
export const READ_CONNECTION_SUFFIX = '?mode=ro';

/** Loads a database by URL: "sqlite:" followed by an absolute file path (see READ_CONNECTION_SUFFIX). */
export interface DatabaseDriver {
  load(url: string): Promise<DatabaseConnection>;
}

/** True for the answer of a batch statement that failed. */
export function batchFailed(answer: BatchAnswer): answer is { error: string } {
  return 'error' in answer;
}
