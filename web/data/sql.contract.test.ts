// The SQL driver contract (tests/contract/sql_cases.json) run against the Node driver of the
// data-layer tests, each case twice: statement by statement, and with every run of execute
// steps on one connection sent as one batch (answers per statement). Single statements run on
// the connection's prepared-statement cache. tests/native/runtime/services_sql_contract_test.cpp
// runs the same cases against the program's SQL bridge, so both behave alike.
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { NodeDriver } from './testing/nodeDriver';
import { batchFailed, type DatabaseConnection } from './driver';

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

  const check = (step: Step, where: string, got: unknown, failure: string | null): void => {
    if (step.error !== undefined) {
      expect(failure, where).toBe(step.error);
      return;
    }
    if (step.errorContains !== undefined) {
      expect(failure, where).toContain(step.errorContains);
      return;
    }
    expect(failure, where).toBeNull();
    if (step.result === undefined) return;
    if (step.op === 'execute') {
      const r = got as { rowsAffected: number; lastInsertId?: number };
      expect({ rowsAffected: r.rowsAffected, lastInsertId: r.lastInsertId }, where).toEqual(step.result);
    } else {
      expect(got, where).toEqual(step.result);
      // Same key order as the statement's columns.
      expect(JSON.stringify(got), where).toBe(JSON.stringify(step.result));
    }
  };

  for (const mode of ['single', 'batch'] as const) {
    for (const c of contract.cases.filter((x) => x.only !== 'bridge')) {
      it(`${c.name} (${mode})`, async () => {
        const dir = mkdtempSync(join(tmpdir(), 'mirv-contract-'));
        const driver = new NodeDriver();
        try {
          const url = 'sqlite:' + join(dir, 'com.volenix.mirv', 'contract.db');
          const conns: Record<'a' | 'b', DatabaseConnection> = {
            a: await driver.load(url),
            b: await driver.load(url),
          };
          let i = 0;
          while (i < c.steps.length) {
            const step = c.steps[i];
            const conn = conns[step.conn ?? 'a'];
            if (mode === 'batch' && step.op === 'execute') {
              let end = i;
              while (end < c.steps.length && c.steps[end].op === 'execute' && (c.steps[end].conn ?? 'a') === (step.conn ?? 'a')) end++;
              const run = c.steps.slice(i, end);
              const answers = await conn.batch!(run.map((s) => ({ query: s.query, values: s.values ?? [] })));
              expect(answers).toHaveLength(run.length);
              run.forEach((s, k) => {
                const a = answers[k];
                const where = `step ${i + k + 1} in a batch on ${s.conn ?? 'a'}: ${s.query}`;
                check(s, where, a, batchFailed(a) ? a.error : null);
              });
              i = end;
              continue;
            }
            const where = `step ${i + 1} on ${step.conn ?? 'a'}: ${step.query}`;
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
            check(step, where, got, failure);
            i++;
          }
        } finally {
          await driver.closeAll();
          rmSync(dir, { recursive: true, force: true });
        }
      });
    }
  }
});
