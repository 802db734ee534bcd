// Web storage access that never throws: a failed read gives null, a failed write gives false.

function store(): Storage | null {
  try {
    return typeof globalThis.localStorage === 'undefined' ? null : globalThis.localStorage;
  } catch {
    return null;
  }
}

/** The stored text of a key, or null when it is absent or web storage cannot be read. */
export function readStored(key: string, storage: Storage | null = store()): string | null {
  try {
    return storage ? storage.getItem(key) : null;
  } catch {
    return null;
  }
}

/** Stores a text under a key; answers whether the write took place. */
export function writeStored(key: string, value: string, storage: Storage | null = store()): boolean {
  try {
    if (!storage) return false;
    storage.setItem(key, value);
    return true;
  } catch {
    return false;
  }
}

/** A stored on/off choice: on when the key holds '1' (blanks around it ignored). */
export function readStoredFlag(key: string): boolean {
  return readStored(key)?.trim() === '1';
}

/** Stores an on/off choice as '1' or '0'; answers whether the write took place. */
export function writeStoredFlag(key: string, on: boolean): boolean {
  return writeStored(key, on ? '1' : '0');
}

/** Like `writeStored`, but lets the failure through so that the caller can log it. */
export function writeStoredOrThrow(key: string, value: string, storage: Storage | null = store()): void {
  if (!storage) throw new Error('web storage unavailable');
  storage.setItem(key, value);
}

/** The page's web storage, or null when there is none. */
export function pageStorage(): Storage | null {
  return store();
}
