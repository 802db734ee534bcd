// Start at login: switched on at the first start unless the user has already changed it,
// remembered as changed once set through here, and flipped from the tray.
import { logWarn } from './log';
import * as autostart from '../runtime/autostart';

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

const runtimeService: AutostartService = {
  isEnabled: () => autostart.isEnabled(),
  enable: () => autostart.enable(),
  disable: () => autostart.disable(),
};

let service: AutostartService = runtimeService;
let storeOverride: TouchedStore | null | undefined;

/** Replaces the service and the store (tests); undefined restores the page's own. */
export function setAutostartBackends(next: { service?: AutostartService; store?: TouchedStore | null } = {}): void {
  service = next.service ?? runtimeService;
  storeOverride = 'store' in next ? next.store : undefined;
}

function pageStore(): TouchedStore | null {
  if (storeOverride !== undefined) return storeOverride;
  try {
    return typeof localStorage !== 'undefined' && localStorage ? localStorage : null;
  } catch {
    return null;
  }
}

export async function isAutostartEnabled(): Promise<boolean> {
  try {
    return (await service.isEnabled()) === true;
  } catch (e) {
    logWarn(TAG, 'isEnabled failed', e);
    return false;
  }
}

export async function setAutostart(on: boolean): Promise<boolean> {
  try {
    if (on) await service.enable();
    else await service.disable();
  } catch (e) {
    logWarn(TAG, 'set ' + String(on) + ' failed', e);
    return false;
  }
  markAutostartTouched();
  return true;
}

export async function toggleAutostart(): Promise<boolean> {
  const state = await isAutostartEnabled();
  return (await setAutostart(!state)) ? !state : state;
}

/** The first-start policy, run at every start of the reminder runtime. */
export async function ensureAutostartDefault(): Promise<boolean> {
  if (await isAutostartEnabled()) return true;
  if (isAutostartTouched()) return false;
  return setAutostart(true);
}

export function markAutostartTouched(): void {
  const store = pageStore();
  if (!store) return;
  try {
    store.setItem(AUTOSTART_TOUCHED_KEY, '1');
  } catch (e) {
    logWarn(TAG, 'mark touched failed', e);
  }
}

export function isAutostartTouched(): boolean {
  const store = pageStore();
  if (!store) return true;
  try {
    return store.getItem(AUTOSTART_TOUCHED_KEY) !== null;
  } catch (e) {
    logWarn(TAG, 'read touched failed', e);
    return true;
  }
}
