// The app events between the main page, the widget page and the native half: emit operations
// that never throw, and listen operations that answer the unlisten function.
import { logWarn } from './log';
import { emit, listen, type UnlistenFn } from '../runtime/core';

export type { UnlistenFn };

const TAG = '[widgetBridge]';

export const DATA_CHANGED_EVENT = 'mirv://data-changed';
export const DB_READY_EVENT = 'mirv://db-ready';
export const WIDGET_VISIBLE_EVENT = 'mirv://widget-visible';
export const WIDGET_TOGGLE_EVENT = 'mirv://widget-toggle';
export const WIDGET_OPEN_EVENT = 'mirv://widget-open';
export const AGENT_DATA_CHANGED_EVENT = 'mirv://agent-data-changed';

/** The event service as this module uses it. */
export interface EventService {
  emit(event: string, payload: unknown): Promise<void>;
  listen(event: string, handler: (event: { payload: unknown }) => void): Promise<UnlistenFn>;
}

const runtimeEvents: EventService = { emit, listen };
let events: EventService = runtimeEvents;

/** Replaces the event service (tests); null restores the runtime's. */
export function setEventService(next: EventService | null): void {
  events = next ?? runtimeEvents;
}

export function eventService(): EventService {
  return events;
}

export async function emitAppEvent(name: string, payload: unknown): Promise<void> {
  try {
    await events.emit(name, payload);
  } catch (e) {
    logWarn(TAG, 'emit ' + name + ' failed', e);
  }
}

export const emitDataChanged = (): Promise<void> => emitAppEvent(DATA_CHANGED_EVENT, {});
export const emitDbReady = (): Promise<void> => emitAppEvent(DB_READY_EVENT, {});
export const emitWidgetVisible = (visible: boolean): Promise<void> => emitAppEvent(WIDGET_VISIBLE_EVENT, { visible });
export const emitWidgetToggle = (taskId: number): Promise<void> => emitAppEvent(WIDGET_TOGGLE_EVENT, { taskId });
export const emitWidgetOpen = (taskId: number): Promise<void> => emitAppEvent(WIDGET_OPEN_EVENT, { taskId });

function field(payload: unknown, key: string): unknown {
  return payload !== null && typeof payload === 'object' ? (payload as Record<string, unknown>)[key] : undefined;
}

export const onDataChanged = (cb: () => void): Promise<UnlistenFn> => events.listen(DATA_CHANGED_EVENT, () => cb());
export const onDbReady = (cb: () => void): Promise<UnlistenFn> => events.listen(DB_READY_EVENT, () => cb());
export const onAgentDataChanged = (cb: () => void): Promise<UnlistenFn> => events.listen(AGENT_DATA_CHANGED_EVENT, () => cb());
export const onWidgetVisible = (cb: (visible: boolean) => void): Promise<UnlistenFn> =>
  events.listen(WIDGET_VISIBLE_EVENT, (e) => cb(field(e.payload, 'visible') as boolean));
export const onWidgetToggle = (cb: (taskId: number) => void): Promise<UnlistenFn> =>
  events.listen(WIDGET_TOGGLE_EVENT, (e) => cb(field(e.payload, 'taskId') as number));
export const onWidgetOpen = (cb: (taskId: number) => void): Promise<UnlistenFn> =>
  events.listen(WIDGET_OPEN_EVENT, (e) => cb(field(e.payload, 'taskId') as number));
