import { describe, expect, it } from 'vitest';
import { focusHeatLevel, formatFocusMinutes } from '../../data/focusDays';
import {
  activeFocusMs,
  buildFocusSession,
  clampFocusMinutes,
  effectiveLength,
  focusProgress,
  formatRemaining,
  giveUpMinutes,
  manualMinutes,
} from './focusRules';

describe('focus rules', () => {
  it.each([
    [Number.NaN, 25],
    [Number.POSITIVE_INFINITY, 25],
    [0, 1],
    [0.4, 1],
    [2.5, 3],
    [44.49, 44],
    [999, 180],
    [-3, 1],
  ])('clampFocusMinutes(%s) = %s', (v, want) => expect(clampFocusMinutes(v)).toBe(want));

  it.each([
    ['', 1],
    ['  ', 1],
    ['abc', 25],
    ['12abc', 25],
    ['0x10', 25],
    ['90', 90],
    [' 2.5 ', 3],
    ['999', 180],
  ])('custom text %j gives %s minutes', (text, want) => expect(effectiveLength(true, text, 45)).toBe(want));

  it.each([
    [1500, '25:00'],
    [545, '09:05'],
    [10_800, '180:00'],
    [59, '00:59'],
    [0, '00:00'],
    [-4, '00:00'],
  ])('formatRemaining(%s) = %s', (s, want) => expect(formatRemaining(s)).toBe(want));

  it.each([
    [Number.NaN, '0 分钟'],
    [0, '0 分钟'],
    [-5, '0 分钟'],
    [25, '25 分钟'],
    [59.6, '1 小时'],
    [90, '1 小时 30 分'],
    [120, '2 小时'],
    [185, '3 小时 5 分'],
  ])('formatFocusMinutes(%s) = %s', (m, want) => expect(formatFocusMinutes(m)).toBe(want));

  it.each([
    [Number.NaN, 0],
    [0, 0],
    [14, 1],
    [15, 2],
    [44, 2],
    [45, 3],
  ])('focusHeatLevel(%s) = %s', (m, want) => expect(focusHeatLevel(m)).toBe(want));

  it('progress, active time and the minutes of a completion or give-up', () => {
    expect(focusProgress(1500, 25)).toBe(0);
    expect(focusProgress(1499, 25)).toBe(0.001);
    expect(focusProgress(750, 25)).toBe(0.5);
    expect(focusProgress(0, 25)).toBe(1);
    expect(focusProgress(2000, 25)).toBe(0); // a shorter length chosen during the run
    expect(focusProgress(10, 0)).toBe(0);
    expect(activeFocusMs(1000, 5000, 8000)).toBe(4000);
    expect(activeFocusMs(Number.NaN, 0, 8000)).toBe(0);
    expect(activeFocusMs(1000, 9000, 8000)).toBe(1000); // a clock set back adds nothing
    expect([0, 1, 59_999, 60_000, 60_001, 11_000_000].map(manualMinutes)).toEqual([0, 1, 1, 1, 2, 180]);
    expect([29_999, 30_000, 90_000, 40 * 60_000].map((ms) => giveUpMinutes(ms, 25))).toEqual([0, 1, 2, 25]);
  });

  it('buildFocusSession derives the end from the minutes', () => {
    expect(buildFocusSession(7.9, 25, 1_000_000, 9_000_000)).toEqual({
      id: 0,
      taskId: 7,
      kind: 'work',
      minutes: 25,
      startedAt: 1_000_000,
      endedAt: 1_000_000 + 25 * 60_000,
      createdAt: 9_000_000,
      completed: true,
    });
    expect(buildFocusSession(-1, 999, 0, 5_000, false)).toMatchObject({
      taskId: 0,
      minutes: 180,
      startedAt: 5_000,
      endedAt: 5_000 + 180 * 60_000,
      completed: false,
    });
  });
});
