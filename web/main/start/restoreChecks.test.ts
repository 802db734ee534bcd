// Why a backup cannot be used to restore a damaged store, named as the import names it.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { countBackup } from './restoreChecks';

beforeEach(() => {
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
});
afterEach(() => vi.restoreAllMocks());

const NOW = new Date(2025, 2, 10, 9).getTime();
const task = { id: 1, title: '一', note: '', dueAt: 0, isAllDay: false, done: false, priority: 2, createdAt: 1, updatedAt: 1 };
const doc = (over: Record<string, unknown> = {}) =>
  JSON.stringify({
    format: 'mirv-backup',
    version: 1,
    exportedAt: 5,
    appVersion: '0.31.1',
    tasks: [task],
    tags: [],
    taskTags: [],
    ...over,
  });

/** The text in pieces of `size`, as a file is read. */
async function* pieces(text: string, size = 7): AsyncGenerator<string> {
  for (let i = 0; i < text.length; i += size) yield text.slice(i, i + size);
}

const why = async (text: string) => {
  const r = await countBackup('auto', 'b.json', '/b.json', 9, async () => ({ chunks: pieces(text), identity: '' }), NOW);
  return 'why' in r ? r.why : `${r.tasks} 条任务`;
};

describe('an unusable backup', () => {
  it('is named with its own reason', async () => {
    const whole = doc();
    const cases: Array<[string, string, string]> = [
      ['a usable one', whole, '1 条任务'],
      ['cut short', whole.slice(0, Math.floor(whole.length / 2)), '不是完整的 Mirv 备份'],
      ['cut just before its last brace', whole.slice(0, -1), '不是完整的 Mirv 备份'],
      ['of a newer version, complete', doc({ version: 2 }), '备份版本过高，请先把岚 Mirv 更新到新版本'],
      ['JSON that is no backup', '{"tasks": []}', '不是 Mirv 备份'],
      ['another format', doc({ format: 'other-backup' }), '不是 Mirv 备份'],
      ['a list', '[1, 2, 3]', '不是 Mirv 备份'],
      ['a list cut short', '[1, 2, ', '不是 Mirv 备份'],
      ['text that is no JSON', 'BEGIN:VCALENDAR\nEND:VCALENDAR\n', '不是 Mirv 备份'],
      ['broken inside', whole.replace('"tasks":', '"tasks" '), '不是 Mirv 备份'],
      ['empty', '', '文件是空的'],
      ['blanks only', ' \n\t ', '文件是空的'],
      ['without its lists', doc({ taskTags: undefined }), '不是完整的 Mirv 备份'],
      ['with no usable task', doc({ tasks: [{ id: -1 }] }), '备份里没有可用的任务'],
    ];
    for (const [what, text, said] of cases) expect(await why(text), what).toBe(said);
  });
});
