import type { Task } from '../data/task';
import { categoryColorAt } from '../data/categories';
import { gatherExportData } from './backupDocument';
import { buildExportPayload, importBackupText } from './exportImport';
import type { FullWrite } from '../data/repository';
import { BATCHES_IN_FLIGHT, WRITE_BATCH, fixParentIds, importJson, writeTasks, type ImportPort } from './importer';
import { docTask, docText, dump, failingPort, NOW, openStore, task, type Store } from './testing/fixtures';
import { PATIENCE } from '../testing/patience';

let s: Store;
beforeEach(async () => {
  vi.spyOn(console, 'info').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
  s = await openStore();
});
afterEach(async () => {
  vi.restoreAllMocks();
  await s.close();
});

function run(text: string, port: ImportPort = s.port, now = NOW) {
  return importBackupText(port, text, 'test', now, '0.31.1');
}

async function exportText(store: Store, now = NOW): Promise<string> {
  return buildExportPayload('json', await gatherExportData(store.facade), now, '0.31.1').text;
}

/** A document with its links in a fixed order, for comparing two exports. */
function canonical(text: string): unknown {
  const doc = JSON.parse(text);
  doc.taskTags.sort(
    (a: { taskId: number; tagId: number }, b: { taskId: number; tagId: number }) => a.taskId - b.taskId || a.tagId - b.tagId,
  );
  return doc;
}

async function seedVaried(store: Store): Promise<void> {
  const r = store.repo;
  const work = await r.createCategory('副业', '#123456', NOW);
  const a = await r.insert(
    task({
      title: '写"报告"\\草稿\n第二行',
      note: '备注 ✓',
      dueAt: NOW + 3600_000,
      startAt: NOW,
      categoryId: 1,
      priority: 0,
      remindMinutes: 15,
      reminderId: 42,
      nagMinutes: 5,
    }),
  );
  const b = await r.insert(task({ title: '子任务', parentId: a, done: true, doneAt: NOW - 10, categoryId: work!.id }));
  await r.insert(task({ title: '', repeatRule: 'w:2:1,5:0', isAllDay: true, dueAt: NOW }));
  await r.insert(task({ title: '长'.repeat(300), createdAt: NOW - 99, updatedAt: NOW - 50 }));
  await r.insert(task({ title: 'tail', parentId: b > 0 ? a : 0, startAt: NOW + 5, dueAt: NOW + 1 }));
  await r.setTaskTags(a, ['读书', 'Deep Work'], NOW);
  await r.setTaskTags(b, ['读书'], NOW);
}

describe('round trip', () => {
  it('export, import into a fresh store, export again: equal by id and field', async () => {
    await seedVaried(s);
    const first = await exportText(s);
    const fresh = await openStore();
    try {
      const result = await run(first, fresh.port);
      expect(result.status).toBe('ok');
      expect(result.counts).toEqual({ added: 5, updated: 0, skipped: 0, tagsAdded: 2, linksAdded: 3, skippedInvalid: 0 });
      expect(result.total).toBe(5);
      expect(canonical(await exportText(fresh))).toEqual(canonical(first));
    } finally {
      await fresh.close();
    }
  });

  it('importing the same document twice adds nothing', async () => {
    await seedVaried(s);
    const text = await exportText(s);
    const other = await openStore();
    try {
      await other.repo.insert(task({ title: 'already here' }));
      expect((await run(text, other.port)).status).toBe('ok');
      const once = await dump(other);
      const again = await run(text, other.port);
      expect(again.counts).toEqual({ added: 0, updated: 0, skipped: 5, tagsAdded: 0, linksAdded: 3, skippedInvalid: 0 });
      expect(again.changed).toBe(false);
      expect(again.message).toBe('导入完成：新增 0 · 更新 0 · 跳过 5 · 标签 0 · 关联 3。本机数据没有变化');
      expect(await dump(other)).toEqual(once);
    } finally {
      await other.close();
    }
  });
});

describe('newer wins by updatedAt', () => {
  const STORED = NOW - 1000;

  it.each([
    ['equal stamps keep the stored task', { updatedAt: STORED }, 'stored', { skipped: 1, updated: 0 }],
    ['an earlier stamp keeps the stored task', { updatedAt: STORED - 1 }, 'stored', { skipped: 1, updated: 0 }],
    ['a later stamp replaces it', { updatedAt: STORED + 1 }, 'document', { skipped: 0, updated: 1 }],
    ['a missing stamp is now, which is later', { updatedAt: undefined }, 'document', { skipped: 0, updated: 1 }],
    ['a stamp of 0 is now, which is later', { updatedAt: 0 }, 'document', { skipped: 0, updated: 1 }],
  ])('%s', async (_name, over, winner, counts) => {
    await s.repo.upsertFull(task({ id: 5, title: 'stored', updatedAt: STORED }));
    const r = await run(docText({ tasks: [docTask(5, { title: 'document', ...over })] }));
    expect(r.status).toBe('ok');
    expect(r.counts).toMatchObject({ added: 0, skippedInvalid: 0, ...counts });
    expect((await s.repo.queryById(5))?.title).toBe(winner);
  });

  it.each([
    ['a later duplicate replaces the first', 300, 'second', { added: 1, updated: 1, skipped: 0 }],
    ['an equal duplicate is skipped', 200, 'first', { added: 1, updated: 0, skipped: 1 }],
    ['an earlier duplicate is skipped', 100, 'first', { added: 1, updated: 0, skipped: 1 }],
  ])('duplicate ids in one document: %s', async (_name, second, winner, counts) => {
    const r = await run(
      docText({ tasks: [docTask(9, { title: 'first', updatedAt: 200 }), docTask(9, { title: 'second', updatedAt: second })] }),
    );
    expect(r.counts).toMatchObject({ ...counts, skippedInvalid: 0 });
    expect((await s.repo.queryAllForExport()).map((t) => t.title)).toEqual([winner]);
  });

  it('a written row replaces the stored one whole: reminder marker and follow-ups reset', async () => {
    await s.repo.upsertFull(task({ id: 5, reminderId: 8, nagMinutes: 15, nagId2: 3, nagId3: 4, updatedAt: 1 }));
    await run(docText({ tasks: [docTask(5, { updatedAt: 2 })] }));
    expect(await s.repo.queryById(5)).toMatchObject({ reminderId: -1, nagMinutes: 0, nagId2: -1, nagId3: -1, updatedAt: 2 });
  });
});

describe('documents refused or empty', () => {
  it.each([
    ['every task row invalid', { tasks: [{ id: 0 }, docTask(1, { done: 1 })] }],
    ['no tasks and one rejected tag', { tags: [{ id: 1, name: 'a,b' }] }],
    ['only ids at and above 2^53', { tasks: [docTask(2 ** 53), docTask(2 ** 53 + 2)] }],
  ])('%s: bad-format E6 before anything is read', async (_name, parts) => {
    s.rec.clear();
    const result = await importJson(s.port, docText(parts), NOW, '0.31.1');
    expect(result).toMatchObject({ status: 'bad-format', errorCode: 'E6' });
    expect(s.rec.log).toEqual([]);
  });

  it('a rejected root reports its code with total 0 and nothing read', async () => {
    s.rec.clear();
    const result = await importJson(s.port, '{"format":"other"}', NOW, '0.31.1');
    expect(result).toMatchObject({ status: 'bad-format', errorCode: 'E2', total: 0 });
    expect(s.rec.log).toEqual([]);
  });

  it('no tasks but valid tags and links: ok, tags merged, links to stored tasks added', async () => {
    await s.repo.upsertFull(task({ id: 3 }));
    const r = await run(
      docText({
        tags: [{ id: 1, name: 'x' }],
        taskTags: [
          { taskId: 3, tagId: 1 },
          { taskId: 4, tagId: 1 },
        ],
      }),
    );
    expect(r.status).toBe('ok');
    expect(vi.mocked(console.info)).toHaveBeenCalledWith(expect.stringMatching(/^\[Importer\] add=0 upd=0 skip=0 tags=1 links=1 ms=\d+$/));
    expect(r.counts).toEqual({ added: 0, updated: 0, skipped: 0, tagsAdded: 1, linksAdded: 1, skippedInvalid: 0 });
    expect(await s.repo.listTagNames(3)).toEqual(['x']);
  });

  it('a document without rows ends ok with all counts 0', async () => {
    expect(await run(docText({}))).toMatchObject({
      status: 'ok',
      total: 0,
      counts: { added: 0, updated: 0, skipped: 0, tagsAdded: 0, linksAdded: 0, skippedInvalid: 0 },
    });
  });

  it('a failing category listing for the snapshot ends "failed" before any write', async () => {
    s.rec.failWhen = (q) => (q.startsWith('SELECT * FROM categories') ? 'disk I/O error' : null);
    const r = await importJson(s.port, docText({ tasks: [docTask(1)] }), NOW, '0.31.1');
    expect(r).toMatchObject({ status: 'failed', errorCode: '', total: 1 });
    expect(s.rec.log.filter((x) => x.kind === 'execute')).toEqual([]);
    expect(vi.mocked(console.error)).toHaveBeenCalledWith('[Importer] snapshot build failed: disk I/O error');
  });
});

describe('categories and tags', () => {
  it('matches categories by name key, creates the others in order with their colour or the palette', async () => {
    const mine = await s.repo.createCategory('New Cat', '#0000AA', 1);
    const r = await run(
      docText({
        categories: [
          { id: 10, name: '#学习' },
          { id: 11, name: 'new   cat', color: '#FFFFFF' },
          { id: 12, name: '###' },
          { id: 13, name: 'Other', color: '#123456' },
          { id: 14, name: 'Plain' },
        ],
        tasks: [
          docTask(1, { categoryId: 10 }),
          docTask(2, { categoryId: 11 }),
          docTask(3, { categoryId: 12 }),
          docTask(4, { categoryId: 13 }),
          docTask(5, { categoryId: 14 }),
          docTask(6, { categoryId: 2 }),
        ],
      }),
    );
    expect(r.status).toBe('ok');
    const cats = await s.repo.listCategories();
    const other = cats.find((c) => c.name === 'Other')!;
    const plain = cats.find((c) => c.name === 'Plain')!;
    expect(cats.find((c) => c.id === mine!.id)).toMatchObject({ name: 'New Cat', color: '#0000AA' });
    expect(other.color).toBe('#123456');
    expect(plain.color).toBe(categoryColorAt(4));
    expect(plain.sort).toBe(other.sort + 1);
    const ids = (await s.repo.queryAllForExport()).map((t) => t.categoryId);
    // 学习 is seeded as 3; id 2 is stored (生活) but not in the document's list
    expect(ids).toEqual([3, mine!.id, 0, other.id, plain.id, 0]);
  });

  it('with 200 tags stored a new name is dropped and counted, its links dropped uncounted, known names map', async () => {
    for (let i = 1; i <= 200; i++) {
      await s.db.execute("INSERT INTO tags (name, name_key, color, created_at) VALUES ($1, $2, 'brand', 0)", ['t' + i, 't' + i]);
    }
    await s.repo.upsertFull(task({ id: 1 }));
    const r = await run(
      docText({
        tags: [
          { id: 1, name: 'T5' },
          { id: 2, name: 'brand new' },
        ],
        taskTags: [
          { taskId: 1, tagId: 1 },
          { taskId: 1, tagId: 2 },
        ],
      }),
    );
    expect(r.counts).toEqual({ added: 0, updated: 0, skipped: 1, tagsAdded: 0, linksAdded: 1, skippedInvalid: 1 });
    expect(await s.repo.listTagNames(1)).toEqual(['t5']);
  });

  it('links: one to a task neither stored nor written is dropped; existing links count; no five-tag limit', async () => {
    await s.repo.upsertFull(task({ id: 1 }));
    const names = ['a', 'b', 'c', 'd', 'e', 'f'];
    await s.repo.setTaskTags(1, ['a'], NOW);
    const r = await run(
      docText({
        tags: names.map((name, i) => ({ id: i + 1, name })),
        taskTags: [...names.map((_, i) => ({ taskId: 1, tagId: i + 1 })), { taskId: 77, tagId: 1 }, { taskId: 1, tagId: 99 }],
      }),
    );
    expect(r.counts.linksAdded).toBe(6);
    expect(r.counts.tagsAdded).toBe(5);
    expect(await s.repo.listTagNames(1)).toEqual(names);
    expect(await s.db.select('SELECT task_id FROM task_tags WHERE task_id = 77')).toEqual([]);
  });
});

describe('what an import leaves out', () => {
  it('counts every record it does not take as it stands, by kind, and names them in its message', async () => {
    await s.repo.upsertFull(task({ id: 50, title: 'stored' }));
    const r = await run(
      docText({
        categories: [
          { id: 1, name: '工作' },
          { id: 2, name: '###' }, // no name once its number signs go: neither matched nor made
          { id: 3, name: 'x'.repeat(13) }, // refused
        ],
        tags: [
          { id: 1, name: '读书' },
          { id: 2, name: 'a,b' }, // refused
          { id: -4, name: '无号' }, // no usable id
        ],
        tasks: [
          docTask(1, { categoryId: 1 }),
          docTask(2, { categoryId: 2 }), // its category was not made
          docTask(3, { categoryId: 9 }), // a category the backup does not hold
          docTask(4, { parentId: 999 }), // a parent in neither the backup nor the store
          docTask(5, { parentId: 6 }),
          docTask(6, { parentId: 5 }), // parents that loop
          docTask(7, { parentId: 50 }), // a stored parent: kept
          { id: 8, title: 'no flags' }, // refused
          docTask(9, { dueAt: new Date(1965, 4, 1).getTime() }), // due before 1970: taken without a due date
          docTask(50, { dueAt: -1 }), // not newer than the stored task: not taken, so not changed either
        ],
        taskTags: [
          { taskId: 1, tagId: 1 },
          { taskId: 50, tagId: 1 },
          { taskId: 777, tagId: 1 }, // no such task
          { taskId: 1, tagId: 2 }, // its tag was refused
          { taskId: 1, tagId: 55 }, // no such tag
          { taskId: 0, tagId: 1 }, // refused
        ],
      }),
    );
    expect(r.status).toBe('ok');
    expect(r.counts).toEqual({ added: 8, updated: 0, skipped: 6, tagsAdded: 1, linksAdded: 2, skippedInvalid: 5 });
    expect(r.leftOut).toEqual({
      tasks: 1,
      tasksFailed: 0,
      categories: 2,
      tags: 2,
      links: 1,
      linksUnplaced: 3,
      linksFailed: 0,
      uncategorized: 2,
      orphaned: 3,
      undated: 1,
    });
    expect((await s.repo.queryById(9))!.dueAt).toBe(0);
    expect(r.message).toBe(
      '导入完成：新增 8 · 更新 0 · 跳过 6 · 标签 1 · 关联 2' +
        '。未导入：1 条任务内容无效，2 个分类名称无效，2 个标签名称无效或超出 200 个的上限，1 条标签关联内容无效，3 条标签关联的任务或标签不存在' +
        '。已导入但有改动：2 个任务的分类不在备份里，已归入未分类；3 个子任务的上级任务不在，已改为独立任务；1 个任务的截止日期早于 1970 年，已改为没有截止日期',
    );
  });

  it('names the changes of the tasks it wrote only: the same backup again changes nothing and says so', async () => {
    const text = docText({
      tasks: [
        docTask(1, { categoryId: 9 }), // a category the backup does not hold
        docTask(2, { parentId: 404 }), // a parent in neither the backup nor the store
        docTask(3, { dueAt: new Date(1965, 4, 1).getTime() }), // due before 1970
      ],
    });
    const first = await run(text);
    expect(first.changed).toBe(true);
    expect(first.message).toBe(
      '导入完成：新增 3 · 更新 0 · 跳过 0 · 标签 0 · 关联 0' +
        '。已导入但有改动：1 个任务的分类不在备份里，已归入未分类；1 个子任务的上级任务不在，已改为独立任务；1 个任务的截止日期早于 1970 年，已改为没有截止日期',
    );
    const again = await run(text);
    expect(again.leftOut).toMatchObject({ uncategorized: 0, orphaned: 0, undated: 0 });
    expect(again.message).toBe('导入完成：新增 0 · 更新 0 · 跳过 3 · 标签 0 · 关联 0。本机数据没有变化');
  });

  it('tells a store left as it was from one that took something new', async () => {
    await s.repo.upsertFull(task({ id: 1, updatedAt: NOW }));
    await s.repo.setTaskTags(1, ['读书'], NOW);
    const stored = { tasks: [docTask(1, { updatedAt: NOW })], tags: [{ id: 7, name: '读书' }] };
    const cases: Array<[string, Parameters<typeof docText>[0], boolean]> = [
      ['nothing newer, a link held already', { ...stored, taskTags: [{ taskId: 1, tagId: 7 }] }, false],
      [
        'a link the store did not hold',
        { ...stored, tags: [...stored.tags, { id: 8, name: '写作' }], taskTags: [{ taskId: 1, tagId: 8 }] },
        true,
      ],
      ['a category only', { tasks: [], categories: [{ id: 3, name: '副业' }] }, true],
      ['a category the store holds', { tasks: [], categories: [{ id: 3, name: '工作' }] }, false],
      ['a newer task', { tasks: [docTask(1, { updatedAt: NOW + 1 })] }, true],
    ];
    for (const [what, doc, changed] of cases) {
      const r = await run(docText(doc));
      expect([r.status, r.changed], what).toEqual(['ok', changed]);
      expect(r.message.endsWith('。本机数据没有变化'), what).toBe(!changed);
    }
  });

  it('failed writes below the share that undoes the import are counted and named too; a clean import names nothing', async () => {
    const tasks = Array.from({ length: 40 }, (_, i) => docTask(i + 1));
    const text = docText({ tasks, tags: [{ id: 1, name: 't' }], taskTags: tasks.map((t) => ({ taskId: t.id as number, tagId: 1 })) });
    const port = failingPort(s.port, { failTasks: (n) => n === 3, failLinks: (n) => n === 5 });
    const r = await run(text, port);
    expect(r.status).toBe('ok');
    expect(r.leftOut).toMatchObject({ tasksFailed: 1, linksFailed: 1, linksUnplaced: 1 });
    expect(r.message).toBe(
      '导入完成：新增 39 · 更新 0 · 跳过 0 · 标签 1 · 关联 38。未导入：1 条任务写入失败，1 条标签关联的任务或标签不存在，1 条标签关联写入失败',
    );
    const again = await run(docText({ tasks: [docTask(1, { updatedAt: NOW })] }));
    expect(again.message).toBe('导入完成：新增 0 · 更新 1 · 跳过 0 · 标签 0 · 关联 0');
  });
});

describe('subtasks', () => {
  function parents(tasks: Task[]): Record<number, number> {
    return Object.fromEntries(tasks.map((t) => [t.id, t.parentId]));
  }

  it('re-attaches to the top document ancestor, or to the first stored task on the way', () => {
    const doc = [
      task({ id: 1 }),
      task({ id: 2, parentId: 1 }),
      task({ id: 3, parentId: 2 }), // under a document subtask → top of the chain
      task({ id: 4, parentId: 99 }), // unknown parent → top level
      task({ id: 5, parentId: 6 }), // 5 and 6 name each other
      task({ id: 6, parentId: 5 }),
      task({ id: 7, parentId: 50 }), // stored task outside the document → unchanged
      task({ id: 8, parentId: 9 }), // document task under a stored task
      task({ id: 9, parentId: 50 }),
    ];
    fixParentIds(doc, new Set([50, ...doc.map((t) => t.id)]));
    expect(parents(doc)).toEqual({ 1: 0, 2: 1, 3: 1, 4: 0, 5: 0, 6: 0, 7: 50, 8: 50, 9: 50 });
  });

  it.each([
    [32, 'the 32nd ancestor is still reached', 1],
    [33, 'a chain of 33 above the task makes it top-level', 0],
  ])('chain of %i document ancestors: %s', (depth, _name, top) => {
    const doc = [task({ id: 1 })];
    for (let id = 2; id <= depth; id++) doc.push(task({ id, parentId: id - 1 }));
    const leaf = task({ id: 1000, parentId: depth });
    doc.push(leaf);
    fixParentIds(doc, new Set(doc.map((t) => t.id)));
    expect(leaf.parentId).toBe(top);
  });
});

describe('rollback thresholds', () => {
  /** Stored tasks 1..30 with reminder and follow-up settings that no import should reset. */
  async function seedStored(): Promise<void> {
    for (let id = 1; id <= 30; id++) {
      await s.repo.upsertFull(
        task({ id, title: 'stored ' + id, updatedAt: 100, reminderId: 1000 + id, nagMinutes: 15, nagId2: 7, nagId3: 8 }),
      );
    }
  }

  /** n document tasks: ids 1..10 update stored tasks, the rest are new (ids from 101). */
  function docOf(n: number): string {
    const rows = [];
    for (let i = 0; i < n; i++)
      rows.push(i < 10 ? docTask(i + 1, { updatedAt: 200, title: 'new ' + i }) : docTask(100 + i, { title: 'new ' + i }));
    return docText({ tasks: rows });
  }

  it.each([
    ['1 failed of 20 (exactly 5 %)', 20, [5], 'ok'],
    ['1 failed of 19', 19, [5], 'failed-rolled-back'],
    ['20 failed in a row among 400 (5 %)', 400, Array.from({ length: 20 }, (_, i) => 100 + i), 'failed-rolled-back'],
    ['20 failed, never two in a row, among 400', 400, Array.from({ length: 20 }, (_, i) => 10 + 20 * i), 'ok'],
    ['every write failed', 25, Array.from({ length: 25 }, (_, i) => i + 1), 'failed-rolled-back'],
  ])('%s → %s', async (_name, n, failing, status) => {
    await seedStored();
    const before = await dump(s);
    const fail = new Set(failing as number[]);
    const r = await run(docOf(n), failingPort(s.port, { failTasks: (call) => call <= n && fail.has(call) }));
    expect(r.status).toBe(status);
    if (status === 'failed-rolled-back') {
      expect(await dump(s)).toEqual(before);
      expect(r.message).toBe('导入失败，任务已回滚到导入前的状态（新建的分类、标签和关联仍保留）');
    } else {
      expect(r.counts.added + r.counts.updated).toBe(n - fail.size);
    }
  });

  it('a rollback restores only what the import wrote; skipped and outside tasks keep their settings', async () => {
    await seedStored();
    const before = await dump(s);
    s.rec.clear();
    // task 1 newer (written), task 2 older (skipped), 18 new tasks of which two fail: 2 of 19 writes
    const rows = [docTask(1, { updatedAt: 200 }), docTask(2, { updatedAt: 50 })];
    for (let i = 0; i < 18; i++) rows.push(docTask(200 + i));
    const r = await run(docText({ tasks: rows }), failingPort(s.port, { failTasks: (call) => call === 3 || call === 4 }));
    expect(r.status).toBe('failed-rolled-back');
    expect(await dump(s)).toEqual(before);
    const statements = s.rec.log.filter((x) => x.kind === 'execute').map((x) => x.query.slice(0, 28));
    // the rollback writes back task 1 only, after one DELETE of the added tasks
    expect(statements.filter((q) => q.startsWith('DELETE FROM tasks')).length).toBe(1);
    // every whole-record write: an INSERT of a new row or the UPDATE of a stored one (id first)
    const upserts = s.rec.log.filter(
      (x) => x.query.startsWith('INSERT INTO tasks (id,') || x.query.startsWith('UPDATE tasks SET title = $2'),
    );
    expect(upserts.map((x) => x.values[0])).toEqual([1, 200, ...Array.from({ length: 15 }, (_, i) => 203 + i), 1]);
  });

  it.each([
    ['19 failed links of 19 force nothing', 19, 19, 'ok'],
    ['20 failed links of 399 force the rollback', 399, 20, 'failed-rolled-back'],
    ['20 failed links of 400 do not', 400, 20, 'ok'],
  ])('%s', async (_name, links, failed, status) => {
    const tags = [1, 2, 3, 4, 5].map((id) => ({ id, name: 'tag' + id }));
    const tasks = [];
    const taskTags = [];
    for (let i = 0; i < links; i++) {
      const taskId = 1 + Math.floor(i / 5);
      if (i % 5 === 0) tasks.push(docTask(taskId));
      taskTags.push({ taskId, tagId: (i % 5) + 1 });
    }
    const before = await dump(s);
    const r = await run(docText({ tasks, tags, taskTags }), failingPort(s.port, { failLinks: (call) => call <= failed }));
    expect(r.status).toBe(status);
    expect(vi.mocked(console.warn)).toHaveBeenCalledWith(`[Importer] taskTags failed lines=${failed}`);
    expect(r.counts.linksAdded).toBe(links - failed);
    if (status === 'failed-rolled-back') {
      // the tasks are as before; the tags and links the import made stay, as the message says
      expect((await dump(s)).tasks).toEqual(before.tasks);
      expect((await s.repo.listTags()).length).toBe(5);
    }
  });

  it('a rollback leaves the older category texts that the agent server wrote as they were', async () => {
    await seedStored();
    // The agent server writes the older text column; the pages never do.
    for (const [id, text] of [
      [1, 'life'],
      [2, '会议'],
      [3, 'health'],
      [11, ''],
    ] as const) {
      await s.db.execute('UPDATE tasks SET category = $2 WHERE id = $1', [id, text]);
    }
    const before = await dump(s);
    const rows = [];
    for (let i = 1; i <= 19; i++) rows.push(docTask(i, { updatedAt: 200, title: 'imported ' + i, category: 'study' }));
    const r = await run(docText({ tasks: rows }), failingPort(s.port, { failTasks: (call) => call === 19 }));
    expect(r.status).toBe('failed-rolled-back');
    expect(await dump(s)).toEqual(before);
  });

  it('a rollback whose restore fails reports "failed"', async () => {
    await seedStored();
    const rows = [];
    for (let i = 1; i <= 19; i++) rows.push(docTask(i, { updatedAt: 200 }));
    const r = await run(docText({ tasks: rows }), failingPort(s.port, { failTasks: (call) => call === 19 || call > 19 }));
    expect(r.status).toBe('failed');
    expect(vi.mocked(console.error)).toHaveBeenCalledWith('[Importer] rollback incomplete');
    expect(vi.mocked(console.error)).toHaveBeenCalledWith('[Importer] write failed lines=1 links=0, rollback');
  });
});

describe('a failure at any write', () => {
  async function seedBase(store: Store): Promise<void> {
    await store.repo.upsertFull(task({ id: 1, title: 'old', updatedAt: 100, reminderId: 9, nagMinutes: 5 }));
    await store.repo.upsertFull(task({ id: 2, title: 'keep', updatedAt: 900 }));
    await store.repo.setTaskTags(1, ['old tag'], NOW);
  }

  const text = docText({
    categories: [
      { id: 1, name: '工作' },
      { id: 7, name: '新分类' },
    ],
    tags: [
      { id: 1, name: 'old tag' },
      { id: 2, name: 'fresh' },
    ],
    tasks: [
      docTask(1, { updatedAt: 200, categoryId: 7 }),
      docTask(2, { updatedAt: 100 }),
      docTask(3, { parentId: 1 }),
      docTask(4, { categoryId: 1 }),
    ],
    taskTags: [
      { taskId: 1, tagId: 2 },
      { taskId: 3, tagId: 1 },
      { taskId: 4, tagId: 2 },
    ],
  });

  it('leaves the store as before or as after, never in between', async () => {
    await seedBase(s);
    const before = await dump(s);
    s.rec.clear();
    expect((await run(text)).status).toBe('ok');
    const after = await dump(s);
    const writes = s.rec.log.filter((x) => x.kind === 'execute').length;
    expect(writes).toBeGreaterThan(8);
    expect(after).not.toEqual(before);

    for (let n = 1; n <= writes; n++) {
      const t = await openStore();
      try {
        await seedBase(t);
        let count = 0;
        const inner = t.rec.execute.bind(t.rec);
        t.rec.execute = async (q, v) => {
          count++;
          if (count === n) {
            t.rec.log.push({ kind: 'execute', query: q, values: v ?? [] });
            throw 'database is locked';
          }
          return inner(q, v);
        };
        const r = await run(text, t.port);
        t.rec.execute = inner;
        const state = await dump(t);
        expect([before, after], `failure at write ${n}`).toContainEqual(state);
        const isAfter = JSON.stringify(state) === JSON.stringify(after);
        expect(r.status, `failure at write ${n}`).toBe(isAfter ? 'ok' : 'failed-clean');
      } finally {
        await t.close();
      }
    }
  });
});

describe('batched writes', () => {
  /** The port without its batch calls: every write and link goes alone, as one awaited call. */
  function oneByOne(port: ImportPort): ImportPort {
    const strip = (p: ImportPort): ImportPort => {
      const { writeFullBatch: _w, addTaskTagBatch: _l, ...rest } = p;
      return { ...rest, withTx: (work) => p.withTx((tx) => work(strip(tx))) };
    };
    return strip(port);
  }

  it('leave the same store and answer the same counts as one write at a time', async () => {
    const seed = async (store: Store) => {
      await seedVaried(store);
      await store.repo.upsertFull(task({ id: 40, title: 'stored', updatedAt: 100, reminderId: 7, nagMinutes: 5 }));
      await store.db.execute("UPDATE tasks SET category = 'life' WHERE id = 40");
    };
    const rows: unknown[] = [docTask(40, { updatedAt: 200, title: 'newer', category: 'study' })];
    for (let i = 0; i < 1200; i++) rows.push(docTask(1000 + i, { title: '批量 ' + i, parentId: i % 7 === 0 ? 40 : 0, priority: i % 4 }));
    // the same id twice: the second row is decided on the first one's write
    rows.push(docTask(1000, { title: 'again', updatedAt: NOW }));
    const tags = [
      { id: 1, name: '甲' },
      { id: 2, name: '乙' },
    ];
    const taskTags = Array.from({ length: 1100 }, (_, i) => ({ taskId: 1000 + i, tagId: 1 + (i % 2) }));
    const text = docText({ tasks: rows, tags, taskTags });

    const other = await openStore();
    try {
      await seed(s);
      await seed(other);
      const batched = await run(text);
      const single = await run(text, oneByOne(other.port));
      expect(batched.status).toBe('ok');
      expect(batched.counts).toEqual({ added: 1200, updated: 2, skipped: 0, tagsAdded: 2, linksAdded: 1100, skippedInvalid: 0 });
      expect(single.counts).toEqual(batched.counts);
      expect(await dump(s)).toEqual(await dump(other));
      const stored = await s.repo.queryById(40);
      expect(stored?.title).toBe('newer');
      expect((await s.db.select('SELECT category FROM tasks WHERE id = 40'))[0].category).toBe('life');
    } finally {
      await other.close();
    }
  });

  it('a failure of any statement inside a batch leaves the store as before or as after', async () => {
    const rows: unknown[] = [docTask(1, { updatedAt: 200 })];
    for (let i = 0; i < 6; i++) rows.push(docTask(10 + i));
    const text = docText({
      tasks: rows,
      tags: [{ id: 1, name: 'x' }],
      taskTags: [
        { taskId: 10, tagId: 1 },
        { taskId: 11, tagId: 1 },
      ],
    });
    const seed = async (store: Store) => {
      await store.repo.upsertFull(task({ id: 1, title: 'old', updatedAt: 100 }));
    };
    await seed(s);
    const before = await dump(s);
    s.rec.clear();
    expect((await run(text)).status).toBe('ok');
    const after = await dump(s);
    const batchedWrites = s.rec.log.filter(
      (x) =>
        x.query.startsWith('INSERT INTO tasks (id,') ||
        x.query.startsWith('UPDATE tasks SET title = $2') ||
        x.query.startsWith('INSERT OR IGNORE INTO task_tags'),
    ).length;
    expect(batchedWrites).toBe(9);

    for (let n = 1; n <= batchedWrites; n++) {
      const t = await openStore();
      try {
        await seed(t);
        let count = 0;
        t.rec.failWhen = (q) => {
          if (!(
            q.startsWith('INSERT INTO tasks (id,') ||
            q.startsWith('UPDATE tasks SET title = $2') ||
            q.startsWith('INSERT OR IGNORE INTO task_tags')
          ))
            return null;
          count++;
          return count === n ? 'database is locked' : null;
        };
        const r = await run(text, t.port);
        t.rec.failWhen = null;
        expect(await dump(t), `failure at batched write ${n}`).toEqual(before);
        expect(r.status, `failure at batched write ${n}`).toBe('failed-clean');
      } finally {
        await t.close();
      }
    }
    expect(after).not.toEqual(before);
  });
});

describe('batches in flight', () => {
  interface Held {
    writes: readonly FullWrite[];
    answer(ok: (i: number) => boolean): void;
    refuse(error: unknown): void;
  }

  /** The store's port whose batch writes wait until the test answers them (without writing). */
  function heldPort(): { port: ImportPort; calls: Held[] } {
    const calls: Held[] = [];
    const port: ImportPort = {
      ...s.port,
      writeFullBatch: (writes) =>
        new Promise<boolean[]>((resolve, reject) => {
          calls.push({ writes, answer: (ok) => resolve(writes.map((_, i) => ok(i))), refuse: reject });
        }),
    };
    return { port, calls };
  }

  const ids = (writes: readonly FullWrite[]) => writes.map((w) => w.task.id);
  const range = (from: number, n: number) => Array.from({ length: n }, (_, i) => from + i);
  const newTasks = (n: number) => range(1, n).map((id) => task({ id }));

  it('sends the next batches before the first is answered and takes the answers in the order sent', async () => {
    const { port, calls } = heldPort();
    const written: number[] = [];
    const done = writeTasks(port, newTasks(BATCHES_IN_FLIGHT * WRITE_BATCH + 10), new Map(), written);
    await vi.waitFor(() => expect(calls.length).toBe(BATCHES_IN_FLIGHT), PATIENCE);
    // the last batch answers first, the one before it fails whole, the first fails its last write
    calls[2].answer(() => true);
    calls[1].answer(() => false);
    await new Promise((r) => setTimeout(r, 0));
    expect(calls.length).toBe(BATCHES_IN_FLIGHT);
    calls[0].answer((i) => i < WRITE_BATCH - 1);
    await vi.waitFor(() => expect(calls.length).toBe(BATCHES_IN_FLIGHT + 1), PATIENCE);
    calls[3].answer(() => true);
    const tally = await done;
    expect(tally).toEqual({ add: 2 * WRITE_BATCH + 9, upd: 0, skip: 0, fail: WRITE_BATCH + 1, streak: WRITE_BATCH + 1 });
    expect(written).toEqual([...range(1, WRITE_BATCH - 1), ...range(2 * WRITE_BATCH + 1, WRITE_BATCH + 10)]);
  });

  it('decides a record whose id waits for an answer only after that answer', async () => {
    const { port, calls } = heldPort();
    const tasks = [...newTasks(WRITE_BATCH + 5), task({ id: 3, title: 'again', updatedAt: NOW })];
    const stored = new Map<number, Task>();
    const done = writeTasks(port, tasks, stored);
    await vi.waitFor(() => expect(calls.length).toBe(2), PATIENCE);
    await new Promise((r) => setTimeout(r, 0));
    expect(calls.length).toBe(2);
    calls[0].answer(() => true);
    calls[1].answer(() => true);
    await vi.waitFor(() => expect(calls.length).toBe(3), PATIENCE);
    expect(calls[2].writes).toEqual([{ task: tasks.at(-1), exists: true }]);
    calls[2].answer(() => true);
    expect(await done).toMatchObject({ add: WRITE_BATCH + 5, upd: 1 });
    expect(stored.get(3)?.title).toBe('again');
  });

  it('a batch call that fails stops the sending and passes its failure on once every call sent has settled', async () => {
    const { port, calls } = heldPort();
    let settled = false;
    const done = writeTasks(port, newTasks(5 * WRITE_BATCH), new Map()).finally(() => {
      settled = true;
    });
    done.catch(() => undefined);
    await vi.waitFor(() => expect(calls.length).toBe(BATCHES_IN_FLIGHT), PATIENCE);
    calls[0].refuse('database is locked');
    calls[1].answer(() => true);
    await new Promise((r) => setTimeout(r, 0));
    expect(settled).toBe(false);
    calls[2].answer(() => true);
    await expect(done).rejects.toBe('database is locked');
    expect(calls.map((c) => ids(c.writes)[0])).toEqual([1, WRITE_BATCH + 1, 2 * WRITE_BATCH + 1]);
  });

  it('an import whose batch call fails is undone whole by its transaction', async () => {
    await s.repo.upsertFull(task({ id: 1, title: 'old', updatedAt: 100 }));
    const before = await dump(s);
    let n = 0;
    const port = failingPort(s.port, {});
    const broken: ImportPort = {
      ...port,
      withTx: (work) =>
        port.withTx((tx) =>
          work({
            ...tx,
            writeFullBatch: (writes) => (++n === 2 ? Promise.reject('disk I/O error') : tx.writeFullBatch!(writes)),
          }),
        ),
    };
    const rows = [docTask(1, { updatedAt: 200 }), ...range(10, 3 * WRITE_BATCH).map((id) => docTask(id))];
    const r = await run(docText({ tasks: rows }), broken);
    expect(r.status).toBe('failed-clean');
    expect(await dump(s)).toEqual(before);
  });
});
