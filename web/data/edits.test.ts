import {
  childProgressText,
  deletedCountMessage,
  deletedMessage,
  deleteTaskTree,
  isTitleBlank,
  isTitleChanged,
  nextMondayStart,
  normalizeTitle,
  percentText,
  rescheduledMessage,
  rescheduledTask,
  rescheduleTargetDay,
  rescheduleTargetLabel,
  restoredCountMessage,
  restoredMessage,
  restoreSnapshot,
  retitledTask,
  snapshotTaskTree,
  snapshotTaskTrees,
  tagLine,
  tomorrowStart,
} from './edits';
import { defaultTask, type Task } from './task';
import { local, openTestDb, useTimeZone, type TestDb } from './testing/harness';

useTimeZone('America/New_York');

describe('taskEdits', () => {
  it('normalises titles and decides what is a change', () => {
    expect(normalizeTitle('  写  周报\u3000 ')).toBe('写 周报');
    expect(isTitleBlank(' \u3000\t')).toBe(true);
    expect(isTitleChanged('写周报  ', '写周报')).toBe(false);
    expect(isTitleChanged('   ', '写周报')).toBe(false);
    expect(isTitleChanged('写 月报', '写周报')).toBe(true);
    const task = { ...defaultTask(1), id: 3, title: '写周报' };
    expect(retitledTask(task, '写周报 ', 9)).toBeNull();
    expect(retitledTask({ ...task, id: 0 }, '新', 9)).toBeNull();
    expect(retitledTask(task, ' 新  标题 ', 9)).toEqual({ ...task, title: '新 标题', updatedAt: 9 });
  });

  it('finds the reschedule days and texts', () => {
    const monday = local(2025, 3, 10, 15);
    expect(nextMondayStart(monday)).toBe(local(2025, 3, 17));
    expect(nextMondayStart(local(2025, 3, 9, 23))).toBe(local(2025, 3, 10));
    expect(nextMondayStart(local(2025, 3, 5, 9))).toBe(local(2025, 3, 10));
    expect(tomorrowStart(local(2025, 3, 8, 22))).toBe(local(2025, 3, 9));
    expect(rescheduleTargetDay('bogus', monday)).toBe(local(2025, 3, 10));
    expect(['today', 'tomorrow', 'nextMonday', 'x'].map(rescheduleTargetLabel)).toEqual(['今天', '明天', '下周', '今天']);
    expect(rescheduledMessage('nextMonday')).toBe('已改到下周');
  });

  it('moves a timed task to an all-day date and clears a date', () => {
    const task: Task = {
      ...defaultTask(1),
      id: 4,
      dueAt: local(2025, 3, 7, 10),
      startAt: local(2025, 3, 7, 9),
      remindMinutes: 15,
      repeatRule: 'd:1::0',
      reminderId: 8,
    };
    expect(rescheduledTask(task, local(2025, 3, 8, 13), 50)).toEqual({
      ...task,
      dueAt: local(2025, 3, 8),
      isAllDay: true,
      startAt: 0,
      updatedAt: 50,
    });
    for (const day of [0, NaN, -1]) {
      expect(rescheduledTask({ ...task, isAllDay: true }, day, 60)).toEqual({
        ...task,
        dueAt: 0,
        startAt: 0,
        isAllDay: false,
        updatedAt: 60,
      });
    }
  });

  it('writes the delete and undo messages', () => {
    expect(deletedMessage('买菜')).toBe('已删除「买菜」');
    expect(deletedCountMessage(1, '买菜')).toBe('已删除「买菜」');
    expect(deletedCountMessage(2, '买菜')).toBe('已删除 2 项任务');
    expect(restoredMessage('买菜')).toBe('已恢复「买菜」');
    expect(restoredCountMessage(3, '买菜')).toBe('已恢复 3 项任务');
  });
});

describe('list helpers', () => {
  it('writes tag lines, child progress and percentages', () => {
    const rows = ['a', 'b', 'c', 'd'].map((name, i) => ({ taskId: 1, tagId: i + 1, name, color: 'brand' }));
    rows.push({ taskId: 2, tagId: 9, name: 'x', color: 'brand' });
    expect(tagLine(rows, 1)).toBe('#a #b #c …');
    expect(tagLine(rows, 2)).toBe('#x');
    expect(tagLine(rows, 3)).toBe('');
    expect(tagLine(rows.slice(0, 3), 1)).toBe('#a #b #c');
    expect(childProgressText([{ parentId: 5, total: 3, done: 1 }], 5)).toBe('1/3');
    expect(childProgressText([], 5)).toBe('');
    expect([percentText(1, 8), percentText(0, 0), percentText(1, 2), percentText(2, 3)]).toEqual(['13%', '0%', '50%', '67%']);
  });
});

describe('delete with undo', () => {
  let t: TestDb;
  beforeEach(async () => {
    t = await openTestDb();
  });
  afterEach(async () => {
    await t.close();
  });
  const deps = () => ({ tasks: t.repo, tags: t.repo });

  async function add(over: Partial<Task>): Promise<number> {
    return t.repo.insert({ ...defaultTask(1), ...over });
  }
  async function upsert(id: number, over: Partial<Task>): Promise<number> {
    await t.repo.upsertFull({ ...defaultTask(1), id, ...over });
    return id;
  }

  it('snapshots the task, then its subtasks by id, with a tag entry for each', async () => {
    const root = await upsert(3, { title: '项目' });
    await upsert(7, { parentId: root, title: 'b' });
    await upsert(5, { parentId: root, title: 'a' });
    await t.repo.setTaskTags(7, ['x'], 1);
    const s = (await snapshotTaskTree(deps(), root))!;
    expect(s.rootId).toBe(3);
    expect(s.title).toBe('项目');
    expect(s.tasks.map((x) => x.id)).toEqual([3, 5, 7]);
    expect(s.tags).toEqual([
      { taskId: 3, names: [] },
      { taskId: 5, names: [] },
      { taskId: 7, names: ['x'] },
    ]);
    expect(await snapshotTaskTree(deps(), 0)).toBeNull();
    expect(await snapshotTaskTree(deps(), 99)).toBeNull();
  });

  it('deletes the whole tree with its links and restores rows, done states and every tag', async () => {
    const root = await add({ title: '搬家', dueAt: local(2025, 3, 7), isAllDay: true, reminderId: 77 });
    const child = await add({ parentId: root, title: '打包', done: true, doneAt: 500 });
    const other = await add({ parentId: root, title: '叫车' });
    const grandchild = await add({ parentId: child, title: '买箱子' });
    const names = ['a', 'b', 'c', 'd', 'e', 'f', 'g'];
    for (const name of names) {
      const tag = (await t.repo.ensureTag(name, 1))!;
      await t.repo.addTaskTag(root, tag.id, 1);
    }
    await t.repo.setTaskTags(grandchild, ['细节'], 1);
    const before = await t.repo.queryAllForExport();

    const snapshot = (await snapshotTaskTree(deps(), root))!;
    expect(snapshot.tasks.map((x) => x.id)).toEqual([root, child, other, grandchild]);
    await deleteTaskTree(t.repo, root);
    expect(await t.repo.queryAllForExport()).toEqual([]);
    expect(await t.repo.loadAllTaskTagsRaw()).toEqual([]);

    await restoreSnapshot(deps(), snapshot, 900);
    expect(await t.repo.queryAllForExport()).toEqual(before);
    expect(await t.repo.listTagNames(root)).toEqual(names);
    expect(await t.repo.listTagNames(grandchild)).toEqual(['细节']);
  });

  it('stops at a cycle in the parent links', async () => {
    await upsert(1, { parentId: 3, title: 'a' });
    await upsert(2, { parentId: 1, title: 'b' });
    await upsert(3, { parentId: 2, title: 'c' });
    const s = (await snapshotTaskTree(deps(), 1))!;
    expect(s.tasks.map((x) => x.id)).toEqual([1, 2, 3]);
    await deleteTaskTree(t.repo, 1);
    expect(await t.repo.queryAllForExport()).toEqual([]);
  });

  it('snapshots a batch once per task, in selection order', async () => {
    const parent = await add({ title: '父' });
    const sub = await add({ parentId: parent, title: '子' });
    const s = (await snapshotTaskTrees(deps(), [sub, parent, sub, 0, 999]))!;
    expect(s.rootId).toBe(sub);
    expect(s.title).toBe('子');
    expect(s.tasks.map((x) => x.id)).toEqual([sub, parent]);
    expect(s.tags.map((e) => e.taskId)).toEqual([sub, parent]);
    expect(await snapshotTaskTrees(deps(), [998, 999])).toBeNull();
    expect(await snapshotTaskTrees(deps(), [])).toBeNull();
  });
});
