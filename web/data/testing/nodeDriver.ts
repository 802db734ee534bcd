// A DatabaseDriver over better-sqlite3 for the Node tests. It behaves like the runtime's SQL
// bridge: "sqlite:" URLs with absolute paths (file and folder created when missing), `$N`
// parameters bound by name, integers bound as integers, booleans as 0/1, rows keyed by column
// name (a BLOB as a list of byte values), `select` limited to read-only statements, failures rejected with SQLite's message text,
// one connection whose statements run in order without commits of their own, prepared
// statements kept per connection (least recently used out), `batch`, and the read connection
// of a URL that ends in READ_CONNECTION_SUFFIX.
import Database from 'better-sqlite3';
import { mkdirSync } from 'node:fs';
import { dirname, isAbsolute } from 'node:path';
import {
  READ_CONNECTION_SUFFIX,
  type BatchAnswer,
  type BatchStatement,
  type DatabaseConnection,
  type DatabaseDriver,
  type ExecuteResult,
} from '../driver';

const PARAM = /\$(\d+)/g;

function bindValue(v: unknown): unknown {
  if (v === undefined || v === null) return null;
  if (typeof v === 'boolean') return v ? 1n : 0n;
  if (typeof v === 'number') return Number.isSafeInteger(v) ? BigInt(v) : v;
  if (typeof v === 'string' || typeof v === 'bigint') return v;
  if (v instanceof Uint8Array) return Buffer.from(v);
  // The bridge receives JSON: any other value arrives as its JSON text.
  return JSON.stringify(v);
}

/** Binds values[i] to "$<i+1>"; a `$N` without a value binds NULL, as SQLite leaves it. */
function namedParams(query: string, values: unknown[] | undefined): Record<string, unknown> {
  const params: Record<string, unknown> = {};
  const list = values ?? [];
  list.forEach((v, i) => {
    params[String(i + 1)] = bindValue(v);
  });
  for (const m of query.matchAll(PARAM)) {
    if (!(m[1] in params)) params[m[1]] = null;
  }
  return params;
}

/** A BLOB comes back as a list of byte values, as it does through the bridge's JSON. */
function plainRow(row: Record<string, unknown>): Record<string, unknown> {
  for (const key of Object.keys(row)) {
    const v = row[key];
    if (v instanceof Uint8Array) row[key] = Array.from(v);
  }
  return row;
}

function messageOf(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

/** Prepared statements kept per connection, as the bridge keeps them. */
export const STATEMENT_CACHE_SIZE = 64;

export class NodeConnection implements DatabaseConnection {
  readonly path: string;
  readonly raw: Database.Database;
  private closed = false;
  private readonly prepared = new Map<string, Database.Statement>();

  /** The prepared statement of `query`, the most recently used last in the cache. */
  private statement(query: string): Database.Statement {
    const kept = this.prepared.get(query);
    if (kept) {
      this.prepared.delete(query);
      this.prepared.set(query, kept);
      return kept;
    }
    const stmt = this.raw.prepare(query);
    this.prepared.set(query, stmt);
    if (this.prepared.size > STATEMENT_CACHE_SIZE) this.prepared.delete(this.prepared.keys().next().value as string);
    return stmt;
  }

  private run(query: string, bindValues?: unknown[]): ExecuteResult {
    const stmt = this.statement(query);
    if (this.reader && !stmt.readonly) throw new Error('not authorized: a read connection runs only read-only statements');
    const info = stmt.run(namedParams(query, bindValues));
    return { rowsAffected: info.changes, lastInsertId: Number(info.lastInsertRowid) };
  }

  /** A read connection: opened read-only, and `execute` runs only statements that read. */
  readonly reader: boolean;

  constructor(path: string, options: { reader?: boolean } = {}) {
    this.path = path;
    this.reader = options.reader === true;
    this.raw = this.reader
      ? new Database(path, { timeout: 5000, readonly: true, fileMustExist: true })
      : new Database(path, { timeout: 5000 });
    if (!this.reader) this.raw.pragma('journal_mode = WAL');
  }

  async execute(query: string, bindValues?: unknown[]): Promise<ExecuteResult> {
    try {
      return this.run(query, bindValues);
    } catch (e) {
      throw messageOf(e);
    }
  }

  async batch(statements: readonly BatchStatement[]): Promise<BatchAnswer[]> {
    return statements.map((s): BatchAnswer => {
      try {
        return this.run(s.query, s.values);
      } catch (e) {
        return { error: messageOf(e) };
      }
    });
  }

  async select<T = unknown>(query: string, bindValues?: unknown[]): Promise<T> {
    try {
      const stmt = this.statement(query);
      if (!stmt.readonly) throw new Error('select runs only read-only statements');
      const params = namedParams(query, bindValues);
      if (!stmt.reader) {
        stmt.run(params);
        return [] as T;
      }
      return (stmt.all(params) as Record<string, unknown>[]).map(plainRow) as T;
    } catch (e) {
      throw messageOf(e);
    }
  }

  async close(): Promise<boolean> {
    if (this.closed) return false;
    this.closed = true;
    this.prepared.clear();
    this.raw.close();
    return true;
  }
}

/** The driver object: `load("sqlite:/abs/path.db")`. Every loaded connection is remembered for `closeAll`. */
export class NodeDriver implements DatabaseDriver {
  readonly loaded: NodeConnection[] = [];
  loads = 0;

  async load(url: string): Promise<NodeConnection> {
    this.loads += 1;
    if (!url.startsWith('sqlite:')) throw `unsupported database url: ${url}`;
    const reader = url.endsWith(READ_CONNECTION_SUFFIX);
    const path = url.slice('sqlite:'.length, reader ? url.length - READ_CONNECTION_SUFFIX.length : url.length);
    if (!isAbsolute(path)) throw `database path is not absolute: ${path}`;
    try {
      if (!reader) mkdirSync(dirname(path), { recursive: true });
      const conn = new NodeConnection(path, { reader });
      this.loaded.push(conn);
      return conn;
    } catch (e) {
      throw messageOf(e);
    }
  }

  async closeAll(): Promise<void> {
    for (const c of this.loaded.splice(0)) await c.close();
  }
}
