import { describe, expect, it, vi } from 'vitest';
import type { CompletionResult } from '../../data/completion';
import { DAMAGED_REFUSAL, READ_ONLY_REFUSAL } from '../../data/store';
import { TOGGLE_FAILED_TEXT, toggleAndSay } from './useQuickToggle';

const result = (ok: boolean, message = ''): CompletionResult => ({
  ok,
  done: ok,
  nextDueAt: 0,
  newTaskId: 0,
  message,
  wasRepeat: false,
  reminderFailedIds: [],
});

describe('toggleAndSay: a check without the card state says why it failed', () => {
  it.each([
    ['a write that went through', () => Promise.resolve(result(true)), true, null],
    [
      'a read-only store',
      () => Promise.reject(new Error(`execute failed: ${READ_ONLY_REFUSAL}`)),
      false,
      `${TOGGLE_FAILED_TEXT}：${READ_ONLY_REFUSAL}`,
    ],
    [
      'a damaged store',
      () => Promise.reject(new Error(`execute failed: ${DAMAGED_REFUSAL}`)),
      false,
      `${TOGGLE_FAILED_TEXT}：${DAMAGED_REFUSAL}`,
    ],
    ['a result that is not ok', () => Promise.resolve(result(false, 'setDone failed')), false, TOGGLE_FAILED_TEXT],
    ['another failure', () => Promise.reject(new Error('database is locked')), false, TOGGLE_FAILED_TEXT],
  ])('%s', async (_what, toggle, wentThrough, toast) => {
    const said = vi.fn();
    const answer = await toggleAndSay(toggle, 7, said, '[test]');
    expect(answer?.ok ?? false).toBe(wentThrough);
    expect(said.mock.calls).toEqual(toast === null ? [] : [[toast]]);
  });
});
