// The exchange facade as the pages use it: the import port over the repository facade, the
// export and import runners over real files (each run with its own clock reading), the text
// import and backup text of the WebDAV copy, and the plain forwards.
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { local, useTimeZone } from '../data/testing/harness';
import { gatherExportData } from './backupDocument';
import { buildImportPort, createExchange, type Exchange, type ExchangeRepo } from './exchange';
import { exportFileName, fileFilterFor } from './exportImport';
import { NodeFilePlatform } from './testing/nodeFilePlatform';
import { NOW, openStore, task, type Store } from './testing/fixtures';

useTimeZone('Asia/Shanghai');

beforeEach(() => {
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
  vi.spyOn(console, 'info').mockImplementation(() => {});
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('buildImportPort', () => {
  it('has exactly the eleven members, each passing its arguments to its facet and giving back the answer', async () => {
    const seen: Array<[string, string, unknown[]]> = [];
    const facet = (name: string) =>
      new Proxy(
        {},
        {
          get:
            (_t, member: string) =>
            async (...args: unknown[]) => {
              seen.push([name, member, args]);
              return `${name}.${member}`;
            },
        },
      );
    const repo = {
      tasks: facet('tasks'),
      tags: facet('tags'),
      categories: facet('categories'),
      withTx: async (work: (tx: unknown) => Promise<unknown>) => work(repo.tasks),
    } as unknown as ExchangeRepo;
    const port = buildImportPort(repo);
    expect(Object.keys(port).sort()).toEqual(
      [
        'queryAllForExport',
        'listTags',
        'loadAllTaskTagsRaw',
        'countTags',
        'ensureTag',
        'upsertFull',
        'writeFullBatch',
        'deleteByIds',
        'addTaskTag',
        'addTaskTagBatch',
        'listCategories',
        'ensureCategory',
        'withTx',
      ].sort(),
    );
    expect(port.cancelReminder).toBeUndefined();
    const t = task({ id: 4 });
    const answers = [
      await port.queryAllForExport(),
      await port.listTags(),
      await port.loadAllTaskTagsRaw(),
      await port.countTags(),
      await port.ensureTag('标签', 5),
      await port.upsertFull(t),
      await port.deleteByIds([1, 2]),
      await port.addTaskTag(1, 2, 3),
      await port.listCategories(),
      await port.ensureCategory('学习', '#44607A', 6),
      await port.writeFullBatch!([{ task: t, exists: true }]),
      await port.addTaskTagBatch!([{ taskId: 1, tagId: 2 }], 3),
    ];
    expect(seen).toEqual([
      ['tasks', 'queryAllForExport', []],
      ['tags', 'listTags', []],
      ['tags', 'loadAllTaskTagsRaw', []],
      ['tags', 'countTags', []],
      ['tags', 'ensureTag', ['标签', 5]],
      ['tasks', 'upsertFull', [t]],
      ['tasks', 'deleteByIds', [[1, 2]]],
      ['tags', 'addTaskTag', [1, 2, 3]],
      ['categories', 'listCategories', []],
      ['categories', 'ensureCategory', ['学习', '#44607A', 6]],
      ['tasks', 'writeFullBatch', [[{ task: t, exists: true }]]],
      ['tags', 'addTaskTagBatch', [[{ taskId: 1, tagId: 2 }], 3]],
    ]);
    expect(answers).toEqual(seen.map(([facetName, member]) => `${facetName}.${member}`));
  });
});

describe('the runners over real files', () => {
  let dir: string;
  let a: Store;
  let b: Store;
  let platform: NodeFilePlatform;
  let exchange: Exchange;
  const invoked: Array<[string, unknown]> = [];

  beforeEach(async () => {
    dir = mkdtempSync(join(tmpdir(), 'mirv-facade-'));
    a = await openStore();
    b = await openStore();
    platform = new NodeFilePlatform();
    invoked.length = 0;
    exchange = createExchange({
      invoke: (async (cmd: string, args?: unknown) => {
        invoked.push([cmd, args]);
        if (cmd === 'crash_status') return { count: 2, latest: 'crash-20250101-000000-001.json' };
        return null;
      }) as never,
      files: platform,
      notifier: { queryPermission: async () => true, requestPermissionNow: async () => false },
      autostart: { isAutostartEnabled: async () => true, setAutostart: async (on: boolean) => !on },
      http: (async () => {
        throw new Error('no network in this test');
      }) as never,
      keyring: {} as never,
    });
    const id = await a.repo.insert(task({ title: '周会', note: '带上纪要', dueAt: local(2025, 6, 16, 10, 0), repeatRule: 'w:1:1:0' }));
    await a.repo.setTaskTags(id, ['会议'], NOW);
  });
  afterEach(async () => {
    await a.close();
    await b.close();
    rmSync(dir, { recursive: true, force: true });
  });

  it('runExport: every kind through the save dialog, named from the instant of the run, one file each and none over another', async () => {
    const at = local(2025, 6, 20, 8, 5, 9);
    vi.useFakeTimers({ now: at, toFake: ['Date'] });
    const data = await gatherExportData(a.facade);
    const chosen = join(dir, 'export');
    const written: string[] = [];
    for (const kind of ['json', 'csv', 'md', 'ics'] as const) {
      platform.saveAnswers.push(chosen);
      const r = await exchange.runExport(kind, data);
      expect(r.status).toBe('ok');
      expect(r.kind).toBe(kind);
      expect(platform.lastSaveOptions).toEqual({
        title: '导出到…',
        defaultPath: exportFileName(kind, at),
        filters: [fileFilterFor(kind)],
        // The export writes beside a taken name, never over it: the dialog does not ask to replace.
        askReplace: false,
      });
      written.push(r.path);
    }
    // One chosen name, four exports: each went to the next free name.
    expect(written).toEqual([chosen, chosen + '-2', chosen + '-3', chosen + '-4']);
    expect(readdirSync(dir).sort()).toEqual(['export', 'export-2', 'export-3', 'export-4']);
    const json = JSON.parse(readFileSync(written[0], 'utf8')) as {
      exportedAt: number;
      appVersion: string;
      tasks: Array<{ title: string }>;
    };
    expect(json.exportedAt).toBe(at);
    expect(exportFileName('json', json.exportedAt)).toBe('mirv-backup-20250620-080509.json');
    expect(json.tasks.map((t) => t.title)).toEqual(['周会']);
    expect(readFileSync(written[1], 'utf8').startsWith('\uFEFF任务ID,')).toBe(true);
    expect(readFileSync(written[2], 'utf8')).toContain('- [ ] 10:00 周会 `#会议`');
    expect(readFileSync(written[3], 'utf8')).toContain('RRULE:FREQ=WEEKLY;BYDAY=MO\r\n');
  });

  it('runImport reads the exported backup into another store and refreshes once; a closed dialog changes nothing', async () => {
    platform.saveAnswers.push(join(dir, 'b.json'));
    const out = await exchange.runExport('json', await gatherExportData(a.facade));
    const bump = vi.fn();
    platform.openAnswers.push(null);
    expect(await exchange.runImport(buildImportPort(b.facade), bump)).toMatchObject({ status: 'canceled', message: '' });
    platform.openAnswers.push(out.path);
    const r = await exchange.runImport(buildImportPort(b.facade), bump);
    expect(r).toMatchObject({ status: 'ok', path: out.path, total: 1, message: '导入完成：新增 1 · 更新 0 · 跳过 0 · 标签 1 · 关联 1' });
    expect(bump).toHaveBeenCalledTimes(1);
    const strip = (t: { id: number; title: string; note: string; dueAt: number; repeatRule: string }) => [
      t.id,
      t.title,
      t.note,
      t.dueAt,
      t.repeatRule,
    ];
    expect((await b.repo.queryAllForExport()).map(strip)).toEqual((await a.repo.queryAllForExport()).map(strip));
  });

  it('runTextImport names its source as the path; backupJsonText is the JSON backup of now', async () => {
    const at = local(2025, 7, 1, 12, 0, 0);
    vi.useFakeTimers({ now: at, toFake: ['Date'] });
    const text = await exchange.backupJsonText(a.facade);
    const doc = JSON.parse(text) as { format: string; exportedAt: number; tasks: unknown[]; tags: unknown[] };
    expect(doc).toMatchObject({ format: 'mirv-backup', exportedAt: at });
    expect(doc.tasks).toHaveLength(1);
    const r = await exchange.runTextImport(buildImportPort(b.facade), '\uFEFF' + text, 'webdav:https://dav.example/mirv.json');
    expect(r).toMatchObject({ status: 'ok', path: 'webdav:https://dav.example/mirv.json', total: 1 });
    expect(platform.calls).toEqual([]);
  });

  it("the plain forwards give their targets' answers", async () => {
    expect(await exchange.notificationPermission()).toBe(true);
    expect(await exchange.requestNotificationPermission()).toBe(false);
    expect(await exchange.autostartEnabled()).toBe(true);
    expect(await exchange.setAutostart(false)).toBe(true);
    expect(await exchange.crashLogStatusText()).toBe('已记录 2 份');
    expect(invoked).toEqual([['crash_status', undefined]]);
  });
});
