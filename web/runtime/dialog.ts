// Open, save and message dialogs ("plugin:dialog|..."). What the native dialog service
// receives and answers:
//
//   open    {options: {title?, defaultPath?, filters?: [{name, extensions: ["json"]}],
//                      multiple?: boolean, directory?: boolean}}
//           -> the picked path (text), a list of paths when `multiple`, or null when dismissed
//   save    {options: {title?, defaultPath?, filters?, askReplace?: boolean}}
//           -> the chosen path, or null when dismissed (askReplace false: the dialog does not
//              ask whether to replace a file that exists, for a caller that never writes over it)
//   message {message, title?, kind?: "info" | "warning" | "error",
//            buttons?: "Ok" | "OkCancel" | "YesNo", okLabel?, cancelLabel?}
//           -> the button picked: "Ok", "Cancel", "Yes" or "No" (closing the box: "Cancel",
//              or "No" for "YesNo")
//
// Absent keys are left out of the objects. Each picked path is added to the file-system scope
// by the native side before it answers.
import { invoke } from './core';

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  title?: string;
  defaultPath?: string;
  filters?: DialogFilter[];
  multiple?: boolean;
  directory?: boolean;
}

export interface SaveDialogOptions {
  title?: string;
  defaultPath?: string;
  filters?: DialogFilter[];
  /** False: no question when the file chosen exists (the caller writes beside it). Absent: asked. */
  askReplace?: boolean;
}

export type MessageKind = 'info' | 'warning' | 'error';
export type MessageButtons = 'Ok' | 'OkCancel' | 'YesNo';
export type MessageResult = 'Ok' | 'Cancel' | 'Yes' | 'No';

export interface MessageDialogOptions {
  title?: string;
  kind?: MessageKind;
  buttons?: MessageButtons;
  okLabel?: string;
  cancelLabel?: string;
}

export function open(options: OpenDialogOptions & { multiple: true }): Promise<string[] | null>;
export function open(options?: OpenDialogOptions & { multiple?: false }): Promise<string | null>;
export async function open(options: OpenDialogOptions = {}): Promise<string | string[] | null> {
  return invoke<string | string[] | null>('plugin:dialog|open', { options });
}

export async function save(options: SaveDialogOptions = {}): Promise<string | null> {
  return invoke<string | null>('plugin:dialog|save', { options });
}

export async function message(text: string, options: MessageDialogOptions = {}): Promise<MessageResult> {
  return invoke<MessageResult>('plugin:dialog|message', { message: text, ...options });
}

/** A question with OK and Cancel: true for OK. */
export async function confirm(text: string, options: Omit<MessageDialogOptions, 'buttons'> = {}): Promise<boolean> {
  return (await message(text, { ...options, buttons: 'OkCancel' })) === 'Ok';
}
