import { APP_VERSION } from '../runtime/version';
import { local, useTimeZone } from '../data/testing/harness';
import {
  autoBackupName,
  autoBackupsToPrune,
  autoBackupStatus,
  parseAutoBackupName,
  runAutoBackup,
  type AutoBackupStore,
  type BackupWriter,
} from './autoBackup';
import { buildBackupDocument, gatherExportData, type BackupDocument } from './backupDocument';
import { toggleTaskDone } from '../data/completion';
import type { ReminderPort } from '../data/reminderPort';
import type { TaskRepository } from '../data/repository';
import { buildImportPort } from './exchange';
import { buildExportPayload } from './exportImport';
import { NOW, openStore, storeTemplate, task, type Store, type StoreTemplate } from './testing/fixtures';
import { EXPORT_PAGE_ROWS } from '../data/exportPages';

useTimeZone('Asia/Shanghai');

const HOUR = 3_600_000;
const DAY = 24 * HOUR;

/**
 * The shell's folder in memory: names listed in ascending order, backups arriving in pieces and
 * appearing only once closed, deletions by shape only. `failWrite` makes the backup's opening
 * fail, `failAt` the n-th piece (from 1); `onPiece` runs after each piece is taken (between
 * the backup's slices).
 */
class MemoryStore implements AutoBackupStore {
  files = new Map<string, string>();
  removeCalls: string[][] = [];
  pieces: string[] = [];
  aborted = 0;
  failAt = 0;
  failWrite: string | null = null;
  failList: string | null = null;
  onPiece: ((n: number) => Promise<void>) | null = null;

  constructor(names: string[] = []) {
    for (const n of names) this.files.set(n, '{}');
  }

  async list(): Promise<string[]> {
    if (this.failList) throw this.failList;
    return [...this.files.keys()].sort();
  }

  async open(name: string): Promise<BackupWriter> {
    if (this.failWrite) throw this.failWrite;
    const parts: string[] = [];
    return {
      write: async (text) => {
        this.pieces.push(text);
        if (this.pieces.length === this.failAt) throw 'failed to write file: No space left on device (os error 28)';
        parts.push(text);
        await this.onPiece?.(this.pieces.length);
      },
      close: async () => {
        this.files.set(name, parts.join(''));
      },
      abort: async () => {
        this.aborted++;
      },
    };
  }

  async remove(names: string[]): Promise<void> {
    this.removeCalls.push(names);
    for (const n of names) if (/^mirv-backup-\d{8}-\d{6}\.json$/.test(n)) this.files.delete(n);
  }

  names(): string[] {
    return [...this.files.keys()].sort();
  }
}

/** Names of backups taken at 09:00 on consecutive days of June 2025, oldest first. */
function dailyNames(count: number): string[] {
  return Array.from({ length: count }, (_, i) => autoBackupName(local(2025, 6, 1 + i, 9)));
}

describe('backup names', () => {
  it('names the local wall-clock time in 32 characters', () => {
    const name = autoBackupName(local(2025, 1, 2, 3, 4, 5));
    expect(name).toBe('mirv-backup-20250102-030405.json');
    expect(name).toHaveLength(32);
    expect(parseAutoBackupName(name)).toBe(local(2025, 1, 2, 3, 4, 5));
  });

  it.each([
    ['day 00', 'mirv-backup-20250100-120000.json'],
    ['month 13', 'mirv-backup-20251301-120000.json'],
    ['30 February', 'mirv-backup-20250230-120000.json'],
    ['a time that carries into the next day', 'mirv-backup-20250101-235960.json'],
    ['a word in place of the stamp', 'mirv-backup-yesterday-123.json'],
    ['a dash out of place', 'mirv-backup-2025010-1120000.json'],
    ['another prefix', 'mirv-export-20250101-120000.json'],
    ['another extension', 'mirv-backup-20250101-120000.txt'],
    ['a longer stamp', 'mirv-backup-20250101-1200000.json'],
  ])('%s is not a backup name', (_name, name) => {
    expect(parseAutoBackupName(name)).toBe(0);
  });

  it('a time beyond its field carries over within the day', () => {
    expect(parseAutoBackupName('mirv-backup-20250101-106100.json')).toBe(local(2025, 1, 1, 11, 1, 0));
  });

  it('prunes valid names beyond the newest seven, newest first; other names never', () => {
    const names = [...dailyNames(9), 'zzz.json', 'mirv-backup-20250230-120000.json'];
    expect(autoBackupsToPrune(names, 7)).toEqual([dailyNames(9)[1], dailyNames(9)[0]]);
    // Dated after `now`: neither ranked nor pruned.
    const withFuture = [...dailyNames(9), 'mirv-backup-20990101-000000.json'];
    expect(autoBackupsToPrune(withFuture, 7, local(2025, 6, 10))).toEqual([dailyNames(9)[1], dailyNames(9)[0]]);
  });
});

describe('runAutoBackup', () => {
  let s: Store;
  beforeEach(async () => {
    s = await openStore();
    await s.repo.insert(task({ title: 'a' }));
  });
  afterEach(async () => {
    await s.close();
  });

  it('an empty folder gets its first backup, the same text a JSON export of that instant holds', async () => {
    const store = new MemoryStore();
    expect(await autoBackupStatus(store)).toEqual({ count: 0, lastAt: 0, text: '暂无自动备份' });
    const now = local(2025, 6, 1, 8, 30, 15) + 123;
    const status = await runAutoBackup(s.facade, now, store);
    const name = 'mirv-backup-20250601-083015.json';
    expect(store.names()).toEqual([name]);
    expect(store.files.get(name)).toBe(buildExportPayload('json', await gatherExportData(s.facade), now, APP_VERSION).text);
    expect(JSON.parse(store.files.get(name)!)).toMatchObject({ exportedAt: now, appVersion: APP_VERSION });
    expect(status).toEqual({ count: 1, lastAt: local(2025, 6, 1, 8, 30, 15), text: '已保留 1 份' });
    expect(store.removeCalls).toEqual([]);
  });

  it.each([
    ['23 h 59 min 59 s after the newest: nothing written', DAY - 1000, false],
    ['exactly 24 h after: a backup is written', DAY, true],
  ])('%s', async (_name, age, written) => {
    const store = new MemoryStore(dailyNames(1));
    const status = await runAutoBackup(s.facade, local(2025, 6, 1, 9) + age, store);
    expect(store.names().length).toBe(written ? 2 : 1);
    expect(status.count).toBe(written ? 2 : 1);
  });

  it.each([
    ['seven valid files: the oldest goes', 7, 1],
    ['ten valid files: the four oldest go in one call', 10, 4],
  ])('%s', async (_name, count, deleted) => {
    const names = dailyNames(count);
    const store = new MemoryStore(names);
    const status = await runAutoBackup(s.facade, local(2025, 6, count + 1, 9), store);
    expect(store.removeCalls).toEqual([names.slice(0, deleted).reverse()]);
    expect(store.names()).toEqual([...names.slice(deleted), autoBackupName(local(2025, 6, count + 1, 9))]);
    expect(status.text).toBe('已保留 7 份');
  });

  it('ten valid files and nothing due: nothing is deleted', async () => {
    const store = new MemoryStore(dailyNames(10));
    const status = await runAutoBackup(s.facade, local(2025, 6, 10, 20), store);
    expect(store.removeCalls).toEqual([]);
    expect(status).toMatchObject({ count: 10, text: '已保留 10 份' });
  });

  it('foreign names are never counted, deleted or taken for the newest', async () => {
    const foreign = [
      'mirv-backup-20991231-235959.jsonx',
      'mirv-backup-20990230-120000.json',
      'mirv-backup-latest-000000.json',
      'notes.txt',
    ];
    const store = new MemoryStore([...dailyNames(7), ...foreign]);
    const status = await runAutoBackup(s.facade, local(2025, 6, 8, 9), store);
    expect(store.names()).toEqual(expect.arrayContaining(foreign));
    expect(store.removeCalls).toEqual([[dailyNames(1)[0]]]);
    expect(status.count).toBe(7);
  });

  it('a name dated in the future never stops the daily backup, and is neither pruned nor counted among the seven', async () => {
    // The widget once wrote a backup for 2099; seven real ones are there too.
    const future = 'mirv-backup-20990101-000000.json';
    const store = new MemoryStore([...dailyNames(7), future]);
    let status = await runAutoBackup(s.facade, local(2025, 6, 8, 9), store);
    const first = autoBackupName(local(2025, 6, 8, 9));
    expect(store.names()).toEqual([...dailyNames(7).slice(1), first, future]);
    expect(store.removeCalls).toEqual([[dailyNames(1)[0]]]);
    expect(status.count).toBe(8);
    // Not due within the day; due again a day later, and the new backup stays.
    await runAutoBackup(s.facade, local(2025, 6, 8, 20), store);
    expect(store.names()).toContain(first);
    expect(store.names().length).toBe(8);
    status = await runAutoBackup(s.facade, local(2025, 6, 9, 9), store);
    expect(store.names()).toEqual([...dailyNames(7).slice(2), first, autoBackupName(local(2025, 6, 9, 9)), future]);
    expect(status.count).toBe(8);
  });

  it('with the clock set back behind the newest stamp, the backup is written by the clock it has', async () => {
    const ahead = autoBackupName(local(2025, 6, 10, 9));
    const store = new MemoryStore([ahead]);
    await runAutoBackup(s.facade, local(2025, 6, 5, 9), store);
    expect(store.names()).toEqual([autoBackupName(local(2025, 6, 5, 9)), ahead]);
    await runAutoBackup(s.facade, local(2025, 6, 5, 20), store);
    expect(store.names().length).toBe(2);
  });

  it('a store without tasks, tags, links or categories writes nothing, even when due', async () => {
    await s.db.execute('DELETE FROM tasks');
    await s.db.execute('DELETE FROM categories');
    const store = new MemoryStore(dailyNames(2));
    const status = await runAutoBackup(s.facade, local(2025, 7, 1), store);
    expect(store.names()).toEqual(dailyNames(2));
    expect(status).toEqual({ count: 2, lastAt: local(2025, 6, 2, 9), text: '已保留 2 份' });
    // one category alone is enough
    await s.repo.createCategory('c', '#000000', 1);
    await runAutoBackup(s.facade, local(2025, 7, 1), store);
    expect(store.names().length).toBe(3);
  });

  it('a failed write ends the run and deletes nothing', async () => {
    const store = new MemoryStore(dailyNames(9));
    store.failWrite = 'no app data dir';
    await expect(runAutoBackup(s.facade, local(2025, 7, 1), store)).rejects.toBe('no app data dir');
    expect(store.removeCalls).toEqual([]);
    expect(await autoBackupStatus(store)).toMatchObject({ count: 9, text: '已保留 9 份' });
  });

  it('a failing listing ends the run before anything is read', async () => {
    const store = new MemoryStore();
    store.failList = 'Permission denied';
    s.rec.clear();
    await expect(runAutoBackup(s.facade, local(2025, 7, 1), store)).rejects.toBe('Permission denied');
    expect(s.rec.log).toEqual([]);
  });
});

/** How long filling a store of several pages of tasks may take on a busy machine. */
const FILL_TIMEOUT = 120_000;

describe('runAutoBackup over a store that writes in pieces', () => {
  const PieceStore = MemoryStore;

  // Three pages of tasks and their tag links, written once for the file; each test starts from a copy.
  let template: StoreTemplate;
  beforeAll(async () => {
    template = await storeTemplate(async (s) => {
      const tasks = Array.from({ length: 2 * EXPORT_PAGE_ROWS + 17 }, (_, i) =>
        task({ id: i + 1, title: i % 7 === 0 ? '写"周报"\n' + i : 't' + i, note: i % 3 === 0 ? '备注\u0001' : '' }),
      );
      await s.repo.writeFullBatch(tasks.map((t) => ({ task: t, exists: false })));
      const tag = (await s.repo.ensureTag('工作', NOW))!;
      const other = (await s.repo.ensureTag('家', NOW))!;
      const links = tasks.flatMap((t) => (t.id % 2 === 0 ? [{ taskId: t.id, tagId: tag.id }] : [{ taskId: t.id, tagId: other.id }]));
      await s.repo.addTaskTagBatch(links, NOW);
    });
  }, FILL_TIMEOUT);
  afterAll(() => template?.remove());

  let s: Store;
  beforeEach(async () => {
    s = await template.open();
  });
  afterEach(async () => {
    await s.close();
  });

  it('reads the store a page at a time and writes the very text of a JSON export, page by page', async () => {
    const store = new PieceStore();
    const now = local(2025, 6, 1, 8, 30, 15);
    s.rec.clear();
    const status = await runAutoBackup(s.facade, now, store);
    const reads = s.rec.log.map((r) => r.query).filter((q) => q.startsWith('SELECT'));
    const name = autoBackupName(now);
    expect(store.files.get(name)).toBe(buildExportPayload('json', await gatherExportData(s.facade), now, APP_VERSION).text);
    expect(status.text).toBe('已保留 1 份');
    // Three pages of tasks and of links and the empty page after them; the whole store never at once.
    expect(reads.filter((q) => q.startsWith('SELECT * FROM tasks WHERE id > $1'))).toHaveLength(4);
    expect(reads.filter((q) => q.startsWith('SELECT task_id, tag_id FROM task_tags'))).toHaveLength(4);
    expect(reads).not.toContain('SELECT * FROM tasks ORDER BY id ASC');
    expect(reads.some((q) => q.includes('FROM task_tags tt LEFT JOIN'))).toBe(false);
    // No piece is longer than one page of records.
    const longestPage = Math.max(...store.pieces.map((p) => p.length));
    expect(longestPage).toBeLessThan(store.files.get(name)!.length / 2);
  });

  it('reads every page inside one transaction of the read connection, and holds no write of the page back', async () => {
    const store = new PieceStore();
    let wrote = 0;
    // The page writes on while the backup is under way.
    store.onPiece = async () => {
      expect(await s.repo.setDone(1 + (wrote++ % 100), true, NOW)).toBe(true);
    };
    s.rec.clear();
    await runAutoBackup(s.facade, local(2025, 6, 1, 8, 30, 15), store);
    expect(wrote).toBe(store.pieces.length);
    const read = s.rec.log.filter((r) => r.reader).map((r) => r.query);
    expect(read[0]).toBe('BEGIN');
    expect(read[read.length - 1]).toBe('COMMIT');
    expect(read.slice(1, -1).every((q) => q.startsWith('SELECT'))).toBe(true);
    expect(s.rec.log.filter((r) => !r.reader).every((r) => r.query.startsWith('UPDATE tasks SET done'))).toBe(true);
  });

  it('a piece that fails drops the backup: nothing written, nothing deleted, the failure passed on', async () => {
    const store = new PieceStore(dailyNames(9));
    store.failAt = 3;
    await expect(runAutoBackup(s.facade, local(2025, 7, 1), store)).rejects.toBe(
      'failed to write file: No space left on device (os error 28)',
    );
    expect(store.aborted).toBe(1);
    expect(store.names()).toEqual(dailyNames(9));
    expect(store.removeCalls).toEqual([]);
  });
});

describe('a backup is the store at one instant', () => {
  const SERIES = 80;
  // Several pages of tasks; among them daily series, each with its one open occurrence. Written
  // once for the file; each test starts from a copy.
  let template: StoreTemplate;
  beforeAll(async () => {
    template = await storeTemplate(async (s) => {
      const tasks = Array.from({ length: 2 * EXPORT_PAGE_ROWS + 500 }, (_, i) => {
        const id = i + 1;
        const repeating = id % 30 === 1 && (id - 1) / 30 < SERIES;
        return task({
          id,
          title: repeating ? `每日 ${id}` : 't' + id,
          dueAt: repeating ? NOW + 3_600_000 : 0,
          repeatRule: repeating ? 'd:1::0' : '',
          categoryId: 1 + (id % 4),
        });
      });
      await s.repo.writeFullBatch(tasks.map((t) => ({ task: t, exists: false })));
      const tag = (await s.repo.ensureTag('工作', NOW))!;
      await s.repo.addTaskTagBatch(
        tasks.filter((t) => t.id % 3 === 0).map((t) => ({ taskId: t.id, tagId: tag.id })),
        NOW,
      );
    });
  }, FILL_TIMEOUT);
  afterAll(() => template?.remove());

  let s: Store;
  beforeEach(async () => {
    s = await template.open();
  });
  afterEach(async () => {
    await s.close();
  });

  /** What another writer (the agent, the page) does after the n-th slice of a backup (or read of an export). */
  function writesBetweenSlices(): (n: number) => Promise<void> {
    const reminder: ReminderPort = {
      sync: async () => ({ ok: true, message: '', reminderId: -1 }),
      cancelById: async () => true,
      cancelNagChain: async () => undefined,
      resyncNagChain: async () => undefined,
    };
    const completion = { tasks: s.repo, tags: s.repo, reminder };
    return async (n) => {
      if (n === 1) {
        // Each series completed: done, and its next occurrence made with a new, highest id.
        for (let k = 0; k < SERIES; k++) expect((await toggleTaskDone(completion, 1 + k * 30, NOW)).newTaskId).toBeGreaterThan(0);
      }
      if (n === 2) {
        // A tag made and linked to a task of the last page.
        const tag = (await s.repo.ensureTag('新标签', NOW))!;
        expect(await s.repo.addTaskTag(2 * EXPORT_PAGE_ROWS + 250, tag.id, NOW)).toBe(true);
      }
      if (n === 3) {
        // A category made and used by a task of the last page and by a new task.
        const category = (await s.repo.createCategory('新分类', '#123456', NOW))!;
        await s.repo.upsertFull({ ...(await s.repo.queryById(2 * EXPORT_PAGE_ROWS + 260))!, categoryId: category.id, updatedAt: NOW });
        expect(await s.repo.insert(task({ title: '新任务', categoryId: category.id }))).toBeGreaterThan(0);
      }
    };
  }

  it('the automatic backup: whatever is written between its slices is in none of them', async () => {
    const before = buildExportPayload('json', await gatherExportData(s.facade), local(2025, 6, 1, 9), APP_VERSION).text;
    const store = new MemoryStore();
    store.onPiece = writesBetweenSlices();
    await runAutoBackup(s.facade, local(2025, 6, 1, 9), store);
    expect(store.pieces.length).toBeGreaterThan(3);

    const text = store.files.get(autoBackupName(local(2025, 6, 1, 9)))!;
    expect(text).toBe(before);
    expectOneInstant(JSON.parse(text) as BackupDocument);
    // The writes went on meanwhile, and the next backup holds them.
    const after = await gatherExportData(s.facade);
    expect(after.tasks.length).toBe(JSON.parse(text).tasks.length + SERIES + 1);
    expectOneInstant(buildBackupDocument(after.tasks, after.tags, after.taskTags, 0, '', after.categories));
  });

  it('the JSON export (and the CSV, Markdown and calendar texts made of the same data): its four reads see one instant', async () => {
    const before = await gatherExportData(s.facade);
    const between = writesBetweenSlices();
    let read = 0;
    // Each read of the export followed by writes of another writer.
    const facade = {
      ...s.facade,
      tasks: Object.assign(Object.create(s.repo) as TaskRepository, {
        readSnapshot: <T>(fn: (snapshot: TaskRepository) => Promise<T>) =>
          s.repo.readSnapshot((snapshot) =>
            fn(
              new Proxy(snapshot, {
                get(target, key, receiver) {
                  const value = Reflect.get(target, key, receiver) as unknown;
                  if (typeof value !== 'function') return value;
                  return async (...args: unknown[]) => {
                    const answer = await (value as (...a: unknown[]) => Promise<unknown>).apply(target, args);
                    await between(++read);
                    return answer;
                  };
                },
              }),
            ),
          ),
      }),
    };
    const data = await gatherExportData(facade);
    expect(read).toBe(4);
    expect(data).toEqual(before);
    expectOneInstant(buildBackupDocument(data.tasks, data.tags, data.taskTags, NOW, APP_VERSION, data.categories));
  });
});

/** Each series has one open occurrence; every link's tag and every task's category is in the document. */
function expectOneInstant(doc: BackupDocument): void {
  const open = new Map<string, number>();
  for (const t of doc.tasks) if (t.repeatRule !== '' && !t.done) open.set(t.title, (open.get(t.title) ?? 0) + 1);
  expect([...open.values()].every((n) => n === 1)).toBe(true);
  expect(open.size).toBe(80);
  const tags = new Set(doc.tags.map((g) => g.id));
  expect(doc.taskTags.filter((l) => !tags.has(l.tagId))).toEqual([]);
  const categories = new Set(doc.categories.map((c) => c.id));
  expect(doc.tasks.filter((t) => t.categoryId !== 0 && !categories.has(t.categoryId)).map((t) => t.id)).toEqual([]);
}

describe('the import port over the repository facade', () => {
  it("runs the work on the transaction's own repository", async () => {
    const s = await openStore();
    try {
      const port = buildImportPort(s.facade);
      s.rec.clear();
      const n = await port.withTx(async (tx) => {
        await tx.upsertFull(task({ id: 4 }));
        return (await tx.queryAllForExport()).length;
      });
      expect(n).toBe(1);
      expect(s.rec.log.map((r) => r.query.slice(0, 17))).toEqual(['BEGIN IMMEDIATE', 'INSERT INTO tasks', 'SELECT * FROM tas', 'COMMIT']);
    } finally {
      await s.close();
    }
  });
});
