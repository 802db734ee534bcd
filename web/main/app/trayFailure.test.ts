import { describe, expect, it, vi } from 'vitest';
import { mainWindowSeen, sayTrayFailure, TRAY_FAILURE_TITLE } from './trayFailure';

describe('what a tray item could not do', () => {
  const cases: Array<[string, () => Promise<boolean>, boolean]> = [
    ['the window is seen: the toast alone', async () => true, false],
    ['the window is hidden: the toast and a notification', async () => false, true],
    ['its state cannot be told: a notification too', () => Promise.reject(new Error('no window')), true],
  ];
  it.each(cases)('%s', async (_name, windowSeen, notified) => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const toasts: string[] = [];
    const notes: Array<[string, string]> = [];
    await sayTrayFailure('没能完成这条', {
      toast: (t) => toasts.push(t),
      windowSeen,
      notify: async (title, body) => notes.push([title, body]),
    });
    expect(toasts).toEqual(['没能完成这条']);
    expect(notes).toEqual(notified ? [[TRAY_FAILURE_TITLE, '没能完成这条']] : []);
    vi.restoreAllMocks();
  });

  it('a notification that cannot be sent is only logged', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    await expect(
      sayTrayFailure('改期失败', { toast: () => undefined, windowSeen: async () => false, notify: () => Promise.reject('denied') }),
    ).resolves.toBeUndefined();
    expect(warn).toHaveBeenCalledWith('[tray] failure notice not sent: denied');
    warn.mockRestore();
  });

  it('the main window is seen when it is shown and its page is not hidden (hidden or minimised)', async () => {
    const table: Array<[DocumentVisibilityState, boolean, boolean]> = [
      ['visible', true, true],
      ['visible', false, false],
      ['hidden', true, false],
      ['hidden', false, false],
    ];
    for (const [visibilityState, shown, seen] of table)
      expect([visibilityState, shown, await mainWindowSeen(async () => shown, { visibilityState })]).toEqual([
        visibilityState,
        shown,
        seen,
      ]);
  });
});
