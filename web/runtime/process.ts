// Process control ("plugin:process|...").
import { invoke } from './core';

/** Starts the program anew; the promise settles only when the restart failed. */
export async function relaunch(): Promise<void> {
  await invoke('plugin:process|restart');
}

export async function exit(code = 0): Promise<void> {
  await invoke('plugin:process|exit', { code });
}
