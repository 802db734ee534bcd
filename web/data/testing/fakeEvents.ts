// An in-memory event service for tests: records emits, delivers `fire` to listeners, and can
// refuse registrations or emits.
import type { MirvEvent } from '../../runtime/core';
import type { EventPort } from '../../runtime/runtime';

type Handler = (event: MirvEvent<unknown>) => void;

export class FakeEvents implements EventPort {
  readonly listeners = new Map<string, Set<Handler>>();
  readonly emitted: Array<{ event: string; payload: unknown }> = [];
  readonly registered: string[] = [];
  readonly refuseListen = new Set<string>();
  refuseEmit: string | null = null;
  unlistenFailure: string | null = null;

  async emit(event: string, payload?: unknown): Promise<void> {
    if (this.refuseEmit) throw this.refuseEmit;
    this.emitted.push({ event, payload });
  }

  async listen<T = unknown>(event: string, handler: (event: MirvEvent<T>) => void): Promise<() => void> {
    if (this.refuseListen.has(event)) throw 'event.listen not allowed';
    this.registered.push(event);
    let set = this.listeners.get(event);
    if (!set) {
      set = new Set();
      this.listeners.set(event, set);
    }
    const h = handler as Handler;
    set.add(h);
    const failure = this.unlistenFailure;
    return () => {
      set.delete(h);
      if (failure) throw new Error(failure);
    };
  }

  fire(event: string, payload: unknown = null): void {
    for (const h of [...(this.listeners.get(event) ?? [])]) h({ event, id: 0, payload });
  }

  count(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }

  emits(event: string): number {
    return this.emitted.filter((e) => e.event === event).length;
  }
}
