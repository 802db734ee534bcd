// The WebDAV client's lower half: address completion, Basic authorization, one request with its
// time limit, and the texts of statuses and failed requests.
import { Buffer } from 'node:buffer';
import { HttpHeaders, type HttpFetch, type HttpRequestInit } from '../runtime/http';
import {
  basicAuthHeader,
  completeDavUrl,
  davFileUrl,
  davRequest,
  describeHttpStatus,
  describeOperationStatus,
  describeRequestError,
  formatSyncStamp,
  isJsonUrl,
  isPlainHttp,
  isWebDavConfigured,
  parseHttpDate,
  resolveDavTarget,
  utf8Base64,
} from './webdavClient';
import { defaultWebDavSettings } from './webdavSettings';

describe('address completion', () => {
  it('completes the typed address into the base URL and the file URL', () => {
    const table: Array<[string, string, string]> = [
      // typed, base URL, file URL
      ['', '', ''],
      ['   ', '', ''],
      ['\u3000\u00a0\t\n\uFEFF\u2028', '', ''],
      ['dav.example.com/mirv', 'https://dav.example.com/mirv/', 'https://dav.example.com/mirv/mirv-backup.json'],
      ['  dav.example.com/mirv/\u3000', 'https://dav.example.com/mirv/', 'https://dav.example.com/mirv/mirv-backup.json'],
      ['http://nas.local/dav', 'http://nas.local/dav/', 'http://nas.local/dav/mirv-backup.json'],
      ['HTTP://NAS.LOCAL/DAV/', 'HTTP://NAS.LOCAL/DAV/', 'HTTP://NAS.LOCAL/DAV/mirv-backup.json'],
      // A host with a port and no scheme has no "//" after its colon.
      ['nas.local:5005/dav', 'https://nas.local:5005/dav/', 'https://nas.local:5005/dav/mirv-backup.json'],
      ['webdavs://h/x', 'webdavs://h/x/', 'webdavs://h/x/mirv-backup.json'],
      ['https://h/x/Backup.JSON', 'https://h/x/Backup.JSON', 'https://h/x/Backup.JSON'],
      ['https://h/x/b.json?v=1', 'https://h/x/b.json?v=1', 'https://h/x/b.json?v=1'],
      ['h/x/b.json', 'https://h/x/b.json', 'https://h/x/b.json'],
      // A query string without ".json": the "/" goes behind it, the file name after that.
      ['https://h/dav?token=1', 'https://h/dav?token=1/', 'https://h/dav?token=1/mirv-backup.json'],
      ['https://h/a.json.bak', 'https://h/a.json.bak/', 'https://h/a.json.bak/mirv-backup.json'],
    ];
    for (const [typed, base, file] of table) {
      expect(completeDavUrl(typed), JSON.stringify(typed)).toBe(base);
      expect(davFileUrl(typed), JSON.stringify(typed)).toBe(file);
    }
    expect(isJsonUrl('https://h/x.json?json')).toBe(true);
    expect(isJsonUrl('https://h/x?y.json')).toBe(false);
  });

  it('tells plain http apart in any letter case and needs an address and a user name', () => {
    for (const url of ['http://x/', 'HTTP://x', 'Http://x/dav']) expect(isPlainHttp({ url }), url).toBe(true);
    for (const url of ['x/dav', 'https://x', 'httpx://x', '']) expect(isPlainHttp({ url }), url).toBe(false);

    expect(isWebDavConfigured({ url: '  ', user: 'me' })).toBe(false);
    expect(isWebDavConfigured({ url: 'x', user: ' \u3000' })).toBe(false);
    expect(isWebDavConfigured({ url: 'x', user: 'me' })).toBe(true);
  });
});

describe('Basic authorization', () => {
  it('encodes UTF-8 bytes as RFC 4648 Base64', () => {
    // The test vectors of RFC 4648, section 10, and multi-byte text.
    const table: Array<[string, string]> = [
      ['', ''],
      ['f', 'Zg=='],
      ['fo', 'Zm8='],
      ['foo', 'Zm9v'],
      ['foob', 'Zm9vYg=='],
      ['fooba', 'Zm9vYmE='],
      ['foobar', 'Zm9vYmFy'],
      ['密码', '5a+G56CB'],
      ['😀', '8J+YgA=='],
    ];
    for (const [text, b64] of table) expect(utf8Base64(text), text).toBe(b64);
    const long = '张三:pässwörd 密码 '.repeat(40);
    expect(utf8Base64(long)).toBe(Buffer.from(long, 'utf8').toString('base64'));
  });

  it('sends the trimmed user name and the password as typed, in any script', () => {
    // RFC 7617, section 2.1: user "test", password "123£" in UTF-8.
    expect(basicAuthHeader('test', '123£')).toBe('Basic dGVzdDoxMjPCow==');
    const header = basicAuthHeader('  张三\u3000', ' pässwörd 密码 ');
    expect(header).toBe('Basic ' + Buffer.from('张三: pässwörd 密码 ', 'utf8').toString('base64'));
    expect(Buffer.from(header!.slice(6), 'base64').toString('utf8')).toBe('张三: pässwörd 密码 ');
    expect(basicAuthHeader('me', '')).toBe('Basic ' + Buffer.from('me:').toString('base64'));
    expect(basicAuthHeader(' \t', 'secret')).toBeNull();
  });

  it('resolves the target or the failure for a missing address or user name', () => {
    const s = { ...defaultWebDavSettings(), password: 'p' };
    expect(resolveDavTarget({ ...s, url: '\u3000', user: 'me' })).toEqual({
      ok: false,
      outcome: {
        ok: false,
        status: 0,
        kind: 'empty',
        message: '请先填写 WebDAV 地址（如 https://dav.example.com/mirv/）',
        remoteModified: 0,
        remoteSize: 0,
        text: '',
      },
    });
    const noUser = resolveDavTarget({ ...s, url: 'dav.example.com', user: ' ' });
    expect(noUser.ok === false && noUser.outcome.message).toBe('请先填写用户名（与应用密码）');
    expect(resolveDavTarget({ ...s, url: 'dav.example.com', user: 'me' })).toEqual({
      ok: true,
      baseUrl: 'https://dav.example.com/',
      fileUrl: 'https://dav.example.com/mirv-backup.json',
      authorization: 'Basic bWU6cA==',
    });
  });
});

describe('davRequest', () => {
  afterEach(() => {
    vi.useRealTimers();
  });

  it('sends the operation headers with Authorization replacing one of the same name, no cookies, no cache', async () => {
    const seen: Array<[string, HttpRequestInit | undefined]> = [];
    const http: HttpFetch = async (url, init) => {
      seen.push([url, init]);
      return { ok: true, status: 207, statusText: '', url, headers: new HttpHeaders(), text: async () => '' };
    };
    const r = await davRequest(http, 'https://h/d/', 'PROPFIND', { Depth: '0', authorization: 'Basic old' }, '<x/>', 'Basic new');
    expect(r.status).toBe(207);
    const [url, init] = seen[0];
    expect(url).toBe('https://h/d/');
    expect(init).toMatchObject({ method: 'PROPFIND', body: '<x/>', credentials: 'omit', cache: 'no-store' });
    expect(init!.headers).toEqual({ Depth: '0', Authorization: 'Basic new' });
    await davRequest(http, 'https://h/f', undefined, {}, undefined, 'Basic a');
    expect(seen[1][1]).toMatchObject({ method: 'GET', body: null, headers: { Authorization: 'Basic a' } });
  });

  it('aborts a request without an answer after 12 seconds and cancels the timer once answered', async () => {
    vi.useFakeTimers();
    let signal: AbortSignal | null | undefined;
    const silent: HttpFetch = (_url, init) =>
      new Promise((_resolve, reject) => {
        signal = init?.signal;
        signal?.addEventListener('abort', () => reject(new DOMException('The operation was aborted.', 'AbortError')));
      });
    const pending = davRequest(silent, 'https://h/', 'HEAD', {}, undefined, 'Basic a');
    const settled = pending.catch((e) => e);
    await vi.advanceTimersByTimeAsync(11_999);
    expect(signal?.aborted).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    const failure = await settled;
    expect(failure.name).toBe('AbortError');
    expect(describeRequestError(failure).kind).toBe('timeout');

    const quick: HttpFetch = async (url) => ({
      ok: true,
      status: 200,
      statusText: 'OK',
      url,
      headers: new HttpHeaders(),
      text: async () => '',
    });
    await davRequest(quick, 'https://h/', 'HEAD', {}, undefined, 'Basic a');
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe('texts', () => {
  it('classifies HTTP statuses by the status table', () => {
    const table: Array<[number, string, string]> = [
      [200, 'ok', '连接正常'],
      [201, 'ok', '连接正常'],
      [204, 'ok', '连接正常'],
      [207, 'ok', '连接正常'],
      [401, 'auth', '认证失败：用户名或应用密码不对（不少服务要求「应用密码」而不是登录密码）'],
      [403, 'denied', '无权访问：这个账号不能读写该目录（检查共享/权限设置）'],
      [404, 'notfound', '地址不对：目录或文件不存在（目录地址要以 / 结尾）'],
      [405, 'http', '服务器不支持这个操作（PROPFIND 被拒），已改用读取文件来测连接'],
      [501, 'http', '服务器不支持这个操作（PROPFIND 被拒），已改用读取文件来测连接'],
      [409, 'notfound', '上传失败：目标目录不存在（PUT 到缺失目录会 409）'],
      [412, 'conflict', '远端文件已被改动（条件请求不匹配），请重新下载确认'],
      [423, 'conflict', '远端文件被锁定（其它设备正在写），稍后重试'],
      [507, 'server', '云盘空间不足，清理后再上传'],
      [500, 'server', '服务器错误（500），稍后重试'],
      [599, 'server', '服务器错误（599），稍后重试'],
      [400, 'http', '意外响应（HTTP 400）'],
      [206, 'http', '意外响应（HTTP 206）'],
      [302, 'http', '意外响应（HTTP 302）'],
    ];
    for (const [status, kind, text] of table) expect(describeHttpStatus(status), String(status)).toEqual({ kind, text });
  });

  it('never reads a status an operation does not accept as a success, and keeps the table kinds', () => {
    const table: Array<[Parameters<typeof describeOperationStatus>[0], number, string, string]> = [
      ['upload', 207, 'ok', '意外响应（HTTP 207）'],
      ['download', 204, 'ok', '意外响应（HTTP 204）'],
      ['download', 201, 'ok', '意外响应（HTTP 201）'],
      ['probe', 204, 'ok', '意外响应（HTTP 204）'],
      ['test', 201, 'ok', '意外响应（HTTP 201）'],
      ['test', 204, 'ok', '意外响应（HTTP 204）'],
      ['test', 405, 'http', '服务器不支持这个操作（PROPFIND 被拒），已改用读取文件来测连接'],
      ['upload', 405, 'http', '服务器不支持这个操作（HTTP 405）'],
      ['download', 501, 'http', '服务器不支持这个操作（HTTP 501）'],
      ['download', 409, 'notfound', '远端目录不存在（HTTP 409）'],
      ['test', 409, 'notfound', '远端目录不存在（HTTP 409）'],
      ['upload', 409, 'notfound', '上传失败：目标目录不存在（PUT 到缺失目录会 409）'],
      ['upload', 401, 'auth', '认证失败：用户名或应用密码不对（不少服务要求「应用密码」而不是登录密码）'],
    ];
    for (const [op, status, kind, text] of table) expect(describeOperationStatus(op, status), `${op} ${status}`).toEqual({ kind, text });
  });

  it("says in Chinese what can fail behind the program's own HTTP service, never the runtime's English", () => {
    const timeout = '请求超时（12 秒无响应）：检查网络、地址与端口';
    const unreachable = '连不上服务器：请检查地址与端口、网络连接、服务器的 HTTPS 证书，以及服务器是否在运行';
    const named = (name: string, message = '') => Object.assign(new Error(message), { name });
    const table: Array<[unknown, string, string]> = [
      [new DOMException('The operation was aborted.', 'AbortError'), 'timeout', timeout],
      [named('TimeoutError', 'timeout: no data from the server for 12 s'), 'timeout', timeout],
      [new Error('Request ABORTED by user'), 'timeout', timeout],
      ['Timeout exceeded', 'timeout', timeout],
      [
        new TypeError('network: Could not resolve host: dav.example.invalid'),
        'network',
        '找不到服务器：地址里的主机名解析不到，检查地址拼写与网络连接',
      ],
      [
        new TypeError('network: Failed to connect to 127.0.0.1 port 9: Connection refused'),
        'network',
        '连不上服务器：该地址和端口没有服务在响应，检查端口与服务器是否在运行',
      ],
      [new TypeError('network: Could not connect'), 'network', unreachable],
      [
        new TypeError('tls: SSL certificate problem: self-signed certificate'),
        'network',
        '加密连接失败：服务器的 HTTPS 证书不被信任、已过期或与地址不符',
      ],
      [new TypeError('invalid: bad address: Malformed input to a URL function'), 'network', '地址无效：请检查 WebDAV 地址的写法'],
      [new Error('too-large: the response is larger than 64 MiB'), 'network', '服务器返回的内容过大，已放弃'],
      [{ name: 'TypeError' }, 'network', unreachable],
      [new Error('Failed to fetch'), 'network', unreachable],
      ['NetworkError when attempting to fetch resource.', 'network', unreachable],
      [new Error('Load failed'), 'network', unreachable],
      [new Error('boom'), 'network', '请求失败，请稍后重试'],
      [new Error(''), 'network', '请求失败，请稍后重试'],
      [42, 'network', '请求失败，请稍后重试'],
      [null, 'network', '请求失败，请稍后重试'],
    ];
    for (const [failure, kind, text] of table) {
      const d = describeRequestError(failure);
      expect(d, String(failure)).toEqual({ kind, text });
      // Nothing of the runtime's English reaches the page, and nothing blames CORS.
      expect(d.text.replace(/HTTPS|WebDAV/g, ''), String(failure)).not.toMatch(/[A-Za-z]{3,}/);
      expect(d.text).not.toMatch(/CORS|网页版/);
    }
  });

  it('reads HTTP dates in their three forms and nothing else', () => {
    const at = Date.UTC(2023, 0, 3, 9, 5, 0);
    const table: Array<[string | null | undefined, number]> = [
      ['Tue, 03 Jan 2023 09:05:00 GMT', at],
      ['  Tue, 03 Jan 2023 09:05:00 GMT ', at],
      ['Tuesday, 03-Jan-23 09:05:00 GMT', at],
      ['Tue Jan  3 09:05:00 2023', at],
      ['Tue, 31 Feb 2023 09:05:00 GMT', 0],
      ['Tue, 03 Jan 2023 25:05:00 GMT', 0],
      ['Tue, 03 Jan 2023 09:05:00 +0800', 0],
      ['2023-01-03T09:05:00Z', 0],
      ['yesterday', 0],
      ['Thu, 01 Jan 1970 00:00:00 GMT', 0],
      ['', 0],
      [null, 0],
      [undefined, 0],
    ];
    for (const [text, ms] of table) expect(parseHttpDate(text), String(text)).toBe(ms);
  });

  it('prints sync stamps in local time to the minute', () => {
    expect(formatSyncStamp(0)).toBe('未知时间');
    expect(formatSyncStamp(-5)).toBe('未知时间');
    expect(formatSyncStamp(Number.NaN)).toBe('未知时间');
    expect(formatSyncStamp(new Date(2024, 0, 3, 9, 5, 59).getTime())).toBe('2024-01-03 09:05');
    expect(formatSyncStamp(new Date(2031, 11, 31, 23, 59).getTime())).toBe('2031-12-31 23:59');
  });
});
