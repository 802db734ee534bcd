import { describe, expect, it } from 'vitest';
import { type RepoFacade } from '../../data/bootstrap';
import { local, useTimeZone, type TestDb } from '../../data/testing/harness';
import { eachTestDb } from '../../data/testing/facadeDb';
import { quickAddPreview, runQuickAdd } from './quickAddFlow';

let db: TestDb;
let repo: RepoFacade;
eachTestDb((d, r) => {
  db = d;
  repo = r;
});

for (const zone of ['Asia/Shanghai', 'America/New_York']) {
  describe(`quick add in ${zone}`, () => {
    useTimeZone(zone);

    it('makes the placeholder example a one-hour block tomorrow at 15:00', async () => {
      // The evening before the spring clock change in New York.
      const now = local(2025, 3, 8, 21, 10);
      const out = await runQuickAdd(repo, '明天下午3点 开会', local(2025, 3, 8), 60, now);
      expect(out).toMatchObject({ kind: 'added', toast: '已添加 · 明天 15:00' });
      const id = out.kind === 'added' ? out.id : 0;
      const row = await db.repo.queryById(id);
      expect(row).toMatchObject({
        title: '开会',
        startAt: local(2025, 3, 9, 15),
        dueAt: local(2025, 3, 9, 16),
        isAllDay: false,
        category: 'work',
        priority: 2,
        createdAt: now,
      });
    });

    it('files a line without a date on the selected day, all day', async () => {
      const now = local(2025, 10, 31, 10, 0);
      const selected = local(2025, 11, 3);
      const out = await runQuickAdd(repo, '开会', selected, 60, now);
      expect(out).toMatchObject({ kind: 'added', toast: '已添加 · 2025-11-03' });
      const row = await db.repo.queryById(out.kind === 'added' ? out.id : 0);
      expect(row).toMatchObject({ title: '开会', dueAt: selected, startAt: 0, isAllDay: true });
      expect(quickAddPreview('开会', selected, now)).toEqual({ hint: '2025-11-03', tags: [], refused: false });
    });

    it('refuses a line naming a day that does not exist, and stores nothing', async () => {
      const now = local(2027, 1, 20, 9, 0);
      expect(quickAddPreview('2月30日 交房租 #家', local(2027, 1, 20), now)).toEqual({ hint: '2月没有30日', tags: ['家'], refused: true });
      expect(await runQuickAdd(repo, '2月30日 交房租 #家', local(2027, 1, 20), 60, now)).toEqual({
        kind: 'refused',
        toast: '2月没有30日，未添加',
      });
      expect(await runQuickAdd(repo, '下个月29号 复查', local(2027, 1, 20), 60, now)).toEqual({
        kind: 'refused',
        toast: '2月没有29日，未添加',
      });
      expect(await db.repo.queryAllForExport()).toHaveLength(0);
      expect(await db.repo.listTags()).toHaveLength(0);
      // A day that exists is added as before.
      expect(await runQuickAdd(repo, '2月28日 交房租', local(2027, 1, 20), 60, now)).toMatchObject({
        kind: 'added',
        toast: '已添加 · 2月28日',
      });
    });

    it('refuses a line of tags only and counts the stored tags', async () => {
      const now = local(2025, 6, 2, 9, 0);
      expect(await runQuickAdd(repo, '#工作 #家', local(2025, 6, 2), 60, now)).toEqual({ kind: 'refused', toast: '标签后缺少任务标题' });
      expect(await db.repo.queryAllForExport()).toHaveLength(0);
      expect(await runQuickAdd(repo, '   ', local(2025, 6, 2), 60, now)).toEqual({ kind: 'ignored' });
      const out = await runQuickAdd(repo, '买菜 #家', local(2025, 6, 2), 60, now);
      expect(out).toMatchObject({ kind: 'added', toast: '已添加 · 2025-06-02 · 1 个标签' });
      expect(await db.repo.listTagNames(out.kind === 'added' ? out.id : 0)).toEqual(['家']);
      expect(quickAddPreview('#工作 #家', local(2025, 6, 2), now)).toEqual({ hint: '', tags: ['工作', '家'], refused: false });
      expect(quickAddPreview('后天 买菜 #家', local(2025, 6, 2), now)).toEqual({ hint: '6月4日', tags: ['家'], refused: false });
      expect(quickAddPreview('  ', local(2025, 6, 2), now)).toBeNull();
    });
  });
}

describe('quick add whose writes fail', () => {
  useTimeZone('Asia/Shanghai');
  const now = local(2025, 6, 2, 9, 0);

  it('says so when a tag link is not stored, and counts only the stored ones', async () => {
    let links = 0;
    db.rec.failWhen = (q) => (q.startsWith('INSERT OR IGNORE INTO task_tags') && ++links === 2 ? 'disk I/O error' : null);
    const out = await runQuickAdd(repo, '写周报 #工作 #周报', local(2025, 6, 2), 60, now);
    expect(out).toMatchObject({ kind: 'added', toast: '已添加 · 2025-06-02 · 1 个标签 · 有标签未保存' });
    expect(await db.repo.queryById(out.kind === 'added' ? out.id : 0)).toMatchObject({ title: '写周报' });
  });

  it('does not count a tag when the whole tag write throws', async () => {
    db.rec.failWhen = (q) => (q.startsWith('DELETE FROM task_tags') ? 'database is locked' : null);
    const out = await runQuickAdd(repo, '写周报 #工作', local(2025, 6, 2), 60, now);
    expect(out).toMatchObject({ kind: 'added', toast: '已添加 · 2025-06-02 · 有标签未保存' });
  });

  it('reports a failed insert and writes nothing else', async () => {
    db.rec.failWhen = (q) => (q.startsWith('INSERT INTO tasks') ? 'disk full' : null);
    expect(await runQuickAdd(repo, '写周报 #工作', local(2025, 6, 2), 60, now)).toEqual({ kind: 'failed', toast: '添加失败' });
    db.rec.failWhen = null;
    expect(await db.repo.listTags()).toHaveLength(0);
  });

  it('a store that refuses the write says why, not a bare 添加失败', async () => {
    const busy = '另一个程序正在使用数据库文件，改动没有保存，请稍后重试';
    // As the native half answers: the refusal (a busy one with SQLite's own words after it).
    for (const [answer, refusal] of [
      ['数据库文件只读，改动无法保存', '数据库文件只读，改动无法保存'],
      ['数据库文件已损坏，改动无法保存', '数据库文件已损坏，改动无法保存'],
      [`${busy}: database is locked`, busy],
    ]) {
      db.rec.failWhen = (q) => (q.startsWith('INSERT INTO tasks') ? answer! : null);
      expect(await runQuickAdd(repo, '写周报', local(2025, 6, 2), 60, now)).toEqual({ kind: 'failed', toast: '添加失败：' + refusal });
    }
  });
});
