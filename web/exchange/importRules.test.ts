import { parseRoot, toBackupCategory, toTask, validate, type AcceptedRoot } from './importer';
import { docTask, docText, NOW } from './testing/fixtures';

beforeEach(() => {
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => vi.restoreAllMocks());

const ROOT = { format: 'mirv-backup', version: 1, tasks: [], tags: [], taskTags: [] };
const root = (over: Record<string, unknown>) => JSON.stringify({ ...ROOT, ...over });

describe('root check', () => {
  it.each([
    ['a leading byte-order mark', '\uFEFF' + root({}), 'E1'],
    ['an empty text', '', 'E1'],
    ['text that is not JSON', '{"format":', 'E1'],
    ['the literal null', 'null', 'E1'],
    ['a number', '42', 'E1'],
    ['a text', '"mirv-backup"', 'E1'],
    ['a list', '[]', 'E2'],
    ['format in capitals', root({ format: 'MIRV-BACKUP' }), 'E2'],
    ['format missing', JSON.stringify({ version: 1, tasks: [], tags: [], taskTags: [] }), 'E2'],
    ['version 2', root({ version: 2 }), 'E3'],
    ['version as the text 1', root({ version: '1' }), 'E3'],
    ['version missing', JSON.stringify({ format: 'mirv-backup', tasks: [], tags: [], taskTags: [] }), 'E3'],
    ['version beyond the double range', '{"format":"mirv-backup","version":-1e400,"tasks":[],"tags":[],"taskTags":[]}', 'E3'],
    ['taskTags missing', JSON.stringify({ format: 'mirv-backup', version: 1, tasks: [], tags: [] }), 'E4'],
    ['tasks not a list', root({ tasks: {} }), 'E4'],
  ])('%s gives %s', (_name, text, code) => {
    expect(parseRoot(text)).toEqual({ code });
  });

  /** The accepted root of the text; fails the test when the check refuses it. */
  function accepted(text: string): AcceptedRoot {
    const check = parseRoot(text);
    if (!('root' in check)) throw new Error('refused with ' + check.code);
    return check.root;
  }

  it.each([0, 0.5, -1, 1])('version %s is accepted', (version) => {
    expect(accepted(root({ version })).version).toBe(version);
  });

  it('takes categories when they are a list, else an empty list', () => {
    expect(accepted(root({ categories: 'x' })).categories).toEqual([]);
    expect(accepted(root({})).categories).toEqual([]);
    expect(accepted(root({ categories: [1] })).categories).toEqual([1]);
  });

  it('logs only a parse failure; each check answers its own code', () => {
    const error = vi.mocked(console.error);
    expect(parseRoot('{')).toEqual({ code: 'E1' });
    expect(error.mock.calls.map((c) => String(c[0]))).toEqual([expect.stringMatching(/^\[Importer\] json parse failed: /)]);
    expect(parseRoot('null')).toEqual({ code: 'E1' });
    expect(error).toHaveBeenCalledTimes(1);
    expect(accepted(root({})).format).toBe('mirv-backup');
    expect(parseRoot(root({ version: 3 }))).toEqual({ code: 'E3' });
    expect(error).toHaveBeenCalledTimes(1);
  });
});

describe('task rows', () => {
  const valid = (over: Record<string, unknown>) => toTask(docTask(7, over), NOW);

  it.each([
    ['id 0', { id: 0 }],
    ['id 1.5', { id: 1.5 }],
    ['id as text', { id: '7' }],
    ['id 2^53', { id: 2 ** 53 }],
    ['id above 2^53', { id: 2 ** 60 }],
    ['title not a text', { title: 12 }],
    ['isAllDay 1', { isAllDay: 1 }],
    ['done missing', { done: undefined }],
    ['dueAt as text', { dueAt: '0' }],
    ['dueAt infinite', { dueAt: Infinity }],
  ])('rejects %s', (_name, over) => {
    expect(toTask({ ...docTask(7), ...over }, NOW)).toBeNull();
  });

  it('accepts id 2^53 - 1, the largest id a double holds exactly', () => {
    expect(toTask(docTask(2 ** 53 - 1), NOW)?.id).toBe(2 ** 53 - 1);
  });

  it.each([null, 5, 'row', true, []])('rejects the non-object row %o', (row) => {
    expect(toTask(row, NOW)).toBeNull();
  });

  it('keeps every title a stored task can have: trimmed, but blank and long ones are not refused', () => {
    expect(valid({ title: ' \u3000 买菜\u3000 ' })?.title).toBe('买菜');
    expect(valid({ title: '   ' })?.title).toBe('');
    expect(valid({ title: '' })?.title).toBe('');
    expect(valid({ title: 'x'.repeat(201) })?.title).toBe('x'.repeat(201));
    expect(valid({ title: 'y'.repeat(5000) })?.title.length).toBe(5000);
  });

  it('maps a full row and resets what a document does not carry', () => {
    const t = valid({
      note: ' keep ',
      dueAt: 2000,
      startAt: 1000,
      isAllDay: true,
      remindMinutes: 15,
      priority: 0,
      category: 'life',
      categoryId: 3,
      done: true,
      doneAt: 1500.5,
      createdAt: 10,
      updatedAt: 20,
      parentId: 3,
      repeatRule: 'w:1:1,3:0',
      reminderId: 44,
      nagMinutes: 30,
      nagId2: 5,
      extra: 'ignored',
    });
    expect(t).toEqual({
      id: 7,
      title: 'task 7',
      note: ' keep ',
      dueAt: 2000,
      startAt: 1000,
      isAllDay: true,
      remindMinutes: 15,
      priority: 0,
      category: 'life',
      categoryId: 3,
      done: true,
      doneAt: 1500.5,
      createdAt: 10,
      updatedAt: 20,
      reminderId: -1,
      parentId: 3,
      repeatRule: 'w:1:1,3:0',
      nagMinutes: 0,
      nagId2: -1,
      nagId3: -1,
    });
  });

  it.each([
    ['dueAt -5 becomes 0', { dueAt: -5 }, { dueAt: 0 }],
    ['startAt equal to dueAt', { dueAt: 100, startAt: 100 }, { startAt: 0 }],
    ['startAt after dueAt', { dueAt: 100, startAt: 150 }, { startAt: 0 }],
    ['startAt while dueAt is 0', { dueAt: 0, startAt: 50 }, { startAt: 0 }],
    ['startAt while dueAt was negative', { dueAt: -100, startAt: 50 }, { startAt: 0, dueAt: 0 }],
    ['remindMinutes 10', { remindMinutes: 10 }, { remindMinutes: -1 }],
    ['remindMinutes 15', { remindMinutes: 15 }, { remindMinutes: 15 }],
    ['priority 1.5', { priority: 1.5 }, { priority: 2 }],
    ['priority 4', { priority: 4 }, { priority: 2 }],
    ['priority as text', { priority: '1' }, { priority: 2 }],
    ['category Life', { category: 'Life' }, { category: 'work' }],
    ['categoryId -1', { categoryId: -1 }, { categoryId: 0 }],
    ['categoryId 2^53', { categoryId: 2 ** 53 }, { categoryId: 0 }],
    ['done false with a doneAt', { done: false, doneAt: 99 }, { doneAt: 0 }],
    ['done true without doneAt', { done: true, doneAt: undefined }, { doneAt: NOW }],
    ['updatedAt missing', { updatedAt: undefined }, { updatedAt: NOW }],
    ['createdAt 0', { createdAt: 0 }, { createdAt: NOW }],
    ['updatedAt 1e400', { updatedAt: Infinity }, { updatedAt: NOW }],
    ['parentId equal to own id', { parentId: 7 }, { parentId: 0 }],
    ['parentId negative', { parentId: -2 }, { parentId: 0 }],
    ['parentId 2.5', { parentId: 2.5 }, { parentId: 0 }],
    ['parentId 2^53', { parentId: 2 ** 53 }, { parentId: 0 }],
    ['repeatRule w:1::0', { repeatRule: 'w:1::0' }, { repeatRule: 'w:1::0' }],
    ['repeatRule d:abc:9:-1', { repeatRule: 'd:abc:9:-1' }, { repeatRule: 'd:abc:9:-1' }],
    ['repeatRule x:1::0', { repeatRule: 'x:1::0' }, { repeatRule: '' }],
    ['repeatRule d:1:0', { repeatRule: 'd:1:0' }, { repeatRule: '' }],
    ['note not a text', { note: 5 }, { note: '' }],
    ['note of 2,001 units', { note: 'n'.repeat(2001) }, { note: 'n'.repeat(2000) }],
  ])('%s', (_name, over, expected) => {
    expect(valid(over)).toMatchObject(expected);
  });

  it('a note cut inside a surrogate pair keeps valid text', () => {
    const note = 'a'.repeat(1999) + '😀' + 'tail';
    const t = valid({ note });
    expect(t?.note).toBe('a'.repeat(1999));
    expect(t?.note).not.toMatch(/[\uD800-\uDBFF]$/);
  });

  it('reads numbers beyond the double range as infinite and still accepts the document', () => {
    const text = docText({ tasks: [docTask(1)] }).replace('"updatedAt":' + (NOW - 5000), '"updatedAt":1e400');
    const v = validate(text, NOW);
    expect('valid' in v && v.valid.tasks[0].updatedAt).toBe(NOW);
  });
});

describe('categories, tags and links', () => {
  it.each([
    ['a three-digit colour', { id: 1, name: '家', color: '#abc', sort: 2 }, { id: 1, name: '家', color: '', sort: 2 }],
    ['a padded name and a missing sort', { id: 2, name: '  家务 ', color: '#A1b2C3' }, { id: 2, name: '家务', color: '#A1b2C3', sort: 0 }],
    ['a name of 13 units', { id: 3, name: 'x'.repeat(13) }, null],
    ['a control character', { id: 3, name: 'a\u0007b' }, null],
    ['id 2^53', { id: 2 ** 53, name: 'a' }, null],
    ['a name that is not a text', { id: 3, name: 4 }, null],
  ])('category with %s', (_name, row, expected) => {
    expect(toBackupCategory(row)).toEqual(expected);
  });

  it('validates tags and links, counting every rejected row of the four lists', () => {
    const text = docText({
      tasks: [docTask(1), null],
      categories: [{ id: 1, name: '工作' }, null],
      tags: [
        { id: 1, name: '##读书 ', color: 'red', createdAt: 5 },
        { id: 2, name: 'a,b' },
        { id: 3, name: 'a#b' },
        { id: 4, name: 'x'.repeat(21) },
        { id: 5, name: 7 },
        null,
        { id: 'odd', name: '好' },
      ],
      taskTags: [
        { taskId: 1, tagId: 1, extra: true },
        { taskId: 0, tagId: 1 },
        { taskId: 1 },
        { taskId: 1.5, tagId: 1 },
        { taskId: 2 ** 53, tagId: 1 },
        null,
      ],
    });
    const check = validate(text, NOW);
    if (!('valid' in check)) throw new Error('refused with ' + check.code);
    const v = check.valid;
    expect(v.tags).toEqual([
      { id: 1, name: '读书', color: 'brand', createdAt: 5 },
      { id: 'odd', name: '好', color: 'brand', createdAt: undefined },
    ]);
    expect(v.taskTags).toEqual([
      { taskId: 1, tagId: 1 },
      { taskId: 1.5, tagId: 1 },
    ]);
    expect(v.tasks.map((t) => t.id)).toEqual([1]);
    expect(v.categories).toEqual([{ id: 1, name: '工作', color: '', sort: 0 }]);
    // 1 task + 1 category + 5 tags + 4 links
    expect(v.skipped).toBe(11);
  });
});
