// The one runtime object of a page: every door to the native half that the page's layers use,
// made once by the page's start-up and handed down. Nothing here keeps state of its own beyond
// what the bindings keep for the page (the event handler table, the window handle).
import * as autostart from './autostart';
import { emit, invoke, listen, type MirvEvent, type UnlistenFn } from './core';
import * as dialog from './dialog';
import * as fs from './fs';
import { createHttpFetch, type HttpFetch } from './http';
import { createKeyring, type KeyringPort } from './keyring';
import * as notification from './notification';
import { appConfigDir, join } from './path';
import { Database } from './sql';
import * as stream from './stream';
import { getCurrentWindow, type Window } from './window';

export type { UnlistenFn } from './core';
export type { HttpFetch, HttpRequestInit, HttpResponse } from './http';
export type { KeyringPort } from './keyring';

/** Calls a native command (`plugin:<service>|<command>` or one of the program's own). */
export type Invoke = <T = unknown>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

/** The event service: emit to every page, listen to events from any page or the native half. */
export interface EventPort {
  emit(event: string, payload?: unknown): Promise<void>;
  listen<T = unknown>(event: string, handler: (event: MirvEvent<T>) => void): Promise<UnlistenFn>;
}

/** The SQL bridge: loads a database by "sqlite:" URL. */
export interface SqlPort {
  load(url: string): Promise<Database>;
}

/** The two folder operations the pages use. */
export interface PathPort {
  appConfigDir(): Promise<string>;
  join(...parts: string[]): Promise<string>;
}

export interface NotificationPort {
  isPermissionGranted(): Promise<boolean>;
  requestPermission(): Promise<notification.Permission>;
  /** Resolves once the service showed it; rejects when it did not. */
  deliver(options: notification.Options): Promise<void>;
  onAction(handler: (action: notification.ActionEvent) => void): Promise<notification.PluginListener>;
  /** Calls `handler` whenever a notification server comes or goes (absent: no such word). */
  onServerChange?(handler: (running: boolean) => void): Promise<UnlistenFn>;
}

export interface AutostartPort {
  isEnabled(): Promise<boolean>;
  enable(): Promise<void>;
  disable(): Promise<void>;
}

export interface DialogPort {
  open(options: dialog.OpenDialogOptions & { multiple?: false }): Promise<string | null>;
  save(options: dialog.SaveDialogOptions): Promise<string | null>;
}

/**
 * File access of the main page. The bytes of a read or a write travel as a stream of the page
 * protocol (./stream), not inside script messages.
 */
export interface FilePort {
  exists(path: string): Promise<boolean>;
  readTextFile(path: string): Promise<string>;
  writeTextFile(path: string, text: string): Promise<void>;
  /** The file's text in pieces as its bytes arrive. */
  readTextChunks(path: string): AsyncIterable<string>;
  /** Opens the file now (only the same file as before when `identity` is given) for its text in pieces. */
  openTextRead(path: string, identity?: string): Promise<stream.TextRead>;
}

export interface Runtime {
  /** Whether the page runs inside the desktop runtime (its script-message bridge is present). */
  readonly bridge: boolean;
  invoke: Invoke;
  events: EventPort;
  sql: SqlPort;
  paths: PathPort;
  notifications: NotificationPort;
  autostart: AutostartPort;
  dialog: DialogPort;
  fs: FilePort;
  /** HTTP requests through the runtime (behaves like fetch; main window only). */
  http: HttpFetch;
  /** The desktop keyring (main window only). */
  keyring: KeyringPort;
  /** The page's own window. */
  currentWindow(): Window;
}

/** Whether the desktop runtime's script-message bridge is present. */
export function hasNativeBridge(): boolean {
  try {
    return typeof window !== 'undefined' && !!window.webkit?.messageHandlers?.mirv;
  } catch {
    return false;
  }
}

/** The page's runtime object over the bindings of this folder. */
export function createRuntime(): Runtime {
  return {
    bridge: hasNativeBridge(),
    invoke: (cmd, args) => invoke(cmd, args),
    events: { emit, listen },
    sql: { load: (url) => Database.load(url) },
    paths: { appConfigDir, join },
    notifications: {
      isPermissionGranted: notification.isPermissionGranted,
      requestPermission: notification.requestPermission,
      deliver: notification.deliverNotification,
      onAction: notification.onAction,
      onServerChange: notification.onServerChange,
    },
    autostart: { isEnabled: autostart.isEnabled, enable: autostart.enable, disable: autostart.disable },
    dialog: { open: (options) => dialog.open(options), save: (options) => dialog.save(options) },
    fs: {
      exists: (path) => fs.exists(path),
      readTextFile: (path) => stream.readTextFile(path),
      writeTextFile: (path, text) => stream.writeTextFile(path, text),
      readTextChunks: (path) => stream.readTextChunks(path),
      openTextRead: (path, identity) => stream.openTextRead(path, identity),
    },
    http: createHttpFetch(invoke),
    keyring: createKeyring(invoke),
    currentWindow: getCurrentWindow,
  };
}
