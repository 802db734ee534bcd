// How the pages read the native record of mirv.db: the status, the refusal texts a write answers
// with, and the wait for the integrity check, against the shared table of the two halves.
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import {
  awaitsAdoption,
  CLASH_READ_REFUSAL,
  CLASH_REFUSAL,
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
  isUnconfirmedRefusal,
  REPLACED_READ_REFUSAL,
  REWRITING_READ_REFUSAL,
  REWRITING_REFUSAL,
  UNCHECKED_REFUSAL,
  readRestoreStanding,
  readStoreStatus,
  RESTORE_UNFINISHED,
  storeRefusal,
  unconfirmedCause,
  UNEXPLAINED_READ_REFUSAL,
  UNEXPLAINED_REFUSAL,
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
  it('the refusal texts and the event are the native half’s', () => {
    expect(READ_ONLY_REFUSAL).toBe(table.store.readOnlyRefusal);
    expect(DAMAGED_REFUSAL).toBe(table.store.damagedRefusal);
    expect(RESTORE_UNFINISHED).toBe(table.store.restoreUnfinished);
    expect(UNCHECKED_REFUSAL).toBe(table.store.uncheckedRefusal);
    expect(REPLACED_REFUSAL).toBe(table.store.replacedRefusal);
    expect(BUSY_REFUSAL).toBe(table.store.busyRefusal);
    expect(REWRITING_REFUSAL).toBe(table.store.rewritingRefusal);
    expect(FULL_REFUSAL).toBe(table.store.fullRefusal);
    expect(DAMAGED_READ_REFUSAL).toBe(table.store.damagedReadRefusal);
    expect(REPLACED_READ_REFUSAL).toBe(table.store.replacedReadRefusal);
    expect(BUSY_READ_REFUSAL).toBe(table.store.busyReadRefusal);
    expect(REWRITING_READ_REFUSAL).toBe(table.store.rewritingReadRefusal);
    expect(UNEXPLAINED_REFUSAL).toBe(table.store.unexplainedRefusal);
    expect(UNEXPLAINED_READ_REFUSAL).toBe(table.store.unexplainedReadRefusal);
    expect(CLASH_REFUSAL).toBe(table.store.clashRefusal);
    expect(CLASH_READ_REFUSAL).toBe(table.store.clashReadRefusal);
    expect(FILE_CHANGED_CAUSE).toBe(table.store.fileChangedCause);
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
        { state: 'unusable', checked: false, cause: 'unexplained', owner: '', user: 'u', part: '' },
        { state: 'unusable', checked: false, cause: 'unexplained', part: '' },
      ],
      [
        { state: 'unusable', checked: true, cause: 'clash', owner: '', user: 'u' },
        { state: 'unusable', checked: true, cause: 'clash' },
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
      // Another program wrote the file: the native half's words, whatever follows them.
      [new Error(`execute failed: ${UNEXPLAINED_REFUSAL}`), `添加失败：${UNEXPLAINED_REFUSAL}`],
      [`${UNEXPLAINED_READ_REFUSAL} (page 3 is not what the program wrote)`, `添加失败：${UNEXPLAINED_READ_REFUSAL}`],
      [new Error(CLASH_REFUSAL), `添加失败：${CLASH_REFUSAL}`],
      [CLASH_READ_REFUSAL, `添加失败：${CLASH_READ_REFUSAL}`],
      ['UNIQUE constraint failed: tags.name_key', '添加失败'],
      [new Error('database is locked'), '添加失败'],
      [null, '添加失败'],
    ];
    for (const [error, toast] of cases) expect(writeFailureText('添加失败', error)).toBe(toast);
    expect(storeRefusal('attempt to write a readonly database')).toBe('');
  });

  it('a read refused in words is taken as the write refused for the same cause', () => {
    // [words, the file at mirv.db's place may be another one now, another program holds or writes
    // it (worth waiting for), the cause of a file another program wrote ('' for none)]
    const cases: Array<[string, boolean, boolean, string]> = [
      [REPLACED_REFUSAL, true, false, ''],
      [`${REPLACED_READ_REFUSAL} (the file holds another database)`, true, false, ''],
      [BUSY_REFUSAL, false, true, ''],
      [BUSY_READ_REFUSAL, false, true, ''],
      [REWRITING_REFUSAL, false, true, ''],
      [REWRITING_READ_REFUSAL, false, true, ''],
      [DAMAGED_READ_REFUSAL, false, false, ''],
      [FULL_REFUSAL, false, false, ''],
      // Written already by another program: like a damaged file, nothing to wait for.
      [UNEXPLAINED_REFUSAL, false, false, 'unexplained'],
      [UNEXPLAINED_READ_REFUSAL, false, false, 'unexplained'],
      [CLASH_REFUSAL, false, false, 'clash'],
      [`${CLASH_READ_REFUSAL} (checkpoint)`, false, false, 'clash'],
      ['database is locked', false, false, ''],
    ];
    for (const [words, replaced, held, unconfirmed] of cases) {
      expect([words, isReplacedRefusal(new Error(words))]).toEqual([words, replaced]);
      expect([words, isHeldRefusal(words)]).toEqual([words, held]);
      expect([words, unconfirmedCause(new Error(words)), isUnconfirmedRefusal(words)]).toEqual([words, unconfirmed, unconfirmed !== '']);
    }
  });
});

describe('taking the file as it now is', () => {
  it('asks the native half with the store’s path, and passes its refusal on', async () => {
    const asked: Array<[string, unknown]> = [];
    let refuse = '';
    const invoke = async <T>(cmd: string, args?: Record<string, unknown>): Promise<T> => {
      asked.push([cmd, args]);
      if (refuse !== '') throw new Error(refuse);
      return null as T;
    };
    const store = createStorePort(invoke, new FakeEvents());
    await expect(store.adopt('/d/mirv.db')).resolves.toBeUndefined();
    refuse = 'nothing to take as it is: the store is not unexplained';
    await expect(store.adopt('/d/mirv.db')).rejects.toThrow(refuse);
    expect(asked).toEqual([
      ['store_adopt', { path: '/d/mirv.db' }],
      ['store_adopt', { path: '/d/mirv.db' }],
    ]);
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

  it('a store another program wrote: what is known and where the program’s changes are, never called damaged or kept as it was', () => {
    const cases: Array<[StoreStatus['cause'], string, string[]]> = [
      [
        'unexplained',
        '数据库文件被另一个程序改写过',
        [
          `文件位置：${at}。`,
          '岚 Mirv 无法确认现在的文件是否还是它的数据库，没有写入、也没有改动它。',
          '岚 Mirv 最近保存的改动仍在它自己的日志文件里（数据库文件旁边），没有删除。',
          '如果那个程序把文件改回原样，岚 Mirv 会自动接着打开。',
        ],
      ],
      [
        'clash',
        '岚 Mirv 写入数据库文件时另一个程序同时改写了它',
        [
          `文件位置：${at}。`,
          '两边的内容无法同时保留，岚 Mirv 没有再往里写入任何内容。',
          '岚 Mirv 最近保存的改动仍在它自己的日志文件里（数据库文件旁边），没有删除。',
        ],
      ],
    ];
    for (const [cause, text, detail] of cases) {
      const got = unusableFailure(unusable(cause), at);
      expect(got).toEqual({ text, detail: detail.join('') });
      // The damaged store's words, or the words of a file left as it was, are never said of it.
      expect(got.detail).not.toContain('损坏');
      expect(got.detail).not.toContain('文件保持原样');
      expect(awaitsAdoption(unusable(cause))).toBe(true);
    }
    for (const s of [unusable('busy'), unusable('unchecked'), { ...unusable('unexplained'), state: 'damaged' as const }])
      expect([s.cause, awaitsAdoption(s)]).toEqual([s.cause, false]);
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
    // No check runs on a file another program wrote until the person has taken it as it is.
    for (const cause of ['unexplained', 'clash'] as const) {
      const written = port(new FakeEvents(), [status({ state: 'unusable', cause })]);
      expect(await whenStoreChecked(written.store, '/d/mirv.db')).toMatchObject({ state: 'unusable', checked: false, cause });
    }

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
