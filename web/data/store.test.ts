// How the pages read the native record of mirv.db: the status, the refusal texts a write answers
// with, and the wait for the integrity check, against the shared table of the two halves.
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import {
  createStorePort,
  DAMAGED_REFUSAL,
  READ_ONLY_REFUSAL,
  REPLACED_REFUSAL,
  BUSY_REFUSAL,
  BUSY_READ_REFUSAL,
  DAMAGED_READ_REFUSAL,
  FULL_REFUSAL,
  isHeldRefusal,
  isReplacedRefusal,
  REPLACED_READ_REFUSAL,
  REWRITING_READ_REFUSAL,
  REWRITING_REFUSAL,
  UNCHECKED_REFUSAL,
  readRestoreStanding,
  readStoreStatus,
  RESTORE_UNFINISHED,
  storeRefusal,
  unusableFailure,
  whenStoreChecked,
  writeFailureText,
  type StoreStatus,
} from './store';
import { settle } from './testing/fakeClock';
import { FakeEvents } from './testing/fakeEvents';
import { STORE_STATE_EVENT } from '../runtime/eventNames';
import { FILE_CHANGED_CAUSE } from '../runtime/stream';

const table = JSON.parse(readFileSync(resolve(__dirname, '../../tests/contract/events.json'), 'utf8')) as {
  events: Record<string, string>;
  store: Record<string, string>;
};

describe('the store record', () => {
  it('the refusal texts and the event are the native half’s, and the pages know every one of them', () => {
    const ours: Record<string, string> = {
      readOnlyRefusal: READ_ONLY_REFUSAL,
      damagedRefusal: DAMAGED_REFUSAL,
      restoreUnfinished: RESTORE_UNFINISHED,
      uncheckedRefusal: UNCHECKED_REFUSAL,
      replacedRefusal: REPLACED_REFUSAL,
      busyRefusal: BUSY_REFUSAL,
      rewritingRefusal: REWRITING_REFUSAL,
      fullRefusal: FULL_REFUSAL,
      damagedReadRefusal: DAMAGED_READ_REFUSAL,
      replacedReadRefusal: REPLACED_READ_REFUSAL,
      busyReadRefusal: BUSY_READ_REFUSAL,
      rewritingReadRefusal: REWRITING_READ_REFUSAL,
      fileChangedCause: FILE_CHANGED_CAUSE,
    };
    expect(Object.keys(ours).sort()).toEqual(Object.keys(table.store).sort());
    for (const [key, words] of Object.entries(ours)) expect([key, words]).toEqual([key, table.store[key]]);
    expect(STORE_STATE_EVENT).toBe(table.events.storeState);
  });

  it('reads the native answer, and takes anything else for a usable store with nothing to wait for', () => {
    const cases: Array<[unknown, Partial<StoreStatus>]> = [
      [
        { state: 'read_only', checked: false, cause: 'read_only_disk', owner: '', user: 'u' },
        { state: 'read_only', checked: false, cause: 'read_only_disk', user: 'u' },
      ],
      [
        { state: 'unusable', checked: true, cause: 'other_owner', owner: 'root', user: 'nobody' },
        { state: 'unusable', cause: 'other_owner', owner: 'root', user: 'nobody' },
      ],
      [
        { state: 'exploded', cause: 'gremlins', owner: 7 },
        { state: 'ok', cause: '', owner: '', checked: false },
      ],
      [
        { state: 'unusable', checked: false, cause: 'not_regular', owner: '', user: 'u', part: '-wal' },
        { state: 'unusable', cause: 'not_regular', part: '-wal' },
      ],
      [
        { state: 'unusable', checked: true, cause: 'unchecked', owner: '', user: 'u' },
        { state: 'unusable', checked: true, cause: 'unchecked' },
      ],
      [
        { state: 'unusable', checked: true, cause: 'busy', owner: '', user: 'u' },
        { state: 'unusable', checked: true, cause: 'busy' },
      ],
      [
        { state: 'unusable', cause: 'folder', part: '../x' },
        { state: 'unusable', cause: 'folder', part: '' },
      ],
      [null, { state: 'ok', checked: true }],
      ['damaged', { state: 'ok', checked: true }],
    ];
    for (const [raw, want] of cases) expect(readStoreStatus(raw)).toMatchObject(want);
  });

  it('reads the logs set aside, each by its own path, and nothing else', () => {
    const wal = { path: '/d/mirv-replaced-20261216-101500.db-wal', kind: 'wal', changes: 25, at: 1765870500000 };
    const journal = { path: '/d/mirv-damaged-20261216-101500-2.db-journal', kind: 'journal', changes: 7, at: 1765870501000 };
    expect(readStoreStatus({ state: 'ok', logsAside: [wal, journal, { ...wal }] }).logsAside).toEqual([wal, journal]);
    // What it holds and when, when not told as numbers: none, and no time.
    expect(readStoreStatus({ state: 'ok', logsAside: [{ ...wal, changes: -1, at: 'x' }] }).logsAside).toEqual([
      { ...wal, changes: 0, at: 0 },
    ]);
    const refused = [
      undefined,
      'x',
      [],
      [1, null, '/d/mirv-replaced-20261216-101500.db-wal'],
      // A path that is not a log of its kind, not absolute, or no file.
      [{ ...wal, path: '/d/mirv-replaced-20261216-101500.db' }],
      [{ ...wal, kind: 'journal' }],
      [{ ...journal, kind: 'shm', path: '/d/mirv.db-shm' }],
      [{ ...wal, path: 'mirv-replaced-20261216-101500.db-wal' }],
      [{ ...wal, path: '/d/-wal/' }],
      [{ ...wal, path: '/d/-wal' }],
    ];
    for (const raw of refused) expect(readStoreStatus({ state: 'ok', logsAside: raw })).not.toHaveProperty('logsAside');
  });

  it('reads how a restore stands, and anything else as nothing to say', () => {
    const none = { unfinished: false, settled: '', marker: '' };
    const cases: Array<[unknown, unknown]> = [
      [
        { unfinished: false, settled: 'marker_refused', marker: 'mirv-restoring-refused-20250310-093000-2.json' },
        { unfinished: false, settled: 'marker_refused', marker: 'mirv-restoring-refused-20250310-093000-2.json' },
      ],
      [
        { unfinished: true, settled: 'failed', marker: '' },
        { unfinished: true, settled: 'failed', marker: '' },
      ],
      // A marker name the native half never gives is not shown as one.
      [
        { settled: 'marker_unreadable', marker: '../../etc/passwd' },
        { unfinished: false, settled: 'marker_unreadable', marker: '' },
      ],
      // What is said only when there is something to say: where the damaged store went or stays,
      // what was moved back, what is in the way, a marker not the user's.
      [
        {
          settled: 'finished',
          marker: '',
          aside: 'mirv-damaged-20250310-093000-2.db',
          movedBack: false,
          blocker: '',
          foreignMarker: false,
        },
        { unfinished: false, settled: 'finished', marker: '', aside: 'mirv-damaged-20250310-093000-2.db' },
      ],
      [
        { unfinished: true, settled: 'failed', marker: '', aside: 'mirv.db', movedBack: true, blocker: 'mirv.db-wal' },
        { unfinished: true, settled: 'failed', marker: '', movedBack: true, blocker: 'mirv.db-wal' },
      ],
      [
        { settled: 'marker_refused', marker: '', blocker: '../x', foreignMarker: true },
        { unfinished: false, settled: 'marker_refused', marker: '', foreignMarker: true },
      ],
      [{ unfinished: 'yes', settled: 'exploded' }, none],
      [undefined, none],
      ['failed', none],
    ];
    for (const [raw, want] of cases) expect(readRestoreStanding(raw)).toEqual(want);
    expect(readStoreStatus({ state: 'damaged', restore: { unfinished: true, settled: 'failed', marker: '' } }).restore).toEqual({
      unfinished: true,
      settled: 'failed',
      marker: '',
    });
  });

  it('a failure toast names the refusal, and only the refusal', () => {
    const cases: Array<[unknown, string]> = [
      [new Error(READ_ONLY_REFUSAL), '添加失败：数据库文件只读，改动无法保存'],
      [DAMAGED_REFUSAL, '添加失败：数据库文件已损坏，改动无法保存'],
      [new Error(UNCHECKED_REFUSAL), '添加失败：数据库文件未能完成检查，改动无法保存'],
      [`${REPLACED_REFUSAL} (unable to open database file: mirv.db does not exist)`, '添加失败：数据库文件已被移走或替换，改动无法保存'],
      // Another program held the file past the busy timeout: the native half's words, then SQLite's.
      [
        new Error(`execute failed: ${BUSY_REFUSAL}: database is locked`),
        '添加失败：另一个程序正在使用数据库文件，改动没有保存，请稍后重试',
      ],
      // Another program writing the file, a full disk: the native half's words, SQLite's after them.
      [new Error(`${REWRITING_REFUSAL} (the file is being written)`), `添加失败：${REWRITING_REFUSAL}`],
      [`${FULL_REFUSAL} (database or disk is full)`, `添加失败：${FULL_REFUSAL}`],
      // A read of the write that could not be made says that it could not read.
      [new Error(`${DAMAGED_READ_REFUSAL} (database disk image is malformed)`), `添加失败：${DAMAGED_READ_REFUSAL}`],
      [REPLACED_READ_REFUSAL, `添加失败：${REPLACED_READ_REFUSAL}`],
      [BUSY_READ_REFUSAL, `添加失败：${BUSY_READ_REFUSAL}`],
      [REWRITING_READ_REFUSAL, `添加失败：${REWRITING_READ_REFUSAL}`],
      ['UNIQUE constraint failed: tags.name_key', '添加失败'],
      [new Error('database is locked'), '添加失败'],
      [null, '添加失败'],
    ];
    for (const [error, toast] of cases) expect(writeFailureText('添加失败', error)).toBe(toast);
    expect(storeRefusal('attempt to write a readonly database')).toBe('');
  });

  it('a read refused in words is taken as the write refused for the same cause', () => {
    // [words, the file at mirv.db's place may be another one now, another program holds or writes it]
    const cases: Array<[string, boolean, boolean]> = [
      [REPLACED_REFUSAL, true, false],
      [`${REPLACED_READ_REFUSAL} (the file holds another database)`, true, false],
      [BUSY_REFUSAL, false, true],
      [BUSY_READ_REFUSAL, false, true],
      [REWRITING_REFUSAL, false, true],
      [REWRITING_READ_REFUSAL, false, true],
      [DAMAGED_READ_REFUSAL, false, false],
      [FULL_REFUSAL, false, false],
      ['database is locked', false, false],
    ];
    for (const [words, replaced, held] of cases) {
      expect([words, isReplacedRefusal(new Error(words))]).toEqual([words, replaced]);
      expect([words, isHeldRefusal(words)]).toEqual([words, held]);
    }
  });
});

describe('what stands in the place of mirv.db or a companion of it', () => {
  const at = '/home/u/.local/share/com.volenix.mirv/mirv.db';
  const unusable = (cause: StoreStatus['cause'], part = ''): StoreStatus => ({
    state: 'unusable',
    checked: false,
    cause,
    owner: '',
    user: 'u',
    part,
  });

  it('names the file, what it is, and what to do; the store is left as it is', () => {
    const cases: Array<[StoreStatus, string, string]> = [
      [unusable('folder'), '数据库文件是一个文件夹，无法打开', `文件位置：${at}。原因：这个位置是一个文件夹`],
      [unusable('not_regular'), '数据库文件不是普通文件，无法打开', `文件位置：${at}。原因：这个位置不是普通文件`],
      [unusable('link'), '数据库文件是一个链接，无法打开', `文件位置：${at}。原因：这个位置是一个符号链接`],
      [unusable('link', '-wal'), '数据库的附属文件是一个链接，无法打开', `文件位置：${at}-wal。原因：mirv.db-wal 是一个链接`],
      [unusable('folder', '-shm'), '数据库的附属文件是一个文件夹，无法打开', `文件位置：${at}-shm。原因：mirv.db-shm 是一个文件夹`],
      [
        unusable('not_regular', '-journal'),
        '数据库的附属文件不是普通文件，无法打开',
        `文件位置：${at}-journal。原因：mirv.db-journal 不是普通文件`,
      ],
    ];
    for (const [status, text, detail] of cases) {
      const got = unusableFailure(status, at);
      expect(got.text).toBe(text);
      expect(got.detail.startsWith(detail)).toBe(true);
      expect(got.detail.endsWith('文件保持原样，没有做任何改动。')).toBe(true);
    }
    expect(unusableFailure(unusable('link', '-wal'), at).detail).toContain('请把它移走或改名（数据库文件本身不用动）');
  });

  it('a store whose integrity check could not run: not called damaged, nothing written, and what to do', () => {
    const got = unusableFailure(unusable('unchecked'), at);
    expect(got.text).toBe('数据库文件未能完成检查，暂不打开');
    expect(got.detail.startsWith(`文件位置：${at}。原因：打开前的完整性检查没能进行`)).toBe(true);
    expect(got.detail).toContain('检查通过之前，岚 Mirv 不会往里写入任何改动');
    expect(got.detail).not.toContain('损坏');
    expect(got.detail.endsWith('文件保持原样，没有做任何改动。')).toBe(true);
  });
});

describe('whenStoreChecked', () => {
  function port(events: FakeEvents, answers: StoreStatus[]) {
    const asked: string[] = [];
    const invoke = async <T>(cmd: string, args?: Record<string, unknown>): Promise<T> => {
      asked.push(cmd + ' ' + String(args?.path));
      return (answers.length > 1 ? answers.shift() : answers[0]) as T;
    };
    return { store: createStorePort(invoke, events), asked };
  }
  const status = (over: Partial<StoreStatus>): StoreStatus => ({ state: 'ok', checked: false, cause: '', owner: '', user: 'u', ...over });

  it('waits for the word that the check answered, listening before it asks', async () => {
    const events = new FakeEvents();
    const { store, asked } = port(events, [status({}), status({}), status({ checked: true })]);
    let got: StoreStatus | null = null;
    void whenStoreChecked(store, '/d/mirv.db').then((s) => (got = s));
    await settle();
    expect(events.registered).toEqual([STORE_STATE_EVENT]);
    expect(got).toBeNull();
    events.fire(STORE_STATE_EVENT, {});
    await settle();
    expect(got).toBeNull();
    events.fire(STORE_STATE_EVENT, {});
    await settle();
    expect(got).toMatchObject({ state: 'ok', checked: true });
    expect(asked.every((a) => a === 'store_status /d/mirv.db')).toBe(true);
    expect(events.listeners.get(STORE_STATE_EVENT)?.size ?? 0).toBe(0);
  });

  it('a damaged store ends the wait at once, and so does the time limit', async () => {
    const events = new FakeEvents();
    const damaged = port(events, [status({ state: 'damaged', cause: 'damaged' })]);
    expect(await whenStoreChecked(damaged.store, '/d/mirv.db')).toMatchObject({ state: 'damaged' });

    vi.useFakeTimers();
    try {
      const slow = port(new FakeEvents(), [status({})]);
      let got: StoreStatus | null = null;
      void whenStoreChecked(slow.store, '/d/mirv.db', 1000).then((s) => (got = s));
      await vi.advanceTimersByTimeAsync(999);
      expect(got).toBeNull();
      await vi.advanceTimersByTimeAsync(1);
      expect(got).toMatchObject({ state: 'ok', checked: false });
    } finally {
      vi.useRealTimers();
    }
  });
});
