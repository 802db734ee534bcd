// The WebDAV settings record under the web-storage key `mirv.webdav`, and where its password is
// kept.
//
// The record keeps its six keys in their order; its `password` is always stored empty: a
// password never sits in web storage in clear. While the switch "启用云同步（记住凭据…）"
// (`enabled`) is on, the password is kept in the desktop keyring under the key `webdav`; while it
// is off it lives only in this page's memory for this run and the keyring holds none. A record
// written before this rule, with a password in it, hands its password over on the first load and
// is written again without it.
import { logWarn } from '../data/log';
import type { KeyringPort } from '../runtime/keyring';

export const WEBDAV_STORAGE_KEY = 'mirv.webdav';
/** The keyring key of the WebDAV application password. */
export const WEBDAV_KEYRING_KEY = 'webdav';

const TAG = '[webdav]';

export interface WebDavSettings {
  /** The address exactly as typed (completed at each use). */
  url: string;
  /** The user name as typed (trimmed where it is used). */
  user: string;
  /** The application password as typed; never trimmed. */
  password: string;
  /** The switch "启用云同步（记住凭据…）": the password is remembered (in the keyring) while on. */
  enabled: boolean;
  /** Local time of the last successful upload or import; 0 = never. */
  lastSyncAt: number;
  /** The remote file's modification time noted at the last sync; 0 = none. */
  lastRemoteModified: number;
}

export function defaultWebDavSettings(): WebDavSettings {
  return { url: '', user: '', password: '', enabled: false, lastSyncAt: 0, lastRemoteModified: 0 };
}

function positive(value: unknown): number {
  return typeof value === 'number' && Number.isFinite(value) && value > 0 ? value : 0;
}

/** The six keys in their order from any value: texts, a true boolean, positive finite stamps. */
export function normalizeWebDavSettings(value: unknown): WebDavSettings {
  if (value === null || typeof value !== 'object') return defaultWebDavSettings();
  const v = value as Record<string, unknown>;
  return {
    url: typeof v.url === 'string' ? v.url : '',
    user: typeof v.user === 'string' ? v.user : '',
    password: typeof v.password === 'string' ? v.password : '',
    enabled: v.enabled === true,
    lastSyncAt: positive(v.lastSyncAt),
    lastRemoteModified: positive(v.lastRemoteModified),
  };
}

/** The part of web storage the store uses. */
export interface SettingsStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

/** Where the password stands: remembered in the keyring, only in memory, or the keyring failed. */
export type WebDavPasswordKeeping = 'keyring' | 'memory' | 'keyring-failed';

export interface WebDavSettingsStore {
  /** The stored settings, normalised, with the password held for this run (never fails). */
  load(): WebDavSettings;
  /** Normalises and stores the record; the password goes to the keyring or stays in memory. */
  save(settings: WebDavSettings): void;
  /** Removes the record, forgets the password and removes it from the keyring. */
  clear(): void;
  /**
   * The settings with the password remembered in the keyring, read once per run while the switch
   * is on; a password set in this run already is kept. Never fails.
   */
  restorePassword(): Promise<WebDavSettings>;
  /** Where the password is kept now. */
  keeping(): WebDavPasswordKeeping;
  /** Calls `listener` whenever `keeping()` changes; answers the function that stops it. */
  onKeeping(listener: (keeping: WebDavPasswordKeeping) => void): () => void;
  /** Resolves once the keyring holds what the last save or clear asked for (tests, shutdown). */
  settled(): Promise<void>;
}

/** The page's web storage, or null when there is none. */
export function pageSettingsStorage(): SettingsStorage | null {
  try {
    return typeof localStorage !== 'undefined' && localStorage ? localStorage : null;
  } catch {
    return null;
  }
}

export function createWebDavSettingsStore(storage: SettingsStorage | null, keyring: KeyringPort | null): WebDavSettingsStore {
  // The password of this run; null until a load, save or keyring read has set it.
  let password: string | null = null;
  let enabled = false;
  let keepingNow: WebDavPasswordKeeping = 'memory';
  const listeners = new Set<(k: WebDavPasswordKeeping) => void>();
  // What the keyring should hold ('clear' or a password), applied one call at a time, the
  // latest wish winning.
  let wanted: { remember: boolean; secret: string } | null = null;
  let applying: Promise<void> = Promise.resolve();
  let busy = false;

  const setKeeping = (k: WebDavPasswordKeeping) => {
    if (k === keepingNow) return;
    keepingNow = k;
    for (const l of [...listeners]) {
      try {
        l(k);
      } catch (e) {
        logWarn(TAG, 'listener failed', e);
      }
    }
  };

  const applyKeyring = () => {
    if (busy) return;
    busy = true;
    applying = (async () => {
      while (wanted) {
        const wish = wanted;
        wanted = null;
        if (!keyring) {
          setKeeping(wish.remember ? 'keyring-failed' : 'memory');
          continue;
        }
        try {
          if (wish.remember && wish.secret !== '') await keyring.store(WEBDAV_KEYRING_KEY, wish.secret);
          else await keyring.clear(WEBDAV_KEYRING_KEY);
          if (!wanted) setKeeping(wish.remember ? 'keyring' : 'memory');
        } catch (e) {
          logWarn(TAG, wish.remember ? 'keyring store failed' : 'keyring clear failed', e);
          if (!wanted) setKeeping(wish.remember ? 'keyring-failed' : 'memory');
        }
      }
      busy = false;
    })();
  };

  const wantKeyring = (remember: boolean, secret: string) => {
    wanted = { remember, secret };
    applyKeyring();
  };

  const readRecord = (): WebDavSettings => {
    if (!storage) return defaultWebDavSettings();
    let text: string | null;
    try {
      text = storage.getItem(WEBDAV_STORAGE_KEY);
    } catch (e) {
      logWarn(TAG, 'load failed', e);
      return defaultWebDavSettings();
    }
    if (text === null) return defaultWebDavSettings();
    try {
      return normalizeWebDavSettings(JSON.parse(text));
    } catch (e) {
      logWarn(TAG, 'load failed', e);
      return defaultWebDavSettings();
    }
  };

  const writeRecord = (settings: WebDavSettings) => {
    if (!storage) return;
    try {
      storage.setItem(WEBDAV_STORAGE_KEY, JSON.stringify({ ...settings, password: '' }));
    } catch (e) {
      logWarn(TAG, 'save failed', e);
    }
  };

  const save = (value: WebDavSettings) => {
    const settings = normalizeWebDavSettings(value);
    // An empty password before the remembered one was read is no change of the password.
    const unknown = password === null && settings.password === '';
    const passwordChanged = !unknown && settings.password !== password;
    const switchChanged = settings.enabled !== enabled;
    if (!unknown) password = settings.password;
    enabled = settings.enabled;
    writeRecord(settings);
    if (unknown) {
      if (switchChanged && !enabled) wantKeyring(false, '');
    } else if (passwordChanged || switchChanged) {
      wantKeyring(enabled, settings.password);
    }
  };

  const load = (): WebDavSettings => {
    const stored = readRecord();
    if (stored.password !== '') {
      // A record from before the password left web storage: take the password over.
      if (password === null) password = stored.password;
      enabled = stored.enabled;
      writeRecord(stored);
      wantKeyring(enabled, password);
      return { ...stored, password };
    }
    if (password === null) {
      enabled = stored.enabled;
      keepingNow = stored.enabled ? 'keyring' : 'memory';
    }
    return { ...stored, password: password ?? '' };
  };

  let restoring: Promise<void> | null = null;

  return {
    load,
    save,
    clear() {
      if (storage) {
        try {
          storage.removeItem(WEBDAV_STORAGE_KEY);
        } catch (e) {
          logWarn(TAG, 'clear failed', e);
        }
      }
      password = '';
      enabled = false;
      wantKeyring(false, '');
    },
    async restorePassword() {
      const stored = load();
      if (password === null && stored.enabled && keyring) {
        restoring ??= (async () => {
          try {
            const found = await keyring.lookup(WEBDAV_KEYRING_KEY);
            // A password typed (or cleared) meanwhile wins over the keyring's.
            if (password === null) password = found ?? '';
            setKeeping(found === null ? keepingNow : 'keyring');
          } catch (e) {
            logWarn(TAG, 'keyring read failed', e);
            setKeeping('keyring-failed');
          }
        })();
        await restoring;
      }
      return load();
    },
    keeping: () => keepingNow,
    onKeeping(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    async settled() {
      while (busy) await applying;
    },
  };
}
