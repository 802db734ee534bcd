import { createDataSignal } from './bootstrap';
import {
  applyChange,
  CHANGE_LOG_SIZE,
  DATA_KINDS,
  everyKindAt,
  kindsOfPayload,
  rowsChangedSince,
  versionOf,
  type DataKind,
} from './changes';

describe('what a change names', () => {
  it.each([
    ['the kinds it names, each once, in their order', { kinds: ['tags', 'tasks', 'tags'] }, ['tasks', 'tags']],
    ['every kind when it names none', { kinds: [] }, DATA_KINDS],
    ['every kind for a payload of an older sender', {}, DATA_KINDS],
    ['every kind for the agent server’s null', null, DATA_KINDS],
    ['every kind when it names one this page does not know', { kinds: ['focus', 'habits'] }, DATA_KINDS],
    ['every kind for a list that is no list', { kinds: 'tasks' }, DATA_KINDS],
  ])('%s', (_name, payload, kinds) => {
    expect(kindsOfPayload(payload)).toEqual([...kinds]);
  });

  it('a reader’s version moves only with a change of one of its kinds', () => {
    let v = everyKindAt(0);
    v = applyChange(v, 1, ['focus']);
    expect(versionOf(v, ['tasks', 'tags'])).toBe(0);
    expect(versionOf(v, ['tasks', 'focus'])).toBe(1);
    v = applyChange(v, 2, ['tags']);
    expect(versionOf(v, ['tasks', 'tags'])).toBe(2);
    expect(versionOf(v, ['focus'])).toBe(1);
  });
});

describe('the rows a change wrote', () => {
  /** A signal's log after these changes, each [kinds, rows] (rows absent: not named). */
  function logOf(changes: Array<[DataKind[] | undefined, number[]?]>) {
    const signal = createDataSignal({ currentReminderRuntime: () => null, emitDataChanged: async () => undefined });
    for (const [kinds, rows] of changes) signal.bump(kinds, rows);
    return signal.log();
  }

  const cases: Array<[string, Array<[DataKind[] | undefined, number[]?]>, number, DataKind[], ReturnType<typeof rowsChangedSince>]> = [
    ['nothing since', [[['tasks'], [1]]], 1, ['tasks'], { rows: [], tags: false }],
    [
      'the rows of every change since, each once, in order',
      [
        [['tasks'], [5]],
        [
          ['tasks', 'tags'],
          [3, 5],
        ],
        [['focus']],
      ],
      0,
      ['tasks', 'tags'],
      { rows: [3, 5], tags: true },
    ],
    ['a change of another kind does not count, named or not', [[['tasks'], [2]], [['focus']]], 0, ['tasks'], { rows: [2], tags: false }],
    ['a change that names no rows: everything', [[['tasks'], [2]], [['tasks']]], 0, ['tasks'], null],
    ['a change that names every kind: everything', [[undefined, [4]]], 0, ['tasks'], null],
    ['a change naming an empty list of rows: everything', [[['tasks'], []]], 0, ['tasks'], null],
    ['only the ids above 0', [[['tasks'], [0, -1, 7, 7]]], 0, ['tasks'], { rows: [7], tags: false }],
  ];
  for (const [name, changes, since, wanted, expected] of cases) {
    it(name, () => {
      const log = logOf(changes);
      expect(rowsChangedSince(log, since, changes.length, wanted)).toEqual(expected);
    });
  }

  it('a reader further behind than the log holds reads everything', () => {
    const log = logOf(Array.from({ length: CHANGE_LOG_SIZE + 1 }, () => [['tasks'], [1]] as [DataKind[], number[]]));
    expect(log).toHaveLength(CHANGE_LOG_SIZE);
    expect(rowsChangedSince(log, 0, CHANGE_LOG_SIZE + 1, ['tasks'])).toBeNull();
    expect(rowsChangedSince(log, 1, CHANGE_LOG_SIZE + 1, ['tasks'])).toEqual({ rows: [1], tags: false });
  });
});
