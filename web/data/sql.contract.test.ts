// The SQL driver contract (tests/contract/sql_cases.json) run against the Node driver of the
// data-layer tests; tests/native/runtime/services_sql_contract_test.cpp runs the same cases
// against the program's SQL bridge, so both behave alike.
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { NodeDriver } from './testing/nodeDriver';
import type { DatabaseConnection } from './driver';

interface Step {
  op: 'execute' | 'select';
  query: string;
  values?: unknown[];
  conn?: 'a' | 'b';
  result?: unknown;
  error?: string;
  errorContains?: string;
}

interface Case {
  name: string;
  only?: 'bridge';
  steps: Step[];
}

const file = join(__dirname, '..', '..', 'tests', 'contract', 'sql_cases.json');
const contract = JSON.parse(readFileSync(file, 'utf8')) as { cases: Case[] };

function errorText(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

describe('SQL driver contract (Node driver)', () => {
  it('reads the shared case list', () => {
    expect(contract.cases.length).toBeGreaterThanOrEqual(10);
  });

  for (const c of contract.cases.filter((x) => x.only !== 'bridge')) {
    it(c.name, async () => {
      const dir = mkdtempSync(join(tmpdir(), 'mirv-contract-'));
      const driver = new NodeDriver();
      try {
        const url = 'sqlite:' + join(dir, 'com.volenix.mirv', 'contract.db');
        const conns: Record<'a' | 'b', DatabaseConnection> = {
          a: await driver.load(url),
          b: await driver.load(url),
        };
        for (const [i, step] of c.steps.entries()) {
          const where = `step ${i + 1} on ${step.conn ?? 'a'}: ${step.query}`;
          const conn = conns[step.conn ?? 'a'];
          let got: unknown;
          let failure: string | null = null;
          try {
            got =
              step.op === 'execute'
                ? await conn.execute(step.query, step.values ?? [])
                : await conn.select(step.query, step.values ?? []);
          } catch (e) {
            failure = errorText(e);
          }
          if (step.error !== undefined) {
            expect(failure, where).toBe(step.error);
            continue;
          }
          if (step.errorContains !== undefined) {
            expect(failure, where).toContain(step.errorContains);
            continue;
          }
          expect(failure, where).toBeNull();
          if (step.result === undefined) continue;
          if (step.op === 'execute') {
            const r = got as { rowsAffected: number; lastInsertId?: number };
            expect({ rowsAffected: r.rowsAffected, lastInsertId: r.lastInsertId }, where).toEqual(step.result);
          } else {
            expect(got, where).toEqual(step.result);
            // Same key order as the statement's columns.
            expect(JSON.stringify(got), where).toBe(JSON.stringify(step.result));
          }
        }
      } finally {
        await driver.closeAll();
        rmSync(dir, { recursive: true, force: true });
      }
    });
  }
});
