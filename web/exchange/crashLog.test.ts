import { afterEach, describe, expect, it, vi } from 'vitest';
import { crashLogStatusText, exportCrashLog } from './crashLog';
import type { Invoke } from '../runtime/runtime';

afterEach(() => vi.restoreAllMocks());

type Answers = Record<string, (args?: Record<string, unknown>) => unknown>;

function invokeOf(answers: Answers, calls: Array<[string, unknown]> = []): Invoke {
  return (async (cmd: string, args?: Record<string, unknown>) => {
    calls.push([cmd, args]);
    const answer = answers[cmd];
    if (!answer) throw new Error('unknown command ' + cmd);
    return answer(args);
  }) as Invoke;
}

describe('crashLogStatusText', () => {
  it.each<[string, Answers, string]>([
    ['three records', { crash_status: () => ({ count: 3, latest: 'crash-20250101-101010-001.json' }) }, '已记录 3 份'],
    ['none', { crash_status: () => ({ count: 0, latest: null }) }, '暂无'],
    [
      'a failing command',
      {
        crash_status: () => {
          throw new Error('no app data dir');
        },
      },
      '暂无',
    ],
  ])('%s', async (_name, answers, text) => {
    expect(await crashLogStatusText(invokeOf(answers))).toBe(text);
  });
});

describe('exportCrashLog', () => {
  const status = () => ({ count: 2, latest: 'crash-20250102-080000-002.json' });

  it('asks for a place named after the newest record and copies it there', async () => {
    const calls: Array<[string, unknown]> = [];
    const saveDialog = vi.fn(async () => '/home/me/crash.json');
    const r = await exportCrashLog({
      invoke: invokeOf({ crash_status: status, crash_export: () => 'crash-20250102-080000-002.json' }, calls),
      saveDialog,
    });
    expect(r).toEqual({ status: 'ok', name: 'crash-20250102-080000-002.json' });
    expect(saveDialog).toHaveBeenCalledWith({
      title: '导出崩溃日志',
      defaultPath: 'crash-20250102-080000-002.json',
      filters: [{ name: '崩溃日志 (JSON)', extensions: ['json'] }],
    });
    expect(calls[1]).toEqual(['crash_export', { dest: '/home/me/crash.json' }]);
  });

  it('no record: empty, without a dialog', async () => {
    const saveDialog = vi.fn(async () => '/x');
    const r = await exportCrashLog({ invoke: invokeOf({ crash_status: () => ({ count: 0, latest: null }) }), saveDialog });
    expect(r).toEqual({ status: 'empty', name: null });
    expect(saveDialog).not.toHaveBeenCalled();
  });

  it.each<[string, string | null]>([
    ['dismissed', null],
    ['an empty path', ''],
  ])('a %s dialog is a cancel', async (_name, answer) => {
    const r = await exportCrashLog({ invoke: invokeOf({ crash_status: status }), saveDialog: async () => answer });
    expect(r).toEqual({ status: 'canceled', name: null });
  });

  it.each<[string, Answers, () => Promise<string | null>, string]>([
    [
      'the status fails',
      {
        crash_status: () => {
          throw 'no app data dir';
        },
      },
      async () => '/x',
      '[fileGateway] crash_status failed: no app data dir',
    ],
    [
      'the copy fails',
      {
        crash_status: status,
        crash_export: () => {
          throw 'Permission denied';
        },
      },
      async () => '/x',
      '[fileGateway] crash_export failed: Permission denied',
    ],
    [
      'the dialog fails',
      { crash_status: status },
      async () => {
        throw new Error('no display');
      },
      '[fileGateway] save dialog failed: no display',
    ],
  ])('%s: failed, with a warning', async (_name, answers, saveDialog, warning) => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const r = await exportCrashLog({ invoke: invokeOf(answers), saveDialog });
    expect(r).toEqual({ status: 'failed', name: null });
    expect(warn).toHaveBeenCalledWith(warning);
  });
});
