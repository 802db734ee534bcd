// The desktop keyring through the runtime's keyring service (`plugin:keyring|...`, main window
// only): secrets the program keeps for the user, each under a key of its own, never in web
// storage. Every call rejects with the runtime's text when the keyring cannot be reached.
import { invoke as runtimeInvoke } from './core';

type InvokeFn = <T = unknown>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

export interface KeyringPort {
  /** Stores (or replaces) the secret of `key`. */
  store(key: string, secret: string): Promise<void>;
  /** The secret of `key`, or null when none is stored. */
  lookup(key: string): Promise<string | null>;
  /** Removes the secret of `key` (nothing stored: no error). */
  clear(key: string): Promise<void>;
}

export function createKeyring(invoke: InvokeFn = runtimeInvoke): KeyringPort {
  return {
    store: async (key, secret) => {
      await invoke('plugin:keyring|store', { key, secret });
    },
    lookup: async (key) => {
      const found = await invoke<string | null>('plugin:keyring|lookup', { key });
      return typeof found === 'string' ? found : null;
    },
    clear: async (key) => {
      await invoke('plugin:keyring|clear', { key });
    },
  };
}
