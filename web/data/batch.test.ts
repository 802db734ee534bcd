import { completeSelected, deleteSelected, rescheduleSelectedTomorrow } from './batch';
import { restoreSnapshot } from './edits';
import { placeholderReminderPort } from './reminderPort';
import { defaultTask } from './task';
import { local, openTestDb, useTimeZone, type TestDb } from './testing/harness';

useTimeZone('Asia/Shanghai');

const NOW = local(2026, 3, 10, 9, 30);
let t: TestDb;
let warn: ReturnType<typeof vi.spyOn>;

beforeEach(async () => {
  t = await openTestDb();
  warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
});
afterEach(async () => {
  warn.mockRestore();
  await t.close();
});

const add = (title: string, extra: Record<string, unknown> = {}) => t.repo.insert({ ...defaultTask(NOW), title, ...extra });
const deps = () => ({ tasks: t.repo, tags: t.repo, reminder: placeholderReminderPort() });

describe('completeSelected', () => {
  it('completes the open tasks only, continues a repeating series, and skips missing ids', async () => {
    const a = await add('a');
    const done = await add('b', { done: true, doneAt: NOW });
    const daily = await add('晨跑', { dueAt: local(2026, 3, 10, 7), repeatRule: 'd:1::0' });
    expect(await completeSelected(deps(), [a, done, daily, 999], NOW)).toBe(2);
    expect((await t.repo.queryById(a))!.done).toBe(true);
    // The done one was not toggled back open.
    expect((await t.repo.queryById(done))!.done).toBe(true);
    const series = (await t.repo.queryAllForExport()).filter((x) => x.title === '晨跑');
    expect(series.map((x) => [x.done, x.dueAt])).toEqual([
      [true, local(2026, 3, 10, 7)],
      [false, local(2026, 3, 11, 7)],
    ]);
  });

  it('passes a repository failure on', async () => {
    const a = await add('a');
    t.rec.failWhen = (q) => (q.startsWith('UPDATE tasks SET done') ? 'database is locked' : null);
    await expect(completeSelected(deps(), [a], NOW)).rejects.toBe('database is locked');
  });
});

describe('rescheduleSelectedTomorrow', () => {
  it('moves every existing task, done ones too, to tomorrow as all-day', async () => {
    const a = await add('a', { dueAt: local(2026, 3, 12, 15), startAt: local(2026, 3, 12, 14) });
    const b = await add('b', { done: true, doneAt: NOW });
    expect(await rescheduleSelectedTomorrow(t.repo, [a, 999, b], NOW)).toBe(2);
    for (const id of [a, b]) {
      expect(await t.repo.queryById(id)).toMatchObject({ dueAt: local(2026, 3, 11), isAllDay: true, startAt: 0, updatedAt: NOW });
    }
  });
});

describe('deleteSelected', () => {
  it('takes one snapshot of every tree (a subtask of a selected task once) and deletes them', async () => {
    const root = await add('装修');
    const child = await add('买瓷砖', { parentId: root });
    const other = await add('交房租');
    await t.repo.setTaskTags(child, ['家'], NOW);
    const { snapshot, failure } = await deleteSelected({ tasks: t.repo, tags: t.repo }, [root, child, other]);
    expect(failure).toBeNull();
    expect(snapshot).toMatchObject({ rootId: root, title: '装修' });
    expect(snapshot!.tasks.map((x) => x.id).sort()).toEqual([root, child, other].sort());
    expect(await t.repo.queryAllForExport()).toEqual([]);
    await restoreSnapshot({ tasks: t.repo, tags: t.repo }, snapshot!, NOW);
    expect((await t.repo.queryAllForExport()).length).toBe(3);
    expect(await t.repo.listTagNames(child)).toEqual(['家']);
  });

  it('deletes nothing when none of the ids exists any more', async () => {
    const keep = await add('keep');
    expect(await deleteSelected({ tasks: t.repo, tags: t.repo }, [998, 999])).toEqual({ snapshot: null, failure: null });
    expect(await t.repo.queryById(keep)).not.toBeNull();
  });

  it('reports a failure part-way with the snapshot, so what went stays restorable', async () => {
    const a = await add('a');
    const b = await add('b');
    t.rec.failWhen = (q, v) => (q.startsWith('DELETE FROM tasks') && v[0] === b ? 'disk I/O error' : null);
    const { snapshot, failure } = await deleteSelected({ tasks: t.repo, tags: t.repo }, [a, b]);
    expect(failure).toEqual({ error: 'disk I/O error' });
    expect(await t.repo.queryById(a)).toBeNull();
    t.rec.failWhen = null;
    await restoreSnapshot({ tasks: t.repo, tags: t.repo }, snapshot!, NOW);
    expect((await t.repo.queryAllForExport()).map((x) => x.title).sort()).toEqual(['a', 'b']);
  });
});
