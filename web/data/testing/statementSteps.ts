// How many rows statements step through, as SQLite itself counts them: the system's `sqlite3`
// shell (the SQLite the program links) runs each statement on a file with its values bound and
// reports its full-scan steps (SQLITE_STMTSTATUS_FULLSCAN_STEP: rows a loop read with no index
// term to narrow it) and its virtual-machine steps (".stats on").
import { spawnSync } from 'node:child_process';

export interface SentStatement {
  query: string;
  values: readonly unknown[];
}

export interface StatementSteps {
  fullScan: number;
  vm: number;
}

/** A value as an SQL literal, as the bridge binds it (booleans as 0 and 1, other objects as their JSON text). */
function literal(v: unknown): string {
  if (v === null || v === undefined) return 'NULL';
  if (typeof v === 'boolean') return v ? '1' : '0';
  if (typeof v === 'number' || typeof v === 'bigint') return String(v);
  const text = typeof v === 'string' ? v : JSON.stringify(v);
  return "'" + text.replace(/'/g, "''") + "'";
}

/** The steps of each statement, in their order, each run once on the file at `path` (writes included). */
export function statementSteps(path: string, statements: readonly SentStatement[]): StatementSteps[] {
  let script = '.parameter init\n.mode list\n';
  statements.forEach((s, i) => {
    script += 'DELETE FROM temp.sqlite_parameters;\n';
    s.values.forEach((v, j) => {
      script += `INSERT INTO temp.sqlite_parameters (key, value) VALUES ('$${j + 1}', ${literal(v)});\n`;
    });
    script += `.print @@${i}@@\n.stats on\n${s.query};\n.stats off\n`;
  });
  const run = spawnSync('sqlite3', [path], { input: script, encoding: 'utf8', maxBuffer: 1 << 30 });
  if (run.status !== 0 || run.stderr !== '') throw new Error(`sqlite3: ${run.stderr || String(run.status)}`);
  const out = statements.map((): StatementSteps => ({ fullScan: -1, vm: -1 }));
  for (const block of run.stdout.split(/^@@(?=\d+@@$)/m).slice(1)) {
    const i = Number(/^(\d+)@@/.exec(block)?.[1] ?? -1);
    const full = /^Fullscan Steps:\s+(\d+)$/m.exec(block);
    const vm = /^Virtual Machine Steps:\s+(\d+)$/m.exec(block);
    if (i >= 0 && i < out.length && full && vm) out[i] = { fullScan: Number(full[1]), vm: Number(vm[1]) };
  }
  const missing = out.findIndex((s) => s.vm < 0);
  if (missing >= 0) throw new Error(`sqlite3 reported no steps for: ${statements[missing]!.query}`);
  return out;
}

/** Statements allowed to read a whole table, and why. */
export const WHOLE_TABLE_ALLOWED: ReadonlyArray<[RegExp, string]> = [
  [/^SELECT \* FROM categories ORDER BY sort ASC, id ASC$/, 'the categories: a handful of rows the user made, all shown'],
];

/**
 * Runs the statements on the file and answers those that read a table from end to end (a full
 * scan step counted) and are not allowed to; prints every statement's steps under `title`.
 */
export function wholeTableReads(path: string, sent: readonly SentStatement[], title: string): string[] {
  const steps = statementSteps(path, sent);
  const lines = sent.map(
    (s, i) =>
      `${String(steps[i]!.fullScan).padStart(6)} ${String(steps[i]!.vm).padStart(8)}  ${s.query.replace(/\s+/g, ' ').slice(0, 140)}`,
  );
  console.info(`${title}: full-scan steps, VM steps, statement\n${lines.join('\n')}`);
  return sent.filter((s, i) => steps[i]!.fullScan > 0 && !WHOLE_TABLE_ALLOWED.some(([re]) => re.test(s.query))).map((s) => s.query);
}
