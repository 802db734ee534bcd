// Files as streams of the page protocol, against a stand-in for the native stream service that
// keeps its protocol: every address serves one request; a write's pieces go in order, each to
// the address the answer before named; the file takes its bytes only with the last piece.

import { beforeEach, describe, expect, it, vi } from 'vitest';

const invoke = vi.fn();
vi.mock('./core', () => ({ invoke: (...a: unknown[]) => invoke(...a) }));

const { isFileChanged, openTextRead, readTextChunks, readTextFile, textWriterAt, writeTextFile } = await import('./stream');

/** The native side's files and addresses, and every request the page sent. */
class NativeSide {
  files = new Map<string, Uint8Array>();
  requests: { method: string; url: string; bytes: number }[] = [];
  /** The status and text of the n-th request (from 1), when it is to fail. */
  failAt = new Map<number, [number, string]>();
  private next = 0;
  private addresses = new Map<string, { path: string; parts: Uint8Array[] }>();

  openWrite(path: string): string {
    return this.issue({ path, parts: [] });
  }

  private issue(write: { path: string; parts: Uint8Array[] }): string {
    const url = `mirv://localhost/.stream/${++this.next}`;
    this.addresses.set(url, write);
    return url;
  }

  send = async (url: string, init: { method: string; body?: Uint8Array }): Promise<Response> => {
    this.requests.push({ method: init.method, url, bytes: init.body?.length ?? 0 });
    const write = this.addresses.get(url);
    this.addresses.delete(url);
    if (!write) return new Response('unknown, used or expired address', { status: 404 });
    const failure = this.failAt.get(this.requests.length);
    if (failure) return new Response(failure[1], { status: failure[0] });
    if (init.method === 'DELETE') return Response.json(null);
    write.parts.push(init.body ?? new Uint8Array());
    if (init.method === 'POST') return Response.json({ next: this.issue(write) });
    const whole = new Uint8Array(write.parts.reduce((n, p) => n + p.length, 0));
    let at = 0;
    for (const p of write.parts) {
      whole.set(p, at);
      at += p.length;
    }
    this.files.set(write.path, whole);
    return Response.json({ path: write.path });
  };

  text(path: string): string {
    return new TextDecoder().decode(this.files.get(path));
  }
}

let native: NativeSide;
beforeEach(() => {
  native = new NativeSide();
  invoke.mockReset();
});

describe('a text written in pieces', () => {
  it('goes out in pieces, each to the address the one before named, and reaches the file only with the last', async () => {
    // A pair of surrogates falls on every fifth unit: no piece may end between its halves.
    const text = 'ab😀cd'.repeat(40) + '完';
    const writer = textWriterAt(native.openWrite('/docs/a.json'), native.send, 5);
    for (let i = 0; i < text.length; i += 13) {
      await writer.write(text.slice(i, i + 13));
      expect(native.files.has('/docs/a.json')).toBe(false);
    }
    expect(await writer.close()).toBe('/docs/a.json');
    expect(native.text('/docs/a.json')).toBe(text);
    const methods = native.requests.map((r) => r.method);
    expect(methods.slice(0, -1).every((m) => m === 'POST')).toBe(true);
    expect(methods.at(-1)).toBe('PUT');
    expect(native.requests.map((r) => r.url)).toEqual(native.requests.map((_, i) => `mirv://localhost/.stream/${i + 1}`));
    // At most five units a piece: a pair is 4 bytes, a Chinese character 3.
    expect(Math.max(...native.requests.map((r) => r.bytes))).toBeLessThanOrEqual(12);
    expect(native.requests.length).toBeGreaterThan(text.length / 5);
  });

  it('a piece that fails stops the writer with the native text; nothing more is sent', async () => {
    native.failAt.set(2, [500, 'failed to write file `/docs/a.json`: No space left on device (os error 28)']);
    const writer = textWriterAt(native.openWrite('/docs/a.json'), native.send, 4);
    const written = (async () => {
      for (let i = 0; i < 10; i++) await writer.write('abcd');
      await writer.close();
    })();
    await expect(written).rejects.toBe('failed to write file `/docs/a.json`: No space left on device (os error 28)');
    const sent = native.requests.length;
    await writer.abort();
    expect(native.requests.length).toBe(sent);
    expect(native.files.size).toBe(0);
  });

  it('an abort drops the write at the address it had reached; the writer takes nothing after its end', async () => {
    const writer = textWriterAt(native.openWrite('/docs/a.json'), native.send, 4);
    await writer.write('abcdefgh');
    await writer.abort();
    expect(native.requests.at(-1)).toMatchObject({ method: 'DELETE' });
    expect(native.files.size).toBe(0);
    await expect(writer.write('x')).rejects.toBe('the write has ended');
    await expect(writer.close()).rejects.toBe('the write has ended');
  });

  it('a whole text written to a path: the address asked for that path; a refusal writes nothing', async () => {
    invoke.mockImplementation(async (_cmd, args: { path: string }) => ({ url: native.openWrite(args.path) }));
    await writeTextFile('/docs/b.md', '# 任务\n', native.send);
    expect(invoke.mock.calls).toEqual([['plugin:stream|open_write', { path: '/docs/b.md' }]]);
    expect(native.text('/docs/b.md')).toBe('# 任务\n');

    invoke.mockRejectedValueOnce('forbidden path: /etc/x');
    await expect(writeTextFile('/etc/x', 'x', native.send)).rejects.toBe('forbidden path: /etc/x');
    native.failAt.set(native.requests.length + 1, [500, 'failed to write file `/docs/c`: Permission denied (os error 13)']);
    await expect(writeTextFile('/docs/c', 'x', native.send)).rejects.toBe(
      'failed to write file `/docs/c`: Permission denied (os error 13)',
    );
    expect([...native.files.keys()]).toEqual(['/docs/b.md']);
  });
});

describe('a file read in pieces', () => {
  /** An answer whose body arrives in the given byte pieces. */
  const answerIn = (pieces: number[][]) =>
    new Response(
      new ReadableStream<Uint8Array>({
        start(c) {
          for (const p of pieces) c.enqueue(new Uint8Array(p));
          c.close();
        },
      }),
    );

  it('decodes the bytes as they arrive: one byte-order mark dropped, characters cut between pieces whole, bad bytes U+FFFD', async () => {
    invoke.mockResolvedValue({ url: 'mirv://localhost/.stream/9', size: 12 });
    const bytes = [0xef, 0xbb, 0xbf, ...new TextEncoder().encode('{"a":"任务"}'), 0xff];
    const pieces = [bytes.slice(0, 2), bytes.slice(2, 9), bytes.slice(9, 10), bytes.slice(10)];
    const seen: string[] = [];
    const send = vi.fn(async () => answerIn(pieces));
    for await (const text of readTextChunks('/docs/a.json', send)) seen.push(text);
    expect(seen.join('')).toBe('{"a":"任务"}\ufffd');
    expect(seen.length).toBeGreaterThan(1);
    expect(invoke.mock.calls).toEqual([['plugin:stream|open_read', { path: '/docs/a.json' }]]);
    expect(send).toHaveBeenCalledWith('mirv://localhost/.stream/9', { method: 'GET' });
  });

  it('a read by identity asks for that file and says which file it read; a changed one is told apart', async () => {
    invoke.mockResolvedValue({ url: 'mirv://localhost/.stream/4', size: 2, identity: '2049:77:2:1700000000.000000001' });
    const send = vi.fn(async () => answerIn([[0x7b, 0x7d]]));
    const read = await openTextRead('/docs/a.json', '2049:77:2:1700000000.000000001', send);
    expect(invoke.mock.calls).toEqual([['plugin:stream|open_read', { path: '/docs/a.json', identity: '2049:77:2:1700000000.000000001' }]]);
    expect(read.identity).toBe('2049:77:2:1700000000.000000001');
    // Nothing is fetched until the text is taken.
    expect(send).not.toHaveBeenCalled();
    const seen: string[] = [];
    for await (const text of read.chunks) seen.push(text);
    expect(seen.join('')).toBe('{}');
    expect(isFileChanged(new Error('failed to read file `/docs/a.json`: the file has changed since it was read'))).toBe(true);
    expect(isFileChanged(new Error('failed to open file `/docs/a.json`: No such file or directory (os error 2)'))).toBe(false);
  });

  it('decompresses bytes served gzip-compressed', async () => {
    const text = '{"tasks":[' + Array.from({ length: 3000 }, (_, i) => `{"id":${i},"title":"任务 ${i}"}`).join(',') + ']}';
    const compressed = new Uint8Array(
      await new Response(new Blob([new TextEncoder().encode(text)]).stream().pipeThrough(new CompressionStream('gzip'))).arrayBuffer(),
    );
    invoke.mockResolvedValue({ url: 'mirv://localhost/.stream/3', size: text.length, encoding: 'gzip' });
    const cuts = [0, 5, 6, 900, compressed.length];
    const send = async () => answerIn(cuts.slice(1).map((end, i) => [...compressed.subarray(cuts[i], end)]));
    expect(await readTextFile('/docs/a.json', send)).toBe(text);
  });

  it("passes the native side's refusal on as its text", async () => {
    invoke.mockResolvedValue({ url: 'mirv://localhost/.stream/1', size: 0 });
    const send = async () => new Response('unknown, used or expired address', { status: 404 });
    await expect(readTextFile('/docs/a.json', send)).rejects.toBe('unknown, used or expired address');
    invoke.mockRejectedValue('forbidden path: /etc/shadow');
    await expect(readTextFile('/etc/shadow', send)).rejects.toBe('forbidden path: /etc/shadow');
  });
});
