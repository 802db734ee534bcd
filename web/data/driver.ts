// The SQL driver seam of the data layer. In the program the runtime's SQL bridge
// (`Database` of web/runtime/sql.ts) is the driver; the Node tests plug in a better-sqlite3
// driver that behaves the same. The data layer never picks either itself: the page's start-up
// hands the driver to `createDataLayer`.

/** What `execute` answers: rows changed and the row id of the last insert. */
export interface ExecuteResult {
  rowsAffected: number;
  lastInsertId?: number;
}

/**
 * One loaded database. Values bind to `$1`, `$2`, … by name; `select` answers rows keyed by
 * column name. All statements of one connection run on one SQLite connection, in the order
 * they are sent, with no commit of their own between calls.
 */
export interface DatabaseConnection {
  execute(query: string, bindValues?: unknown[]): Promise<ExecuteResult>;
  select<T = unknown>(query: string, bindValues?: unknown[]): Promise<T>;
}

/** Loads a database by URL: "sqlite:" followed by an absolute file path. */
export interface DatabaseDriver {
  load(url: string): Promise<DatabaseConnection>;
}
