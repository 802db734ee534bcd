// System notifications ("plugin:notification|...").
//
// A click on a notification reaches the windows that registered an action listener as the
// event "notification://action-performed" with the payload
// {actionId: "default", notification: {id, title, body, extra?}} (the id and extra the page gave).
// A notification server coming onto the session bus or leaving it is told to every listening
// page as "notification://server-changed" with {running}.
import { invoke, listen, type UnlistenFn } from './core';

export type Permission = 'default' | 'granted' | 'denied';

export interface Options {
  /** 0 to 2,147,483,646; a reminder carries its task's id. */
  id?: number;
  title: string;
  body?: string;
  /** The page's own values, handed back with a click (`notification.extra`). */
  extra?: Record<string, unknown>;
}

export interface ActionEvent {
  actionId: string;
  notification: { id: number; title?: string; body?: string; extra?: Record<string, unknown> } | null;
}

export interface PluginListener {
  unregister(): Promise<void>;
}

export const ACTION_EVENT = 'notification://action-performed';
export const SERVER_EVENT = 'notification://server-changed';

// The permission is whether a notification server answers now, which changes as servers come
// and go: it is asked of the service every time, never kept here.

/** True when a notification server answers. */
export async function isPermissionGranted(): Promise<boolean> {
  return invoke<boolean>('plugin:notification|is_permission_granted');
}

export async function requestPermission(): Promise<Permission> {
  return invoke<Permission>('plugin:notification|request_permission');
}

/** Calls `handler` whenever a notification server comes onto the session bus or leaves it. */
export function onServerChange(handler: (running: boolean) => void): Promise<UnlistenFn> {
  return listen<{ running?: unknown }>(SERVER_EVENT, (e) => handler(e.payload?.running === true));
}

/** Hands the notification to the service and returns at once; a failure is only logged. */
export function sendNotification(options: Options | string): void {
  const request = typeof options === 'string' ? { title: options } : options;
  invoke('plugin:notification|notify', { options: request }).catch((e: unknown) => {
    console.warn('[notification] send failed:', e);
  });
}

/** Hands the notification to the service and waits for its answer; rejects when it was not shown. */
export async function deliverNotification(options: Options | string): Promise<void> {
  const request = typeof options === 'string' ? { title: options } : options;
  await invoke('plugin:notification|notify', { options: request });
}

/** Calls `handler` for each action on a notification (a click on it). */
export async function onAction(handler: (action: ActionEvent) => void): Promise<PluginListener> {
  const unlisten = await listen<ActionEvent>(ACTION_EVENT, (e) => handler(e.payload));
  let channelId: number;
  try {
    channelId = await invoke<number>('plugin:notification|register_listener', { event: 'actionPerformed' });
  } catch {
    try {
      channelId = await invoke<number>('plugin:notification|registerListener', { event: 'actionPerformed' });
    } catch (e) {
      unlisten();
      throw e;
    }
  }
  return {
    async unregister() {
      unlisten();
      await invoke('plugin:notification|remove_listener', { event: 'actionPerformed', channelId });
    },
  };
}
