// @vitest-environment happy-dom
// What the command palette and the statistics page cost, counted at the database connection (one
// statement = one bridge call in the program, its answer the JSON that crosses it), with the
// build's pages over a real SQLite file: opening the palette and typing one character, and
// showing the statistics page, send the same statements and about the same bytes in a store ten
// times larger.
import { act, cleanup, fireEvent, render } from '@testing-library/preact';
import { join } from 'node:path';
import { rmSync } from 'node:fs';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { makeRepoFacade } from '../../data/bootstrap';
import { createDatabaseHandle, migrateDatabase } from '../../data/db';
import type { BatchStatement, DatabaseConnection } from '../../data/driver';
import { createTaskRepository } from '../../data/repository';
import { makeTempDir } from '../../data/testing/harness';
import { NodeDriver } from '../../data/testing/nodeDriver';
import { App } from '../app/App';
import { TABBAR_KEY } from '../app/tabbarConfig';
import { flushAll } from '../app/testing/host';
import { testPorts } from '../app/testing/ports';
import { shellPanes } from './panes';
import { appViews } from './views';

const DAY = 86_400_000;

/** A connection that counts the statements sent, the rows they answered and the bytes of their answers as JSON. */
class Counting implements DatabaseConnection {
  sent: Array<{ query: string; rows: number; bytes: number }> = [];
  constructor(private readonly inner: DatabaseConnection) {}
  private note<T>(query: string, answer: T): T {
    this.sent.push({ query, rows: Array.isArray(answer) ? answer.length : 0, bytes: Buffer.byteLength(JSON.stringify(answer)) });
    return answer;
  }
  async execute(query: string, values: unknown[] = []) {
    return this.note(query, await this.inner.execute(query, values));
  }
  async select<T>(query: string, values: unknown[] = []) {
    return this.note(query, await this.inner.select<T>(query, values));
  }
  async batch(statements: readonly BatchStatement[]) {
    return this.note('batch', await this.inner.batch!(statements));
  }
}

let dir = '';
let driver: NodeDriver;

beforeEach(() => {
  dir = makeTempDir();
  driver = new NodeDriver();
  localStorage.clear();
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
});

afterEach(async () => {
  cleanup();
  vi.restoreAllMocks();
  await driver.closeAll();
  rmSync(dir, { recursive: true, force: true });
});

/**
 * A lived-in store of `count` tasks: a year back and two months ahead, most of the past done,
 * some undated, subtasks, repeating tasks and notes; a focus session every few hours of the last
 * two months.
 */
async function store(count: number) {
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
  return { counting, repo: createTaskRepository(db) };
}

async function settle(counting: Counting) {
  // Until nothing more is sent: every answer in and every page drawn.
  for (let seen = -1; seen !== counting.sent.length;) {
    seen = counting.sent.length;
    await flushAll();
  }
}

function total(sent: Counting['sent']) {
  return {
    statements: sent.length,
    rows: sent.reduce((n, s) => n + s.rows, 0),
    bytes: sent.reduce((n, s) => n + s.bytes, 0),
    queries: sent.map((s) => s.query),
  };
}

async function mount(count: number) {
  const { counting, repo } = await store(count);
  const ports = testPorts({ openRepository: async () => makeRepoFacade(repo) });
  const view = render(<App ports={ports} views={appViews} panes={shellPanes} />);
  await settle(counting);
  return { counting, view };
}

/** Opens the palette over a store and types one character: what that sent, and the task rows shown. */
async function paletteOpenAndType(count: number) {
  const { counting, view } = await mount(count);
  counting.sent = [];
  await act(async () => {
    fireEvent.keyDown(window, { key: 'k', ctrlKey: true });
  });
  await settle(counting);
  const input = document.querySelector<HTMLInputElement>('.palette__input')!;
  await act(async () => {
    fireEvent.input(input, { target: { value: '9' } });
  });
  await settle(counting);
  const listed = [...document.querySelectorAll('.palette__item')].map((b) => b.textContent);
  const cost = total(counting.sent);
  view.unmount();
  return { ...cost, listed };
}

/** Shows the statistics page over a store: what that sent, and the numbers drawn. */
async function statsLoad(count: number) {
  localStorage.setItem(TABBAR_KEY, JSON.stringify({ slot4: 'quadrant', slot5: 'stats' }));
  const { counting, view } = await mount(count);
  counting.sent = [];
  await act(async () => {
    fireEvent.click(view.container.querySelector('.tabbar__item[data-tab="stats"]')!);
  });
  await settle(counting);
  const pane = view.container.querySelector('.tabpane[data-pane="stats"]')!;
  const shown = ['[data-stats-done]', '[data-stats-overdue]', '[data-stats-focus]', '[data-stats-rate]'].map(
    (css) => pane.querySelector(css)!.textContent,
  );
  const cost = total(counting.sent);
  view.unmount();
  return { ...cost, shown };
}

function report(what: string, count: number, cost: { statements: number; rows: number; bytes: number }) {
  console.info(`${what} at ${count} tasks: ${cost.statements} statements, ${cost.rows} rows, ${cost.bytes} bytes of JSON`);
}

describe('reads that grow with what is shown, not with the store', () => {
  it('the palette: opening it and typing one character', async () => {
    const small = await paletteOpenAndType(10_000);
    const large = await paletteOpenAndType(100_000);
    report('palette open + one character', 10_000, small);
    report('palette open + one character', 100_000, large);
    expect(large.queries).toEqual(small.queries);
    expect(large.bytes).toBeLessThanOrEqual(small.bytes * 1.2);
    expect(large.bytes).toBeLessThan(8_000);
    expect(large.rows).toBeLessThanOrEqual(60);
    // The character found tasks: the best five titles holding "9".
    expect(large.listed.filter((r) => r!.startsWith('任务'))).toHaveLength(5);
  }, 180_000);

  it('the statistics page: showing it', async () => {
    const small = await statsLoad(10_000);
    const large = await statsLoad(100_000);
    report('statistics page load', 10_000, small);
    report('statistics page load', 100_000, large);
    expect(large.queries).toEqual(small.queries);
    expect(large.bytes).toBeLessThanOrEqual(small.bytes * 1.2);
    expect(large.bytes).toBeLessThan(40_000);
    // One row of figures and the week's focus sessions (one every five hours).
    expect(large.rows).toBeLessThanOrEqual(1 + 35);
    expect(large.shown.every((text) => text !== '')).toBe(true);
  }, 180_000);
});
