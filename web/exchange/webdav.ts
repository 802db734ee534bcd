// The module `webdav`: one copy of the backup document on a WebDAV server of the user's
// choosing. The settings store and the four copy operations bound to the page's HTTP interface,
// and everything the card uses directly (address and authorization functions, texts, stamps).
import type { HttpFetch } from '../runtime/http';
import type { KeyringPort } from '../runtime/keyring';
import type { WebDavOutcome } from './webdavClient';
import {
  createWebDavSettingsStore,
  pageSettingsStorage,
  type SettingsStorage,
  type WebDavPasswordKeeping,
  type WebDavSettings,
} from './webdavSettings';
import { downloadBackup, probeRemoteBackup, testWebDavConnection, uploadBackup } from './webdavSync';

export * from './webdavClient';
export * from './webdavSettings';
export * from './webdavSync';

/** The settings store and the operations, as the exchange facade passes them on. */
export interface WebDav {
  loadWebDavSettings(): WebDavSettings;
  saveWebDavSettings(settings: WebDavSettings): void;
  clearWebDavSettings(): void;
  /** The settings with the password the keyring remembers (read once per run). */
  restoreWebDavPassword(): Promise<WebDavSettings>;
  /** Where the password is kept now, and its changes. */
  webDavPasswordKeeping(): WebDavPasswordKeeping;
  onWebDavPasswordKeeping(listener: (keeping: WebDavPasswordKeeping) => void): () => void;
  testWebDavConnection(settings: WebDavSettings): Promise<WebDavOutcome>;
  probeRemoteBackup(settings: WebDavSettings): Promise<WebDavOutcome>;
  uploadBackup(settings: WebDavSettings, text: string): Promise<WebDavOutcome>;
  downloadBackup(settings: WebDavSettings): Promise<WebDavOutcome>;
}

export interface WebDavPorts {
  http: HttpFetch;
  /** The desktop keyring; null: passwords stay in memory only. */
  keyring: KeyringPort | null;
  /** Web storage; the page's own when missing, null: none. */
  storage?: SettingsStorage | null;
}

export function createWebDav(ports: WebDavPorts): WebDav {
  const store = createWebDavSettingsStore(ports.storage === undefined ? pageSettingsStorage() : ports.storage, ports.keyring);
  return {
    loadWebDavSettings: () => store.load(),
    saveWebDavSettings: (settings) => store.save(settings),
    clearWebDavSettings: () => store.clear(),
    restoreWebDavPassword: () => store.restorePassword(),
    webDavPasswordKeeping: () => store.keeping(),
    onWebDavPasswordKeeping: (listener) => store.onKeeping(listener),
    testWebDavConnection: (settings) => testWebDavConnection(settings, ports.http),
    probeRemoteBackup: (settings) => probeRemoteBackup(settings, ports.http),
    uploadBackup: (settings, text) => uploadBackup(settings, text, ports.http),
    downloadBackup: (settings) => downloadBackup(settings, ports.http),
  };
}
