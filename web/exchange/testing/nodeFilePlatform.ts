// A file platform over Node's file system for the tests: scripted dialog answers, a run-time
// scope that starts empty (a path is reachable once a dialog picked it or `allowFsPath` added
// it, as in the program), UTF-8 reads that drop a leading byte-order mark, whole or in the
// pieces a stream gives.
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import type { FilePlatform } from '../fileGateway';

export type DialogAnswer = string | null | (() => Promise<unknown>);

export class NodeFilePlatform implements FilePlatform {
  readonly scope = new Set<string>();
  readonly calls: string[] = [];
  saveAnswers: DialogAnswer[] = [];
  openAnswers: DialogAnswer[] = [];
  lastSaveOptions: unknown = null;
  lastOpenOptions: unknown = null;
  /** When set, `allowFsPath` rejects with this text. */
  refuseAllow: string | null = null;

  private check(path: string): void {
    if (!this.scope.has(path)) throw 'forbidden path: ' + path;
  }

  private async answer(list: DialogAnswer[]): Promise<unknown> {
    const next = list.shift();
    if (typeof next === 'function') return next();
    if (typeof next === 'string' && next !== '') this.scope.add(next);
    return next ?? null;
  }

  async saveDialog(options: unknown): Promise<string | null> {
    this.calls.push('save');
    this.lastSaveOptions = options;
    return (await this.answer(this.saveAnswers)) as string | null;
  }

  async openDialog(options: unknown): Promise<unknown> {
    this.calls.push('open');
    this.lastOpenOptions = options;
    return this.answer(this.openAnswers);
  }

  async exists(path: string): Promise<boolean> {
    this.calls.push('exists ' + path);
    this.check(path);
    return existsSync(path);
  }

  async readTextFile(path: string): Promise<string> {
    this.calls.push('read ' + path);
    this.check(path);
    return new TextDecoder('utf-8').decode(readFileSync(path));
  }

  /** Pieces of `readPieceBytes` bytes each, cut wherever they fall (inside a character too), as a stream arrives. */
  readPieceBytes = 61;

  async *readTextChunks(path: string): AsyncGenerator<string> {
    this.calls.push('read ' + path);
    this.check(path);
    const bytes = readFileSync(path);
    const decoder = new TextDecoder('utf-8');
    for (let i = 0; i < bytes.length; i += this.readPieceBytes) {
      const text = decoder.decode(bytes.subarray(i, i + this.readPieceBytes), { stream: true });
      if (text !== '') yield text;
    }
    const rest = decoder.decode();
    if (rest !== '') yield rest;
  }

  async writeTextFile(path: string, text: string): Promise<void> {
    this.calls.push('write ' + path);
    this.check(path);
    writeFileSync(path, text, 'utf8');
  }

  async allowFsPath(path: string): Promise<null> {
    this.calls.push('allow ' + path);
    if (this.refuseAllow !== null) throw this.refuseAllow;
    this.scope.add(path);
    return null;
  }
}
