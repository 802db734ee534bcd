// The fetch-like binding over the runtime's http service: what it sends, how it reads the head
// and the body, and which errors callers see for aborts and the runtime's failure texts.
import { vi } from 'vitest';

import { createHttpFetch, httpFailure } from './http';

interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

/** An invoke whose answers the test releases one by one. */
function scriptedInvoke() {
  const calls: Call[] = [];
  const pending: Array<{ call: Call; resolve: (v: unknown) => void; reject: (e: unknown) => void }> = [];
  const invoke = <T>(cmd: string, args?: Record<string, unknown>): Promise<T> =>
    new Promise<T>((resolve, reject) => {
      const call = { cmd, args: args ?? {} };
      calls.push(call);
      if (cmd === 'plugin:http|abort') return resolve(null as T);
      pending.push({ call, resolve: resolve as (v: unknown) => void, reject });
    });
  const next = (cmd: string) => {
    const i = pending.findIndex((p) => p.call.cmd === cmd);
    if (i < 0) throw new Error(`no pending ${cmd}`);
    return pending.splice(i, 1)[0];
  };
  return { invoke, calls, next };
}

const flush = () => new Promise((r) => setTimeout(r, 0));

type Piece = Uint8Array<ArrayBuffer>;

/**
 * A stand-in for the stream service's read addresses: each serves its bytes once (404 after),
 * in the given pieces, gzip-compressed when asked. `hold` keeps an answer back until the
 * request's signal ends it.
 */
function streamAddresses() {
  const served = new Map<string, { pieces: Piece[]; gzip: boolean; hold: boolean }>();
  const requests: Array<{ url: string; signal?: AbortSignal }> = [];
  let next = 0;
  const offer = (pieces: Piece[], { gzip = true, hold = false } = {}) => {
    const url = `mirv://localhost/.stream/${++next}`;
    served.set(url, { pieces, gzip, hold });
    return { url, size: pieces.reduce((n, p) => n + p.length, 0), ...(gzip ? { encoding: 'gzip' } : {}) };
  };
  const send = async (url: string, init: { method: string; signal?: AbortSignal }): Promise<Response> => {
    requests.push({ url, signal: init.signal });
    const entry = served.get(url);
    served.delete(url);
    if (!entry || init.method !== 'GET') return new Response('unknown, used or expired address', { status: 404 });
    if (entry.hold) {
      await new Promise((_, reject) => init.signal?.addEventListener('abort', () => reject(init.signal?.reason)));
    }
    let body = new ReadableStream<Piece>({
      start(c) {
        for (const p of entry.pieces) c.enqueue(p);
        c.close();
      },
    });
    if (entry.gzip) body = body.pipeThrough(new CompressionStream('gzip'));
    return new Response(body);
  };
  return { offer, send, requests };
}

const bytes = (...parts: Array<string | number[]>): Piece =>
  new Uint8Array(parts.flatMap((p) => (typeof p === 'string' ? [...new TextEncoder().encode(p)] : p)));

describe('httpFetch', () => {
  it('sends the request, resolves with the head and reads the body once', async () => {
    const rt = scriptedInvoke();
    const streams = streamAddresses();
    const fetch = createHttpFetch(rt.invoke, streams.send);
    const pendingResponse = fetch('https://dav.example.com/a b/', {
      method: 'PROPFIND',
      headers: { Depth: '0', Authorization: 'Basic dTpw' },
      body: '<x/>',
      credentials: 'omit',
      cache: 'no-store',
    });
    await flush();
    const call = rt.next('plugin:http|fetch');
    expect(call.call.args).toEqual({
      id: expect.any(Number),
      // The address as the web view's URL parser writes it.
      url: 'https://dav.example.com/a%20b/',
      method: 'PROPFIND',
      headers: [
        ['Depth', '0'],
        ['Authorization', 'Basic dTpw'],
      ],
      body: '<x/>',
    });
    call.resolve({
      status: 207,
      statusText: 'Multi-Status',
      url: 'https://dav.example.com/a%20b/',
      headers: [
        ['Content-Type', 'application/xml'],
        ['X-Twice', 'a'],
        ['x-twice', 'b'],
      ],
    });
    const response = await pendingResponse;
    expect(response.ok).toBe(true);
    expect(response.status).toBe(207);
    expect(response.statusText).toBe('Multi-Status');
    expect(response.headers.get('content-type')).toBe('application/xml');
    expect(response.headers.get('X-TWICE')).toBe('a, b');
    expect(response.headers.get('Last-Modified')).toBeNull();

    const body = response.text();
    await flush();
    const read = rt.next('plugin:http|read_body');
    expect(read.call.args).toEqual({ id: call.call.args.id, stream: true });
    read.resolve(streams.offer([bytes('<multistatus/>')]));
    expect(await body).toBe('<multistatus/>');
    expect(streams.requests.map((r) => r.url)).toEqual(['mirv://localhost/.stream/1']);
    await expect(response.text()).rejects.toBeInstanceOf(TypeError);
  });

  it('gives every request its own id and no body as null', async () => {
    const rt = scriptedInvoke();
    const fetch = createHttpFetch(rt.invoke);
    void fetch('http://nas.local/dav/');
    void fetch('http://nas.local/dav/', { method: 'HEAD' });
    await flush();
    const [a, b] = rt.calls;
    expect(a.args).toMatchObject({ method: 'GET', headers: [], body: null });
    expect(b.args).toMatchObject({ method: 'HEAD' });
    expect(a.args.id).not.toBe(b.args.id);
  });

  it('rejects with an AbortError when the signal fires, before the head or during the body, and ends the request', async () => {
    const rt = scriptedInvoke();
    const fetch = createHttpFetch(rt.invoke);

    const early = new AbortController();
    const waiting = fetch('https://dav.example.com/', { signal: early.signal });
    await flush();
    const call = rt.next('plugin:http|fetch');
    early.abort();
    await expect(waiting).rejects.toMatchObject({ name: 'AbortError' });
    expect(rt.calls.at(-1)).toEqual({ cmd: 'plugin:http|abort', args: { id: call.call.args.id } });
    call.reject('aborted'); // the runtime's late answer changes nothing

    const late = new AbortController();
    const started = fetch('https://dav.example.com/big', { signal: late.signal });
    await flush();
    const head = rt.next('plugin:http|fetch');
    head.resolve({ status: 200, statusText: 'OK', url: '', headers: [] });
    const response = await started;
    const body = response.text();
    await flush();
    late.abort();
    await expect(body).rejects.toMatchObject({ name: 'AbortError' });
    expect(rt.calls.at(-1)).toEqual({ cmd: 'plugin:http|abort', args: { id: head.call.args.id } });

    // A signal aborted already: nothing is sent.
    const sent = rt.calls.length;
    await expect(fetch('https://dav.example.com/', { signal: AbortSignal.abort() })).rejects.toMatchObject({ name: 'AbortError' });
    expect(rt.calls.length).toBe(sent);
  });

  it('reads the body from its stream address and decodes it as the runtime decodes text', async () => {
    // Each case's bytes, split into pieces (a sequence may fall across two), and the text the
    // runtime's own decoding gives them: U+FFFD for each maximal part of a malformed sequence,
    // a leading byte-order mark kept.
    const table: Array<[string, Piece[], string]> = [
      ['well formed, split inside a character', [bytes('完成 ', [0xf0, 0x9f]), bytes([0x98, 0x80], ' ✓')], '完成 😀 ✓'],
      ['a byte never valid', [bytes('a', [0xff], 'b')], 'a\uFFFDb'],
      ['a sequence cut short by text', [bytes([0xe5, 0xae], 'z')], '\uFFFDz'],
      ['a sequence cut short by the end', [bytes('x', [0xf0, 0x9f]), bytes([0x98])], 'x\uFFFD'],
      ['an encoded surrogate', [bytes([0xed, 0xa0, 0x80])], '\uFFFD\uFFFD\uFFFD'],
      ['an overlong form', [bytes([0xc0, 0xaf])], '\uFFFD\uFFFD'],
      ['beyond U+10FFFF', [bytes([0xf4, 0x90, 0x80, 0x80])], '\uFFFD\uFFFD\uFFFD\uFFFD'],
      ['a byte-order mark and a NUL', [bytes([0xef, 0xbb]), bytes([0xbf], 'a\0b')], '\uFEFFa\0b'],
      ['nothing', [], ''],
    ];
    const rt = scriptedInvoke();
    const streams = streamAddresses();
    const fetch = createHttpFetch(rt.invoke, streams.send);
    for (const gzip of [true, false]) {
      for (const [what, pieces, text] of table) {
        const started = fetch('https://cal.example.com/a.ics');
        await flush();
        rt.next('plugin:http|fetch').resolve({ status: 200, statusText: 'OK', url: '', headers: [] });
        const body = (await started).text();
        await flush();
        rt.next('plugin:http|read_body').resolve(streams.offer(pieces, { gzip }));
        expect(await body, `${what}, gzip ${gzip}`).toBe(text);
      }
    }

    // An address the stream service refuses: the body read fails with its text.
    const started = fetch('https://cal.example.com/a.ics');
    await flush();
    rt.next('plugin:http|fetch').resolve({ status: 200, statusText: 'OK', url: '', headers: [] });
    const body = (await started).text();
    await flush();
    rt.next('plugin:http|read_body').resolve({ url: 'mirv://localhost/.stream/spent', size: 1, encoding: 'gzip' });
    await expect(body).rejects.toThrow('unknown, used or expired address');
  });

  it('lets the page run between slices of a long body whose pieces are all there already', async () => {
    const rt = scriptedInvoke();
    const streams = streamAddresses();
    const fetch = createHttpFetch(rt.invoke, streams.send);
    const cases: Array<[string, Piece[]]> = [
      ['many small pieces', Array.from({ length: 50 }, (_, i) => bytes(`BEGIN:VEVENT ${i}\n`))],
      // 3-byte characters: the slices of 128 KiB fall inside characters.
      ['one large piece', [bytes('完'.repeat(150_000))]],
    ];
    for (const [what, pieces] of cases) {
      const started = fetch('https://cal.example.com/big.ics');
      await flush();
      rt.next('plugin:http|fetch').resolve({ status: 200, statusText: 'OK', url: '', headers: [] });
      const body = (await started).text();
      await flush();
      const expected = pieces.map((p) => new TextDecoder().decode(p)).join('');
      // Every reading of the clock finds 5 ms gone: a slice ends every few pieces.
      let now = 0;
      const clock = vi.spyOn(performance, 'now').mockImplementation(() => (now += 5));
      const decode = vi.spyOn(TextDecoder.prototype, 'decode');
      try {
        rt.next('plugin:http|read_body').resolve(streams.offer(pieces, { gzip: false }));
        // A task queued before the pieces are read runs before the body is whole.
        let ranBefore = false;
        let ran = false;
        setTimeout(() => (ran = true), 0);
        const text = await body.then((t) => ((ranBefore = ran), t));
        expect(text, what).toBe(expected);
        expect(ranBefore, what).toBe(true);
        const decoded = decode.mock.calls.map(([input]) => (input as Uint8Array | undefined)?.length ?? 0);
        expect(Math.max(...decoded), what).toBeLessThanOrEqual(128 * 1024);
      } finally {
        clock.mockRestore();
        decode.mockRestore();
      }
    }
  });

  it('rejects with an AbortError when the signal fires while the body comes from its address, and ends that request', async () => {
    const rt = scriptedInvoke();
    const streams = streamAddresses();
    const fetch = createHttpFetch(rt.invoke, streams.send);
    const abort = new AbortController();
    const started = fetch('https://cal.example.com/big.ics', { signal: abort.signal });
    await flush();
    rt.next('plugin:http|fetch').resolve({ status: 200, statusText: 'OK', url: '', headers: [] });
    const body = (await started).text();
    await flush();
    rt.next('plugin:http|read_body').resolve(streams.offer([bytes('BEGIN:VCALENDAR')], { hold: true }));
    await flush();
    expect(streams.requests).toHaveLength(1);
    abort.abort();
    await expect(body).rejects.toMatchObject({ name: 'AbortError' });
    expect(streams.requests[0].signal?.aborted).toBe(true);
  });

  it('refuses an address that does not parse as a TypeError without sending anything', async () => {
    const rt = scriptedInvoke();
    await expect(createHttpFetch(rt.invoke)('not an address')).rejects.toBeInstanceOf(TypeError);
    expect(rt.calls).toEqual([]);
  });

  it('turns the runtime failure texts into the errors fetch gives', async () => {
    const table: Array<[string, string, RegExp]> = [
      ['aborted', 'AbortError', /aborted/],
      ['network: Could not connect to server', 'TypeError', /^network: /],
      ['tls: SSL certificate problem: unable to get local issuer certificate', 'TypeError', /^tls: /],
      ['invalid: only http and https addresses can be fetched', 'TypeError', /^invalid: /],
      ['timeout: no data from the server for 12 s', 'TimeoutError', /^timeout: /],
      ['too-large: the response is larger than 64 MiB', 'Error', /^too-large: /],
      ['plugin:http|fetch not allowed on window `widget`', 'Error', /not allowed/],
    ];
    for (const [text, name, message] of table) {
      const e = httpFailure(text);
      expect(e.name, text).toBe(name);
      expect(e.message, text).toMatch(message);
    }
    expect(httpFailure('network: x')).toBeInstanceOf(TypeError);

    // And through a request: the head's failure and the body's failure alike.
    const rt = scriptedInvoke();
    const fetch = createHttpFetch(rt.invoke);
    const refused = fetch('https://127.0.0.1:1/');
    await flush();
    rt.next('plugin:http|fetch').reject('network: Connection refused');
    await expect(refused).rejects.toBeInstanceOf(TypeError);

    const stalled = fetch('https://127.0.0.1:2/');
    await flush();
    rt.next('plugin:http|fetch').resolve({ status: 200, statusText: 'OK', url: '', headers: [] });
    const body = (await stalled).text();
    await flush();
    rt.next('plugin:http|read_body').reject('timeout: no data from the server for 12 s');
    await expect(body).rejects.toMatchObject({ name: 'TimeoutError' });
  });
});
