// Test harness of the data layer: temporary database files through the Node driver, a
// connection wrapper that records and can fail statements, and time-zone switching.
import { copyFileSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createDatabaseHandle, migrateDatabase, readConnectionUrl, type DatabaseHandle } from '../db';
import type { BatchAnswer, BatchStatement, DatabaseConnection, ExecuteResult } from '../driver';
import { createTaskRepository, type TaskRepository } from '../repository';
import { NodeConnection, NodeDriver } from './nodeDriver';

export interface Recorded {
  kind: 'execute' | 'select';
  query: string;
  values: unknown[];
  /** Sent on the page's read connection. */
  reader?: true;
}

type FailWhen = ((query: string, values: unknown[]) => string | null) | null;

/**
 * Wraps a connection: records every statement and fails those that `failWhen` picks. A
 * connection made beside another (`main`: the page's read connection beside its own) records
 * into the same log and fails by the same rule.
 */
export class RecordingConnection implements DatabaseConnection {
  readonly log: Recorded[];
  private ownFailWhen: FailWhen = null;

  constructor(
    readonly inner: DatabaseConnection,
    private readonly main?: RecordingConnection,
  ) {
    this.log = main ? main.log : [];
  }

  private note(entry: Recorded): Recorded {
    return this.main ? { ...entry, reader: true } : entry;
  }

  get failWhen(): FailWhen {
    return this.main ? this.main.failWhen : this.ownFailWhen;
  }

  set failWhen(rule: FailWhen) {
    if (this.main) this.main.failWhen = rule;
    else this.ownFailWhen = rule;
  }

  private check(query: string, values: unknown[]): void {
    const failure = this.failWhen?.(query, values);
    if (failure) throw failure;
  }

  async execute(query: string, bindValues: unknown[] = []): Promise<ExecuteResult> {
    this.log.push(this.note({ kind: 'execute', query, values: bindValues }));
    this.check(query, bindValues);
    return this.inner.execute(query, bindValues);
  }

  async select<T = unknown>(query: string, bindValues: unknown[] = []): Promise<T> {
    this.log.push(this.note({ kind: 'select', query, values: bindValues }));
    this.check(query, bindValues);
    return this.inner.select<T>(query, bindValues);
  }

  /** Records each statement; a statement `failWhen` picks answers its failure. */
  async batch(statements: readonly BatchStatement[]): Promise<BatchAnswer[]> {
    const answers: (BatchAnswer | null)[] = [];
    const passed: BatchStatement[] = [];
    for (const s of statements) {
      const values = s.values ?? [];
      this.log.push(this.note({ kind: 'execute', query: s.query, values }));
      const failure = this.failWhen?.(s.query, values);
      answers.push(failure ? { error: failure } : null);
      if (!failure) passed.push(s);
    }
    const inner: BatchAnswer[] = this.inner.batch
      ? await this.inner.batch(passed)
      : await Promise.all(passed.map((s) => this.inner.execute(s.query, s.values ?? []).catch((e: unknown) => ({ error: String(e) }))));
    let next = 0;
    return answers.map((a) => a ?? inner[next++]);
  }

  statements(): string[] {
    return this.log.map((r) => r.query);
  }

  clear(): void {
    this.log.length = 0;
  }
}

export interface TestDb {
  dir: string;
  path: string;
  driver: NodeDriver;
  conn: NodeConnection;
  rec: RecordingConnection;
  db: DatabaseHandle;
  repo: TaskRepository;
  close(): Promise<void>;
}

export function makeTempDir(): string {
  return mkdtempSync(join(tmpdir(), 'mirv-data-'));
}

/**
 * A fresh database file in a temporary folder (a copy of the closed file `copyOf`, when given);
 * migrated unless `migrate` is false.
 */
export async function openTestDb(options: { migrate?: boolean; dir?: string; file?: string; copyOf?: string } = {}): Promise<TestDb> {
  const dir = options.dir ?? makeTempDir();
  const path = join(dir, options.file ?? 'mirv.db');
  if (options.copyOf !== undefined) copyFileSync(options.copyOf, path);
  const driver = new NodeDriver();
  const conn = await driver.load('sqlite:' + path);
  const rec = new RecordingConnection(conn);
  // The page's read connection to the same file, as the program's opener gives it; its
  // statements are recorded in the same log.
  const db = createDatabaseHandle(rec, path, async () => new RecordingConnection(await driver.load(readConnectionUrl(path)), rec));
  if (options.migrate !== false) await migrateDatabase(db);
  rec.clear();
  return {
    dir,
    path,
    driver,
    conn,
    rec,
    db,
    repo: createTaskRepository(db),
    async close() {
      await driver.closeAll();
      if (!options.dir) rmSync(dir, { recursive: true, force: true });
    },
  };
}

/** Runs the tests of the enclosing file (or describe) in the given IANA time zone. */
export function useTimeZone(tz: string): void {
  let saved: string | undefined;
  beforeAll(() => {
    saved = process.env.TZ;
    process.env.TZ = tz;
  });
  afterAll(() => {
    if (saved === undefined) delete process.env.TZ;
    else process.env.TZ = saved;
  });
}

/** Local instant from calendar fields in the current time zone. */
export function local(y: number, mo: number, d: number, h = 0, mi = 0, s = 0, ms = 0): number {
  return new Date(y, mo - 1, d, h, mi, s, ms).getTime();
}

/** Records a work session of `minutes` begun at `start` (a focus history for a page test); answers its id. */
export function insertWorkSession(repo: TaskRepository, start: number, minutes: number, completed = true): Promise<number> {
  return repo.insertFocusSession({
    id: 0,
    taskId: 0,
    kind: 'work',
    minutes,
    startedAt: start,
    endedAt: start + minutes * 60_000,
    createdAt: start,
    completed,
  });
}
