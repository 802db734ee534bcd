// The WebDAV copy as the exchange facade passes it on: the settings store, and the four copy
// operations bound to the page's HTTP interface. The operations' code (the client and the copy
// steps) is a module of its own, loaded at the first copy: the page's start parses none of it.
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

const sync = () => import('./webdavSync');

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
    testWebDavConnection: async (settings) => (await sync()).testWebDavConnection(settings, ports.http),
    probeRemoteBackup: async (settings) => (await sync()).probeRemoteBackup(settings, ports.http),
    uploadBackup: async (settings, text) => (await sync()).uploadBackup(settings, text, ports.http),
    downloadBackup: async (settings) => (await sync()).downloadBackup(settings, ports.http),
  };
}
