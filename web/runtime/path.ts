// Paths ("plugin:path|..."): the per-user folders and POSIX path text operations (the same
// answers as Node's path.posix).
import { invoke } from './core';

/** Directory kinds, numbered as the native path service numbers them. */
export enum BaseDirectory {
  Audio = 1,
  Cache = 2,
  Config = 3,
  Data = 4,
  LocalData = 5,
  Document = 6,
  Download = 7,
  Picture = 8,
  Public = 9,
  Video = 10,
  Resource = 11,
  Temp = 12,
  AppConfig = 13,
  AppData = 14,
  AppLocalData = 15,
  AppCache = 16,
  AppLog = 17,
  Desktop = 18,
  Executable = 19,
  Font = 20,
  Home = 21,
  Runtime = 22,
  Template = 23,
}

/** The folder of a kind, joined with `path` when given. */
export async function resolveDirectory(directory: BaseDirectory, path?: string): Promise<string> {
  return invoke<string>('plugin:path|resolve_directory', path === undefined ? { directory } : { directory, path });
}

export async function appConfigDir(): Promise<string> {
  return resolveDirectory(BaseDirectory.AppConfig);
}

export async function join(...paths: string[]): Promise<string> {
  return invoke<string>('plugin:path|join', { paths });
}

export async function resolve(...paths: string[]): Promise<string> {
  return invoke<string>('plugin:path|resolve', { paths });
}

export async function normalize(path: string): Promise<string> {
  return invoke<string>('plugin:path|normalize', { path });
}

export async function dirname(path: string): Promise<string> {
  return invoke<string>('plugin:path|dirname', { path });
}

export async function basename(path: string, ext?: string): Promise<string> {
  return invoke<string>('plugin:path|basename', ext === undefined ? { path } : { path, ext });
}

export async function extname(path: string): Promise<string> {
  return invoke<string>('plugin:path|extname', { path });
}

export async function isAbsolute(path: string): Promise<boolean> {
  return invoke<boolean>('plugin:path|is_absolute', { path });
}

/** The path separator of this platform. */
export function sep(): string {
  return '/';
}
