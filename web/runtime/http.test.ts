// The fetch-like binding over the runtime's http service: what it sends, how it reads the head
// and the body, and which errors callers see for aborts and the runtime's failure texts.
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

describe('httpFetch', () => {
  it('sends the request, resolves with the head and reads the body once', async () => {
    const rt = scriptedInvoke();
    const fetch = createHttpFetch(rt.invoke);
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
    expect(read.call.args).toEqual({ id: call.call.args.id });
    read.resolve('<multistatus/>');
    expect(await body).toBe('<multistatus/>');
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
