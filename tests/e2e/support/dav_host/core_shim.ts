// In the card host bundle, the runtime's door is the automation build's test interface of the
// page it is injected into (window.__MIRV_TEST__: the same script-message handler the page's own
// runtime uses). The page's own event delivery stays untouched.
export type { EventCallback, Json, MirvEvent, UnlistenFn } from '../../../../web/runtime/core';
import type { EventCallback, UnlistenFn } from '../../../../web/runtime/core';

interface TestDoor {
  invoke<T>(cmd: string, args?: unknown): Promise<T>;
  listen(event: string, handler: EventCallback): Promise<UnlistenFn>;
  once(event: string, handler: EventCallback): Promise<UnlistenFn>;
  emit(event: string, payload?: unknown): Promise<void>;
  emitTo(target: string, event: string, payload?: unknown): Promise<void>;
}

function door(): TestDoor {
  const d = (window as unknown as { __MIRV_TEST__?: TestDoor }).__MIRV_TEST__;
  if (!d) throw new Error('the automation interface is missing');
  return d;
}

export const invoke = <T = unknown>(cmd: string, args?: Record<string, unknown> | Uint8Array | ArrayBuffer): Promise<T> =>
  door().invoke<T>(cmd, args);
export const listen = <T = unknown>(event: string, handler: EventCallback<T>): Promise<UnlistenFn> =>
  door().listen(event, handler as EventCallback);
export const once = <T = unknown>(event: string, handler: EventCallback<T>): Promise<UnlistenFn> =>
  door().once(event, handler as EventCallback);
export const emit = (event: string, payload?: unknown): Promise<void> => door().emit(event, payload);
export const emitTo = (target: string, event: string, payload?: unknown): Promise<void> => door().emitTo(target, event, payload);
