import {
  bindValues,
  columnList,
  compareTasks,
  defaultTask,
  normalizeStartAt,
  placeholders,
  priorityLabel,
  remindLabel,
  rowToTag,
  rowToTask,
  rowToTaskTag,
  sortTasks,
  TASK_COLUMNS,
  TASK_COLUMNS_WITH_ID,
  toBool,
  toNumber,
  toText,
  UPDATE_COLUMNS,
  type Task,
} from './task';

const NOW = 1_741_141_800_000;
const HOUR = 3_600_000;
const t = (over: Partial<Task>): Task => ({ ...defaultTask(NOW), ...over });

describe('defaultTask', () => {
  it('fills the defaults with now as creation and update time', () => {
    expect(defaultTask(NOW)).toEqual({
      id: 0,
      title: '',
      note: '',
      dueAt: 0,
      startAt: 0,
      isAllDay: false,
      remindMinutes: -1,
      priority: 2,
      category: 'work',
      categoryId: 0,
      done: false,
      doneAt: 0,
      createdAt: NOW,
      updatedAt: NOW,
      reminderId: -1,
      parentId: 0,
      repeatRule: '',
      nagMinutes: 0,
      nagId2: -1,
      nagId3: -1,
    });
  });
});

describe('compareTasks and sortTasks', () => {
  it.each([
    ['undone timed before done all-day', t({ id: 1, dueAt: NOW }), t({ id: 2, done: true, isAllDay: true, dueAt: NOW })],
    [
      'undone all-day next week before undone timed in an hour',
      t({ id: 2, isAllDay: true, dueAt: NOW + 7 * 24 * HOUR }),
      t({ id: 1, dueAt: NOW + HOUR }),
    ],
    ['undated timed before dated timed', t({ id: 2, dueAt: 0 }), t({ id: 1, dueAt: NOW })],
    ['same due: P0 before P3', t({ id: 2, dueAt: NOW, priority: 0 }), t({ id: 1, dueAt: NOW, priority: 3 })],
    ['same due and priority: lower id first', t({ id: 1, dueAt: NOW }), t({ id: 2, dueAt: NOW })],
  ])('%s', (_name, first, second) => {
    expect(compareTasks(first, second)).toBeLessThan(0);
    expect(compareTasks(second, first)).toBeGreaterThan(0);
  });

  it('compares a task with itself as equal and sorts a copy', () => {
    const a = t({ id: 3, dueAt: NOW });
    expect(compareTasks(a, a)).toBe(0);
    const list = [t({ id: 2, done: true }), t({ id: 1 })];
    const sorted = sortTasks(list);
    expect(sorted.map((x) => x.id)).toEqual([1, 2]);
    expect(list.map((x) => x.id)).toEqual([2, 1]);
    expect(sortTasks([])).toEqual([]);
  });
});

describe('labels and the start normaliser', () => {
  it('labels priorities and reminders, unknown values included', () => {
    expect([0, 1, 2, 3, 7, -1].map(priorityLabel)).toEqual(['紧急', '高', '普通', '低', '普通', '普通']);
    expect([-1, 0, 5, 15, 30, 60, 10].map(remindLabel)).toEqual([
      '不提醒',
      '准时',
      '提前5分钟',
      '提前15分钟',
      '提前30分钟',
      '提前60分钟',
      '不提醒',
    ]);
  });

  it('keeps a start only strictly between 0 and the due', () => {
    expect(normalizeStartAt(NOW - HOUR, NOW)).toBe(NOW - HOUR);
    expect(normalizeStartAt(NOW, NOW)).toBe(0);
    expect(normalizeStartAt(NOW - HOUR, 0)).toBe(0);
    expect(normalizeStartAt(NaN, NOW)).toBe(0);
    expect(normalizeStartAt(Infinity, NOW)).toBe(0);
  });
});

describe('converters and row mapping', () => {
  it('converts values the lenient way', () => {
    expect([42, '42', ' 7 ', 'abc', '', null, undefined, 2.5, 'Infinity'].map(toNumber)).toEqual([42, 42, 7, 0, 0, 0, 0, 2.5, 0]);
    expect([2, '1', 1, 0, null, -1].map(toBool)).toEqual([false, true, true, false, false, false]);
    expect([5, null, 'x'].map(toText)).toEqual(['', '', 'x']);
  });

  it('reads a row without start_at, with done 2, and a joined link without its tag', () => {
    const task = rowToTask({ id: 4, title: 'a', done: 2, is_all_day: 1, due_at: '100' });
    expect(task.startAt).toBe(0);
    expect(task.done).toBe(false);
    expect(task.isAllDay).toBe(true);
    expect(task.dueAt).toBe(100);
    expect(task.remindMinutes).toBe(0);
    expect(rowToTaskTag({ task_id: 1, tag_id: 2, name: null, color: null })).toEqual({ taskId: 1, tagId: 2, name: '', color: '' });
    expect(rowToTag({})).toEqual({ id: 0, name: '', nameKey: '', color: '', createdAt: 0 });
  });

  it('builds the statement pieces in binding order', () => {
    expect(placeholders(1, 3)).toBe('$1,$2,$3');
    expect(placeholders(5, 1)).toBe('$5');
    expect(placeholders(1, 0)).toBe('');
    expect(TASK_COLUMNS).toHaveLength(18);
    expect(TASK_COLUMNS_WITH_ID).toHaveLength(19);
    expect(columnList(UPDATE_COLUMNS)).toBe(
      'title, note, due_at, is_all_day, remind_minutes, priority, category_id, done, done_at, created_at, updated_at, parent_id, repeat_rule, start_at',
    );
    const values = bindValues(t({ isAllDay: true, done: false, category: 'life' }), TASK_COLUMNS);
    expect(values[3]).toBe(1);
    expect(values[7]).toBe(0);
    expect(values).not.toContain('life');
    const partial = { ...t({}), note: undefined } as unknown as Task;
    expect(bindValues(partial, TASK_COLUMNS)[1]).toBeNull();
  });
});
