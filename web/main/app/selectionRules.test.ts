import { describe, expect, it } from 'vitest';
import {
  completedCountText,
  isAllSelected,
  keepVisible,
  normalizeIds,
  rangeIds,
  rescheduledCountText,
  selectAllOrNone,
  toggleId,
  unionIds,
} from './selectionRules';

describe('selection rules', () => {
  it('normalizes to positive ids at their first occurrence', () => {
    expect(normalizeIds([3, 0, -1, 3, 7, Number.NaN, 7, 2])).toEqual([3, 7, 2]);
  });

  it.each<[number[], number, number[]]>([
    [[3, 7], 5, [3, 7, 5]],
    [[3, 7], 3, [7]],
    [[3, 3, 7], 3, [7]],
    [[3, 7], 0, [3, 7]],
    [[3, -2], -2, [3]],
  ])('toggleId(%j, %d)', (list, id, expected) => {
    expect(toggleId(list, id)).toEqual(expected);
  });

  it.each<[number[], number, number, number[]]>([
    [[7, 4, 5, 9], 7, 5, [7, 4, 5]],
    [[7, 4, 5, 9], 9, 4, [4, 5, 9]],
    [[7, 4, 5, 9], 1, 5, [5]],
    [[7, 4, 5, 9], 7, 1, []],
    [[7, 4, 5, 9], 5, 5, [5]],
  ])('rangeIds(%j, anchor %d, id %d)', (visible, anchor, id, expected) => {
    expect(rangeIds(visible, anchor, id)).toEqual(expected);
  });

  it('a shift-click from anchor 7 on 5 over visible [7,4,5,9] extends [3,7] to [3,7,4,5]', () => {
    expect(unionIds([3, 7], rangeIds([7, 4, 5, 9], 7, 5))).toEqual([3, 7, 4, 5]);
  });

  it('select all toggles between the visible list and nothing', () => {
    expect(isAllSelected([], [1])).toBe(false);
    expect(isAllSelected([1, 2], [2, 1, 5])).toBe(true);
    expect(selectAllOrNone([1, 2], [1, 2, 5])).toEqual([]);
    expect(selectAllOrNone([1, 2], [5])).toEqual([1, 2]);
  });

  it('keepVisible keeps selection order', () => {
    expect(keepVisible([9, 3, 4], [4, 3])).toEqual([3, 4]);
  });

  it('count texts', () => {
    expect(completedCountText(3)).toBe('已完成 3 项');
    expect(completedCountText(-2)).toBe('已完成 0 项');
    expect(rescheduledCountText('明天', 2)).toBe('已改到明天 · 2 项');
  });
});
