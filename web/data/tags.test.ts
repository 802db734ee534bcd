import { extractTags, normalizeTagName, normalizeTagNames, stripTags, TAG_MAX_TOTAL, tagNameKey, validTagName } from './tags';
import { defaultTask } from './task';
import { openTestDb, type TestDb } from './testing/harness';

describe('tag model', () => {
  it('normalises names and keys', () => {
    expect(normalizeTagName('##  Work   Home ')).toBe('Work Home');
    expect(normalizeTagName('  #tag')).toBe('#tag');
    expect(validTagName(normalizeTagName('  #tag'))).toBe(false);
    expect(tagNameKey('#WORK')).toBe(tagNameKey('work'));
    expect(normalizeTagName('\u3000家务\u3000\u00A0清洁\uFEFF')).toBe('家务 清洁');
    expect(normalizeTagName('＃工作')).toBe('＃工作');
    expect(tagNameKey('＃工作')).not.toBe(tagNameKey('工作'));
  });

  it.each([
    ['x'.repeat(20), true],
    ['x'.repeat(21), false],
    ['', false],
    ['a，b', false],
    ['a,b', false],
    ['a、b', false],
    ['a;b', false],
    ['a；b', false],
    ['a#b', false],
    ['a b', true],
    ['＃工作', true],
    ['😀'.repeat(10), true],
    ['😀'.repeat(10) + 'x', false],
  ])('validTagName(%j) is %s', (name, ok) => {
    expect(validTagName(name)).toBe(ok);
  });

  it('accepts five distinct valid names, first spelling first', () => {
    expect(normalizeTagNames(['a', 'A', '#a', 'b,c', 'x'.repeat(21), 'c', 'd', 'e', 'f', 'g'])).toEqual(['a', 'c', 'd', 'e', 'f']);
  });

  it.each([
    ['买菜 #家务 #Home #home ##x #a,b', ['家务', 'Home'], '买菜 ##x #a,b'],
    ['#a #b #c #d #e #f 标题', ['a', 'b', 'c', 'd', 'e'], '#f 标题'],
    ['a#b', ['b'], 'a'],
    ['#a#b 任务', ['a', 'b'], '任务'],
    ['#家务，明天 洗衣', [], '#家务，明天 洗衣'],
    ['# 空 ＃全角', [], '# 空 ＃全角'],
    ['#x 中间 #X 重复', ['x'], '中间 重复'],
    ['标题\u3000#标签\u3000尾', ['标签'], '标题 尾'],
  ])('takes the tags out of %j', (text, tags, rest) => {
    expect(extractTags(text)).toEqual(tags);
    expect(stripTags(text)).toBe(rest);
  });
});

describe('tag statements', () => {
  let t: TestDb;
  beforeEach(async () => {
    t = await openTestDb();
  });
  afterEach(async () => {
    await t.close();
    vi.restoreAllMocks();
  });

  async function newTask(title = 'task'): Promise<number> {
    return t.repo.insert({ ...defaultTask(1), title });
  }

  it('finds a tag by key and creates none beyond the total limit', async () => {
    const work = await t.repo.ensureTag('Work', 10);
    expect(work).toEqual({ id: 1, name: 'Work', nameKey: 'work', color: 'brand', createdAt: 10 });
    expect(await t.repo.ensureTag('work', 20)).toEqual(work);
    const insert = t.conn.raw.prepare('INSERT INTO tags (name, name_key) VALUES (?, ?)');
    for (let i = 1; i < TAG_MAX_TOTAL; i++) insert.run('t' + i, 't' + i);
    expect(await t.repo.countTags()).toBe(200);
    t.rec.clear();
    expect(await t.repo.ensureTag('new', 1)).toBeNull();
    expect(t.rec.log.some((r) => r.kind === 'execute')).toBe(false);
    expect((await t.repo.ensureTag('T5', 1))?.name).toBe('t5');
  });

  it('sets at most five tags, replaces the old links, and clears with an empty list', async () => {
    const id = await newTask();
    expect(await t.repo.setTaskTags(id, ['z', 'b', 'B', 'a，x', 'c', 'd', 'e', 'f', 'g'], 5)).toBe(true);
    expect(await t.repo.listTagNames(id)).toEqual(['b', 'c', 'd', 'e', 'z']);
    expect(await t.repo.setTaskTags(id, ['\u3000新\u3000'], 6)).toBe(true);
    expect(await t.repo.listTagNames(id)).toEqual(['新']);
    expect(await t.repo.setTaskTags(id, [], 7)).toBe(true);
    expect(await t.repo.listTagNames(id)).toEqual([]);
    t.rec.clear();
    expect(await t.repo.setTaskTags(0, ['a'], 1)).toBe(false);
    expect(t.rec.log).toEqual([]);
  });

  it('reports a failed link insert and still writes the others', async () => {
    const id = await newTask();
    const err = vi.spyOn(console, 'error').mockImplementation(() => {});
    t.rec.failWhen = (q, v) => (q.startsWith('INSERT OR IGNORE INTO task_tags') && v[1] === 2 ? 'constraint failed' : null);
    expect(await t.repo.setTaskTags(id, ['a', 'b', 'c'], 1)).toBe(false);
    expect(err).toHaveBeenCalledWith(`[sqliteRepo] setTaskTags insert failed: taskId=${id} tagId=2`);
    expect(await t.repo.listTagNames(id)).toEqual(['a', 'c']);
  });

  it('clears links in batches of 200 and goes on after a failed batch', async () => {
    const ids = Array.from({ length: 450 }, (_, i) => i + 1);
    expect(await t.repo.clearTaskTags(ids)).toBe(true);
    expect(t.rec.log.map((r) => r.values.length)).toEqual([200, 200, 50]);
    expect(t.rec.log[2].query).toBe(
      'DELETE FROM task_tags WHERE task_id IN (' +
        ids
          .slice(0, 50)
          .map((_, i) => '$' + (i + 1))
          .join(',') +
        ')',
    );
    t.rec.clear();
    t.rec.failWhen = (_q, v) => (v[0] === 201 ? 'disk full' : null);
    const err = vi.spyOn(console, 'error').mockImplementation(() => {});
    expect(await t.repo.clearTaskTags(ids)).toBe(false);
    expect(t.rec.log).toHaveLength(3);
    expect(err).toHaveBeenCalledWith('[sqliteRepo] clearTaskTags failed: disk full');
    t.rec.clear();
    expect(await t.repo.clearTaskTags([])).toBe(true);
    expect(t.rec.log).toEqual([]);
  });

  it('loads links of top-level tasks by task then key, and the raw links of every task', async () => {
    const a = await newTask();
    const b = await newTask();
    const child = await t.repo.insert({ ...defaultTask(1), parentId: a });
    await t.repo.setTaskTags(b, ['Beta', 'alpha'], 1);
    await t.repo.setTaskTags(a, ['gamma'], 1);
    await t.repo.setTaskTags(child, ['sub'], 1);
    await t.repo.addTaskTag(999, 1, 1);
    await t.repo.addTaskTag(a, 999, 1);
    expect((await t.repo.loadAllTaskTags()).map((r) => [r.taskId, r.name])).toEqual([
      [a, 'gamma'],
      [b, 'alpha'],
      [b, 'Beta'],
    ]);
    const rawRows = await t.repo.loadAllTaskTagsRaw();
    expect(rawRows).toHaveLength(6);
    expect(rawRows).toContainEqual({ taskId: a, tagId: 999, name: '', color: '' });
    expect(await t.repo.listTags()).toHaveLength(4);
  });

  it('copies links to another task and adds a link twice without error', async () => {
    const a = await newTask();
    const b = await newTask();
    await t.repo.setTaskTags(a, ['x', 'y'], 1);
    expect(await t.repo.copyTaskTags(a, b, 9)).toBe(true);
    expect(await t.repo.listTagNames(b)).toEqual(['x', 'y']);
    expect(await t.repo.addTaskTag(b, 1, 9)).toBe(true);
    expect(await t.db.select('SELECT created_at FROM task_tags WHERE task_id = $1', [b])).toEqual([{ created_at: 9 }, { created_at: 9 }]);
  });

  it('searches by tag key and needs a key', async () => {
    const dated = await t.repo.insert({ ...defaultTask(1), dueAt: 500 });
    const undated = await newTask();
    const sub = await t.repo.insert({ ...defaultTask(1), parentId: dated });
    for (const id of [dated, undated, sub]) await t.repo.setTaskTags(id, ['Home'], 1);
    expect((await t.repo.queryByTagName('HOME')).map((x) => x.id)).toEqual([undated, dated]);
    t.rec.clear();
    expect(await t.repo.queryByTagName('#')).toEqual([]);
    expect(await t.repo.queryByTagName('   ')).toEqual([]);
    expect(t.rec.log).toEqual([]);
  });
});
