// The pages' door to the native half. Every call is one JSON text `{cmd, args}` posted to the
// window's script-message handler; the native side answers with the JSON text of the value or
// rejects with the error text. Events arrive through `window.__MIRV_EVENT__`.

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };
export type UnlistenFn = () => void;
export interface MirvEvent<T = unknown> {
  event: string;
  id: number;
  payload: T;
}
export type EventCallback<T = unknown> = (event: MirvEvent<T>) => void;

interface Bridge {
  postMessage(text: string): Promise<unknown>;
}

declare global {
  interface Window {
    __MIRV_EVENT__?: (name: string, payloadText: string) => void;
    webkit?: { messageHandlers?: Record<string, Bridge | undefined> };
  }
}

function bridge(): Bridge {
  const b = typeof window !== 'undefined' ? window.webkit?.messageHandlers?.mirv : undefined;
  if (!b) throw new Error('native bridge unavailable');
  return b;
}

function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e && typeof e === 'object' && 'message' in e) return String((e as { message: unknown }).message);
  return String(e);
}

function toBase64(bytes: Uint8Array): string {
  let s = '';
  for (let i = 0; i < bytes.length; i += 0x8000) {
    s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  }
  return btoa(s);
}

/** Calls a native command. Resolves with its JSON value; rejects with the plain error text. */
export async function invoke<T = unknown>(cmd: string, args?: Record<string, unknown> | Uint8Array | ArrayBuffer): Promise<T> {
  let message: string;
  if (args instanceof Uint8Array || args instanceof ArrayBuffer) {
    const bytes = args instanceof Uint8Array ? args : new Uint8Array(args);
    message = JSON.stringify({ cmd, bytes: toBase64(bytes) });
  } else {
    message = JSON.stringify({ cmd, args: args ?? {} });
  }
  let reply: unknown;
  try {
    reply = await bridge().postMessage(message);
  } catch (e) {
    throw errorText(e);
  }
  if (typeof reply !== 'string') return reply as T;
  return JSON.parse(reply) as T;
}

// ---- events ---------------------------------------------------------------------------

const handlers = new Map<string, Map<number, EventCallback>>();
let nextHandlerId = 1;

function deliver(name: string, payloadText: string): void {
  const forEvent = handlers.get(name);
  if (!forEvent) return;
  let payload: unknown = null;
  try {
    payload = JSON.parse(payloadText);
  } catch {
    payload = null;
  }
  for (const [id, cb] of [...forEvent]) {
    try {
      cb({ event: name, id, payload });
    } catch (e) {
      console.error('[event] listener failed', name, e);
    }
  }
}

if (typeof window !== 'undefined') window.__MIRV_EVENT__ = deliver;

/** Listens for an event from any page or from the native half. */
export async function listen<T = unknown>(event: string, handler: EventCallback<T>): Promise<UnlistenFn> {
  const id = nextHandlerId++;
  let forEvent = handlers.get(event);
  const first = !forEvent;
  if (!forEvent) {
    forEvent = new Map();
    handlers.set(event, forEvent);
  }
  forEvent.set(id, handler as EventCallback);
  if (first) {
    try {
      await invoke('plugin:event|listen', { event });
    } catch (e) {
      forEvent.delete(id);
      if (forEvent.size === 0) handlers.delete(event);
      throw e;
    }
  }
  let done = false;
  return () => {
    if (done) return;
    done = true;
    const m = handlers.get(event);
    if (!m) return;
    m.delete(id);
    if (m.size === 0) {
      handlers.delete(event);
      invoke('plugin:event|unlisten', { event }).catch(() => undefined);
    }
  };
}

/** Listens for the next occurrence of an event only. */
export async function once<T = unknown>(event: string, handler: EventCallback<T>): Promise<UnlistenFn> {
  let un: UnlistenFn | null = null;
  let fired = false;
  un = await listen<T>(event, (e) => {
    if (fired) return;
    fired = true;
    un?.();
    handler(e);
  });
  if (fired) un();
  return un;
}

/** Emits an event to every page and native listener. */
export async function emit(event: string, payload?: unknown): Promise<void> {
  await invoke('plugin:event|emit', { event, payload: payload === undefined ? null : (payload as Json) });
}

/** Emits an event to the pages of one window only. */
export async function emitTo(target: string, event: string, payload?: unknown): Promise<void> {
  await invoke('plugin:event|emit_to', { target, event, payload: payload === undefined ? null : (payload as Json) });
}
