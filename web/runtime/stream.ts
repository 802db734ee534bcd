// Files read and written as streams of the page protocol. The native stream service hands out a
// one-time address for a path (after the same checks as the file-system service's read or write
// of it, so the path must lie in the file-system scope), and the bytes go through the page's
// own fetch: never as text inside a script message. A read arrives in pieces as the native half
// reads the file; a write goes out in pieces of at most WRITE_PIECE_UNITS code units, each
// answered with the address of the next, and the file takes its new content only with the last.

import { invoke } from './core';

/** Code units of text sent per write request at most (about 1.5 MB of UTF-8 at worst). */
export const WRITE_PIECE_UNITS = 512 * 1024;

/**
 * Compressed bytes handed to the decompression at a time. Deflate inflates a byte to 1,032 at
 * most, so a piece gives about 1 MB at worst (a long run of blanks), whatever the file holds
 * and however large the pieces are in which its bytes arrive: a decompression step that gives
 * out all it makes of one input at once never hands the page more than that.
 */
export const COMPRESSED_PIECE_BYTES = 1024;

/** Bytes decoded into one text piece at most, unless the caller asks for another size. */
export const READ_PIECE_BYTES = 256 * 1024;

/** Sends one request to a stream address; what the native half answered, or its failure text. */
export type StreamFetch = (
  url: string,
  init: { method: string; body?: Uint8Array<ArrayBuffer>; signal?: AbortSignal },
) => Promise<Response>;

/** The page's own fetch, as the stream addresses are reached. */
export const pageFetch: StreamFetch = (url, init) => fetch(url, { ...init, cache: 'no-store', credentials: 'omit' });

async function failureOf(response: Response): Promise<string> {
  let text = '';
  try {
    text = await response.text();
  } catch {
    /* no body */
  }
  return text !== '' ? text : `HTTP ${response.status}`;
}

function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e && typeof e === 'object' && 'message' in e) return String((e as { message: unknown }).message);
  return String(e);
}

/**
 * Why a read that named the file's identity is refused: the file at the path is no longer the
 * one read before (the native half's words).
 */
export const FILE_CHANGED_CAUSE = 'the file has changed since it was read';

/** Whether a failure is the refusal of a read whose file has changed since it was read. */
export function isFileChanged(error: unknown): boolean {
  return errorText(error).includes(FILE_CHANGED_CAUSE);
}

/**
 * A read address of the file: `url` serves its bytes once, compressed as `encoding` says
 * ("gzip"; none when missing); `size` is the file's size when opened, `identity` names the file
 * as it was then (device, inode, size, modification time). Given an `identity`, a file that no
 * longer answers to it is refused (see isFileChanged).
 */
export function openRead(path: string, identity?: string): Promise<{ url: string; size: number; encoding?: string; identity?: string }> {
  return invoke('plugin:stream|open_read', identity === undefined ? { path } : { path, identity });
}

/** A file opened for reading: which file it is, and its text in pieces as its bytes arrive. */
export interface TextRead {
  identity: string;
  chunks: AsyncIterable<string>;
}

/**
 * Opens the file now (the same file as before when `identity` is given, else refused) and reads
 * its text as readTextChunks does once the pieces are taken.
 */
export async function openTextRead(path: string, identity?: string, send: StreamFetch = pageFetch): Promise<TextRead> {
  const opened = await openRead(path, identity);
  return { identity: opened.identity ?? '', chunks: textChunksAt(opened.url, opened.encoding, send) };
}

/**
 * The file's text in pieces as its bytes arrive, decoded as UTF-8: one leading byte-order mark
 * dropped, malformed sequences U+FFFD. Failures reject with their text.
 */
export async function* readTextChunks(path: string, send: StreamFetch = pageFetch): AsyncGenerator<string> {
  yield* (await openTextRead(path, undefined, send)).chunks;
}

/** Cuts the bytes that pass into pieces of at most `size` bytes (views, no copy). */
function inPiecesOf(size: number): TransformStream<Uint8Array<ArrayBuffer>, Uint8Array<ArrayBuffer>> {
  return new TransformStream({
    transform(chunk, controller) {
      if (chunk.length <= size) controller.enqueue(chunk);
      else for (let at = 0; at < chunk.length; at += size) controller.enqueue(chunk.subarray(at, at + size));
    },
  });
}

/**
 * The text of the bytes a read address serves, in pieces as they arrive, decoded as UTF-8:
 * malformed sequences U+FFFD, one leading byte-order mark dropped unless `keepBom`. A piece is
 * the text of at most `pieceBytes` bytes (READ_PIECE_BYTES when missing), and compressed bytes
 * are inflated COMPRESSED_PIECE_BYTES at a time, as the pieces are taken: what the page holds at
 * once stays small whatever the file holds. `signal` ends the request. Failures reject with
 * their text.
 */
export async function* textChunksAt(
  url: string,
  encoding: string | undefined,
  send: StreamFetch = pageFetch,
  options: { keepBom?: boolean; signal?: AbortSignal; pieceBytes?: number } = {},
): AsyncGenerator<string> {
  let response: Response;
  try {
    response = await send(url, options.signal ? { method: 'GET', signal: options.signal } : { method: 'GET' });
  } catch (e) {
    throw errorText(e);
  }
  if (!response.ok || !response.body) throw await failureOf(response);
  const decoder = new TextDecoder('utf-8', { ignoreBOM: options.keepBom === true });
  const body =
    encoding === 'gzip'
      ? response.body.pipeThrough(inPiecesOf(COMPRESSED_PIECE_BYTES)).pipeThrough(new DecompressionStream('gzip'))
      : response.body;
  const reader = body.getReader();
  let finished = false;
  try {
    for (;;) {
      let part: ReadableStreamReadResult<Uint8Array>;
      try {
        part = await reader.read();
      } catch (e) {
        throw errorText(e);
      }
      if (part.done) break;
      const bytes = part.value;
      const step = options.pieceBytes ?? READ_PIECE_BYTES;
      for (let at = 0; at < bytes.length; at += step) {
        const text = decoder.decode(step >= bytes.length ? bytes : bytes.subarray(at, at + step), { stream: true });
        if (text !== '') yield text;
      }
    }
    finished = true;
    const rest = decoder.decode();
    if (rest !== '') yield rest;
  } finally {
    // A reader that stopped early lets the rest of the file go.
    if (!finished) reader.cancel().catch(() => undefined);
  }
}

/** The whole file as UTF-8 text (see readTextChunks). */
export async function readTextFile(path: string, send: StreamFetch = pageFetch): Promise<string> {
  const parts: string[] = [];
  for await (const part of readTextChunks(path, send)) parts.push(part);
  return parts.join('');
}

/** A text written to a file in pieces. */
export interface TextWriter {
  /** Adds text; resolves once the pieces before it are on their way (so little is held at once). */
  write(text: string): Promise<void>;
  /** Sends the rest and puts the file in place; resolves with the path written. */
  close(): Promise<string>;
  /** Gives up: the file stays as it was. Never rejects. */
  abort(): Promise<void>;
}

function isHighSurrogate(code: number): boolean {
  return code >= 0xd800 && code <= 0xdbff;
}

/** A writer over the write address `url` (from `plugin:stream|open_write` or a store of the native half). */
export function textWriterAt(url: string, send: StreamFetch = pageFetch, pieceUnits = WRITE_PIECE_UNITS): TextWriter {
  const encoder = new TextEncoder();
  let address: string | null = url;
  let held: string[] = [];
  let heldUnits = 0;
  let sending: Promise<void> = Promise.resolve();
  let failure: { reason: string } | null = null;
  let ended = false;

  const request = async (method: 'POST' | 'PUT', body: Uint8Array<ArrayBuffer>): Promise<Record<string, unknown>> => {
    const at = address;
    address = null; // every address serves one request
    if (at === null) throw 'the write has ended';
    let response: Response;
    try {
      response = await send(at, { method, body });
    } catch (e) {
      throw errorText(e);
    }
    if (!response.ok) throw await failureOf(response);
    return (await response.json()) as Record<string, unknown>;
  };

  /**
   * The held text up to `units` code units. Before the last piece a piece never ends with the
   * first half of a pair: its second half follows (or comes with the next write).
   */
  const take = (units: number, last: boolean): string => {
    const text = held.join('');
    let cut = Math.min(units, text.length);
    if (!last && cut > 0 && isHighSurrogate(text.charCodeAt(cut - 1))) cut--;
    const rest = text.slice(cut);
    held = rest === '' ? [] : [rest];
    heldUnits = rest.length;
    return text.slice(0, cut);
  };

  /** Sends the next piece; false when the held text makes none yet. */
  const sendPiece = async (): Promise<boolean> => {
    await sending;
    if (failure) throw failure.reason;
    const piece = take(pieceUnits, false);
    if (piece === '') return false;
    const bytes = encoder.encode(piece);
    sending = request('POST', bytes).then(
      (answer) => {
        address = typeof answer.next === 'string' ? answer.next : null;
        if (address === null) failure = { reason: 'no address for the next piece' };
      },
      (e: unknown) => {
        failure = { reason: errorText(e) };
      },
    );
    return true;
  };

  return {
    async write(text) {
      if (ended) throw 'the write has ended';
      if (failure) throw failure.reason;
      if (text === '') return;
      held.push(text);
      heldUnits += text.length;
      while (heldUnits >= pieceUnits) {
        if (!(await sendPiece())) break;
      }
    },
    async close() {
      if (ended) throw 'the write has ended';
      ended = true;
      await sending;
      if (failure) throw failure.reason;
      const answer = await request('PUT', encoder.encode(take(heldUnits, true)));
      return typeof answer.path === 'string' ? answer.path : '';
    },
    async abort() {
      ended = true;
      held = [];
      heldUnits = 0;
      await sending;
      const at = address;
      address = null;
      if (at === null) return;
      try {
        await send(at, { method: 'DELETE' });
      } catch {
        /* the address expires on its own, and the file with it */
      }
    },
  };
}

/** A writer of the file at `path` (in the file-system scope). */
export async function openTextWriter(path: string, send: StreamFetch = pageFetch): Promise<TextWriter> {
  const { url } = await invoke<{ url: string }>('plugin:stream|open_write', { path });
  return textWriterAt(url, send);
}

/** Creates or replaces the file with the text as UTF-8, nothing added; the old content stays until the whole text is there. */
export async function writeTextFile(path: string, text: string, send: StreamFetch = pageFetch): Promise<void> {
  const writer = await openTextWriter(path, send);
  try {
    await writer.write(text);
    await writer.close();
  } catch (e) {
    await writer.abort();
    throw e;
  }
}
