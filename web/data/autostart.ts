// Start at login: switched on at the first start unless the user has already changed it,
// remembered as changed once set through here, and flipped from the tray.
import { logWarn } from './log';

const TAG = '[autostart]';
export const AUTOSTART_TOUCHED_KEY = 'mirv.autostart.touched';

/** The start-at-login service as this module uses it. */
export interface AutostartService {
  isEnabled(): Promise<boolean>;
  enable(): Promise<void>;
  disable(): Promise<void>;
}

/** The part of web storage this module uses. */
export interface TouchedStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

export interface Autostart {
  isAutostartEnabled(): Promise<boolean>;
  setAutostart(on: boolean): Promise<boolean>;
  /** Flips it; answers the state after the attempt. */
  toggleAutostart(): Promise<boolean>;
  /** Flips it; answers the state after the attempt and whether the flip was done. */
  flipAutostart(): Promise<{ on: boolean; done: boolean }>;
  /** The first-start policy, run at every start of the reminder runtime. */
  ensureAutostartDefault(): Promise<boolean>;
  markAutostartTouched(): void;
  isAutostartTouched(): boolean;
  /**
   * Calls `listener` after every attempt to switch start at login made through here (the
   * settings page, the tray, the first-start default), done or not: whoever shows it reads it
   * again. Answers the remover.
   */
  onAutostartChange(listener: () => void): () => void;
}

/** The page's web storage, or null when there is none. */
export function pageTouchedStore(): TouchedStore | null {
  try {
    return typeof localStorage !== 'undefined' && localStorage ? localStorage : null;
  } catch {
    return null;
  }
}

/** Start at login over the service and the store that keeps the "touched" mark (none: never switched on). */
export function createAutostart(service: AutostartService, store: TouchedStore | null): Autostart {
  const isAutostartEnabled = async (): Promise<boolean> => {
    try {
      return (await service.isEnabled()) === true;
    } catch (e) {
      logWarn(TAG, 'isEnabled failed', e);
      return false;
    }
  };

  const markAutostartTouched = (): void => {
    if (!store) return;
    try {
      store.setItem(AUTOSTART_TOUCHED_KEY, '1');
    } catch (e) {
      logWarn(TAG, 'mark touched failed', e);
    }
  };

  const isAutostartTouched = (): boolean => {
    if (!store) return true;
    try {
      return store.getItem(AUTOSTART_TOUCHED_KEY) !== null;
    } catch (e) {
      logWarn(TAG, 'read touched failed', e);
      return true;
    }
  };

  const listeners = new Set<() => void>();
  const tell = (): void => {
    for (const listener of [...listeners]) {
      try {
        listener();
      } catch (e) {
        logWarn(TAG, 'change listener failed', e);
      }
    }
  };

  const setAutostart = async (on: boolean): Promise<boolean> => {
    try {
      if (on) await service.enable();
      else await service.disable();
    } catch (e) {
      logWarn(TAG, 'set ' + String(on) + ' failed', e);
      tell();
      return false;
    }
    markAutostartTouched();
    tell();
    return true;
  };

  const flipAutostart = async (): Promise<{ on: boolean; done: boolean }> => {
    const state = await isAutostartEnabled();
    const done = await setAutostart(!state);
    return { on: done ? !state : state, done };
  };

  return {
    isAutostartEnabled,
    setAutostart,
    async toggleAutostart() {
      return (await flipAutostart()).on;
    },
    flipAutostart,
    async ensureAutostartDefault() {
      if (await isAutostartEnabled()) return true;
      if (isAutostartTouched()) return false;
      return setAutostart(true);
    },
    markAutostartTouched,
    isAutostartTouched,
    onAutostartChange(listener) {
      listeners.add(listener);
      return () => void listeners.delete(listener);
    },
  };
}
