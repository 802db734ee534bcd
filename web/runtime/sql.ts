// The SQL bridge ("plugin:sql|..."). A `Database` names one SQLite file in the per-user folder;
// its statements run on one connection of this page's window, in the order they are sent,
// with no commit between calls. Values bind to `$1`, `$2`, … by number.
import { invoke } from './core';

export interface QueryResult {
  rowsAffected: number;
  lastInsertId: number;
}

/** One statement of a batch: its text and the values bound to `$1`, `$2`, …. */
export interface BatchStatement {
  query: string;
  values?: unknown[];
}

/** What one statement of a batch answered: its result, or the error text it failed with. */
export type BatchAnswer = QueryResult | { error: string };

export class Database {
  /** The db text the bridge answered to `load`; every later call names it. */
  readonly path: string;
  /**
   * The file its statements are for ('' any): once the connection is on another file (mirv.db
   * moved away, deleted or replaced), each is refused unrun.
   */
  readonly file: string;

  constructor(path: string, file = '') {
    this.path = path;
    this.file = file;
  }

  /** Opens (and creates when missing) "sqlite:" + an absolute path inside the per-user folder. */
  static async load(url: string): Promise<Database> {
    const path = await invoke<string>('plugin:sql|load', { db: url });
    return new Database(path);
  }

  /**
   * Which file the connection is on now, once it has followed the store to the file at its
   * place: a text that names that file for as long as it stays there. Rejects when there is none.
   */
  async identify(): Promise<string> {
    const answer = await invoke<unknown>('plugin:sql|load', { db: this.path, identify: true });
    const file = answer !== null && typeof answer === 'object' ? (answer as { file?: unknown }).file : undefined;
    return typeof file === 'string' ? file : '';
  }

  /** The same connection, its statements run only while it is on `file` (see `identify`). */
  bind(file: string): Database {
    return new Database(this.path, file);
  }

  /** The arguments every statement carries: the db text, and the file when bound to one. */
  private target(): { db: string; file?: string } {
    return this.file === '' ? { db: this.path } : { db: this.path, file: this.file };
  }

  async execute(query: string, bindValues?: unknown[]): Promise<QueryResult> {
    const [rowsAffected, lastInsertId] = await invoke<[number, number]>('plugin:sql|execute', {
      ...this.target(),
      query,
      values: bindValues ?? [],
    });
    return { rowsAffected, lastInsertId };
  }

  /**
   * Many statements in one call, run in order exactly as that many `execute` calls: no
   * transaction of their own, and one that fails does not stop the ones after it.
   */
  async batch(statements: readonly BatchStatement[]): Promise<BatchAnswer[]> {
    // Each text crosses the bridge once; the statements name it by its index in `queries`.
    const queries: string[] = [];
    const index = new Map<string, number>();
    const sent = statements.map((s) => {
      let i = index.get(s.query);
      if (i === undefined) {
        i = queries.length;
        queries.push(s.query);
        index.set(s.query, i);
      }
      return { query: i, values: s.values ?? [] };
    });
    const answers = await invoke<([number, number] | string)[]>('plugin:sql|batch', { ...this.target(), queries, statements: sent });
    return answers.map((a) => (typeof a === 'string' ? { error: a } : { rowsAffected: a[0], lastInsertId: a[1] }));
  }

  /** One read-only statement; rows keyed by column name. */
  async select<T = unknown>(query: string, bindValues?: unknown[]): Promise<T> {
    return invoke<T>('plugin:sql|select', { ...this.target(), query, values: bindValues ?? [] });
  }

  async close(): Promise<boolean> {
    return invoke<boolean>('plugin:sql|close', { db: this.path });
  }
}
