import type { Category, Tag, TaskTagRow } from '../data/task';
import { EXPORT_PAGE_ROWS } from '../data/exportPages';
import {
  backupDocumentSlices,
  backupDocumentText,
  backupPagesOf,
  buildBackupDocument,
  gatherExportData,
  serializeBackupDocument,
  type ExportData,
  type ExportSource,
} from './backupDocument';
import { NOW, openStore, task, type Store } from './testing/fixtures';

const TASK_KEYS = [
  'id',
  'title',
  'note',
  'dueAt',
  'startAt',
  'isAllDay',
  'remindMinutes',
  'priority',
  'category',
  'categoryId',
  'done',
  'doneAt',
  'createdAt',
  'updatedAt',
  'parentId',
  'repeatRule',
];
const WITHOUT_START = TASK_KEYS.filter((k) => k !== 'startAt');

function category(id: number, sort: number): Category {
  return { id, name: 'c' + id, color: '#000000', sort, createdAt: 9 };
}

describe('buildBackupDocument', () => {
  it('writes the eight root keys and each record kind in its fixed key order', () => {
    const tag: Tag = { id: 4, name: '读书', nameKey: '读书', color: 'brand', createdAt: 7 };
    const link: TaskTagRow = { taskId: 1, tagId: 4, name: '读书', color: 'brand' };
    const doc = buildBackupDocument([task({ id: 1, dueAt: 100, startAt: 50 })], [tag], [link], NOW, '0.31.1', [category(1, 1)]);
    expect(Object.keys(doc)).toEqual(['format', 'version', 'exportedAt', 'appVersion', 'tasks', 'tags', 'taskTags', 'categories']);
    expect(doc).toMatchObject({ format: 'mirv-backup', version: 1, exportedAt: NOW, appVersion: '0.31.1' });
    expect(Object.keys(doc.tasks[0])).toEqual(TASK_KEYS);
    expect(doc.tags).toEqual([{ id: 4, name: '读书', color: 'brand', createdAt: 7 }]);
    expect(Object.keys(doc.tags[0])).toEqual(['id', 'name', 'color', 'createdAt']);
    expect(doc.taskTags).toEqual([{ taskId: 1, tagId: 4 }]);
    expect(Object.keys(doc.categories[0])).toEqual(['id', 'name', 'color', 'sort']);
  });

  it.each([
    ['no start', 0, 100, false],
    ['start equal to due', 100, 100, false],
    ['start after due', 150, 100, false],
    ['start without a due', 50, 0, false],
    ['start inside (0, due)', 50, 100, true],
  ])('startAt present only for a start inside (0, due): %s', (_name, startAt, dueAt, present) => {
    const [rec] = buildBackupDocument([task({ id: 1, startAt, dueAt })], [], [], NOW, 'v', []).tasks;
    expect(Object.keys(rec)).toEqual(present ? TASK_KEYS : WITHOUT_START);
  });

  it('sorts copies of tasks by id and categories by sort then id; tags and links keep their order', () => {
    const tasks = [task({ id: 3 }), task({ id: 1, done: true }), task({ id: 2, parentId: 3 })];
    const cats = [category(5, 2), category(2, 1), category(1, 2)];
    const tags: Tag[] = [9, 2].map((id) => ({ id, name: 't' + id, nameKey: 't' + id, color: 'brand', createdAt: 0 }));
    const links: TaskTagRow[] = [
      { taskId: 7, tagId: 99, name: '', color: '' },
      { taskId: 1, tagId: 9, name: 't9', color: 'brand' },
    ];
    const doc = buildBackupDocument(tasks, tags, links, NOW, 'v', cats);
    expect(doc.tasks.map((t) => t.id)).toEqual([1, 2, 3]);
    expect(doc.categories.map((c) => c.id)).toEqual([2, 1, 5]);
    expect(doc.tags.map((t) => t.id)).toEqual([9, 2]);
    expect(doc.taskTags).toEqual([
      { taskId: 7, tagId: 99 },
      { taskId: 1, tagId: 9 },
    ]);
    expect(tasks.map((t) => t.id)).toEqual([3, 1, 2]);
    expect(cats.map((c) => c.id)).toEqual([5, 2, 1]);
  });
});

describe('serializeBackupDocument', () => {
  it('is one compact line with minimal escapes; Chinese text stays as it is and reads back unchanged', () => {
    const title = '买"牛奶"\\备用\n第二行\t\u0001';
    const doc = buildBackupDocument([task({ id: 1, title, reminderId: 5, nagMinutes: 15 })], [], [], NOW, '0.31.1', []);
    const text = serializeBackupDocument(doc);
    expect(text).not.toMatch(/[\n\r]|": | ,/);
    expect(text).toContain('"title":"买\\"牛奶\\"\\\\备用\\n第二行\\t\\u0001"');
    expect(text).not.toContain('reminderId');
    expect(text).not.toContain('nag');
    expect(JSON.parse(text).tasks[0].title).toBe(title);
    expect(text.startsWith('{"format":"mirv-backup","version":1,"exportedAt":' + NOW + ',"appVersion":"0.31.1","tasks":[')).toBe(true);
  });
});

describe('backupDocumentText', () => {
  const tags: Tag[] = [9, 2].map((id) => ({ id, name: 't"' + id, nameKey: 't' + id, color: 'brand', createdAt: id }));
  const links: TaskTagRow[] = [
    { taskId: 7, tagId: 99, name: '', color: '' },
    { taskId: 1, tagId: 9, name: 't9', color: 'brand' },
  ];
  it.each([
    ['an empty store', [], [], [], []],
    ['one of each', [task({ id: 1, startAt: 5, dueAt: 10 })], tags.slice(0, 1), links.slice(0, 1), [category(1, 1)]],
    [
      'unsorted records, escapes, a lone surrogate half, starts in and out of range',
      [
        task({ id: 3, title: '买"牛奶"\\\n\u0001\ud800' }),
        task({ id: 1, done: true, startAt: 50, dueAt: 100 }),
        task({ id: 2, parentId: 3, startAt: 100, dueAt: 100 }),
      ],
      tags,
      links,
      [category(5, 2), category(2, 1), category(1, 2)],
    ],
  ])('gives the very text of the whole document: %s', (_name, tasks, tagRows, linkRows, cats) => {
    const data = { tasks, tags: tagRows, taskTags: linkRows, categories: cats };
    const whole = serializeBackupDocument(buildBackupDocument(tasks, tagRows, linkRows, NOW, '0.31.1', cats));
    expect(backupDocumentText(data, NOW, '0.31.1')).toBe(whole);
  });
});

describe('backupDocumentSlices', () => {
  /** A repository facade over records in memory (no database handle: the whole-store reads, cut into pages). */
  const source = (data: ExportData): ExportSource => {
    const reads = {
      queryAllForExport: async () => data.tasks,
      listTags: async () => data.tags,
      loadAllTaskTagsRaw: async () => data.taskTags,
      listCategories: async () => data.categories,
    };
    return { tasks: { ...reads, readSnapshot: (fn) => fn(reads) }, tags: reads, categories: reads };
  };
  const joined = async (slices: AsyncIterable<string> | null) => {
    const parts: string[] = [];
    for await (const slice of slices ?? []) parts.push(slice);
    return parts;
  };

  it('gives the very text of the whole document in slices of a page of records at most', async () => {
    const tasks = Array.from({ length: 3 * EXPORT_PAGE_ROWS + 3 }, (_, i) => task({ id: 4 * EXPORT_PAGE_ROWS - i, title: 't"' + i }));
    const link = { taskId: 1, tagId: 2, name: 'x', color: 'brand' };
    const data = { tasks, tags: [], taskTags: [link, link, { ...link, taskId: -4 }], categories: [category(2, 1), category(1, 1)] };
    const parts = await joined(await backupDocumentSlices(backupPagesOf(source(data)), NOW, '0.31.1'));
    expect(parts.join('')).toBe(backupDocumentText(data, NOW, '0.31.1'));
    expect(parts.length).toBeGreaterThan(4);
    expect(Math.max(...parts.map((p) => p.length))).toBeLessThan(parts.join('').length / 3 + 1000);
  });

  it('gives nothing for a store without tasks, tags, links and categories; one list of them is enough', async () => {
    const none = { tasks: [], tags: [], taskTags: [], categories: [] };
    expect(await backupDocumentSlices(backupPagesOf(source(none)), NOW, '0.31.1')).toBeNull();
    const oneLink = { ...none, taskTags: [{ taskId: 9, tagId: 9, name: '', color: '' }] };
    expect((await joined(await backupDocumentSlices(backupPagesOf(source(oneLink)), NOW, '0.31.1'))).join('')).toBe(
      backupDocumentText(oneLink, NOW, '0.31.1'),
    );
  });
});

describe('gatherExportData', () => {
  let s: Store;
  beforeEach(async () => {
    s = await openStore();
  });
  afterEach(async () => {
    await s.close();
  });

  it('an empty store still gives all eight keys, with the seeded categories', async () => {
    const doc = JSON.parse(serializeBackupDocument(await buildFrom(s)));
    expect(doc.tasks).toEqual([]);
    expect(doc.tags).toEqual([]);
    expect(doc.taskTags).toEqual([]);
    expect(doc.categories.map((c: { name: string }) => c.name)).toEqual(['工作', '生活', '学习', '健康']);
  });

  it('reads the four lists one after the other in one transaction of the read connection, subtasks and done tasks included', async () => {
    const a = await s.repo.insert(task({ title: 'a' }));
    await s.repo.insert(task({ title: 'b', parentId: a, done: true, doneAt: 5 }));
    await s.repo.setTaskTags(a, ['x'], NOW);
    s.rec.clear();
    const data = await gatherExportData(s.facade);
    expect(data.tasks.map((t) => t.title)).toEqual(['a', 'b']);
    expect(data.taskTags.map((l) => [l.taskId, l.name])).toEqual([[a, 'x']]);
    expect(s.rec.log.every((r) => r.reader)).toBe(true);
    expect(s.rec.log.map((r) => r.query.split(' ').slice(0, 4).join(' '))).toEqual([
      'BEGIN',
      'SELECT * FROM tasks',
      'SELECT * FROM tags',
      expect.stringContaining('SELECT tt.task_id AS'),
      'SELECT * FROM categories',
      'COMMIT',
    ]);
  });
});

async function buildFrom(s: Store) {
  const d = await gatherExportData(s.facade);
  return buildBackupDocument(d.tasks, d.tags, d.taskTags, NOW, '0.31.1', d.categories);
}
