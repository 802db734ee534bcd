// A backup read as its pieces arrive gives what the same text read whole gives: the root's
// code, or the validated rows and the task count; a failure of the read itself is passed on.
import fc from 'fast-check';
import { gzipSync, constants as zlibConstants, createGunzip } from 'node:zlib';
import { COMPRESSED_PIECE_BYTES, READ_PIECE_BYTES, textChunksAt } from '../runtime/stream';
import { BackupTextReader } from './backupReader';
import { importFromFile } from './exportImport';
import type { FileGateway } from './fileGateway';
import { countBackupChunks, holdsOf, readBackupChunks, readBackupText } from './importer';
import { docTask, docText, dump, NOW, openStore } from './testing/fixtures';
import { importBackupText } from './exportImport';

beforeEach(() => {
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => vi.restoreAllMocks());

async function* piecesOf(text: string, size: number): AsyncGenerator<string> {
  for (let i = 0; i < text.length; i += size) yield text.slice(i, i + size);
}

const DOCUMENTS: [string, string][] = [
  [
    'valid and rejected rows of every list',
    docText({
      tasks: [docTask(1), docTask(2, { title: '  ' + '长'.repeat(200) + '  ', priority: 9 }), null, docTask(3, { isAllDay: 1 })],
      tags: [{ id: 1, name: '##工作 ', createdAt: 5 }, { id: 2, name: 'a,b' }, 7],
      taskTags: [
        { taskId: 1, tagId: 1 },
        { taskId: 0, tagId: 1 },
      ],
      categories: [
        { id: 3, name: ' 学习 ', color: '#ABCDEF', sort: 2 },
        { id: 0, name: 'x' },
      ],
    }),
  ],
  ['no valid task and a rejected row', docText({ tasks: [{ id: -1 }] })],
  ['no categories key', docText({ tasks: [docTask(4)] })],
  [
    'categories that are not a list, after a list',
    '{"format":"mirv-backup","version":1,"tasks":[],"tags":[],"taskTags":[],"categories":[{"id":1,"name":"a"}],"categories":"x"}',
  ],
  [
    'tasks given twice',
    `{"format":"mirv-backup","version":1,"tasks":[${JSON.stringify(docTask(1))}],"tags":[],"taskTags":[],"tasks":[null,${JSON.stringify(docTask(2))}]}`,
  ],
  ['tasks that are an object shaped like a list', '{"format":"mirv-backup","version":1,"tasks":{"length":0},"tags":[],"taskTags":[]}'],
  ['a list at the root', '[{"format":"mirv-backup"}]'],
  ['format in capitals', '{"format":"MIRV-BACKUP","version":1,"tasks":[],"tags":[],"taskTags":[]}'],
  ['version 2', '{"format":"mirv-backup","version":2,"tasks":[],"tags":[],"taskTags":[]}'],
  ['taskTags missing', '{"format":"mirv-backup","version":1,"tasks":[],"tags":[]}'],
  ['not JSON after a valid start', docText({ tasks: [docTask(1)] }).slice(0, -1)],
  ['an empty text', ''],
  ['null', 'null'],
];

describe('a backup read in pieces', () => {
  it.each(DOCUMENTS)('%s: as read whole, in pieces of any size', async (_name, text) => {
    const whole = readBackupText(text, NOW);
    for (const size of [1, 2, 7, 64, 1 << 20]) expect(await readBackupChunks(piecesOf(text, size), NOW)).toEqual(whole);
  });

  it('any document of valid and damaged rows, cut anywhere, reads as it does whole', async () => {
    const row = fc.oneof(
      fc.record({
        id: fc.integer({ min: -2, max: 5 }),
        title: fc.string({ maxLength: 4 }),
        isAllDay: fc.boolean(),
        done: fc.boolean(),
        dueAt: fc.integer(),
      }),
      fc.jsonValue({ maxDepth: 2 }),
    );
    await fc.assert(
      fc.asyncProperty(
        fc.array(row, { maxLength: 5 }),
        fc.array(row, { maxLength: 3 }),
        fc.integer({ min: 1, max: 40 }),
        async (tasks, tags, size) => {
          const text = docText({ tasks, tags, taskTags: tags, categories: tags });
          expect(await readBackupChunks(piecesOf(text, size), NOW)).toEqual(readBackupText(text, NOW));
        },
      ),
      { numRuns: 200 },
    );
  });

  it('a read that fails is passed on; a text that cannot be JSON is read no further', async () => {
    async function* failing(): AsyncGenerator<string> {
      yield '{"format":"mirv-backup","tasks":[';
      throw 'failed to read file: Input/output error';
    }
    await expect(readBackupChunks(failing(), NOW)).rejects.toBe('failed to read file: Input/output error');

    let pulled = 0;
    async function* counted(): AsyncGenerator<string> {
      for (const piece of ['{"format":', '"mirv-backup",,', '"version":1}', '...']) {
        pulled++;
        yield piece;
      }
    }
    expect(await readBackupChunks(counted(), NOW)).toEqual({ code: 'E1' });
    expect(pulled).toBe(2);
    expect(vi.mocked(console.error).mock.calls.map((c) => String(c[0]))).toEqual([
      expect.stringMatching(/^\[Importer\] json parse failed: /),
    ]);
  });
});

describe('what a backup holds, counted as it is read', () => {
  // Two rows of one task, two tags of one name (one tag of the store, its links one link), a
  // category written twice in other letters, one named only with number signs (never made).
  const whole = {
    tasks: [docTask(1), docTask(2), docTask(2, { title: 'again' }), docTask(3, { dueAt: -1 }), null],
    tags: [
      { id: 1, name: '读书' },
      { id: 2, name: '#读书' },
      { id: 3, name: '家' },
      { id: 4, name: 'a,b' },
    ],
    taskTags: [
      { taskId: 1, tagId: 1 },
      { taskId: 1, tagId: 2 },
      { taskId: 2, tagId: 3 },
      { taskId: 2, tagId: 3 },
    ],
    categories: [
      { id: 7, name: 'Work' },
      { id: 8, name: ' work ' },
      { id: 9, name: '###' },
    ],
  };
  const lossy = {
    ...whole,
    taskTags: [...whole.taskTags, { taskId: 3, tagId: 99 }, { taskId: 42, tagId: 3 }],
    tasks: [...whole.tasks, docTask(4, { categoryId: 5 })],
  };

  it.each([
    ['every kind of record, some of one name', docText(whole), { tasks: 3, tags: 2, links: 2, categories: 1 }, 2],
    ['links to a tag and a task the backup does not hold', docText(lossy), { tasks: 4, tags: 2, links: 4, categories: 1 }, 2],
    ['no rows at all', docText({}), { tasks: 0, tags: 0, links: 0, categories: 0 }, 0],
  ])('%s: what an import of it into an empty store makes, read whole or in pieces', async (_name, text, holds, refused) => {
    const read = readBackupText(text, NOW);
    if ('code' in read) throw new Error(read.code);
    expect(holdsOf(read.valid)).toEqual(holds);
    for (const size of [1, 5, 1 << 20])
      expect(await countBackupChunks(piecesOf(text, size), NOW)).toEqual({ holds, exportedAt: NOW, refused });
    // An empty store (its four standing categories aside) takes exactly that, unless a link has
    // nowhere to go: then it holds fewer links.
    const s = await openStore();
    try {
      const standing = (await s.repo.listCategories()).length;
      expect((await importBackupText(s.port, text, 'x', NOW, 'v')).status).toBe('ok');
      const count = async (table: string) => Number((await s.db.select(`SELECT count(*) AS n FROM ${table}`))[0].n);
      const lost = text.includes('"tagId":99') ? 2 : 0;
      expect({
        tasks: await count('tasks'),
        tags: await count('tags'),
        links: (await count('task_tags')) + lost,
        categories: (await count('categories')) - standing,
      }).toEqual(holds);
    } finally {
      await s.close();
    }
  });

  it('a backup the import would refuse gives its code; a long file of another kind is read no further', async () => {
    const refused: [string, string][] = [
      ['E1', 'not json'],
      ['E2', '[]'],
      ['E3', '{"format":"mirv-backup","version":2,"tasks":[],"tags":[],"taskTags":[]}'],
      ['E4', '{"format":"mirv-backup","version":1,"tasks":[]}'],
      ['E6', docText({ tasks: [{ id: 1 }] })],
    ];
    for (const [code, text] of refused) expect(await countBackupChunks(piecesOf(text, 3), NOW), text).toEqual({ code });
    let pulled = 0;
    async function* video(): AsyncGenerator<string> {
      for (let i = 0; i < 1000; i++) {
        pulled++;
        yield '\u0000\u0001ftypisom'.repeat(1000);
      }
    }
    expect(await countBackupChunks(video(), NOW)).toEqual({ code: 'E1' });
    expect(pulled).toBeLessThan(3);
  });
});

describe('a backup file whose read fails part way', () => {
  it('imports nothing: "failed-clean" with the read message, no refresh, the store as it was', async () => {
    const s = await openStore();
    try {
      const before = await dump(s);
      const text = docText({ tasks: [docTask(1), docTask(2)] });
      const gateway: FileGateway = {
        askSavePath: async () => null,
        askOpenPath: async () => '/d/backup.json',
        writeText: async () => undefined,
        readText: async () => text,
        exists: async () => false,
        async *readChunks() {
          yield text.slice(0, text.indexOf('"id":2'));
          throw 'failed to read file `/d/backup.json`: Input/output error (os error 5)';
        },
      };
      const bump = vi.fn();
      expect(await importFromFile(gateway, s.port, NOW, 'v', bump)).toMatchObject({
        status: 'failed-clean',
        path: '/d/backup.json',
        message: '无法读取该文件，可能已被移动或没有读取权限',
        total: 0,
      });
      expect(bump).not.toHaveBeenCalled();
      expect(await dump(s)).toEqual(before);
      expect(vi.mocked(console.error).mock.calls.map((c) => String(c[0]))).toEqual([
        '[exportImport] read failed: failed to read file `/d/backup.json`: Input/output error (os error 5)',
      ]);
    } finally {
      await s.close();
    }
  });
});

/**
 * A decompression step as the web view's is: it gives out, at once, everything that one piece
 * of compressed input inflates to (Node's own hands it out in small pieces). Notes the largest.
 */
class WholeOutputDecompression extends TransformStream<Uint8Array, Uint8Array> {
  static largest = 0;
  constructor() {
    const inflater = createGunzip();
    const out: Buffer[] = [];
    inflater.on('data', (b: Buffer) => out.push(b));
    const give = (controller: TransformStreamDefaultController<Uint8Array>) => {
      const all = Buffer.concat(out.splice(0));
      WholeOutputDecompression.largest = Math.max(WholeOutputDecompression.largest, all.length);
      if (all.length > 0) controller.enqueue(new Uint8Array(all));
    };
    super({
      transform: (chunk, controller) =>
        new Promise<void>((resolve) => {
          inflater.write(chunk);
          inflater.flush(zlibConstants.Z_SYNC_FLUSH, () => {
            give(controller);
            resolve();
          });
        }),
      flush: (controller) => new Promise<void>((resolve) => inflater.end(() => (give(controller), resolve()))),
    });
  }
}

describe('a backup with long runs of blanks between its records', () => {
  afterEach(() => vi.unstubAllGlobals());

  /** The document of `tasks` records with `blanks` blanks after "tasks":[ and between two records. */
  function backup(blanks: number): string {
    const tasks = Array.from({ length: 3000 }, (_, i) => JSON.stringify(docTask(i + 1, { note: '备注 '.repeat(i % 9) })));
    const run = ' '.repeat(blanks / 2);
    return docText({ tasks: [] }).replace(
      '"tasks":[]',
      `"tasks":[${run}${tasks.slice(0, 1500).join(',')},${run}${tasks.slice(1500).join(',')}]`,
    );
  }

  /**
   * Reads the text as an import reads a file: served gzip-compressed in one piece (as the page
   * protocol may gather it), inflated, decoded, checked. What was held at most, and the outcome.
   */
  async function read(text: string) {
    vi.stubGlobal('DecompressionStream', WholeOutputDecompression);
    WholeOutputDecompression.largest = 0;
    const compressed = new Uint8Array(gzipSync(Buffer.from(text)));
    const send = async () =>
      new Response(
        new ReadableStream<Uint8Array>({
          start(c) {
            c.enqueue(compressed);
            c.close();
          },
        }),
      );
    const reader = new BackupTextReader({ reset: () => undefined, element: () => undefined });
    let piece = 0;
    async function* pieces(): AsyncGenerator<string> {
      for await (const p of textChunksAt('mirv://localhost/.stream/1', 'gzip', send)) {
        piece = Math.max(piece, p.length);
        reader.push(p);
        yield p;
      }
    }
    const outcome = await readBackupChunks(pieces(), NOW);
    return { outcome, inflated: WholeOutputDecompression.largest, piece, retained: reader.retainedHighWater };
  }

  it('is read holding what the same backup without them takes, give or take a piece: never the blanks', async () => {
    const plain = await read(backup(0));
    const spaced = await read(backup(8_000_000));
    expect(spaced.outcome).toEqual(plain.outcome);
    expect('valid' in plain.outcome && plain.outcome.valid.tasks.length).toBe(3000);
    // Deflate inflates a byte to 1,032 at most: one compressed piece gives about 1 MB at worst.
    expect(spaced.inflated).toBeLessThanOrEqual(1032 * COMPRESSED_PIECE_BYTES);
    expect(spaced.piece).toBeLessThanOrEqual(READ_PIECE_BYTES);
    expect(spaced.retained).toBeLessThanOrEqual(plain.retained + READ_PIECE_BYTES);
    // Eight times the blanks: no more held.
    const fewer = await read(backup(1_000_000));
    expect(spaced.retained).toBeLessThanOrEqual(1.5 * fewer.retained);
  });
});
