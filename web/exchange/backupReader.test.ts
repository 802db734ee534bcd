import fc from 'fast-check';
import { BackupTextReader, LIST_KEYS, StreamedList, VALUE_MAX_UNITS, WHOLE_MAX_UNITS, type ListKey, type ReadRoot } from './backupReader';

/** What the reader makes of `pieces`: the root as JSON.parse would give it, or the failure. */
function readPieces(pieces: readonly string[]): { ok: true; root: unknown } | { ok: false } {
  const lists = new Map<ListKey, unknown[]>();
  const reader = new BackupTextReader({
    reset: (key) => lists.set(key, []),
    element: (key, value) => lists.get(key)!.push(value),
  });
  let read: ReadRoot;
  try {
    for (const p of pieces) reader.push(p);
    read = reader.end();
  } catch (e) {
    expect(e).toBeInstanceOf(SyntaxError);
    return { ok: false };
  }
  if ('value' in read) return { ok: true, root: read.value };
  const root: Record<string, unknown> = {};
  for (const [key, value] of read.members) {
    if (value instanceof StreamedList) {
      const elements = lists.get(key as ListKey)!;
      expect(elements.length).toBe(value.length);
      Object.defineProperty(root, key, { value: elements, enumerable: true, writable: true, configurable: true });
    } else {
      Object.defineProperty(root, key, { value, enumerable: true, writable: true, configurable: true });
    }
  }
  return { ok: true, root };
}

function parsed(text: string): { ok: true; root: unknown } | { ok: false } {
  try {
    return { ok: true, root: JSON.parse(text) };
  } catch {
    return { ok: false };
  }
}

/** The text cut at the given places (sorted, within the text). */
function cut(text: string, at: readonly number[]): string[] {
  const points = [...new Set(at.map((p) => p % (text.length + 1)))].sort((a, b) => a - b);
  const out: string[] = [];
  let from = 0;
  for (const p of points) {
    out.push(text.slice(from, p));
    from = p;
  }
  out.push(text.slice(from));
  return out;
}

/** Every way of cutting the text in two, and one piece per character. */
function everyCut(text: string): string[][] {
  const ways = [[text], [...text]];
  for (let i = 0; i <= text.length; i++) ways.push([text.slice(0, i), text.slice(i)]);
  return ways;
}

const TASK = '{"id":1,"title":"a\\"},{\\\\","note":"[{]}","dueAt":0,"isAllDay":false,"done":false}';

describe('the backup text read in pieces', () => {
  it.each([
    ['a document', `{"format":"mirv-backup","version":1,"tasks":[${TASK},{"id":2}],"tags":[],"taskTags":[{"taskId":1,"tagId":2}]}`],
    ['white space everywhere', ` \n{ "tasks" :\t[ ${TASK} , {"id":2} ] ,\r\n"version" : 1 }\n `],
    ['a list key written with an escape, and given twice (the last wins)', `{"\\u0074asks":[1,2],"tasks":[{"id":3}],"tags":{"a":1}}`],
    ['a list key given a list, then something else', `{"categories":[{"id":1}],"categories":null}`],
    ['lists of any values, nested and empty', `{"tasks":[[],{},"}]",-1.5e3,true,null,[{"a":[1,{"b":"\\\\"}]}]],"taskTags":[]}`],
    ['an element whose text holds "}," inside a string', `{"tasks":[{"note":"a},{b"},{"note":"\\"},"}]}`],
    ['members of every kind', `{"format":"x","version":1e400,"exportedAt":-0,"appVersion":{"a":[1,"]"]},"z":"\\ud83d\\ude00"}`],
    ['an empty root', '{}'],
    ['a root that is null', 'null'],
    ['a number root', ' 12 '],
  ])('%s: the same members as JSON.parse, however the text is cut', (_name, text) => {
    const want = parsed(text);
    expect(want.ok).toBe(true);
    for (const pieces of everyCut(text)) expect(readPieces(pieces)).toEqual(want);
  });

  it.each([
    ['an empty text', ''],
    ['the end missing', '{"tasks":[{"id":1}'],
    ['a trailing comma in a list', '{"tasks":[1,]}'],
    ['a trailing comma in the root', '{"tasks":[],}'],
    ['two values without a comma', '{"tasks":[1 2]}'],
    ['a missing colon', '{"tasks" []}'],
    ['a key that is not a text', '{tasks:[]}'],
    ['text after the root', '{"tasks":[]} x'],
    ['a second root', '{}{}'],
    ['a broken element', '{"tasks":[{"id":1,}]}'],
    ['an unclosed string', '{"tasks":["abc]}'],
    ['a control character in a string', '{"format":"a\u0001b"}'],
    ['a byte-order mark', '\ufeff{}'],
    ['mismatched brackets', '{"tasks":[{"a":[}]]}'],
    ['a bare word', '{"version":one}'],
  ])('%s: refused as JSON.parse refuses it', (_name, text) => {
    expect(parsed(text).ok).toBe(false);
    for (const pieces of everyCut(text)) expect(readPieces(pieces)).toEqual({ ok: false });
  });

  it('a root that is a list is checked as JSON.parse checks it, element by element, and none of it is kept', () => {
    // A list is never a backup: what it gives (an empty list) fails the root check as the list would.
    for (const text of ['[{"format":"mirv-backup"}]', ' [ ] ', '[[1,{"a":"]"}],"x",null]'])
      for (const pieces of everyCut(text)) expect(readPieces(pieces)).toEqual({ ok: true, root: [] });
    for (const text of ['[1,]', '[{"a":1}', '[1 2]', '[] x', '[{"a":}]', '['])
      for (const pieces of everyCut(text)) expect(readPieces(pieces)).toEqual({ ok: false });
    const reader = new BackupTextReader({ reset: () => undefined, element: () => undefined });
    const element = JSON.stringify({ id: 1, title: 'x'.repeat(100) });
    reader.push('[' + element);
    for (let i = 0; i < 2000; i++) reader.push(',' + element);
    reader.push(']');
    expect(reader.end()).toEqual({ value: [] });
    expect(reader.retainedHighWater).toBeLessThan(4 * element.length);
  });

  it('holds the value under way and the piece that came, never what lies between values', () => {
    const reader = new BackupTextReader({ reset: () => undefined, element: () => undefined });
    const blanks = ' \n\t'.repeat(10_000);
    reader.push('{"format":"mirv-backup", "tasks":[' + blanks);
    for (let i = 0; i < 100; i++) reader.push(blanks);
    reader.push(`${TASK}${blanks},${blanks}${TASK.slice(0, 20)}`);
    reader.push(`${TASK.slice(20)}${blanks}`);
    for (let i = 0; i < 100; i++) reader.push(blanks);
    reader.push(`]${blanks},"tags":[],"taskTags":[]${blanks}}` + blanks);
    expect(reader.end()).toMatchObject({ members: expect.any(Map) });
    expect(reader.retainedHighWater).toBeLessThan(2 * TASK.length + 3 * blanks.length);
  });

  // Some fifty million characters pass through the reader: minutes on a busy machine.
  it(
    'a long text that is no object is read no further than needed to know it, and a value beyond the longest is refused',
    { timeout: 300_000 },
    () => {
      const quiet = () => new BackupTextReader({ reset: () => undefined, element: () => undefined });
      // A file of another kind (here a long text root): settled once it is longer than a short root.
      for (const start of ['"', '\u0000garbage', '12345']) {
        const reader = quiet();
        reader.push(start);
        expect(reader.settled).toBe(false);
        reader.push('x'.repeat(WHOLE_MAX_UNITS));
        expect(reader.settled).toBe(true);
        reader.push('y'.repeat(1 << 20));
        expect(reader.end()).toEqual({ value: undefined });
        expect(reader.retainedHighWater).toBeLessThan(WHOLE_MAX_UNITS + start.length + 1);
      }
      // One member or one element that goes on beyond the longest value a backup holds.
      for (const open of ['{"appVersion":"', '{"tasks":[{"note":"', '{"tasks":[1,[[']) {
        const reader = quiet();
        reader.push(open);
        const piece = 'z'.repeat(1 << 20);
        let thrown: unknown = null;
        for (let held = 0; held <= VALUE_MAX_UNITS + piece.length && thrown === null; held += piece.length) {
          try {
            reader.push(piece);
          } catch (e) {
            thrown = e;
          }
        }
        expect(thrown, open).toBeInstanceOf(SyntaxError);
        expect(reader.retainedHighWater).toBeLessThanOrEqual(VALUE_MAX_UNITS + 2 * piece.length);
      }
    },
  );

  it('any JSON text, cut anywhere, reads as JSON.parse reads it; a damaged one fails alike', () => {
    const member = fc.oneof(fc.constantFrom(...LIST_KEYS, 'format', 'version'), fc.string({ maxLength: 6 }));
    const root = fc.dictionary(member, fc.oneof(fc.array(fc.jsonValue({ maxDepth: 3 }), { maxLength: 6 }), fc.jsonValue({ maxDepth: 3 })), {
      maxKeys: 6,
    });
    fc.assert(
      fc.property(
        root,
        fc.array(fc.nat(), { maxLength: 8 }),
        fc.option(fc.tuple(fc.nat(), fc.constantFrom('', ',', '}', ']', '"', '\\', ' ', '{"x":')), { nil: null }),
        (value, cuts, damage) => {
          let text = JSON.stringify(value, null, cuts.length % 2 === 0 ? undefined : 1);
          if (damage) {
            const at = damage[0] % (text.length + 1);
            text = text.slice(0, at) + damage[1] + text.slice(at + (damage[1] === '' ? 1 : 0));
          }
          expect(readPieces(cut(text, cuts))).toEqual(parsed(text));
        },
      ),
      { numRuns: 600 },
    );
  });
});
