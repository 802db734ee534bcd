// The file gateway: how the exchange flows ask the user for a file and read or write the file
// the user chose. It stands on a small platform record (dialogs, file access, scope), which the
// program fills with the runtime's ports (whose reads and writes travel as streams, not as
// script messages) and tests fill with Node's file system.
import { logWarn } from '../data/log';
import type { OpenDialogOptions, SaveDialogOptions } from '../runtime/dialog';
import type { TextRead } from '../runtime/stream';

export const SAVE_DIALOG_TITLE = '导出到…';
export const OPEN_DIALOG_TITLE = '选择 Mirv 备份文件';

export interface FileFilter {
  name: string;
  extensions: string[];
}

export interface FileGateway {
  /** The chosen path, or null when the dialog gave none. Dialog failures are not caught. */
  askSavePath(fileName: string, filter: FileFilter): Promise<string | null>;
  askOpenPath(filter: FileFilter): Promise<string | null>;
  /** Creates or replaces the file with the text as UTF-8, nothing added. */
  writeText(path: string, text: string): Promise<void>;
  /** The whole file as UTF-8 text (a leading byte-order mark dropped). */
  readText(path: string): Promise<string>;
  /** The same text in pieces as the file's bytes arrive; without it the file is read whole. */
  readChunks?(path: string): AsyncIterable<string>;
  /**
   * Opens the file now for its text in pieces, saying which file it is; given the `identity` of
   * an earlier read, only that same file (a file changed since is refused).
   */
  openTextRead?(path: string, identity?: string): Promise<TextRead>;
  exists(path: string): Promise<boolean>;
}

/** What the gateway needs of the desktop runtime. */
export interface FilePlatform {
  saveDialog(options: SaveDialogOptions): Promise<string | null>;
  openDialog(options: OpenDialogOptions & { multiple: false }): Promise<unknown>;
  exists(path: string): Promise<boolean>;
  readTextFile(path: string): Promise<string>;
  /** The text in pieces as the bytes arrive; without it the file is read whole. */
  readTextChunks?(path: string): AsyncIterable<string>;
  /** The file opened now, with its identity (see FileGateway). */
  openTextRead?(path: string, identity?: string): Promise<TextRead>;
  writeTextFile(path: string, text: string): Promise<void>;
  /** Widens the page's file-system scope to the path (`allow_fs_path`). */
  allowFsPath(path: string): Promise<unknown>;
}

/** Lets the page reach the path; a refusal is only logged and the file access goes ahead. */
async function allowPath(platform: FilePlatform, path: string): Promise<void> {
  try {
    await platform.allowFsPath(path);
  } catch (e) {
    logWarn('[fileGateway]', 'allow_fs_path skipped', e);
  }
}

/** A gateway that reads a file in pieces as its bytes arrive (the platform's stream, or the whole file as one piece). */
export type StreamingFileGateway = FileGateway & Required<Pick<FileGateway, 'readChunks' | 'openTextRead'>>;

export function createFileGateway(platform: FilePlatform): StreamingFileGateway {
  return {
    // The export writes beside a file of the chosen name (findFreePath), never over it: the
    // dialog does not ask whether to replace one.
    async askSavePath(fileName, filter) {
      const path = await platform.saveDialog({ title: SAVE_DIALOG_TITLE, defaultPath: fileName, filters: [filter], askReplace: false });
      return typeof path === 'string' && path !== '' ? path : null;
    },
    async askOpenPath(filter) {
      const path = await platform.openDialog({
        title: OPEN_DIALOG_TITLE,
        multiple: false,
        directory: false,
        filters: [filter],
      });
      return typeof path === 'string' && path !== '' ? path : null;
    },
    async writeText(path, text) {
      await allowPath(platform, path);
      await platform.writeTextFile(path, text);
    },
    async readText(path) {
      await allowPath(platform, path);
      return platform.readTextFile(path);
    },
    async *readChunks(path) {
      await allowPath(platform, path);
      if (platform.readTextChunks) yield* platform.readTextChunks(path);
      else yield await platform.readTextFile(path);
    },
    // Without the platform's identified read, any file at the path is read (no identity to check).
    async openTextRead(path, identity) {
      await allowPath(platform, path);
      if (platform.openTextRead) return platform.openTextRead(path, identity);
      const whole = async function* () {
        yield await platform.readTextFile(path);
      };
      return { identity: '', chunks: platform.readTextChunks ? platform.readTextChunks(path) : whole() };
    },
    // The path is admitted before the question: a path outside the scope would make the query
    // fail, and an existing file that is taken for free would be written over.
    async exists(path) {
      await allowPath(platform, path);
      return platform.exists(path);
    },
  };
}
