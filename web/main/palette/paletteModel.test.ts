// Matching and ranking of the command palette, and what its list holds for a query.
import { describe, expect, it } from 'vitest';
import { defaultTask, type Task } from '../../data/task';
import {
  effectiveIndex,
  paletteItems,
  paletteMatchScore,
  recentPaletteTasks,
  searchPaletteTasks,
  type PaletteCallbacks,
} from './paletteModel';

const NOW = new Date(2025, 2, 12, 10, 0).getTime();

function task(id: number, title: string, extra: Partial<Task> = {}): Task {
  return { ...defaultTask(NOW), id, title, updatedAt: NOW - id * 1000, ...extra };
}

function callbacks(): PaletteCallbacks & { calls: string[] } {
  const calls: string[] = [];
  return {
    calls,
    onNavigate: (id) => calls.push('nav:' + id),
    onNewTask: () => calls.push('new'),
    onPlanToday: () => calls.push('plan'),
    onImport: () => calls.push('import'),
    onExport: () => calls.push('export'),
    onOpenTask: (id) => calls.push('open:' + String(id)),
  };
}

describe('paletteMatchScore', () => {
  it.each([
    // [title, query, score]
    ['写周报', '', 0],
    ['写周报', '   ', 0],
    ['写周报', '周报', 1], // a Chinese substring, no pinyin involved
    ['准备季度汇报材料', '汇报', 4],
    ['准备季度汇报材料', '准备', 0],
    ['准备季度汇报材料', '季汇', 1002], // characters in order, not side by side
    ['准备季度汇报材料', '材料汇报', -1], // out of order
    ['写周报', 'zhoubao', -1], // pinyin does not match Chinese titles
    ['写周报', 'xzb', -1],
    ['xAB', 'ab', 1], // case does not matter
    ['Review PR', 'review', 0],
    ['review pr', 'REVIEW', 0],
    ['a-b', 'ab', 1000], // a subsequence scores 1,000 plus where its first character was found
    ['a-b', 'ba', -1],
    ['  周报  ', ' 周报 ', 2], // the query is trimmed, the title is not
    ['😀 出门', '出门', 3], // positions count UTF-16 code units
    ['ÄRGER', 'är', 0], // default Unicode lower-casing
    ['', 'a', -1],
  ])('%j against %j scores %d', (title, query, score) => {
    expect(paletteMatchScore(title, query)).toBe(score);
  });
});

describe('ranking the tasks', () => {
  it('an empty query lists open tasks first, the latest change first, then the higher id', () => {
    const tasks = [
      task(1, '旧的', { updatedAt: 100 }),
      task(2, '做完的', { updatedAt: 900, done: true }),
      task(3, '新的', { updatedAt: 500 }),
      task(4, '同时改的', { updatedAt: 500 }),
      task(5, '子任务', { updatedAt: 700, parentId: 3 }),
      task(6, '更早', { updatedAt: 50 }),
      task(7, '最早', { updatedAt: 10 }),
    ];
    expect(recentPaletteTasks(tasks).map((t) => t.id)).toEqual([5, 4, 3, 1, 6]);
    expect(searchPaletteTasks(tasks, '  ').map((t) => t.id)).toEqual([5, 4, 3, 1, 6]);
    expect(recentPaletteTasks(tasks, 0).map((t) => t.id)).toEqual([5, 4, 3, 1, 6, 7, 2]);
    expect(tasks.map((t) => t.id)).toEqual([1, 2, 3, 4, 5, 6, 7]); // the input keeps its order
  });

  it('a query ranks by score, then the later change, then the higher id; done tasks are not moved back', () => {
    const tasks = [
      task(1, 'a-b', { updatedAt: 900 }),
      task(2, 'xAB', { updatedAt: 100 }),
      task(3, 'abc 完成', { updatedAt: 100, done: true }),
      task(4, 'zzzab', { updatedAt: 100 }),
      task(5, 'zzzab', { updatedAt: 200 }),
      task(6, 'zzzab', { updatedAt: 200 }),
      task(7, 'nothing', { updatedAt: 999 }),
    ];
    expect(searchPaletteTasks(tasks, 'AB', 10).map((t) => t.id)).toEqual([3, 2, 6, 5, 4, 1]);
    expect(searchPaletteTasks(tasks, 'ab').map((t) => t.id)).toEqual([3, 2, 6, 5, 4]);
  });
});

/** The list as the palette draws it: the tasks are those the search over every task finds. */
function listFor(query: string, tasks: readonly Task[], cb: PaletteCallbacks) {
  return paletteItems(query, searchPaletteTasks(tasks, query.trim().toLowerCase()), cb, NOW);
}

describe('the list for a query', () => {
  const tasks = [
    task(1, '写周报'),
    task(2, '计划下周的旅行', { dueAt: new Date(2025, 2, 12, 15, 0).getTime() }),
    task(3, '读书', { done: true }),
    task(4, '', { dueAt: new Date(2025, 2, 14).getTime(), isAllDay: true }),
  ];

  it('an empty query lists the 5 jumps, the 4 actions and the recent tasks with their hints', () => {
    const items = listFor('', tasks, callbacks());
    expect(items.map((i) => [i.key, i.group, i.label, i.hint])).toEqual([
      ['nav_today', '跳转', '今天', '\u2600'],
      ['nav_calendar', '跳转', '日历', '\u25A6'],
      ['nav_list', '跳转', '清单', '\u2630'],
      ['nav_quadrant', '跳转', '四象限', '\u25A4'],
      ['nav_mine', '跳转', '我的', '\u25CD'],
      ['act_new', '动作', '新建任务', ''],
      ['act_plan', '动作', '计划今天', ''],
      ['act_import', '动作', '导入', 'JSON 备份'],
      ['act_export', '动作', '导出', 'JSON 备份'],
      ['task_1', '最近任务', '写周报', '无日期'],
      ['task_2', '最近任务', '计划下周的旅行', '15:00'],
      ['task_4', '最近任务', '', '全天'],
      ['task_3', '最近任务', '读书', '已完成'],
    ]);
  });

  it.each([
    ['计划', ['act_plan', 'task_2']],
    ['今天', ['nav_today', 'act_plan']],
    ['JSON', []], // hints are not searched
    ['json', []],
    ['周', ['task_1', 'task_2']],
    ['没有这个', []],
  ])('%j lists %j', (query, keys) => {
    expect(listFor(query, tasks, callbacks()).map((i) => i.key)).toEqual(keys);
  });

  it('each row runs its own callback', () => {
    const cb = callbacks();
    const items = listFor('', tasks, cb);
    for (const item of items) item.run();
    expect(cb.calls).toEqual([
      'nav:today',
      'nav:calendar',
      'nav:list',
      'nav:quadrant',
      'nav:mine',
      'new',
      'plan',
      'import',
      'export',
      'open:1',
      'open:2',
      'open:4',
      'open:3',
    ]);
  });

  it('the active row stays on the list', () => {
    expect([effectiveIndex(0, 0), effectiveIndex(3, 0), effectiveIndex(2, 5), effectiveIndex(9, 5), effectiveIndex(-1, 5)]).toEqual([
      -1, -1, 2, 4, 0,
    ]);
  });
});
