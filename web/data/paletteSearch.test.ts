// The command palette's read against its rule over every row: the same five tasks in the same
// order for any title and query (case mappings that change length or depend on the next letter,
// characters beyond 16 bits, GLOB's own signs, a NUL inside a title), reading a page of candidates
// where the rule's answer lies among the first ones.
import fc from 'fast-check';
import { palettePatterns, PALETTE_PAGE, queryPaletteTasks, recentPaletteTasks, searchPaletteTasks } from './paletteSearch';
import type { Task } from './task';
import { openTestDb, type TestDb } from './testing/harness';

let t: TestDb;

beforeEach(async () => {
  t = await openTestDb();
});

afterEach(async () => {
  await t.close();
});

interface Row {
  title: string;
  updatedAt: number;
  done: boolean;
}

function store(rows: readonly Row[]): void {
  const insert = t.conn.raw.prepare('INSERT INTO tasks (title, updated_at, done, done_at) VALUES (?, ?, ?, 0)');
  t.conn.raw.transaction(() => {
    for (const r of rows) insert.run(r.title, r.updatedAt, r.done ? 1 : 0);
  })();
}

async function everyTask(): Promise<Task[]> {
  return t.repo.queryAllForExport();
}

/** What the palette lists for the query: by the rule over every row, and as the database read gives it. */
async function both(query: string): Promise<{ wanted: number[]; got: number[] }> {
  const q = query.trim().toLowerCase();
  const wanted = searchPaletteTasks(await everyTask(), q).map((x) => x.id);
  const got = (await queryPaletteTasks(t.db, q)).map((x) => x.id);
  return { wanted, got };
}

// Characters whose lower-casing is not one ASCII letter to another: the Kelvin sign lower-cases
// to "k", "İ" to "i" and a combining dot, a capital sigma to "σ" or (ending a word) "ς", "ẞ" to
// "ß"; and characters of two UTF-16 units, GLOB's signs, a NUL.
const ALPHABET = [
  'a',
  'A',
  'b',
  'k',
  'K',
  '\u212A',
  'i',
  'I',
  '\u0130',
  '\u0307',
  'σ',
  'Σ',
  'ς',
  'ß',
  '\u1E9E',
  'é',
  'É',
  '😀',
  '😁',
  '𐐀',
  '𐐨',
  '*',
  '?',
  '[',
  ']',
  '-',
  '^',
  '\\',
  '%',
  '_',
  '\0',
  ' ',
  '任',
  '务',
];

const titleArb = fc.array(fc.constantFrom(...ALPHABET), { maxLength: 8 }).map((cs) => cs.join(''));
const rowArb = fc.record({ title: titleArb, updatedAt: fc.integer({ min: 0, max: 4 }), done: fc.boolean() });

describe('the palette read gives what the rule gives over every row', () => {
  it('for random titles and queries of tricky characters', async () => {
    await fc.assert(
      fc.asyncProperty(
        fc.array(rowArb, { minLength: 1, maxLength: 60 }),
        fc.array(fc.array(fc.constantFrom(...ALPHABET), { minLength: 1, maxLength: 3 }), { minLength: 1, maxLength: 6 }),
        async (rows, queries) => {
          t.conn.raw.exec('DELETE FROM tasks');
          store(rows);
          // Pieces of the titles too, so that most queries find something.
          const pieces = rows.slice(0, 4).map((r) => r.title.slice(1, 4));
          for (const query of [...queries.map((q) => q.join('')), ...pieces]) {
            const { wanted, got } = await both(query);
            expect(got, JSON.stringify(query)).toEqual(wanted);
          }
        },
      ),
      { numRuns: 150, seed: 4242 },
    );
  });

  it.each([
    // [query, titles]: the mappings that a plain LIKE or lower() would get wrong
    ['k', ['\u212Aelvin', 'kilo', 'KILO', 'x']],
    ['i\u0307', ['\u0130stanbul', 'i\u0307x', 'ix']],
    ['ς', ['ΟΔΟΣ', 'οδος', 'ΟΔΟΣ Α']],
    ['σ', ['ΟΔΟΣ', 'ΣΑ', 'οδος']],
    ['ß', ['STRA\u1E9EE', 'straße', 'strasse']],
    ['😀', ['x😀', '😀', '😁😀']],
    ['\uDE00', ['😀', 'x']], // half of a pair still matches the unit inside the title
    ['a*', ['a*b', 'ab', 'a']],
    ['[a]', ['[a]', 'a', '[]a']],
    ['^-', ['^-', '-^', 'x^y-']],
    ['b', ['a\0b', 'b', 'ab']], // a NUL ends the text for GLOB, not for the rule
    ['任务', ['新任务', '任务', '任 务', '务任']],
    ['ab', ['xAB', 'a-b', 'ba']],
  ])('%j', async (query, titles) => {
    store(titles.map((title, i) => ({ title, updatedAt: i, done: false })));
    const { wanted, got } = await both(query);
    expect(wanted.length).toBeGreaterThan(0);
    expect(got).toEqual(wanted);
  });

  it('the recent tasks: open before done, the latest change first, then the higher id', async () => {
    store([
      { title: 'a', updatedAt: 5, done: true },
      { title: 'b', updatedAt: 3, done: false },
      { title: 'c', updatedAt: 3, done: false },
      { title: 'd', updatedAt: 9, done: false },
      { title: 'e', updatedAt: 1, done: false },
      { title: 'f', updatedAt: 0, done: false },
      { title: 'g', updatedAt: 7, done: true },
    ]);
    t.rec.clear();
    const got = await queryPaletteTasks(t.db, '   ');
    expect(t.rec.log).toHaveLength(1);
    expect(got.map((x) => x.id)).toEqual(recentPaletteTasks(await everyTask()).map((x) => x.id));
    expect(got.map((x) => x.title)).toEqual(['d', 'c', 'b', 'e', 'f']);
  });
});

describe('what the read costs', () => {
  const many = (n: number, title: (i: number) => string) =>
    store(Array.from({ length: n }, (_, i) => ({ title: title(i), updatedAt: i % 7, done: i % 3 === 0 })));

  it('a query that thousands of titles hold reads one page of candidates', async () => {
    many(3_000, (i) => `任务 ${i}`);
    for (const query of ['任', '任务', 'k', '务 1']) {
      t.rec.clear();
      const { wanted, got } = await both(query);
      expect(got).toEqual(wanted);
      t.rec.clear();
      await queryPaletteTasks(t.db, query);
      expect(t.rec.log, query).toHaveLength(1);
      expect(t.rec.log[0]!.values).toContain(PALETTE_PAGE);
    }
  });

  it('reads on where the first page cannot tell, and stops once it can', async () => {
    // A title's key counts characters before the match, its score UTF-16 units: the emoji titles,
    // changed later, come first by key and last by score.
    store(Array.from({ length: 100 }, () => ({ title: '😀😀😀ab', updatedAt: 10, done: false })));
    store(Array.from({ length: 100 }, () => ({ title: 'xxxab', updatedAt: 5, done: false })));
    const { wanted, got } = await both('ab');
    expect(got).toEqual(wanted);
    expect(got.every((id) => id > 100)).toBe(true);
    t.rec.clear();
    await queryPaletteTasks(t.db, 'ab');
    // Pages of 25, 50 and 100 rows: the third holds five of the better titles, and the rest wait unread.
    expect(t.rec.log.map((r) => r.values.at(2))).toEqual([PALETTE_PAGE, 2 * PALETTE_PAGE, 4 * PALETTE_PAGE]);
  });

  it('the patterns let GLOB signs through as plain characters', () => {
    expect(palettePatterns('a*')).toEqual({ inOrder: '*[aA]*[*]*', sideBySide: '*[aA][*]*', first: ['a', 'A'] });
    expect(palettePatterns('?[')).toEqual({ inOrder: '*[?]*[[]*', sideBySide: '*[?][[]*', first: ['?'] });
    expect(palettePatterns('😀\0').inOrder).toBe('*?***');
  });
});

describe('the case table the patterns rest on', () => {
  it('no character beyond 16 bits lower-cases to one within them', () => {
    const odd: number[] = [];
    for (let cp = 0x10000; cp <= 0x10ffff; cp++) {
      const ch = String.fromCodePoint(cp);
      const lower = ch.toLowerCase();
      if (lower !== ch && [...lower].some((c) => c.codePointAt(0)! < 0x10000)) odd.push(cp);
    }
    expect(odd).toEqual([]);
  });
});
