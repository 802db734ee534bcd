// A lived-in store of many tasks over a real SQLite file, behind a connection that counts what
// crosses it: for the tests of what a page or a window reads as the store grows.
import { join } from 'node:path';
import { createDatabaseHandle, migrateDatabase } from '../db';
import type { BatchStatement, DatabaseConnection } from '../driver';
import { createTaskRepository } from '../repository';
import type { NodeDriver } from './nodeDriver';

const DAY = 86_400_000;

/** A connection that counts the statements sent (with their values), the rows they answered and the bytes of their answers as JSON. */
export class Counting implements DatabaseConnection {
  sent: Array<{ query: string; values: unknown[]; rows: number; bytes: number }> = [];
  constructor(private readonly inner: DatabaseConnection) {}
  private note<T>(query: string, values: unknown[], answer: T): T {
    this.sent.push({ query, values, rows: Array.isArray(answer) ? answer.length : 0, bytes: Buffer.byteLength(JSON.stringify(answer)) });
    return answer;
  }
  async execute(query: string, values: unknown[] = []) {
    return this.note(query, values, await this.inner.execute(query, values));
  }
  async select<T>(query: string, values: unknown[] = []) {
    return this.note(query, values, await this.inner.select<T>(query, values));
  }
  async batch(statements: readonly BatchStatement[]) {
    return this.note('batch', [], await this.inner.batch!(statements));
  }
}

/**
 * A lived-in store of `count` tasks: a year back and two months ahead, most of the past done,
 * some undated, subtasks, repeating tasks and notes; a focus session every few hours of the last
 * two months.
 */
export async function costStore(driver: NodeDriver, dir: string, count: number) {
  const path = join(dir, `mirv-${count}.db`);
  const conn = await driver.load('sqlite:' + path);
  const counting = new Counting(conn);
  const db = createDatabaseHandle(counting, path);
  await migrateDatabase(db);
  const now = Date.now();
  const raw = conn.raw;
  let seed = 11;
  const rand = (n: number) => {
    seed = (seed * 48271) % 2147483647;
    return seed % n;
  };
  const insert = raw.prepare(
    `INSERT INTO tasks (title, note, due_at, is_all_day, priority, category_id, done, done_at, created_at, updated_at, parent_id, repeat_rule)
     VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)`,
  );
  const session = raw.prepare(
    "INSERT INTO focus_sessions (task_id, kind, minutes, started_at, ended_at, created_at, completed) VALUES (0, 'work', 25, ?, ?, ?, ?)",
  );
  raw.transaction(() => {
    for (let i = 0; i < count; i++) {
      const undated = rand(20) === 0;
      const due = undated ? 0 : now + (rand(425) - 365) * DAY + (rand(720) - 360) * 60_000;
      const done = due > 0 && due < now - DAY ? rand(100) < 97 : rand(10) === 0;
      const changed = now - rand(400) * DAY;
      insert.run(
        `任务 ${i}`,
        i % 4 === 0 ? '备注：今天要把这件事情的来龙去脉写清楚' : '',
        due,
        rand(6) === 0 ? 1 : 0,
        rand(4),
        rand(5),
        done ? 1 : 0,
        done ? Math.max(due, changed) : 0,
        changed,
        changed,
        i > 10 && rand(10) === 0 ? 1 + rand(i - 1) : 0,
        rand(15) === 0 ? 'd:1::0' : '',
      );
    }
    for (let at = now - 60 * DAY; at < now; at += 5 * 3_600_000) session.run(at, at + 25 * 60_000, at, rand(5) === 0 ? 0 : 1);
  })();
  return { counting, db, repo: createTaskRepository(db) };
}

/** What was sent: the statements, the rows and bytes of their answers, the statements' texts. */
export function total(sent: Counting['sent']) {
  return {
    statements: sent.length,
    rows: sent.reduce((n, s) => n + s.rows, 0),
    bytes: sent.reduce((n, s) => n + s.bytes, 0),
    queries: sent.map((s) => s.query),
  };
}
