// The WebDAV settings record: normalisation, the storage form, storage failures, and where the
// password is kept (the keyring while the switch is on, memory only while it is off; never web
// storage).
import type { KeyringPort } from '../runtime/keyring';
import {
  createWebDavSettingsStore,
  defaultWebDavSettings,
  normalizeWebDavSettings,
  WEBDAV_STORAGE_KEY,
  type SettingsStorage,
  type WebDavSettings,
} from './webdavSettings';

class MemoryStorage implements SettingsStorage {
  readonly items = new Map<string, string>();
  failWrites = false;
  getItem(key: string) {
    return this.items.get(key) ?? null;
  }
  setItem(key: string, value: string) {
    if (this.failWrites) throw new Error('quota exceeded');
    this.items.set(key, value);
  }
  removeItem(key: string) {
    this.items.delete(key);
  }
}

/** A keyring in memory that records its calls; `failing` makes every call reject. */
class MemoryKeyring implements KeyringPort {
  readonly items = new Map<string, string>();
  readonly calls: string[] = [];
  failing = false;
  async store(key: string, secret: string) {
    this.calls.push(`store ${key}`);
    if (this.failing) throw 'keyring store failed: The name org.freedesktop.secrets was not provided';
    this.items.set(key, secret);
  }
  async lookup(key: string) {
    this.calls.push(`lookup ${key}`);
    if (this.failing) throw 'keyring lookup failed';
    return this.items.get(key) ?? null;
  }
  async clear(key: string) {
    this.calls.push(`clear ${key}`);
    if (this.failing) throw 'keyring clear failed';
    this.items.delete(key);
  }
}

const settings = (over: Partial<WebDavSettings> = {}): WebDavSettings => ({ ...defaultWebDavSettings(), ...over });

describe('normalizeWebDavSettings', () => {
  it('keeps the six keys in order with their types and drops everything else', () => {
    const defaults = { url: '', user: '', password: '', enabled: false, lastSyncAt: 0, lastRemoteModified: 0 };
    const table: Array<[unknown, Partial<WebDavSettings>]> = [
      [null, {}],
      [undefined, {}],
      [5, {}],
      ['{"url":"x"}', {}],
      [[], {}],
      [{ url: 3, user: null, password: ['p'] }, {}],
      [
        { url: ' https://h/ ', user: ' me ', password: ' p ' },
        { url: ' https://h/ ', user: ' me ', password: ' p ' },
      ],
      [{ enabled: true }, { enabled: true }],
      [{ enabled: 1 }, {}],
      [{ enabled: 'true' }, {}],
      [
        { lastSyncAt: 1700000000000, lastRemoteModified: 1.5 },
        { lastSyncAt: 1700000000000, lastRemoteModified: 1.5 },
      ],
      [{ lastSyncAt: -1, lastRemoteModified: 0 }, {}],
      [{ lastSyncAt: '1700000000000' }, {}],
      [{ lastSyncAt: Number.NaN, lastRemoteModified: Number.POSITIVE_INFINITY }, {}],
      [{ lastSyncAt: null }, {}],
      [{ extra: 1, url: 'u' }, { url: 'u' }],
    ];
    for (const [value, over] of table) {
      const n = normalizeWebDavSettings(value);
      expect(n, JSON.stringify(value)).toEqual({ ...defaults, ...over });
      expect(Object.keys(n)).toEqual(['url', 'user', 'password', 'enabled', 'lastSyncAt', 'lastRemoteModified']);
    }
  });
});

describe('the settings store', () => {
  let warnings: string[];
  beforeEach(() => {
    warnings = [];
    vi.spyOn(console, 'warn').mockImplementation((line: string) => void warnings.push(line));
  });
  afterEach(() => {
    vi.restoreAllMocks();
  });

  it('stores the record in its form with the password left out, and loads it normalised', () => {
    const storage = new MemoryStorage();
    const store = createWebDavSettingsStore(storage, new MemoryKeyring());
    expect(store.load()).toEqual(defaultWebDavSettings());
    store.save({ ...settings({ url: 'dav.example.com', user: 'me', password: '秘密 ', lastSyncAt: 5 }), extra: 1 } as WebDavSettings);
    expect(storage.getItem(WEBDAV_STORAGE_KEY)).toBe(
      '{"url":"dav.example.com","user":"me","password":"","enabled":false,"lastSyncAt":5,"lastRemoteModified":0}',
    );
    // In this run the password is still there.
    expect(store.load()).toEqual(settings({ url: 'dav.example.com', user: 'me', password: '秘密 ', lastSyncAt: 5 }));
    store.clear();
    expect(storage.getItem(WEBDAV_STORAGE_KEY)).toBeNull();
    expect(store.load()).toEqual(defaultWebDavSettings());
    expect(warnings).toEqual([]);
  });

  it('loads the defaults from a broken value and never lets a storage failure through', () => {
    const storage = new MemoryStorage();
    storage.items.set(WEBDAV_STORAGE_KEY, '{not json');
    const store = createWebDavSettingsStore(storage, null);
    expect(store.load()).toEqual(defaultWebDavSettings());
    expect(warnings).toEqual([expect.stringMatching(/^\[webdav\] load failed: /)]);

    storage.items.set(WEBDAV_STORAGE_KEY, '[1,2]');
    expect(store.load()).toEqual(defaultWebDavSettings());
    storage.items.set(WEBDAV_STORAGE_KEY, '"text"');
    expect(store.load()).toEqual(defaultWebDavSettings());
    expect(warnings).toHaveLength(1); // JSON that is no object: no log line

    storage.items.set(WEBDAV_STORAGE_KEY, '{"url":"kept"}');
    storage.failWrites = true;
    expect(() => store.save(settings({ url: 'new' }))).not.toThrow();
    expect(warnings.at(-1)).toBe('[webdav] save failed: quota exceeded');
    expect(storage.getItem(WEBDAV_STORAGE_KEY)).toBe('{"url":"kept"}');

    const none = createWebDavSettingsStore(null, null);
    none.save(settings({ url: 'x' }));
    none.clear();
    expect(none.load()).toEqual(defaultWebDavSettings());
  });

  it('remembers the password in the keyring only while the switch is on', async () => {
    const storage = new MemoryStorage();
    const keyring = new MemoryKeyring();
    const run1 = createWebDavSettingsStore(storage, keyring);
    run1.load();
    run1.save(settings({ url: 'dav.example.com', user: 'me', password: 'p1', enabled: false }));
    await run1.settled();
    expect(keyring.items.size).toBe(0);
    expect(run1.keeping()).toBe('memory');

    // Switch on: the keyring holds it; web storage never does.
    run1.save(settings({ url: 'dav.example.com', user: 'me', password: 'p1', enabled: true }));
    await run1.settled();
    expect(keyring.items.get('webdav')).toBe('p1');
    expect(run1.keeping()).toBe('keyring');
    expect(storage.getItem(WEBDAV_STORAGE_KEY)).not.toContain('p1');

    // The next run reads it back from the keyring.
    const run2 = createWebDavSettingsStore(storage, keyring);
    expect(run2.load().password).toBe('');
    expect((await run2.restorePassword()).password).toBe('p1');
    expect(run2.load()).toEqual(settings({ url: 'dav.example.com', user: 'me', password: 'p1', enabled: true }));

    // Switch off: the keyring forgets it, this run keeps it in memory, the next run has none.
    run2.save(settings({ url: 'dav.example.com', user: 'me', password: 'p1', enabled: false }));
    await run2.settled();
    expect(keyring.items.size).toBe(0);
    expect(run2.load().password).toBe('p1');
    const run3 = createWebDavSettingsStore(storage, keyring);
    expect((await run3.restorePassword()).password).toBe('');
    expect(keyring.calls.filter((c) => c.startsWith('lookup'))).toHaveLength(1); // switch off: not even asked

    // Clearing forgets everything, the keyring's copy too.
    run3.save(settings({ url: 'x', user: 'me', password: 'p3', enabled: true }));
    await run3.settled();
    expect(keyring.items.get('webdav')).toBe('p3');
    run3.clear();
    await run3.settled();
    expect(keyring.items.size).toBe(0);
    expect(run3.load()).toEqual(defaultWebDavSettings());
  });

  it('keeps the remembered password when other fields are saved before it was read back', async () => {
    const storage = new MemoryStorage();
    const keyring = new MemoryKeyring();
    keyring.items.set('webdav', 'remembered');
    storage.items.set(WEBDAV_STORAGE_KEY, JSON.stringify(settings({ url: 'a', user: 'me', enabled: true })));
    const store = createWebDavSettingsStore(storage, keyring);
    const shown = store.load();
    store.save({ ...shown, url: 'ab' }); // a keystroke in the address field
    await store.settled();
    expect(keyring.items.get('webdav')).toBe('remembered');
    expect((await store.restorePassword()).password).toBe('remembered');

    // A password typed while the keyring is read wins over the keyring's.
    const store2 = createWebDavSettingsStore(storage, keyring);
    const restoring = store2.restorePassword();
    store2.save({ ...store2.load(), password: 'typed' });
    expect((await restoring).password).toBe('typed');
    await store2.settled();
    expect(keyring.items.get('webdav')).toBe('typed');
  });

  it('writes the keyring one call at a time, the last wish winning', async () => {
    const keyring = new MemoryKeyring();
    const store = createWebDavSettingsStore(new MemoryStorage(), keyring);
    for (const password of ['a', 'ab', 'abc', 'abcd']) store.save(settings({ password, enabled: true }));
    await store.settled();
    expect(keyring.items.get('webdav')).toBe('abcd');
    expect(keyring.calls.length).toBeLessThanOrEqual(2);
  });

  it('takes over a password that an older record kept in web storage', async () => {
    const storage = new MemoryStorage();
    const keyring = new MemoryKeyring();
    storage.items.set(WEBDAV_STORAGE_KEY, JSON.stringify(settings({ url: 'u', user: 'me', password: 'old', enabled: true })));
    const store = createWebDavSettingsStore(storage, keyring);
    expect(store.load().password).toBe('old');
    await store.settled();
    expect(storage.getItem(WEBDAV_STORAGE_KEY)).not.toContain('old');
    expect(keyring.items.get('webdav')).toBe('old');
  });

  it('says so when the keyring cannot be reached, and keeps the password in memory', async () => {
    const keyring = new MemoryKeyring();
    keyring.failing = true;
    const store = createWebDavSettingsStore(new MemoryStorage(), keyring);
    const seen: string[] = [];
    store.onKeeping((k) => seen.push(k));
    store.save(settings({ password: 'p', enabled: true }));
    await store.settled();
    expect(store.keeping()).toBe('keyring-failed');
    expect(seen).toEqual(['keyring-failed']);
    expect(store.load().password).toBe('p');
    expect(warnings).toEqual(['[webdav] keyring store failed: keyring store failed: The name org.freedesktop.secrets was not provided']);

    // No keyring at all (a page outside the program): the same.
    const bare = createWebDavSettingsStore(new MemoryStorage(), null);
    bare.save(settings({ password: 'p', enabled: true }));
    await bare.settled();
    expect(bare.keeping()).toBe('keyring-failed');
  });
});
