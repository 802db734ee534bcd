// The native agent-server tests build their mirv.db from a copy of the schema in SQL. This
// guard keeps that copy equal to what the migrations make: same tables, columns (order, type,
// NOT NULL, default, key), indexes (columns, uniqueness) and schema version.
import Database from 'better-sqlite3';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { MIGRATIONS, SCHEMA_VERSION } from './migrations';
import { openTestDb } from './testing/harness';

const FIXTURE = fileURLToPath(new URL('../../tests/native/agent_server/schema.sql', import.meta.url));
const NATIVE_SCHEMA = fileURLToPath(new URL('../../src/config/schema.hpp', import.meta.url));

interface IndexShape {
  name: string;
  unique: number;
  origin: string;
  partial: number;
  columns: string[];
}

function describeSchema(db: Database.Database) {
  const tables = (db.prepare("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name").all() as Array<{ name: string }>).map(
    (r) => r.name,
  );
  const shape: Record<string, { columns: unknown[]; indexes: IndexShape[] }> = {};
  for (const table of tables) {
    const indexes = (db.pragma(`index_list("${table}")`) as Array<Omit<IndexShape, 'columns'> & { seq: number }>)
      .map(({ name, unique, origin, partial }) => ({
        name,
        unique,
        origin,
        partial,
        columns: (db.pragma(`index_info("${name}")`) as Array<{ seqno: number; name: string }>)
          .sort((a, b) => a.seqno - b.seqno)
          .map((c) => c.name),
      }))
      .sort((a, b) => a.name.localeCompare(b.name));
    shape[table] = { columns: db.pragma(`table_info("${table}")`) as unknown[], indexes };
  }
  return { userVersion: db.pragma('user_version', { simple: true }), tables: shape };
}

describe('the native tests’ schema copy', () => {
  it('equals a database migrated by the data layer, table by table and index by index', async () => {
    const fixture = new Database(':memory:');
    const migrated = await openTestDb();
    try {
      fixture.exec(readFileSync(FIXTURE, 'utf8'));
      const expected = describeSchema(migrated.conn.raw);
      expect(Object.keys(expected.tables)).toEqual(expect.arrayContaining(['tasks', 'tags', 'task_tags', 'categories', 'focus_sessions']));
      expect(describeSchema(fixture)).toEqual(expected);
    } finally {
      fixture.close();
      await migrated.close();
    }
  });
});

describe('the schema version', () => {
  it('is one number on both halves: the native constant, the last migration and the schema copy', () => {
    const native = /database_schema_version\s*=\s*(\d+)\s*;/.exec(readFileSync(NATIVE_SCHEMA, 'utf8'));
    expect(native, 'src/config/schema.hpp names database_schema_version').not.toBeNull();
    const fixture = new Database(':memory:');
    try {
      fixture.exec(readFileSync(FIXTURE, 'utf8'));
      const versions = {
        native: Number(native![1]),
        lastMigration: MIGRATIONS[MIGRATIONS.length - 1].version,
        fixture: fixture.pragma('user_version', { simple: true }),
      };
      expect(versions).toEqual({ native: SCHEMA_VERSION, lastMigration: SCHEMA_VERSION, fixture: SCHEMA_VERSION });
    } finally {
      fixture.close();
    }
  });
});
