import { mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { local, useTimeZone } from '../data/testing/harness';
import { gatherExportData, type ExportData } from './backupDocument';
import { buildCsv } from './csvWriter';
import { buildIcs } from './icsWriter';
import { buildMarkdown } from './markdownWriter';
import {
  buildExportPayload,
  exportFileName,
  exportStamp,
  exportTextWriters,
  exportToFile,
  fileFilterFor,
  findFreePath,
  importBackupText,
  importFromFile,
  importFromText,
  importMessage,
  stripBom,
  suffixedPath,
} from './exportImport';
import { createFileGateway, type FileGateway } from './fileGateway';
import type { ImportPort } from './importer';
import { NodeFilePlatform } from './testing/nodeFilePlatform';
import { docTask, docText, NOW, openStore, task, type Store } from './testing/fixtures';
import { emptyImportCounts } from './types';

useTimeZone('Europe/Berlin');

const EMPTY: ExportData = { tasks: [], tags: [], taskTags: [], categories: [] };
/** A parent with a weekly rule, a tag and a category, and its subtask. */
const RICH: ExportData = {
  tasks: [
    task({
      id: 7,
      title: '-报告',
      note: '第一行\n第二行',
      dueAt: local(2025, 6, 16, 9, 30),
      categoryId: 3,
      repeatRule: 'w:1:1:0',
      priority: 1,
    }),
    task({
      id: 8,
      title: '子任务',
      parentId: 7,
      dueAt: local(2025, 6, 16, 0, 0),
      isAllDay: true,
      done: true,
      doneAt: local(2025, 6, 16, 12, 0),
    }),
  ],
  tags: [{ id: 1, name: '周报', nameKey: '周报', color: 'brand', createdAt: NOW }],
  taskTags: [
    { taskId: 7, tagId: 1, name: '周报', color: 'brand' },
    { taskId: 8, tagId: 1, name: '周报', color: 'brand' },
  ],
  categories: [{ id: 3, name: '学习', color: '#44607A', sort: 1, createdAt: NOW }],
};
const WRITE_FAILED = '无法写入该位置，请换一个位置（如桌面或文档）';
const READ_FAILED = '无法读取该文件，可能已被移动或没有读取权限';

let warn: ReturnType<typeof vi.spyOn>;
let error: ReturnType<typeof vi.spyOn>;
beforeEach(() => {
  warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
  error = vi.spyOn(console, 'error').mockImplementation(() => {});
  vi.spyOn(console, 'info').mockImplementation(() => {});
});
afterEach(() => vi.restoreAllMocks());

function lines(spy: ReturnType<typeof vi.spyOn>): string[] {
  return spy.mock.calls.map((c: unknown[]) => String(c[0]));
}

describe('names and stamps', () => {
  it.each([
    ['an ordinary time', [2024, 5, 6, 7, 8, 9], '20240506-070809'],
    ['03:30 on the day clocks go forward reads 02…', [2024, 3, 31, 3, 30, 0], '20240331-023000'],
    ['23:30 on the day clocks go back reads 24…', [2024, 10, 27, 23, 30, 5], '20241027-243005'],
  ])('stamp at %s', (_name, at, stamp) => {
    const [y, mo, d, h, mi, sec] = at as number[];
    expect(exportStamp(local(y, mo, d, h, mi, sec))).toBe(stamp);
  });

  it.each([
    ['csv', 'mirv-tasks-20240506-070809.csv', { name: 'CSV 表格', extensions: ['csv'] }],
    ['md', 'mirv-tasks-20240506-070809.md', { name: 'Markdown', extensions: ['md'] }],
    ['ics', 'mirv-calendar-20240506-070809.ics', { name: '日历', extensions: ['ics'] }],
    ['json', 'mirv-backup-20240506-070809.json', { name: 'Mirv 备份', extensions: ['json'] }],
    ['xls', 'mirv-backup-20240506-070809.json', { name: 'Mirv 备份', extensions: ['json'] }],
  ])('kind %s', (kind, name, filter) => {
    expect(exportFileName(kind, local(2024, 5, 6, 7, 8, 9))).toBe(name);
    expect(fileFilterFor(kind)).toEqual(filter);
  });

  it.each([
    ['/home/u/mirv-backup-1.json', 2, '/home/u/mirv-backup-1-2.json'],
    ['C:\\Users\\u\\a.b.json', 3, 'C:\\Users\\u\\a.b-3.json'],
    ['/home/u/notes', 2, '/home/u/notes-2'],
    ['/home/my.dir/notes', 2, '/home/my.dir/notes-2'],
    ['C:\\my.dir\\notes', 4, 'C:\\my.dir\\notes-4'],
    ['/home/u/.bashrc', 2, '/home/u/.bashrc-2'],
    ['/home/u/x.json', 1, '/home/u/x.json'],
    ['/home/u/x.json', 0, '/home/u/x.json'],
  ])('suffixedPath(%s, %i)', (path, n, expected) => {
    expect(suffixedPath(path, n)).toBe(expected);
  });

  it('stripBom removes one leading mark only', () => {
    expect(stripBom('')).toBe('');
    expect(stripBom('\uFEFF\uFEFFx')).toBe('\uFEFFx');
    expect(stripBom('x\uFEFF')).toBe('x\uFEFF');
  });

  it('an export of another kind writes a JSON backup under its own kind', () => {
    const p = buildExportPayload('xls', EMPTY, NOW, '0.31.1');
    expect(p.kind).toBe('xls');
    expect(JSON.parse(p.text)).toMatchObject({ format: 'mirv-backup', exportedAt: NOW });
    expect(p.fileName).toBe(exportFileName('json', NOW));
    expect(p.filter).toEqual(fileFilterFor('json'));
  });

  it.each([
    ['csv', (d: ExportData) => buildCsv(d.tasks, d.taskTags, d.categories)],
    ['md', (d: ExportData) => buildMarkdown(d.tasks, d.taskTags, NOW, d.categories)],
    ['ics', (d: ExportData) => buildIcs(d.tasks, NOW).text],
  ])("the %s payload is its writer's text of the gathered records, named and filtered by its kind", (kind, writer) => {
    const p = buildExportPayload(kind, RICH, NOW, '0.31.1');
    expect(p).toEqual({ kind, text: writer(RICH), fileName: exportFileName(kind, NOW), filter: fileFilterFor(kind) });
    // The records reach the writer as gathered: the category, the tag, the subtask and the rule show.
    expect(p.text).toContain(kind === 'ics' ? 'RRULE:FREQ=WEEKLY;BYDAY=MO' : '报告');
    if (kind !== 'ics') expect(p.text).toMatch(/#周报[\s\S]*子任务|子任务[\s\S]*#周报/);
    if (kind === 'csv') expect(p.text).toContain(',学习,');
    if (kind === 'md') expect(p.text).toContain('### 学习');
  });

  it("the writers' table cannot be changed", () => {
    expect(Object.isFrozen(exportTextWriters)).toBe(true);
    expect(Object.keys(exportTextWriters).sort()).toEqual(['csv', 'ics', 'md']);
  });
});

describe('import messages', () => {
  it.each([
    ['ok', '导入完成：新增 3 · 更新 1 · 跳过 2 · 标签 0 · 关联 4'],
    ['bad-format', '文件格式不符，未做任何修改（不是 Mirv 备份，或备份版本过高）'],
    ['failed-rolled-back', '导入失败，任务已回滚到导入前的状态（新建的分类、标签和关联仍保留）'],
    ['failed-clean', '导入失败，你的数据没有被修改'],
    ['failed', '导入失败，部分数据可能已写入，请检查任务列表后重试'],
    ['canceled', ''],
    ['whatever', ''],
  ])('%s', (status, message) => {
    const counts = { added: 3, updated: 1, skipped: 2, tagsAdded: 0, linksAdded: 4, skippedInvalid: 9 };
    expect(importMessage(status, counts)).toBe(message);
  });
});

/** A gateway over a map of paths; `exists` fails for the paths in `broken`. */
function memoryGateway(files: Set<string>, options: { save?: string | null | Error; broken?: Set<string> } = {}) {
  const written: [string, string][] = [];
  const asked: string[] = [];
  const gateway: FileGateway = {
    askSavePath: async () => {
      if (options.save instanceof Error) throw options.save;
      return options.save === undefined ? '/d/x.json' : options.save;
    },
    askOpenPath: async () => null,
    writeText: async (path, text) => {
      written.push([path, text]);
    },
    readText: async () => '',
    exists: async (path) => {
      asked.push(path);
      if (options.broken?.has(path)) throw 'exists exploded';
      return files.has(path);
    },
  };
  return { gateway, written, asked };
}

describe('export flow', () => {
  it('closing the save dialog writes nothing, logs nothing and returns "canceled"', async () => {
    for (const save of [null, '']) {
      const m = memoryGateway(new Set(), { save });
      expect(await exportToFile(m.gateway, 'json', EMPTY, NOW, 'v')).toEqual({ status: 'canceled', kind: 'json', path: '', message: '' });
      expect(m.written).toEqual([]);
    }
    expect(error).not.toHaveBeenCalled();
    expect(warn).not.toHaveBeenCalled();
  });

  it('a failing save dialog or write gives "failed" with the write message', async () => {
    const dialogFails = memoryGateway(new Set(), { save: new Error('no portal') });
    expect(await exportToFile(dialogFails.gateway, 'md', EMPTY, NOW, 'v')).toEqual({
      status: 'failed',
      kind: 'md',
      path: '',
      message: WRITE_FAILED,
    });
    const writeFails: FileGateway = { ...memoryGateway(new Set()).gateway, writeText: async () => Promise.reject('EACCES') };
    expect(await exportToFile(writeFails, 'ics', EMPTY, NOW, 'v')).toEqual({
      status: 'failed',
      kind: 'ics',
      path: '',
      message: WRITE_FAILED,
    });
    expect(lines(error)).toEqual(['[exportImport] save dialog failed: no portal', '[exportImport] write failed: EACCES']);
  });

  it.each([
    ['a free name is used as chosen', [], '/d/x.json'],
    ['an existing name and its -2 form give -3', ['/d/x.json', '/d/x-2.json'], '/d/x-3.json'],
    [
      'the -10 form is looked up like the others',
      ['/d/x.json', ...[2, 3, 4, 5, 6, 7, 8, 9, 10].map((n) => `/d/x-${n}.json`)],
      '/d/x-11.json',
    ],
  ])('never overwrites: %s', async (_name, present, target) => {
    const m = memoryGateway(new Set(present));
    const r = await exportToFile(m.gateway, 'json', EMPTY, NOW, 'v');
    expect(r).toEqual({ status: 'ok', kind: 'json', path: target, message: '已导出到 ' + target });
    expect(m.written.map((w) => w[0])).toEqual([target]);
    expect(m.asked.at(-1)).toBe(target);
  });

  it('a path whose existence cannot be told is not written over', async () => {
    const m = memoryGateway(new Set(), { broken: new Set(['/d/x.json']) });
    expect(await findFreePath(m.gateway, '/d/x.json')).toBe('/d/x-2.json');
    expect(lines(warn)).toEqual(['[exportImport] exists failed: exists exploded']);
  });

  it('gives up with "failed" when no free name is found', async () => {
    const m = memoryGateway(new Set(), { broken: new Set(Array.from({ length: 99 }, (_, i) => suffixedPath('/d/x.json', i + 1))) });
    expect((await exportToFile(m.gateway, 'json', EMPTY, NOW, 'v')).status).toBe('failed');
    expect(m.written).toEqual([]);
  });
});

describe('import flow', () => {
  let s: Store;
  beforeEach(async () => {
    s = await openStore();
  });
  afterEach(async () => {
    await s.close();
  });

  function gatewayWith(open: () => Promise<string | null>, read: (path: string) => Promise<string>): FileGateway {
    return { ...memoryGateway(new Set()).gateway, askOpenPath: open, readText: read };
  }

  it('open dialog failing, closed, or the file unreadable', async () => {
    const zero = { total: 0, counts: emptyImportCounts(), ms: 0 };
    const bump = vi.fn();
    const failing = gatewayWith(
      () => Promise.reject('portal gone'),
      async () => '',
    );
    expect(await importFromFile(failing, s.port, NOW, 'v', bump)).toEqual({
      status: 'failed-clean',
      path: '',
      message: READ_FAILED,
      ...zero,
    });
    const closed = gatewayWith(
      async () => null,
      async () => '',
    );
    expect(await importFromFile(closed, s.port, NOW, 'v', bump)).toEqual({ status: 'canceled', path: '', message: '', ...zero });
    const unreadable = gatewayWith(
      async () => '/d/b.json',
      () => Promise.reject('ENOENT'),
    );
    expect(await importFromFile(unreadable, s.port, NOW, 'v', bump)).toEqual({
      status: 'failed-clean',
      path: '/d/b.json',
      message: READ_FAILED,
      ...zero,
    });
    expect(lines(error)).toEqual(['[exportImport] open dialog failed: portal gone', '[exportImport] read failed: ENOENT']);
    expect(bump).not.toHaveBeenCalled();
  });

  it('an empty file is a bad format carrying the chosen path; a marked file imports like an unmarked one', async () => {
    const empty = gatewayWith(
      async () => '/d/e.json',
      async () => '',
    );
    expect(await importFromFile(empty, s.port, NOW, 'v')).toMatchObject({ status: 'bad-format', path: '/d/e.json', total: 0 });
    const text = docText({ tasks: [docTask(1)] });
    expect((await importFromText(s.port, '\uFEFF' + text, 'webdav:https://h/x.json', NOW, 'v')).path).toBe('webdav:https://h/x.json');
    expect((await s.repo.queryAllForExport()).map((t) => t.id)).toEqual([1]);
  });

  it('a transaction that cannot begin gives "failed-clean" and writes nothing', async () => {
    s.rec.failWhen = (q) => (q === 'BEGIN IMMEDIATE' ? 'database is locked' : null);
    const bump = vi.fn();
    const r = await importFromText(s.port, docText({ tasks: [docTask(1)] }), 'p', NOW, 'v', bump);
    expect(r).toMatchObject({ status: 'failed-clean', message: '导入失败，你的数据没有被修改', total: 0, ms: 0 });
    expect(lines(error)).toEqual(['[exportImport] import transaction failed: database is locked']);
    s.rec.failWhen = null;
    expect(await s.repo.queryAllForExport()).toEqual([]);
    expect(bump).not.toHaveBeenCalled();
  });

  it('a "failed" import keeps what it wrote, committed, and the pages are refreshed', async () => {
    // 19 writes of which one fails force the rollback; the restore of task 1 fails too
    await s.repo.upsertFull(task({ id: 1, title: 'stored', updatedAt: 1 }));
    const rows = [docTask(1, { updatedAt: 5, title: 'imported' })];
    for (let i = 2; i <= 19; i++) rows.push(docTask(i));
    let calls = 0;
    const port = wrapUpsert(s.port, (t) => {
      calls++;
      return !(calls === 19 || t.title === 'stored');
    });
    const bump = vi.fn();
    const r = await importBackupText(port, docText({ tasks: rows }), 'p', NOW, 'v', bump);
    expect(r.status).toBe('failed');
    expect(r.message).toBe('导入失败，部分数据可能已写入，请检查任务列表后重试');
    expect((await s.repo.queryById(1))?.title).toBe('imported');
    expect(bump).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['ok', () => docText({ tasks: [docTask(1)] }), 1],
    ['ok with nothing new', () => docText({}), 1],
    ['bad-format', () => 'nope', 0],
    [
      'failed-rolled-back (the rollback is a committed change)',
      () => docText({ tasks: Array.from({ length: 19 }, (_, i) => docTask(i + 1)) }),
      1,
    ],
  ])('refresh after %s', async (name, text, times) => {
    const bump = vi.fn();
    let calls = 0;
    const port = name.startsWith('failed') ? wrapUpsert(s.port, () => ++calls !== 3) : s.port;
    await importBackupText(port, text(), 'p', NOW, 'v', bump);
    expect(bump).toHaveBeenCalledTimes(times);
  });

  it('a refresh that throws does not turn a committed import into a failure', async () => {
    const r = await importBackupText(s.port, docText({ tasks: [docTask(1)] }), 'p', NOW, 'v', () => {
      throw new Error('page gone');
    });
    expect(r.status).toBe('ok');
    expect(lines(warn)).toEqual(['[exportImport] refresh failed: page gone']);
  });
});

/** The port (and its transaction's port) with `upsertFull` and batch writes reporting false when `ok` says so. */
function wrapUpsert(port: ImportPort, ok: (t: import('../data/task').Task) => boolean): ImportPort {
  const wrap = (p: ImportPort): ImportPort => ({
    ...p,
    upsertFull: async (t) => (ok(t) ? p.upsertFull(t) : false),
    writeFullBatch: async (writes) => {
      const passed = writes.filter((w) => ok(w.task));
      const answers = passed.length > 0 && p.writeFullBatch ? await p.writeFullBatch(passed) : [];
      let next = 0;
      return writes.map((w) => (ok(w.task) ? answers[next++] : false));
    },
    withTx: (work) => p.withTx((tx) => work(wrap(tx))),
  });
  return wrap(port);
}

describe('file flows over real files', () => {
  let dir: string;
  let a: Store;
  let b: Store;
  beforeEach(async () => {
    dir = mkdtempSync(join(tmpdir(), 'mirv-exchange-'));
    a = await openStore();
    b = await openStore();
  });
  afterEach(async () => {
    await a.close();
    await b.close();
    rmSync(dir, { recursive: true, force: true });
  });

  it('exportToFile and importFromFile through the file gateway', async () => {
    const platform = new NodeFilePlatform();
    const gateway = createFileGateway(platform);
    const id = await a.repo.insert(task({ title: '导出 → 导入', note: 'n' }));
    await a.repo.setTaskTags(id, ['文件'], NOW);

    // The user picks an existing file in the save dialog and confirms replacing it.
    const chosen = join(dir, 'backup.json');
    writeFileSync(chosen, 'keep me');
    writeFileSync(join(dir, 'backup-2.json'), 'me too');
    platform.saveAnswers.push(chosen);
    const data = await gatherExportData(a.facade);
    const out = await exportToFile(gateway, 'json', data, NOW, '0.31.1');
    const target = join(dir, 'backup-3.json');
    expect(out).toEqual({ status: 'ok', kind: 'json', path: target, message: '已导出到 ' + target });
    expect(readFileSync(chosen, 'utf8')).toBe('keep me');
    expect(readFileSync(join(dir, 'backup-2.json'), 'utf8')).toBe('me too');
    const bytes = readFileSync(target);
    expect(bytes[0]).toBe(0x7b); // no byte-order mark
    expect(bytes.toString('utf8')).toBe(buildExportPayload('json', data, NOW, '0.31.1').text);
    expect(platform.lastSaveOptions).toEqual({
      title: '导出到…',
      defaultPath: exportFileName('json', NOW),
      filters: [{ name: 'Mirv 备份', extensions: ['json'] }],
      askReplace: false,
    });
    // every path was admitted to the scope before its existence was asked
    expect(platform.calls.filter((c) => !c.startsWith('save'))).toEqual([
      'allow ' + chosen,
      'exists ' + chosen,
      'allow ' + join(dir, 'backup-2.json'),
      'exists ' + join(dir, 'backup-2.json'),
      'allow ' + target,
      'exists ' + target,
      'allow ' + target,
      'write ' + target,
    ]);

    // The same file, saved with a byte-order mark, is imported into another store.
    writeFileSync(target, '\uFEFF' + bytes.toString('utf8'));
    platform.openAnswers.push(target);
    const bump = vi.fn();
    const result = await importFromFile(gateway, b.port, NOW, '0.31.1', bump);
    expect(result).toMatchObject({ status: 'ok', path: target, total: 1, counts: { added: 1, tagsAdded: 1, linksAdded: 1 } });
    expect(result.message).toBe('导入完成：新增 1 · 更新 0 · 跳过 0 · 标签 1 · 关联 1');
    expect(bump).toHaveBeenCalledTimes(1);
    expect(platform.lastOpenOptions).toEqual({
      title: '选择 Mirv 备份文件',
      multiple: false,
      directory: false,
      filters: [{ name: 'Mirv 备份', extensions: ['json'] }],
    });
    expect((await b.repo.queryAllForExport()).map((t) => t.title)).toEqual(['导出 → 导入']);
    expect(await b.repo.listTagNames(id)).toEqual(['文件']);
    expect(readdirSync(dir).sort()).toEqual(['backup-2.json', 'backup-3.json', 'backup.json']);
  });

  it.each([
    ['csv', 'out.csv', 'out-3.csv', [0xef, 0xbb, 0xbf]],
    ['md', 'out.md', 'out-3.md', [0x23]],
    ['ics', 'out.ics', 'out-3.ics', [0x42]],
    ['json', 'out.json', 'out-3.json', [0x7b]],
  ])('a %s export never writes over an existing file', async (kind, chosenName, targetName, head) => {
    const platform = new NodeFilePlatform();
    const chosen = join(dir, chosenName);
    writeFileSync(chosen, 'keep me');
    writeFileSync(suffixedPath(chosen, 2), 'me too');
    platform.saveAnswers.push(chosen);
    const id = await a.repo.insert(task({ title: '周会', dueAt: local(2025, 6, 16, 10, 0) }));
    await a.repo.setTaskTags(id, ['会议'], NOW);
    const data = await gatherExportData(a.facade);
    const target = join(dir, targetName);
    expect(await exportToFile(createFileGateway(platform), kind, data, NOW, '0.31.1')).toEqual({
      status: 'ok',
      kind,
      path: target,
      message: '已导出到 ' + target,
    });
    expect(readFileSync(chosen, 'utf8')).toBe('keep me');
    expect(readFileSync(suffixedPath(chosen, 2), 'utf8')).toBe('me too');
    expect(readdirSync(dir).sort()).toEqual([chosenName, suffixedPath(chosenName, 2), targetName].sort());
    const bytes = readFileSync(target);
    expect([...bytes.subarray(0, head.length)]).toEqual(head);
    // The file holds the payload's text as UTF-8, byte-order mark only where the text has one.
    expect(new TextDecoder('utf-8', { ignoreBOM: true }).decode(bytes)).toBe(buildExportPayload(kind, data, NOW, '0.31.1').text);
    // The dialog asks nothing the flow will not do: it does not ask whether to replace the file.
    expect(platform.lastSaveOptions).toEqual({
      title: '导出到…',
      defaultPath: exportFileName(kind, NOW),
      filters: [fileFilterFor(kind)],
      askReplace: false,
    });
  });

  it('a refused scope widening is only logged and the write goes ahead', async () => {
    const platform = new NodeFilePlatform();
    const path = join(dir, 'x.json');
    platform.scope.add(path);
    platform.refuseAllow = 'allow_fs_path refused';
    await createFileGateway(platform).writeText(path, 'é');
    expect(readFileSync(path, 'utf8')).toBe('é');
    expect(lines(warn)).toEqual(['[fileGateway] allow_fs_path skipped: allow_fs_path refused']);
  });
});
