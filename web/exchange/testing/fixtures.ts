// Shared helpers of the exchange tests: a store on a real SQLite file with the repository facade,
// task records, raw table dumps, and ports whose writes report failure on demand.
import { defaultTask, type Task } from '../../data/task';
import { rmSync } from 'node:fs';
import { makeTempDir, openTestDb, type TestDb } from '../../data/testing/harness';
import type { TaskRepository } from '../../data/repository';
import { buildImportPort, type ExchangeRepo } from '../exchange';
import type { ImportPort } from '../importer';

export const NOW = 1_750_000_000_000;

export function facadeOf(repo: TaskRepository): ExchangeRepo {
  return { tasks: repo, tags: repo, categories: repo, withTx: (fn) => repo.withTx(fn) };
}

export interface Store extends TestDb {
  facade: ExchangeRepo;
  port: ImportPort;
}

export async function openStore(options: { dir?: string; copyOf?: string } = {}): Promise<Store> {
  const t = await openTestDb(options);
  const facade = facadeOf(t.repo);
  return Object.assign(t, { facade, port: buildImportPort(facade) });
}

/** A store filled once, kept closed as a file: each `open` answers a store of its own holding it. */
export interface StoreTemplate {
  open(): Promise<Store>;
  remove(): void;
}

/**
 * Fills a store once with `fill` and keeps its closed file, so that a heavy fixture is built once
 * per test file and each test starts from a copy of it.
 */
export async function storeTemplate(fill: (s: Store) => Promise<void>): Promise<StoreTemplate> {
  const dir = makeTempDir();
  const s = await openStore({ dir });
  try {
    await fill(s);
  } finally {
    await s.close();
  }
  return {
    open: () => openStore({ copyOf: s.path }),
    remove: () => rmSync(dir, { recursive: true, force: true }),
  };
}

export function task(over: Partial<Task> = {}): Task {
  return { ...defaultTask(NOW - 1000), title: 'task', ...over };
}

/** Every row of the data tables, as stored. */
export async function dump(t: TestDb): Promise<Record<string, unknown[]>> {
  return {
    tasks: await t.db.select('SELECT * FROM tasks ORDER BY id'),
    tags: await t.db.select('SELECT * FROM tags ORDER BY id'),
    task_tags: await t.db.select('SELECT * FROM task_tags ORDER BY task_id, tag_id'),
    categories: await t.db.select('SELECT * FROM categories ORDER BY id'),
  };
}

/** Minimal JSON backup text from document-shaped rows. */
export function docText(parts: { tasks?: unknown[]; tags?: unknown[]; taskTags?: unknown[]; categories?: unknown[] }): string {
  return JSON.stringify({
    format: 'mirv-backup',
    version: 1,
    exportedAt: NOW,
    appVersion: '0.31.1',
    tasks: parts.tasks ?? [],
    tags: parts.tags ?? [],
    taskTags: parts.taskTags ?? [],
    ...(parts.categories ? { categories: parts.categories } : {}),
  });
}

/** A document task row with every key the writer gives. */
export function docTask(id: number, over: Record<string, unknown> = {}): Record<string, unknown> {
  return {
    id,
    title: 'task ' + id,
    note: '',
    dueAt: 0,
    isAllDay: false,
    remindMinutes: -1,
    priority: 2,
    category: 'work',
    categoryId: 0,
    done: false,
    doneAt: 0,
    createdAt: NOW - 5000,
    updatedAt: NOW - 5000,
    parentId: 0,
    repeatRule: '',
    ...over,
  };
}

/**
 * A port whose `upsertFull` and `writeFullBatch` writes (while `failTasks` says so) and
 * `addTaskTag` and `addTaskTagBatch` links (while `failLinks` says so) report false without writing; the n-th call is counted from 1 and the rollback's
 * writes are counted too.
 */
export function failingPort(
  inner: ImportPort,
  options: { failTasks?: (n: number, task: Task) => boolean; failLinks?: (n: number) => boolean },
): ImportPort {
  let taskCalls = 0;
  let linkCalls = 0;
  const wrap = (port: ImportPort): ImportPort => ({
    ...port,
    upsertFull: async (t) => {
      taskCalls++;
      if (options.failTasks?.(taskCalls, t)) return false;
      return port.upsertFull(t);
    },
    addTaskTag: async (taskId, tagId, at) => {
      linkCalls++;
      if (options.failLinks?.(linkCalls)) return false;
      return port.addTaskTag(taskId, tagId, at);
    },
    // The batches count and fail each of their writes as the single calls do.
    writeFullBatch: async (writes) => {
      const failed = writes.map((w) => options.failTasks?.(++taskCalls, w.task) === true);
      const passed = writes.filter((_, i) => !failed[i]);
      const answers = passed.length > 0 && port.writeFullBatch ? await port.writeFullBatch(passed) : [];
      let next = 0;
      return failed.map((f) => (f ? false : answers[next++]));
    },
    addTaskTagBatch: async (links, at) => {
      const failed = links.map(() => options.failLinks?.(++linkCalls) === true);
      const passed = links.filter((_, i) => !failed[i]);
      const answers = passed.length > 0 && port.addTaskTagBatch ? await port.addTaskTagBatch(passed, at) : [];
      let next = 0;
      return failed.map((f) => (f ? false : answers[next++]));
    },
    withTx: (work) => port.withTx((tx) => work(wrap(tx))),
  });
  return wrap(inner);
}
