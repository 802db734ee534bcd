// HTTP requests of the page, made by the runtime's http service (`plugin:http|fetch`,
// `read_body`, `abort`; main window only). A page served from the program's own scheme cannot
// use the web view's fetch for a user's server: cross-origin and mixed-content rules would block
// it. `httpFetch` behaves like `fetch` for its callers:
//   - it resolves with the response (status, status text, headers) once the head has arrived,
//     whatever the status; `text()` then waits for the whole body;
//   - an abort through `signal` rejects the request or the body read at once with an error
//     whose `name` is "AbortError" (and ends the request in the runtime);
//   - no connection, no trusted certificate or an address that cannot be fetched rejects with a
//     `TypeError`; a body that stalls in the runtime rejects with a "TimeoutError" whose message
//     begins "timeout"; any other failure with an `Error` carrying the runtime's text.
// The body comes as bytes behind a one-time address of the stream service (`read_body` with
// `stream`), never as one large script message, and is decoded here as the runtime would decode
// it (UTF-8, malformed bytes as U+FFFD, a leading byte-order mark kept).
// Requests never carry cookies or stored credentials and nothing is cached, whatever the
// `credentials` and `cache` options say (they are accepted for callers written against fetch).
import { invoke as runtimeInvoke } from './core';
import { clock, nextTask } from './eventLoop';
import { pageFetch, textChunksAt, type StreamFetch } from './stream';

type InvokeFn = <T = unknown>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

export type HttpHeadersInit = Record<string, string> | ReadonlyArray<readonly [string, string]>;

export interface HttpRequestInit {
  /** GET when missing; any token method (PROPFIND, HEAD, PUT, ...). */
  method?: string;
  headers?: HttpHeadersInit;
  /** Sent as UTF-8. */
  body?: string | null;
  signal?: AbortSignal | null;
  credentials?: 'omit';
  cache?: 'no-store';
}

/** The response headers: names without regard to case; repeated headers joined with ", ". */
export class HttpHeaders {
  private readonly map = new Map<string, { name: string; values: string[] }>();

  constructor(pairs: ReadonlyArray<readonly [string, string]> = []) {
    for (const [name, value] of pairs) this.append(name, value);
  }

  private append(name: string, value: string): void {
    const key = name.toLowerCase();
    const entry = this.map.get(key);
    if (entry) entry.values.push(value);
    else this.map.set(key, { name: key, values: [value] });
  }

  get(name: string): string | null {
    const entry = this.map.get(name.toLowerCase());
    return entry ? entry.values.join(', ') : null;
  }

  has(name: string): boolean {
    return this.map.has(name.toLowerCase());
  }

  forEach(fn: (value: string, name: string) => void): void {
    for (const { name, values } of this.map.values()) fn(values.join(', '), name);
  }
}

export interface HttpResponse {
  readonly ok: boolean;
  readonly status: number;
  readonly statusText: string;
  readonly url: string;
  readonly headers: HttpHeaders;
  /** The whole body as text (UTF-8; malformed bytes as U+FFFD). Can be read once. */
  text(): Promise<string>;
}

export type HttpFetch = (url: string, init?: HttpRequestInit) => Promise<HttpResponse>;

/** Where the runtime holds a finished body: a one-time read address and its size in bytes. */
interface StreamedBody {
  url: string;
  size: number;
  encoding?: string;
}

interface Head {
  status: number;
  statusText: string;
  url: string;
  headers: Array<[string, string]>;
}

function abortError(): Error {
  if (typeof DOMException === 'function') return new DOMException('The operation was aborted.', 'AbortError');
  const e = new Error('The operation was aborted.');
  e.name = 'AbortError';
  return e;
}

function textOf(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e && typeof e === 'object' && 'message' in e) return String((e as { message: unknown }).message);
  return String(e);
}

/** The runtime's failure text ("<class>: <detail>" or "aborted") as the error fetch would give. */
export function httpFailure(e: unknown): Error {
  const text = textOf(e);
  if (text === 'aborted') return abortError();
  const cls = text.slice(0, Math.max(0, text.indexOf(':')));
  if (cls === 'network' || cls === 'tls' || cls === 'invalid') return new TypeError(text);
  const error = new Error(text);
  if (cls === 'timeout') error.name = 'TimeoutError';
  return error;
}

/** Work on a body between two pauses of the page's event loop, and bytes decoded at once. */
const BODY_SLICE_MS = 12;
const BODY_PIECE_BYTES = 128 * 1024;

// Request ids: unique within this page load and unlikely to meet those of an earlier load of
// the same window whose requests are still winding down in the runtime.
let nextId = Math.floor(Math.random() * 2 ** 40) * 1024;

function headerPairs(init: HttpHeadersInit | undefined): Array<[string, string]> {
  if (!init) return [];
  if (Array.isArray(init)) return init.map(([n, v]) => [String(n), String(v)]);
  return Object.entries(init as Record<string, string>).map(([n, v]) => [n, String(v)]);
}

/**
 * `fetch` over the runtime's http service (the one of this page, or the given `invoke`); bodies
 * are read from the stream addresses through `send`.
 */
export function createHttpFetch(invoke: InvokeFn = runtimeInvoke, send: StreamFetch = pageFetch): HttpFetch {
  // The call, raced against the signal: an abort rejects at once and ends the request there.
  const guarded = <T>(call: () => Promise<T>, id: number, signal: AbortSignal | null | undefined): Promise<T> => {
    if (signal?.aborted) return Promise.reject(abortError());
    return new Promise<T>((resolve, reject) => {
      const onAbort = () => {
        invoke('plugin:http|abort', { id }).catch(() => undefined);
        reject(abortError());
      };
      signal?.addEventListener('abort', onAbort, { once: true });
      call().then(
        (value) => {
          signal?.removeEventListener('abort', onAbort);
          resolve(value);
        },
        (e) => {
          signal?.removeEventListener('abort', onAbort);
          reject(httpFailure(e));
        },
      );
    });
  };

  // A body comes gzip-compressed (fewer pieces through the page protocol), in pieces as large as
  // the page let them gather, and reading a piece that is there already never lets the page's
  // event loop run: it is decoded BODY_PIECE_BYTES at a time with a pause every BODY_SLICE_MS,
  // so that the page stays responsive while a large body comes in.
  const readText = async (id: number, signal: AbortSignal | null): Promise<string> => {
    const body = await invoke<StreamedBody>('plugin:http|read_body', { id, stream: true });
    const parts: string[] = [];
    const options = { keepBom: true, signal: signal ?? undefined, pieceBytes: BODY_PIECE_BYTES };
    let sliceEnd = clock() + BODY_SLICE_MS;
    for await (const part of textChunksAt(body.url, body.encoding, send, options)) {
      parts.push(part);
      if (clock() >= sliceEnd) {
        await nextTask();
        sliceEnd = clock() + BODY_SLICE_MS;
      }
    }
    return parts.join('');
  };

  return async (url, init = {}) => {
    const signal = init.signal ?? null;
    if (signal?.aborted) throw abortError();
    let href: string;
    try {
      href = new URL(url).href;
    } catch {
      throw new TypeError(`invalid: bad address ${url}`);
    }
    const id = ++nextId;
    const head = await guarded(
      () =>
        invoke<Head>('plugin:http|fetch', {
          id,
          url: href,
          method: init.method ?? 'GET',
          headers: headerPairs(init.headers),
          body: init.body ?? null,
        }),
      id,
      signal,
    );
    let used = false;
    return {
      ok: head.status >= 200 && head.status <= 299,
      status: head.status,
      statusText: head.statusText,
      url: head.url,
      headers: new HttpHeaders(head.headers),
      text: () => {
        if (used) return Promise.reject(new TypeError('the body has been read already'));
        used = true;
        return guarded(() => readText(id, signal), id, signal);
      },
    };
  };
}

/** `fetch` over this page's runtime. */
export const httpFetch: HttpFetch = createHttpFetch();
