import {
  AGENT_DEBOUNCE_MS,
  BOOTSTRAP_FAILURE_TEXT,
  bootstrapDataLayer,
  bootstrapFailure,
  createDataSignal,
  openRepository,
  wireMainPageEvents,
  type BootstrapDeps,
  type BootstrapHooks,
  type RepoFacade,
} from './bootstrap';
import { asDatabaseFileError, DatabaseFileError, type DatabaseHandle } from './db';
import { createNotifier } from './notifier';
import { createReminderHost } from './reminderRuntime';
import { placeholderReminderPort, type ReminderPort } from './reminderPort';
import { deferred } from './testing/deferred';
import { settle } from './testing/fakeClock';
import { FakeEvents } from './testing/fakeEvents';
import { openTestDb, type TestDb } from './testing/harness';
import { BUSY_REFUSAL, REWRITING_READ_REFUSAL, STORE_OK, type StoreStatus } from './store';
import { createAppEvents, type AppEvents } from './widgetBridge';

let events: FakeEvents;
let app: AppEvents;
let warn: ReturnType<typeof vi.spyOn>;
let error: ReturnType<typeof vi.spyOn>;

beforeEach(() => {
  events = new FakeEvents();
  app = createAppEvents(events);
  warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
  error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
});
afterEach(() => {
  warn.mockRestore();
  error.mockRestore();
});

const lines = (spy: ReturnType<typeof vi.spyOn>): string[] => spy.mock.calls.map((c: unknown[]) => String(c[0]));

describe('bootstrapDataLayer', () => {
  let t: TestDb;
  let log: string[];
  let alive: boolean;
  const port: ReminderPort = placeholderReminderPort();

  beforeEach(async () => {
    t = await openTestDb({ migrate: false });
    log = [];
    alive = true;
  });
  afterEach(async () => {
    await t.close();
  });

  function hooks(): BootstrapHooks & { facade: RepoFacade | null } {
    const h = {
      facade: null as RepoFacade | null,
      alive: () => alive,
      setOnboarding: (done: boolean) => log.push('onboarding ' + done),
      setReady: (f: RepoFacade) => {
        h.facade = f;
        log.push('ready');
      },
      setReminderPort: (p: ReminderPort) => log.push(p === port ? 'port' : 'other port'),
      setFatal: (text: string, detail: string, fault: string) =>
        log.push('fatal ' + text + ' / ' + detail + (fault === '' || fault === 'newer' ? '' : ` [${fault}]`)),
      setNotice: (text: string, detail: string) => log.push('notice ' + text + ' / ' + detail),
      setWaiting: (text: string, detail: string) => log.push('waiting ' + text + ' / ' + detail),
    };
    return h;
  }

  type Steps = Partial<BootstrapDeps> & { openDatabase?: () => Promise<DatabaseHandle> };

  function deps(over: Steps = {}): BootstrapDeps {
    const openDatabase =
      over.openDatabase ??
      (async () => {
        log.push('open');
        return t.db;
      });
    return {
      onboardingStatus: async () => {
        log.push('status');
        return true;
      },
      openRepository: () =>
        openRepository({
          openDatabase,
          migrateDatabase: async (db: DatabaseHandle) => {
            log.push('migrate');
            const { migrateDatabase } = await import('./db');
            await migrateDatabase(db);
          },
        }),
      emitDbReady: async () => void log.push('db-ready'),
      runAutoBackup: async (facade: RepoFacade) => {
        log.push('backup ' + (facade.tasks === facade.reviews));
      },
      startReminderRuntime: async () => {
        log.push('runtime');
        return { port };
      },
      ...over,
    };
  }

  it('runs in order: status, open, migrate, ready, then db-ready, backup and the reminder runtime', async () => {
    const h = hooks();
    await bootstrapDataLayer(h, deps());
    expect(log).toEqual(['status', 'onboarding true', 'open', 'migrate', 'ready', 'db-ready', 'backup true', 'runtime', 'port']);
    expect(await h.facade!.tasks.queryAllForExport()).toEqual([]);
  });

  it('reads ahead for the first screen after the store is open and before the page is ready; a page gone meanwhile is not made ready', async () => {
    const h = hooks();
    await bootstrapDataLayer(h, deps({ readAhead: async (f) => void log.push('read ahead ' + (f.tasks === f.reviews)) }));
    expect(log.slice(0, 6)).toEqual(['status', 'onboarding true', 'open', 'migrate', 'read ahead true', 'ready']);

    log = [];
    const gone = hooks();
    await bootstrapDataLayer(
      gone,
      deps({
        readAhead: async () => {
          alive = false;
        },
      }),
    );
    expect(log).not.toContain('ready');
    expect(gone.facade).toBeNull();
    // The reminder runtime starts all the same.
    expect(log).toContain('runtime');
  });

  it('shows the failure and starts nothing else when the database cannot be opened', async () => {
    await bootstrapDataLayer(
      hooks(),
      deps({
        onboardingStatus: async () => {
          throw new Error('no shell');
        },
        openDatabase: async () => {
          throw 'unable to open database file';
        },
      }),
    );
    // The English of the platform goes to the log only.
    expect(log).toEqual(['onboarding false', 'fatal ' + BOOTSTRAP_FAILURE_TEXT + ' / ']);
    expect(lines(error)).toEqual(['[App] bootstrap failed: unable to open database file']);
  });

  it('says that a damaged file is damaged, where it is and that it is kept', async () => {
    await bootstrapDataLayer(
      hooks(),
      deps({
        openDatabase: async () => {
          throw new DatabaseFileError('file is not a database', 'damaged', '/home/u/.local/share/com.volenix.mirv/mirv.db');
        },
      }),
    );
    expect(log).toEqual([
      'status',
      'onboarding true',
      'fatal 数据库文件已损坏，无法打开 / 文件位置：/home/u/.local/share/com.volenix.mirv/mirv.db。文件保持原样，没有做任何改动。' +
        '恢复时会新建一个数据库，损坏的文件改名后留在原处，不会被删除。 [damaged]',
    ]);
  });

  it('refuses a database of a newer version with its own text, and starts nothing else', async () => {
    await t.db.execute('PRAGMA user_version = 9');
    await bootstrapDataLayer(hooks(), deps());
    expect(log).toEqual([
      'status',
      'onboarding true',
      'open',
      'migrate',
      `fatal 数据库由更新版本的岚 Mirv 创建，当前版本无法打开 / 请升级到最新版本后再打开。文件位置：${t.db.path}。文件保持原样，没有做任何改动。`,
    ]);
    expect((await t.db.select("SELECT count(*) AS n FROM sqlite_master WHERE type = 'table'"))[0].n).toBe(0);
  });

  it('tells a migration that fails on broken pages as a damaged file', async () => {
    await bootstrapDataLayer(
      hooks(),
      deps({
        openRepository: () =>
          openRepository({
            openDatabase: async () => t.db,
            migrateDatabase: async () => {
              throw new Error('database disk image is malformed');
            },
          }),
      }),
    );
    expect(log.at(-1)?.startsWith(`fatal 数据库文件已损坏，无法打开 / 文件位置：${t.db.path}。`)).toBe(true);
  });

  it('completes when the backup or the reminder runtime fails, with a warning each', async () => {
    await bootstrapDataLayer(
      hooks(),
      deps({
        runAutoBackup: async () => {
          throw 'auto_backup_list: no app data dir';
        },
        startReminderRuntime: async () => {
          throw 'bus gone';
        },
      }),
    );
    await settle();
    expect(log).toEqual(['status', 'onboarding true', 'open', 'migrate', 'ready', 'db-ready']);
    expect(lines(warn).sort()).toEqual([
      '[App] auto backup failed: auto_backup_list: no app data dir',
      '[App] reminder runtime unavailable: bus gone',
    ]);
  });

  // How the native half found the file decides what the page says and whether it is used.
  const PATH = '/home/u/.local/share/com.volenix.mirv/mirv.db';
  const store = (over: Partial<StoreStatus>) => async () => ({
    status: { state: 'ok', checked: true, cause: '', owner: '', user: 'u', ...over } as StoreStatus,
    path: PATH,
  });

  it('a store opened read-only comes up with its notice: where the file is, why, and what to do', async () => {
    await bootstrapDataLayer(hooks(), deps({ storeStatus: store({ state: 'read_only', cause: 'read_only_file' }) }));
    expect(log.slice(0, 6)).toEqual([
      'status',
      'onboarding true',
      'open',
      'migrate',
      `notice 数据库文件只读，改动不会被保存 / 文件位置：${PATH}。原因：只读（文件没有写入权限）。` +
        `请给它写入权限，例如在终端运行 chmod u+w "${PATH}"，然后重新打开岚 Mirv。`,
      'ready',
    ]);
  });

  it('a store the integrity check already found damaged is not used', async () => {
    await bootstrapDataLayer(hooks(), deps({ storeStatus: store({ state: 'damaged', cause: 'damaged' }) }));
    expect(log.slice(0, 4)).toEqual(['status', 'onboarding true', 'open', 'migrate']);
    expect(log[4]).toMatch(/^fatal 数据库文件已损坏，无法打开 \/ 文件位置：.*mirv\.db。文件保持原样.* \[damaged\]$/);
    expect(log).toHaveLength(5);
  });

  it('a file it cannot use says whose it is or why, and what to do', async () => {
    const refused = async () => {
      throw 'unable to write database file: owned by root: ' + PATH;
    };
    await bootstrapDataLayer(
      hooks(),
      deps({ openDatabase: refused, storeStatus: store({ state: 'unusable', cause: 'other_owner', owner: 'root', user: 'nobody' }) }),
    );
    await bootstrapDataLayer(hooks(), deps({ openDatabase: refused, storeStatus: store({ state: 'unusable', cause: 'no_permission' }) }));
    const fatal = log.filter((l) => l.startsWith('fatal'));
    expect(fatal).toEqual([
      `fatal 数据库文件属于其他用户，无法打开 / 文件位置：${PATH}。原因：属于其他用户（所有者 root，当前用户 nobody）。` +
        '请把数据文件夹交还当前用户，例如在终端运行 sudo chown -R nobody "/home/u/.local/share/com.volenix.mirv"，' +
        '然后重新打开岚 Mirv。文件保持原样，没有做任何改动。 [unusable]',
      `fatal 数据库文件无法读取，无法打开 / 文件位置：${PATH}。原因：权限不足（当前用户不能读写它）。` +
        `请在终端运行 chmod u+rw "${PATH}"，然后重新打开岚 Mirv。文件保持原样，没有做任何改动。 [unusable]`,
    ]);
  });

  it('an older read-only file that needs its migration says it is read-only, not "restart"', async () => {
    await bootstrapDataLayer(
      hooks(),
      deps({
        openRepository: () =>
          openRepository({
            openDatabase: async () => t.db,
            migrateDatabase: async () => {
              throw new Error('数据库文件只读，改动无法保存');
            },
          }),
        storeStatus: store({ state: 'read_only', cause: 'read_only_disk' }),
      }),
    );
    expect(log.at(-1)).toBe(
      `fatal 数据库文件只读，无法打开 / 文件位置：${t.db.path}。原因：只读（所在的磁盘以只读方式挂载）。` +
        '请把这块磁盘重新挂载为可写，或把数据文件夹移到可写的位置，然后重新打开岚 Mirv。文件保持原样，没有做任何改动。 [readonly]',
    );
  });

  it('the automatic backup waits for the integrity check, and a damaged store gets none', async () => {
    const checked = deferred<StoreStatus>();
    await bootstrapDataLayer(hooks(), deps({ storeChecked: () => checked.promise }));
    await settle();
    expect(log.some((l) => l.startsWith('backup'))).toBe(false);
    checked.resolve({ state: 'ok', checked: true, cause: '', owner: '', user: '' });
    await settle();
    expect(log.filter((l) => l.startsWith('backup'))).toEqual(['backup true']);

    log = [];
    await bootstrapDataLayer(
      hooks(),
      deps({ storeChecked: async () => ({ state: 'damaged', checked: true, cause: 'damaged', owner: '', user: '' }) }),
    );
    await settle();
    expect(log).toContain('ready');
    expect(log.some((l) => l.startsWith('backup'))).toBe(false);
  });

  it('nothing of the store is shown before its integrity check has answered; a store it finds damaged, or could not check, shows its notice only', async () => {
    for (const [found, cause, want] of [
      ['ok', '', ['ready', 'db-ready']],
      ['damaged', 'damaged', [expect.stringMatching(/^fatal 数据库文件已损坏，无法打开 \/ 文件位置：.*\[damaged\]$/)]],
      ['unusable', 'unchecked', [expect.stringMatching(/^fatal 数据库文件未能完成检查，暂不打开 \/ .*\[unusable\]$/)]],
    ] as const) {
      log = [];
      const checked = deferred<StoreStatus>();
      const started = bootstrapDataLayer(hooks(), deps({ storeStatus: store({ checked: false }), storeChecked: () => checked.promise }));
      await settle();
      expect(log, found).toEqual(['status', 'onboarding true', 'open', 'migrate']);
      checked.resolve({ state: found, checked: true, cause, owner: '', user: 'u' });
      await started;
      await settle();
      expect(log.slice(4, 4 + want.length), found).toEqual(want);
      if (found !== 'ok') expect(log).toHaveLength(5);
      else expect(log).toContain('backup true');
    }
  });

  it('waits for a store another program holds, saying so with where it is, and goes on by itself once it lets go', async () => {
    const HELD = '另一个程序正在使用数据库文件，正在等它用完';
    const detail =
      `文件位置：${PATH}。原因：另一个程序（例如备份工具、同步工具或数据库查看器）正在读取或写入它，岚 Mirv 暂时无法打开。` +
      '那个程序用完后，岚 Mirv 会自动接着打开，不用重启；也可以现在关闭那个程序。文件保持原样，没有做任何改动。';
    // Held at the open (the record says so, or the open's own words while another open looks at
    // the record meanwhile), or at the migration's first write (its refusal says so).
    for (const at of ['record', 'words', 'migration'] as const) {
      log = [];
      // The first three tries meet the other program; the fourth gets through.
      let tries = 0;
      const held = (): boolean => tries <= 3;
      const slept: number[] = [];
      await bootstrapDataLayer(
        hooks(),
        deps({
          openRepository: () =>
            openRepository({
              openDatabase: async () => {
                tries++;
                if (at === 'record' && held()) throw 'unable to open database file: database is locked';
                if (at === 'words' && held())
                  throw `另一个程序正在使用数据库文件，改动没有保存，请稍后重试 (unable to switch to WAL: database is locked): ${PATH}`;
                return t.db;
              },
              migrateDatabase: async (db) => {
                if (at === 'migration' && held())
                  throw new Error('另一个程序正在使用数据库文件，改动没有保存，请稍后重试 (database is locked)');
                const { migrateDatabase } = await import('./db');
                await migrateDatabase(db);
              },
            }),
          storeStatus: () => (at === 'record' && held() ? store({ state: 'unusable', cause: 'busy' }) : store({}))(),
          sleep: async (ms) => void slept.push(ms),
        }),
      );
      await settle();
      const waited = `waiting ${HELD} / ${detail}`;
      expect(log, at).toEqual([
        'status',
        'onboarding true',
        waited,
        waited,
        waited,
        'waiting  / ',
        'ready',
        'db-ready',
        'backup true',
        'runtime',
        'port',
      ]);
      expect(slept, at).toEqual([1000, 2000, 4000]);
      expect(lines(error), at).toEqual([]);
    }
  });

  it('a page that goes while it waits for a held store stops trying, and shows nothing', async () => {
    let tries = 0;
    await bootstrapDataLayer(
      hooks(),
      deps({
        openDatabase: async () => {
          tries++;
          throw 'unable to open database file: another program is using it (database is locked)';
        },
        storeStatus: store({ state: 'unusable', cause: 'busy' }),
        sleep: async () => {
          alive = false;
        },
      }),
    );
    expect(tries).toBe(1);
    expect(log.filter((l) => !l.startsWith('waiting'))).toEqual(['status', 'onboarding true']);
  });

  it('stores nothing once the page has gone, but still starts the reminder runtime', async () => {
    await bootstrapDataLayer(
      hooks(),
      deps({
        openDatabase: async () => {
          alive = false;
          log.push('open');
          return t.db;
        },
      }),
    );
    expect(log).toEqual(['status', 'onboarding true', 'open', 'migrate', 'runtime']);
  });
});

describe('bootstrapFailure', () => {
  const AT = '/home/nobody/.local/share/com.volenix.mirv/mirv.db';
  // The record read after the open: nothing wrong (another open, of the widget or of the agent
  // server, was looking at the file again right then), with the user the program runs as.
  const unsaid = { status: { ...STORE_OK, checked: false, user: 'nobody' }, path: AT };

  it('says why the open was refused as its own words say it when the record read after it says nothing', () => {
    const cases: Array<[string, string, string]> = [
      [`unable to write database file: owned by root: ${AT}`, '数据库文件属于其他用户，无法打开', '所有者 root，当前用户 nobody'],
      [`unable to open database file: owned by root: ${AT}`, '数据库文件属于其他用户，无法打开', `sudo chown -R nobody`],
      [`unable to open database file: permission denied: ${AT}`, '数据库文件无法读取，无法打开', `chmod u+rw "${AT}"`],
      [`unable to open database file: ${AT} is a folder`, '数据库文件是一个文件夹，无法打开', `文件位置：${AT}。`],
      [`unable to open database file: ${AT} is a symbolic link`, '数据库文件是一个链接，无法打开', '符号链接'],
      [`unable to open database file: ${AT}-wal is not a regular file`, '数据库的附属文件不是普通文件，无法打开', `文件位置：${AT}-wal。`],
      [`unable to open database file: ${AT}-shm is a folder`, '数据库的附属文件是一个文件夹，无法打开', 'mirv.db-shm 是一个文件夹'],
      [`${BUSY_REFUSAL} (another program holds an exclusive lock on it): ${AT}`, '另一个程序正在使用数据库文件，正在等它用完', '不用重启'],
      [`${REWRITING_READ_REFUSAL} (the file is being written)`, '另一个程序正在使用数据库文件，正在等它用完', '不用重启'],
    ];
    for (const [words, text, detail] of cases) {
      const failure = bootstrapFailure(asDatabaseFileError(new Error(words), AT), unsaid);
      expect([words, failure.text, failure.fault]).toEqual([words, text, 'unusable']);
      expect(failure.detail, words).toContain(detail);
    }
  });

  it('the record says more when it says something; words of no refusal leave the failure unexplained', () => {
    const foreign = { status: { ...unsaid.status, state: 'unusable' as const, cause: 'other_owner' as const, owner: 'alice' }, path: AT };
    const said = bootstrapFailure(asDatabaseFileError(new Error(`unable to write database file: owned by root: ${AT}`), AT), foreign);
    expect(said.detail).toContain('所有者 alice');
    for (const words of ['disk I/O error', `unable to open database file: /elsewhere/mirv.db is a folder`]) {
      expect(bootstrapFailure(asDatabaseFileError(new Error(words), AT), unsaid)).toMatchObject({
        text: BOOTSTRAP_FAILURE_TEXT,
        fault: '',
      });
    }
  });
});

describe('bump', () => {
  it('raises the data version, re-scans the reminders and emits one data-changed', async () => {
    let queries = 0;
    const host = createReminderHost({
      notifier: createNotifier({
        isPermissionGranted: async () => true,
        requestPermission: async () => 'granted',
        sendNotification: () => undefined,
        onAction: async () => ({ unregister: async () => undefined }),
      }),
      source: {
        queryPendingRows: async () => {
          queries += 1;
          return [];
        },
        markFired: async () => true,
      },
      scheduler: { setTimer: () => 0, clearTimer: () => undefined, log: () => undefined },
      events,
      ensureAutostartDefault: async () => true,
      toggleAutostart: async () => true,
    });
    const runtime = await host.start();
    const {
      bump,
      onTick,
      current: currentTick,
    } = createDataSignal({
      currentReminderRuntime: () => host.current(),
      emitDataChanged: (kinds) => app.emitDataChanged(kinds),
    });
    try {
      const seen: number[] = [];
      const off = onTick((n) => seen.push(n));
      const before = currentTick();
      const q = queries;
      bump();
      off();
      await settle();
      bump(['tasks']);
      await settle();
      expect(seen).toEqual([before + 1]);
      expect(currentTick()).toBe(before + 2);
      expect(queries).toBe(q + 4); // two passes, two queries each
      // A change that leaves the tasks alone re-scans nothing, and the widget learns what changed.
      bump(['focus']);
      await settle();
      expect(queries).toBe(q + 4);
      expect(events.emits('mirv://data-changed')).toBe(3);
      expect(events.emitted.filter((e) => e.event === 'mirv://data-changed').map((e) => e.payload)).toEqual([
        { kinds: ['tasks', 'tags', 'categories', 'anniversaries', 'subscriptions', 'focus', 'reviews', 'prefs'] },
        { kinds: ['tasks'] },
        { kinds: ['focus'] },
      ]);
    } finally {
      runtime.stop();
    }
    expect(host.current()).toBeNull();
  });
});

describe('app events', () => {
  it('an emit the service refuses is logged once and does not throw', async () => {
    events.refuseEmit = 'event.emit not allowed';
    await expect(app.emitDataChanged()).resolves.toBeUndefined();
    expect(lines(warn)).toEqual(['[widgetBridge] emit mirv://data-changed failed: event.emit not allowed']);
  });

  it('carries the payload keys both ways', async () => {
    const got: unknown[] = [];
    await app.onWidgetVisible((v) => got.push(v));
    await app.onWidgetToggle((id) => got.push(id));
    await app.onWidgetOpen((id) => got.push(id));
    await app.emitWidgetVisible(true);
    events.fire('mirv://widget-visible', events.emitted[0].payload);
    events.fire('mirv://widget-toggle', { taskId: 4 });
    events.fire('mirv://widget-open', { taskId: 6 });
    expect(events.emitted).toEqual([{ event: 'mirv://widget-visible', payload: { visible: true } }]);
    expect(got).toEqual([true, 4, 6]);
  });
});

describe('wireMainPageEvents', () => {
  afterEach(() => {
    vi.useRealTimers();
  });

  it('turns three agent events 50 ms apart into one bump, 150 ms after the third', async () => {
    vi.useFakeTimers();
    let bumps = 0;
    const wired = wireMainPageEvents({ toggleTask: () => undefined, openTask: () => undefined, bump: () => (bumps += 1) }, app);
    await wired.ready;
    for (let i = 0; i < 3; i++) {
      events.fire('mirv://agent-data-changed');
      vi.advanceTimersByTime(50);
    }
    vi.advanceTimersByTime(AGENT_DEBOUNCE_MS - 50 - 1);
    expect(bumps).toBe(0);
    vi.advanceTimersByTime(1);
    expect(bumps).toBe(1);
    vi.advanceTimersByTime(10_000);
    expect(bumps).toBe(1);

    // Disposing clears a pending timer and the listeners.
    events.fire('mirv://agent-data-changed');
    wired.dispose();
    vi.advanceTimersByTime(1_000);
    expect(bumps).toBe(1);
    expect(events.count('mirv://agent-data-changed')).toBe(0);
  });

  it('passes widget rows on, and leaves widget-open unregistered when widget-toggle fails', async () => {
    const toggled: number[] = [];
    const opened: number[] = [];
    const wired = wireMainPageEvents(
      { toggleTask: (id) => toggled.push(id), openTask: (id) => opened.push(id), bump: () => undefined },
      app,
    );
    await wired.ready;
    events.fire('mirv://widget-toggle', { taskId: 3 });
    events.fire('mirv://widget-open', { taskId: 8 });
    expect([toggled, opened]).toEqual([[3], [8]]);
    wired.dispose();

    const refusing = new FakeEvents();
    refusing.refuseListen.add('mirv://widget-toggle');
    refusing.refuseListen.add('mirv://agent-data-changed');
    await wireMainPageEvents({ toggleTask: () => undefined, openTask: () => undefined, bump: () => undefined }, createAppEvents(refusing))
      .ready;
    expect(refusing.registered).toEqual([]);
    expect(lines(warn).sort()).toEqual([
      '[App] agent data bridge unavailable: event.listen not allowed',
      '[App] widget bridge unavailable: event.listen not allowed',
    ]);
  });
});
