import { describe, expect, it } from 'vitest';
import { defaultTask, type Task } from '../../data/task';
import {
  categoryIdOfKey,
  categoryKey,
  categoryRowColor,
  categoryRowName,
  dueTodayTasks,
  isSearching,
  nextOpenKey,
  parseSearch,
  smartList,
  visibleIds,
} from './listModel';

const task = (id: number, extra: Partial<Task> = {}): Task => ({ ...defaultTask(0), id, title: 't' + id, ...extra });

describe('search text', () => {
  it.each([
    ['', { kind: 'none' }],
    [' \t\u3000\u00a0 ', { kind: 'none' }],
    ['#', { kind: 'tag', name: '' }],
    ['#Work', { kind: 'tag', name: 'Work' }],
    ['  #读书 笔记  ', { kind: 'tag', name: '读书 笔记' }],
    ['# 读书', { kind: 'tag', name: '读书' }],
    ['会议 会议 周报 计划 预算', { kind: 'tokens', tokens: ['会议', '周报', '计划'] }],
    ['会议\u3000周报', { kind: 'tokens', tokens: ['会议', '周报'] }],
    ['a\u00a0b\tc\nd', { kind: 'tokens', tokens: ['a', 'b', 'c'] }],
    ['Report report', { kind: 'tokens', tokens: ['Report', 'report'] }],
    ['50% a_b', { kind: 'tokens', tokens: ['50%', 'a_b'] }],
    ['x#y', { kind: 'tokens', tokens: ['x#y'] }],
  ])('%j asks for %j', (text, want) => {
    expect(parseSearch(text)).toEqual(want);
  });

  it('searches only while the trimmed text is not empty', () => {
    expect(isSearching('  ')).toBe(false);
    expect(isSearching('\u3000a')).toBe(true);
  });
});

describe('rows', () => {
  it('a click opens a row, closes the open one, and a second click closes it again', () => {
    expect(nextOpenKey('', 'overdue')).toBe('overdue');
    expect(nextOpenKey('overdue', 'ccat:2')).toBe('ccat:2');
    expect(nextOpenKey('ccat:2', 'ccat:2')).toBe('');
  });

  it('category keys carry the id in decimal', () => {
    expect(categoryKey(0)).toBe('ccat:0');
    expect(categoryIdOfKey('ccat:12')).toBe(12);
    expect(categoryIdOfKey('ccat:')).toBeNull();
    expect(categoryIdOfKey('ccat:-1')).toBeNull();
    expect(categoryIdOfKey('today')).toBeNull();
  });

  it('name and colour of a category row: 未分类 and the tertiary text colour when missing', () => {
    expect(categoryRowName({ categoryId: 0, name: '' })).toBe('未分类');
    expect(categoryRowName({ categoryId: 3, name: '' })).toBe('未分类');
    expect(categoryRowName({ categoryId: 3, name: '学习' })).toBe('学习');
    expect(categoryRowColor({ color: '' })).toBe('var(--text-tertiary)');
    expect(categoryRowColor({ color: '#44607A' })).toBe('#44607A');
  });

  it('due today keeps the undone tasks in list order; an opened smart view is a sorted copy', () => {
    const timed = task(1, { dueAt: 5000 });
    const allDay = task(2, { dueAt: 1000, isAllDay: true });
    const done = task(3, { dueAt: 10, done: true });
    const urgent = task(4, { dueAt: 5000, priority: 0 });
    expect(dueTodayTasks([timed, done, urgent, allDay]).map((t) => t.id)).toEqual([2, 4, 1]);
    const lists = { overdue: [timed, urgent], today: [], nodate: [] };
    expect(smartList(lists, 'overdue').map((t) => t.id)).toEqual([4, 1]);
    expect(lists.overdue.map((t) => t.id)).toEqual([1, 4]);
  });

  it('visible ids: the results while searching, the open list otherwise, none with no row open', () => {
    const a = task(1);
    const b = task(2);
    expect(visibleIds(true, [a], 'overdue', [b])).toEqual([1]);
    expect(visibleIds(false, [a], 'overdue', [b])).toEqual([2]);
    expect(visibleIds(false, [a], '', [b])).toEqual([]);
  });
});
