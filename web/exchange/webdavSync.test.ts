// The four copy operations against a scripted server, the check of a downloaded text, the
// remote-newer hint and the sync stamps.
import { queuedHttp, type QueuedAnswer } from './testing/queuedHttp';
import type { WebDavOutcome } from './webdavClient';
import { defaultWebDavSettings, type WebDavSettings } from './webdavSettings';
import {
  checkBackupText,
  downloadBackup,
  downloadRemoteStamp,
  probeRemoteBackup,
  PROPFIND_BODY,
  remoteNewerHint,
  testWebDavConnection,
  uploadBackup,
  withSyncRecorded,
} from './webdavSync';

const SETTINGS: WebDavSettings = { ...defaultWebDavSettings(), url: 'dav.example.com/mirv', user: ' me ', password: 'p' };
const AUTH = 'Basic bWU6cA==';
const BASE = 'https://dav.example.com/mirv/';
const FILE = BASE + 'mirv-backup.json';
const LM = 'Tue, 03 Jan 2023 09:05:00 GMT';
const LM_MS = Date.UTC(2023, 0, 3, 9, 5);
const TIMEOUT = '请求超时（12 秒无响应）：检查网络、地址与端口';
const NETWORK = '连不上服务器：请检查地址与端口、网络连接、服务器的 HTTPS 证书，以及服务器是否在运行';
const CERTIFICATE = '加密连接失败：服务器的 HTTPS 证书不被信任、已过期或与地址不符';
const abort = () => new DOMException('The operation was aborted.', 'AbortError');

function outcome(over: Partial<WebDavOutcome>): WebDavOutcome {
  return { ok: false, status: 0, kind: 'ok', message: '', remoteModified: 0, remoteSize: 0, text: '', ...over };
}

describe('connection test', () => {
  it('sends PROPFIND with its headers and body and is done on 207', async () => {
    const s = queuedHttp({ status: 207, body: '<multistatus/>' });
    expect(await testWebDavConnection(SETTINGS, s.http)).toEqual(outcome({ ok: true, status: 207, message: '连接正常，目录可访问' }));
    expect(s.sent).toEqual([
      {
        method: 'PROPFIND',
        url: BASE,
        headers: { Depth: '0', 'Content-Type': 'application/xml; charset=utf-8', Authorization: AUTH },
        body: PROPFIND_BODY,
      },
    ]);
  });

  it('falls back to HEAD of the file only when PROPFIND is refused', async () => {
    const cases: Array<[QueuedAnswer[], Partial<WebDavOutcome>, number]> = [
      [
        [{ status: 401 }],
        { status: 401, kind: 'auth', message: '认证失败：用户名或应用密码不对（不少服务要求「应用密码」而不是登录密码）' },
        1,
      ],
      [[{ status: 404 }], { status: 404, kind: 'notfound', message: '地址不对：目录或文件不存在（目录地址要以 / 结尾）' }, 1],
      [[{ status: 201 }], { status: 201, kind: 'ok', message: '意外响应（HTTP 201）' }, 1],
      [[{ throws: abort() }], { kind: 'timeout', message: TIMEOUT }, 1],
      [[{ throws: new TypeError('tls: certificate') }], { kind: 'network', message: CERTIFICATE }, 1],
      [
        [{ status: 405 }, { status: 404 }],
        { ok: true, status: 404, message: '连接正常（服务器不支持 PROPFIND；目录可写，远端还没有备份文件）' },
        2,
      ],
      [
        [{ status: 501 }, { status: 200, headers: { 'Content-Length': '2048', 'Last-Modified': LM } }],
        { ok: true, status: 200, message: '连接正常，已找到远端备份（2048 字节）', remoteModified: LM_MS },
        2,
      ],
      [[{ status: 405 }, { status: 206 }], { ok: true, status: 206, message: '连接正常，已找到远端备份（0 字节）' }, 2],
      [
        [{ status: 405 }, { status: 405 }],
        { status: 405, kind: 'http', message: '服务器不支持这个操作（PROPFIND 被拒），已改用读取文件来测连接' },
        2,
      ],
      [[{ status: 405 }, { throws: new TypeError('network: reset') }], { kind: 'network', message: NETWORK }, 2],
    ];
    for (const [answers, expected, requests] of cases) {
      const s = queuedHttp(...answers);
      expect(await testWebDavConnection(SETTINGS, s.http), JSON.stringify(answers)).toEqual(outcome(expected));
      expect(s.sent).toHaveLength(requests);
      if (requests === 2) expect(s.sent[1]).toEqual({ method: 'HEAD', url: FILE, headers: { Authorization: AUTH }, body: null });
    }
  });

  it('sends nothing without an address or a user name', async () => {
    const s = queuedHttp();
    expect((await testWebDavConnection({ ...SETTINGS, url: ' ' }, s.http)).kind).toBe('empty');
    expect((await testWebDavConnection({ ...SETTINGS, user: '' }, s.http)).message).toBe('请先填写用户名（与应用密码）');
    expect((await uploadBackup({ ...SETTINGS, url: '' }, '{}', s.http)).kind).toBe('empty');
    expect((await downloadBackup({ ...SETTINGS, user: '\u3000' }, s.http)).kind).toBe('empty');
    expect((await probeRemoteBackup({ ...SETTINGS, url: '' }, s.http)).kind).toBe('empty');
    expect(s.sent).toEqual([]);
  });
});

describe('probe', () => {
  it('reads the remote time and size, and lets a server that refuses HEAD through', async () => {
    const cases: Array<[QueuedAnswer, Partial<WebDavOutcome>]> = [
      [
        { status: 200, headers: { 'Content-Length': '12800', 'Last-Modified': LM } },
        { ok: true, status: 200, remoteModified: LM_MS, remoteSize: 12800 },
      ],
      [
        { status: 200, headers: { 'Content-Length': 'x', 'Last-Modified': 'soon' } },
        { ok: true, status: 200 },
      ],
      [{ status: 404 }, { status: 404, kind: 'notfound', message: '远端还没有备份文件，请先点「上传」' }],
      [{ status: 405 }, { ok: true, status: 405 }],
      [{ status: 501 }, { ok: true, status: 501 }],
      [{ status: 403 }, { status: 403, kind: 'denied', message: '无权访问：这个账号不能读写该目录（检查共享/权限设置）' }],
      [{ status: 204 }, { status: 204, kind: 'ok', message: '意外响应（HTTP 204）' }],
      [{ throws: abort() }, { kind: 'timeout', message: TIMEOUT }],
    ];
    for (const [answer, expected] of cases) {
      const s = queuedHttp(answer);
      expect(await probeRemoteBackup(SETTINGS, s.http), JSON.stringify(answer)).toEqual(outcome(expected));
      expect(s.sent).toEqual([{ method: 'HEAD', url: FILE, headers: { Authorization: AUTH }, body: null }]);
    }
  });
});

describe('upload', () => {
  it('PUTs the text with its type and reports the file and its size', async () => {
    const text = '{"format":"mirv-backup","title":"买牛奶"}';
    const s = queuedHttp({ status: 201 });
    const result = await uploadBackup(SETTINGS, text, s.http, () => 1_700_000_000_000);
    expect(result).toEqual(
      outcome({ ok: true, status: 201, message: `已上传到远端（${FILE}）`, remoteModified: 1_700_000_000_000, remoteSize: text.length }),
    );
    expect(s.sent).toEqual([
      { method: 'PUT', url: FILE, headers: { 'Content-Type': 'application/json; charset=utf-8', Authorization: AUTH }, body: text },
    ]);
    const withLength = await uploadBackup(SETTINGS, text, queuedHttp({ status: 204, headers: { 'Content-Length': '77' } }).http, () => 1);
    expect(withLength).toMatchObject({ ok: true, status: 204, remoteSize: 77, remoteModified: 1 });
  });

  it('reports a refusal behind "上传失败：", and never a 207 as a success', async () => {
    const cases: Array<[QueuedAnswer, Partial<WebDavOutcome>]> = [
      [{ status: 409 }, { status: 409, kind: 'notfound', message: '上传失败：目标目录不存在（PUT 到缺失目录会 409）' }],
      [{ status: 207 }, { status: 207, kind: 'ok', message: '上传失败：意外响应（HTTP 207）' }],
      [
        { status: 401 },
        { status: 401, kind: 'auth', message: '上传失败：认证失败：用户名或应用密码不对（不少服务要求「应用密码」而不是登录密码）' },
      ],
      [{ status: 405 }, { status: 405, kind: 'http', message: '上传失败：服务器不支持这个操作（HTTP 405）' }],
      [{ status: 507 }, { status: 507, kind: 'server', message: '上传失败：云盘空间不足，清理后再上传' }],
      [{ status: 423 }, { status: 423, kind: 'conflict', message: '上传失败：远端文件被锁定（其它设备正在写），稍后重试' }],
      [{ throws: abort() }, { kind: 'timeout', message: '上传失败：' + TIMEOUT }],
      [{ throws: new Error('boom') }, { kind: 'network', message: '上传失败：请求失败，请稍后重试' }],
    ];
    for (const [answer, expected] of cases) {
      expect(await uploadBackup(SETTINGS, '{}', queuedHttp(answer).http), JSON.stringify(answer)).toEqual(outcome(expected));
    }
  });
});

describe('download', () => {
  const backup = '{"format":"mirv-backup","version":1,"tasks":[]}';

  it('gives the text exactly as received when it is a backup', async () => {
    const s = queuedHttp({ status: 200, headers: { 'Last-Modified': LM }, body: '\uFEFF' + backup });
    expect(await downloadBackup(SETTINGS, s.http)).toEqual(
      outcome({
        ok: true,
        status: 200,
        message: '远端备份格式正确',
        remoteModified: LM_MS,
        remoteSize: backup.length + 1,
        text: '\uFEFF' + backup,
      }),
    );
    expect(s.sent).toEqual([{ method: 'GET', url: FILE, headers: { Authorization: AUTH }, body: null }]);
  });

  it('reports statuses, unusable content and a body that fails or stalls, and imports nothing then', async () => {
    const cases: Array<[QueuedAnswer, Partial<WebDavOutcome>]> = [
      [
        { status: 200, body: '<html>请登录</html>' },
        { status: 200, kind: 'http', message: '远端内容不是 JSON（可能是登录页 / 错误页 HTML），已放弃导入' },
      ],
      [
        { status: 200, body: ' \uFEFF\n' },
        { status: 200, kind: 'notfound', message: '远端文件是空的，没有可导入的内容' },
      ],
      [
        { status: 200, body: '{"format":"mirv-backup","version":2}' },
        { status: 200, kind: 'http', message: '远端备份来自更高版本（v2），请升级本机后再下载' },
      ],
      [{ status: 404 }, { status: 404, kind: 'notfound', message: '下载失败：地址不对：目录或文件不存在（目录地址要以 / 结尾）' }],
      [{ status: 409 }, { status: 409, kind: 'notfound', message: '下载失败：远端目录不存在（HTTP 409）' }],
      [{ status: 204 }, { status: 204, kind: 'ok', message: '下载失败：意外响应（HTTP 204）' }],
      [{ status: 500 }, { status: 500, kind: 'server', message: '下载失败：服务器错误（500），稍后重试' }],
      [{ throws: new TypeError('network: refused') }, { kind: 'network', message: '下载失败：' + NETWORK }],
      // Headers came, then the body stalled: the runtime ends it and the card does not hang.
      [
        { status: 200, bodyFails: Object.assign(new Error('timeout: no data from the server for 12 s'), { name: 'TimeoutError' }) },
        { kind: 'timeout', message: '下载失败：' + TIMEOUT },
      ],
      [
        { status: 200, bodyFails: abort() },
        { kind: 'timeout', message: '下载失败：' + TIMEOUT },
      ],
      [
        { status: 200, bodyFails: new Error('too-large: the response is larger than 64 MiB') },
        { kind: 'network', message: '下载失败：服务器返回的内容过大，已放弃' },
      ],
    ];
    for (const [answer, expected] of cases) {
      expect(await downloadBackup(SETTINGS, queuedHttp(answer).http), JSON.stringify(answer)).toEqual(outcome(expected));
    }
  });

  it('checks the text in its order of steps', () => {
    const table: Array<[string, string, string]> = [
      ['', 'notfound', '远端文件是空的，没有可导入的内容'],
      ['\uFEFF \u3000\n', 'notfound', '远端文件是空的，没有可导入的内容'],
      // The trim removes a second U+FEFF as white space.
      ['\uFEFF\uFEFF{}', 'http', '远端内容不是 Mirv 备份（缺少 format 标记）'],
      ['<!doctype html>', 'http', '远端内容不是 JSON（可能是登录页 / 错误页 HTML），已放弃导入'],
      ['null', 'http', '远端内容不是 Mirv 备份（顶层不是对象）'],
      ['"mirv-backup"', 'http', '远端内容不是 Mirv 备份（顶层不是对象）'],
      ['[]', 'http', '远端内容不是 Mirv 备份（缺少 format 标记）'],
      ['{"version":1}', 'http', '远端内容不是 Mirv 备份（缺少 format 标记）'],
      ['{"format":"Mirv-Backup"}', 'http', '远端内容不是 Mirv 备份（缺少 format 标记）'],
      ['{"format":"mirv-backup","version":2}', 'http', '远端备份来自更高版本（v2），请升级本机后再下载'],
      ['{"format":"mirv-backup","version":1.5}', 'http', '远端备份来自更高版本（v1.5），请升级本机后再下载'],
      ['{"format":"mirv-backup","version":1}', 'ok', '远端备份格式正确'],
      ['{"format":"mirv-backup"}', 'ok', '远端备份格式正确'],
      ['{"format":"mirv-backup","version":"3"}', 'ok', '远端备份格式正确'],
      ['\uFEFF{"format":"mirv-backup","version":1}', 'ok', '远端备份格式正确'],
    ];
    for (const [text, kind, message] of table) expect(checkBackupText(text), JSON.stringify(text)).toEqual({ kind, text: message });
  });
});

describe('remote-newer hint and sync stamps', () => {
  it('speaks only when the remote file changed after the last sync', () => {
    const last = new Date(2024, 4, 6, 10, 30, 0).getTime();
    const stamp = (ms: number) => {
      const d = new Date(ms);
      const p = (n: number) => String(n).padStart(2, '0');
      return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}`;
    };
    // A few seconds later is newer, even when both print as the same minute.
    expect(remoteNewerHint(last + 5_000, last)).toBe(`远端更新于 ${stamp(last + 5_000)}，本机上次同步是 ${stamp(last)}`);
    expect(remoteNewerHint(last + 5_000, last)).toBe('远端更新于 2024-05-06 10:30，本机上次同步是 2024-05-06 10:30');
    expect(remoteNewerHint(last, last)).toBe('');
    expect(remoteNewerHint(last - 1, last)).toBe('');
    expect(remoteNewerHint(last, 0)).toBe(''); // never synced
    expect(remoteNewerHint(0, last)).toBe(''); // no remote time
  });

  it('records the local time and the remote time of a sync', () => {
    const s: WebDavSettings = { ...SETTINGS, enabled: true, lastSyncAt: 1, lastRemoteModified: 2 };
    expect(withSyncRecorded(s, 1000, 900)).toEqual({ ...s, lastSyncAt: 1000, lastRemoteModified: 900 });
    // A download notes its own Last-Modified, else the probe's (which may be 0).
    const got = outcome({ ok: true, remoteModified: 700 });
    expect(downloadRemoteStamp(got, 600)).toBe(700);
    expect(downloadRemoteStamp({ ...got, remoteModified: 0 }, 600)).toBe(600);
    expect(downloadRemoteStamp({ ...got, remoteModified: 0 }, 0)).toBe(0);
  });
});
