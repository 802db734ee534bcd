// The program's identity ("plugin:app|...").
import { invoke } from './core';

export async function getVersion(): Promise<string> {
  return invoke<string>('plugin:app|version');
}
