// Calendar downloads over a scripted HTTP client, and calendar files over Node's file system.
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { HttpHeaders, type HttpFetch, type HttpRequestInit, type HttpResponse } from '../runtime/http';
import { fileExchange } from './testing/fileExchange';
import { fetchIcsText, icsNameFromPath, pickIcsFile, withoutCredentials, FETCH_FAILED_TEXT, ICS_FETCH_TIMEOUT_MS } from './icsSource';
import { NodeFilePlatform } from './testing/nodeFilePlatform';

const CAL = 'BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:a\r\nDTSTART:20300101T090000Z\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n';

interface Sent {
  url: string;
  init: HttpRequestInit;
}

function abortError(): Error {
  return new DOMException('The operation was aborted.', 'AbortError');
}

/** A response whose body is the text, or one that waits for the abort when `body` is 'stall'. */
function response(
  status: number,
  body: string | 'stall',
  headers: Array<[string, string]> = [],
  signal?: AbortSignal | null,
): HttpResponse & { reads: number } {
  const r = {
    ok: status >= 200 && status <= 299,
    status,
    statusText: '',
    url: '',
    headers: new HttpHeaders(headers),
    reads: 0,
    text: () => {
      r.reads += 1;
      if (body !== 'stall') return Promise.resolve(body);
      return new Promise<string>((_, reject) => signal?.addEventListener('abort', () => reject(abortError())));
    },
  };
  return r;
}

/** An HTTP client that records requests and answers with `answer`. */
function scripted(answer: (url: string, init: HttpRequestInit) => Promise<HttpResponse>) {
  const sent: Sent[] = [];
  const http: HttpFetch = (url, init = {}) => {
    sent.push({ url, init });
    return answer(url, init);
  };
  return { http, sent };
}

let warn: ReturnType<typeof vi.spyOn>;
beforeEach(() => {
  warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});
const warnings = () => warn.mock.calls.map((c: unknown[]) => String(c[0]));

describe('fetchIcsText', () => {
  it.each([
    ['webcal://example.com/a.ics', 'webcal:// 请换成 https:// 再试'],
    ['  WebCal://example.com/a.ics', 'webcal:// 请换成 https:// 再试'],
    ['webcals://example.com/a.ics', '地址需以 http:// 或 https:// 开头'],
    ['ftp://example.com/a.ics', '地址需以 http:// 或 https:// 开头'],
    ['example.com/a.ics', '地址需以 http:// 或 https:// 开头'],
    ['', '地址需以 http:// 或 https:// 开头'],
  ])('%j is refused without a request: %s', async (url, error) => {
    const { http, sent } = scripted(async () => response(200, CAL));
    expect(await fetchIcsText(http, url)).toEqual({ ok: false, text: '', etag: '', error });
    expect(sent).toEqual([]);
    expect(warnings()).toEqual([]);
  });

  it('sends one GET with the Accept header and nothing conditional, to the trimmed address', async () => {
    const { http, sent } = scripted(async (_u, init) => response(200, '\uFEFF' + CAL, [['ETag', 'W/"v1"']], init.signal));
    const r = await fetchIcsText(http, '  HTTPS://cal.example.com/team.ics?x=1 \n');
    expect(r).toEqual({ ok: true, text: CAL, etag: 'W/"v1"', error: '' });
    expect(sent).toHaveLength(1);
    expect(sent[0].url).toBe('HTTPS://cal.example.com/team.ics?x=1');
    expect(sent[0].init).toMatchObject({ method: 'GET', headers: { Accept: 'text/calendar, text/plain, */*' }, body: null });
    expect(Object.keys(sent[0].init.headers as Record<string, string>)).toEqual(['Accept']);
    expect(sent[0].init.signal).toBeInstanceOf(AbortSignal);
  });

  it.each<[string, Array<[string, string]>, string]>([
    [
      'ETag and Last-Modified: the ETag',
      [
        ['ETag', '"abc"'],
        ['Last-Modified', 'Tue, 01 Dec 2026 10:00:00 GMT'],
      ],
      '"abc"',
    ],
    ['only Last-Modified: that date', [['Last-Modified', 'Tue, 01 Dec 2026 10:00:00 GMT']], 'Tue, 01 Dec 2026 10:00:00 GMT'],
    [
      'an empty ETag wins over Last-Modified',
      [
        ['etag', ''],
        ['Last-Modified', 'Tue, 01 Dec 2026 10:00:00 GMT'],
      ],
      '',
    ],
    ['neither: empty', [], ''],
  ])('the validator with %s', async (_what, headers, etag) => {
    const { http } = scripted(async () => response(200, CAL, headers));
    expect(await fetchIcsText(http, 'https://cal.example.com/a.ics')).toEqual({ ok: true, text: CAL, etag, error: '' });
  });

  it.each([404, 500, 304, 199])('HTTP %i: the status in the message, body unread, nothing logged', async (status) => {
    let answered: ReturnType<typeof response> | null = null;
    const { http } = scripted(async () => (answered = response(status, 'error page', [['ETag', '"abc"']])));
    expect(await fetchIcsText(http, 'http://127.0.0.1:8080/a.ics')).toEqual({
      ok: false,
      text: '',
      etag: '',
      error: '服务器返回 HTTP ' + status,
    });
    expect(answered!.reads).toBe(0);
    expect(warnings()).toEqual([]);
  });

  it('a calendar of any size is handed over whole', async () => {
    const big = CAL + 'X'.repeat(300_000);
    const { http } = scripted(async () => response(200, big));
    expect((await fetchIcsText(http, 'https://cal.example.com/a.ics')).text).toBe(big);
  });

  it.each<[string, () => Promise<never>, string]>([
    [
      'no connection',
      () => Promise.reject(new TypeError('network: Could not resolve host: cal.example.com')),
      'network: Could not resolve host: cal.example.com',
    ],
    [
      'a refusal given as text',
      () => Promise.reject('invalid: only http and https addresses can be fetched'),
      'invalid: only http and https addresses can be fetched',
    ],
  ])('%s: the one transport message, a warning logged', async (_what, fail, logged) => {
    const { http } = scripted(fail);
    expect(await fetchIcsText(http, 'https://cal.example.com/a.ics')).toEqual({ ok: false, text: '', etag: '', error: FETCH_FAILED_TEXT });
    expect(warnings()).toEqual(['[icsSource] fetch failed: ' + logged]);
  });

  it('a body that fails to read is a transport failure', async () => {
    const { http } = scripted(async () => ({
      ...response(200, CAL),
      text: () => Promise.reject(new Error('timeout: no data from the server for 30 s')),
    }));
    expect(await fetchIcsText(http, 'https://cal.example.com/a.ics')).toMatchObject({ ok: false, error: FETCH_FAILED_TEXT });
    expect(warnings()).toEqual(['[icsSource] fetch failed: timeout: no data from the server for 30 s']);
  });

  it('a user name and password in the address never reach the log', async () => {
    const { http } = scripted((url) => Promise.reject(new TypeError(`invalid: bad address ${url} (https://bob:s3cret@mirror.example/x)`)));
    const r = await fetchIcsText(http, 'https://alice:hunter2@cal.example.com/a.ics');
    expect(r.error).toBe(FETCH_FAILED_TEXT);
    expect(warnings()).toEqual(['[icsSource] fetch failed: invalid: bad address https://cal.example.com/a.ics (https://mirror.example/x)']);
    expect(warnings().join('')).not.toMatch(/alice|hunter2|bob|s3cret/);
  });

  describe('the deadline', () => {
    it.each<[string, 'head' | 'body']>([
      ['a server that never answers', 'head'],
      ['a server that stalls in the body', 'body'],
    ])('%s is aborted after 15 s, with the transport message', async (_what, where) => {
      vi.useFakeTimers();
      const { http, sent } = scripted(
        (_u, init) =>
          new Promise((resolve, reject) => {
            if (where === 'body') resolve(response(200, 'stall', [], init.signal));
            else init.signal?.addEventListener('abort', () => reject(abortError()));
          }),
      );
      let result: Awaited<ReturnType<typeof fetchIcsText>> | null = null;
      void fetchIcsText(http, 'https://cal.example.com/a.ics').then((r) => (result = r));
      await vi.advanceTimersByTimeAsync(ICS_FETCH_TIMEOUT_MS - 1);
      expect(result).toBeNull();
      expect(sent[0].init.signal?.aborted).toBe(false);
      await vi.advanceTimersByTimeAsync(1);
      expect(result).toEqual({ ok: false, text: '', etag: '', error: FETCH_FAILED_TEXT });
      expect(warnings()).toEqual(['[icsSource] fetch failed: The operation was aborted.']);
      expect(vi.getTimerCount()).toBe(0);
    });

    it('is cancelled on every way out', async () => {
      vi.useFakeTimers();
      for (const answer of [
        async () => response(200, CAL),
        async () => response(500, ''),
        () => Promise.reject(new TypeError('network: down')),
      ]) {
        await fetchIcsText(scripted(answer).http, 'https://cal.example.com/a.ics');
        expect(vi.getTimerCount()).toBe(0);
      }
    });
  });
});

describe('withoutCredentials', () => {
  it.each([
    ['https://u:p@host/a', 'https://host/a'],
    ['see HTTP://user@host:8080/x and webcal://a:b@c/d', 'see HTTP://host:8080/x and webcal://c/d'],
    ['https://host/a@b', 'https://host/a@b'],
    ['no address at all', 'no address at all'],
  ])('%s', (text, want) => expect(withoutCredentials(text)).toBe(want));
});

describe('icsNameFromPath', () => {
  it.each([
    ['C:\\Users\\me\\日历\\team.ics', 'team'],
    ['D:/cal/a.b.ics', 'a.b'],
    ['/home/me/.ics', '.ics'],
    ['/home/me/holidays', 'holidays'],
    ['/home/me/cal/', '订阅日历'],
    ['C:\\cal\\', '订阅日历'],
    ['plain.txt', 'plain'],
    ['/mixed\\dir/x y.ical', 'x y'],
  ])('%s gives %s', (path, name) => expect(icsNameFromPath(path)).toBe(name));
});

describe('pickIcsFile', () => {
  let dir: string;
  let platform: NodeFilePlatform;
  beforeEach(() => {
    dir = mkdtempSync(join(tmpdir(), 'mirv-ics-'));
    platform = new NodeFilePlatform();
  });
  afterEach(() => rmSync(dir, { recursive: true, force: true }));

  it('reads the chosen file as it is, without its byte-order mark, named after the file', async () => {
    const path = join(dir, '团队 日程.ics');
    writeFileSync(path, '\uFEFF  ' + CAL);
    platform.openAnswers.push(path);
    expect(await pickIcsFile(platform)).toEqual({ ok: true, text: '  ' + CAL, name: '团队 日程', error: '' });
    expect(platform.lastOpenOptions).toMatchObject({
      multiple: false,
      directory: false,
      filters: [{ name: '日历文件', extensions: ['ics', 'ical', 'txt'] }],
    });
  });

  it('a cancelled dialog gives every text empty and logs nothing', async () => {
    platform.openAnswers.push(null);
    expect(await pickIcsFile(platform)).toEqual({ ok: false, text: '', name: '', error: '' });
    expect(warnings()).toEqual([]);
  });

  it.each<[string, () => void, RegExp]>([
    [
      'the dialog fails',
      () => platform.openAnswers.push(() => Promise.reject('portal gone')),
      /^\[icsSource\] read ics file failed: portal gone$/,
    ],
    ['the file is gone', () => platform.openAnswers.push(join(dir, 'missing.ics')), /^\[icsSource\] read ics file failed: .*ENOENT/],
  ])('%s: "读取文件失败" and a warning', async (_what, arrange, logged) => {
    arrange();
    expect(await pickIcsFile(platform)).toEqual({ ok: false, text: '', name: '', error: '读取文件失败' });
    expect(warnings()).toHaveLength(1);
    expect(warnings()[0]).toMatch(logged);
  });
});

describe('the exchange facade', () => {
  it('forwards downloads to its HTTP port and file picks to its file platform', async () => {
    const { http, sent } = scripted(async () => response(200, CAL, [['ETag', '"e"']]));
    const platform = new NodeFilePlatform();
    platform.openAnswers.push(null);
    const exchange = fileExchange(platform, { http });
    expect(await exchange.fetchIcsText('https://cal.example.com/a.ics')).toEqual({ ok: true, text: CAL, etag: '"e"', error: '' });
    expect(sent.map((s) => s.url)).toEqual(['https://cal.example.com/a.ics']);
    expect(await exchange.pickIcsFile()).toEqual({ ok: false, text: '', name: '', error: '' });
    expect(platform.calls).toEqual(['open']);
  });
});
