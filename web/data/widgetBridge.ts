// The app events between the main page, the widget page and the native half: emit operations
// that never throw, and listen operations that answer the unlisten function. Made over the
// page's event service.
import { changedKinds, changePayload, kindsOfPayload, type DataKind } from './changes';
import { logWarn } from './log';
import {
  AGENT_DATA_CHANGED_EVENT,
  DATA_CHANGED_EVENT,
  DB_READY_EVENT,
  WIDGET_OPEN_EVENT,
  WIDGET_TOGGLE_EVENT,
  WIDGET_VISIBLE_EVENT,
} from '../runtime/eventNames';
import type { EventPort, UnlistenFn } from '../runtime/runtime';

export type { EventPort, UnlistenFn };

const TAG = '[widgetBridge]';

export interface AppEvents {
  emitAppEvent(name: string, payload: unknown): Promise<void>;
  /** "mirv://data-changed" with the kinds of data the change touched (none named: everything). */
  emitDataChanged(kinds?: readonly DataKind[]): Promise<void>;
  emitDbReady(): Promise<void>;
  emitWidgetVisible(visible: boolean): Promise<void>;
  /** `file`: the file the row was read from (`DatabaseHandle.file`); the main page acts only on that file. */
  emitWidgetToggle(taskId: number, file?: string): Promise<void>;
  emitWidgetOpen(taskId: number, file?: string): Promise<void>;
  /** Calls `cb` with the kinds a change touched (every kind when the sender named none). */
  onDataChanged(cb: (kinds: DataKind[]) => void): Promise<UnlistenFn>;
  onDbReady(cb: () => void): Promise<UnlistenFn>;
  onAgentDataChanged(cb: () => void): Promise<UnlistenFn>;
  onWidgetVisible(cb: (visible: boolean) => void): Promise<UnlistenFn>;
  /** Calls `cb` with the task id, and the file the widget read it from when the payload names one. */
  onWidgetToggle(cb: (taskId: number, file?: string) => void): Promise<UnlistenFn>;
  onWidgetOpen(cb: (taskId: number, file?: string) => void): Promise<UnlistenFn>;
}

function field(payload: unknown, key: string): unknown {
  return payload !== null && typeof payload === 'object' ? (payload as Record<string, unknown>)[key] : undefined;
}

/** A widget row's payload: its task id, and the file it was read from when known. */
function rowPayload(taskId: number, file: string | undefined): Record<string, unknown> {
  return file === undefined ? { taskId } : { taskId, file };
}

/** The file a widget row's payload names; undefined when it names none. */
function rowFile(payload: unknown): string | undefined {
  const file = field(payload, 'file');
  return typeof file === 'string' ? file : undefined;
}

export function createAppEvents(events: EventPort): AppEvents {
  const emitAppEvent = async (name: string, payload: unknown): Promise<void> => {
    try {
      await events.emit(name, payload);
    } catch (e) {
      logWarn(TAG, 'emit ' + name + ' failed', e);
    }
  };
  return {
    emitAppEvent,
    emitDataChanged: (kinds) => emitAppEvent(DATA_CHANGED_EVENT, changePayload(changedKinds(kinds))),
    emitDbReady: () => emitAppEvent(DB_READY_EVENT, {}),
    emitWidgetVisible: (visible) => emitAppEvent(WIDGET_VISIBLE_EVENT, { visible }),
    emitWidgetToggle: (taskId, file) => emitAppEvent(WIDGET_TOGGLE_EVENT, rowPayload(taskId, file)),
    emitWidgetOpen: (taskId, file) => emitAppEvent(WIDGET_OPEN_EVENT, rowPayload(taskId, file)),
    onDataChanged: (cb) => events.listen(DATA_CHANGED_EVENT, (e) => cb(kindsOfPayload(e.payload))),
    onDbReady: (cb) => events.listen(DB_READY_EVENT, () => cb()),
    onAgentDataChanged: (cb) => events.listen(AGENT_DATA_CHANGED_EVENT, () => cb()),
    onWidgetVisible: (cb) => events.listen(WIDGET_VISIBLE_EVENT, (e) => cb(field(e.payload, 'visible') as boolean)),
    onWidgetToggle: (cb) => events.listen(WIDGET_TOGGLE_EVENT, (e) => cb(field(e.payload, 'taskId') as number, rowFile(e.payload))),
    onWidgetOpen: (cb) => events.listen(WIDGET_OPEN_EVENT, (e) => cb(field(e.payload, 'taskId') as number, rowFile(e.payload))),
  };
}
