// File access for the pages: the commands of the native file-system service that the main
// window may call. Every path must lie in the file-system scope (the application's own
// folders, or a path that `allow_fs_path`, a dialog or a drop made reachable); otherwise the
// call rejects with "forbidden path: " and the path.

import { invoke } from './core';

/** Base folders a relative path can be joined to (the native side maps them to Linux folders). */
export type BaseDirectory =
  | 'appcache'
  | 'appconfig'
  | 'appdata'
  | 'applocaldata'
  | 'applog'
  | 'audio'
  | 'cache'
  | 'config'
  | 'data'
  | 'desktop'
  | 'document'
  | 'download'
  | 'exe'
  | 'font'
  | 'home'
  | 'localdata'
  | 'log'
  | 'picture'
  | 'public'
  | 'resource'
  | 'runtime'
  | 'temp'
  | 'template'
  | 'video';

export interface FsOptions {
  /** A family name, or a directory number of the path binding (14 is the application data folder). */
  baseDir?: BaseDirectory | number;
}

export interface MkdirOptions extends FsOptions {
  recursive?: boolean;
}

function args(path: string, options?: object, extra?: Record<string, unknown>): Record<string, unknown> {
  const out: Record<string, unknown> = { path, ...extra };
  if (options) out.options = options;
  return out;
}

function fromBase64(text: string): Uint8Array {
  const raw = atob(text);
  const bytes = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
  return bytes;
}

/** Whether the path exists. A path outside the scope rejects; it does not answer false. */
export async function exists(path: string, options?: FsOptions): Promise<boolean> {
  return invoke<boolean>('plugin:fs|exists', args(path, options));
}

/** The whole file as UTF-8 text (a leading byte-order mark dropped, malformed bytes as U+FFFD). */
export async function readTextFile(path: string, options?: FsOptions): Promise<string> {
  return invoke<string>('plugin:fs|read_text_file', args(path, options));
}

/** Creates or replaces the file with the text, encoded as UTF-8 with nothing added. */
export async function writeTextFile(path: string, data: string, options?: FsOptions): Promise<void> {
  await invoke<null>('plugin:fs|write_text_file', args(path, options, { data }));
}

/** The whole file as bytes. */
export async function readFile(path: string, options?: FsOptions): Promise<Uint8Array> {
  return fromBase64(await invoke<string>('plugin:fs|read_file', args(path, options)));
}

/** Creates a folder (with its missing parents when `recursive`). */
export async function mkdir(path: string, options?: MkdirOptions): Promise<void> {
  await invoke<null>('plugin:fs|mkdir', args(path, options));
}
