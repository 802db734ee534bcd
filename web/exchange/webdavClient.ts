// The WebDAV client's lower half: the address the user typed completed into a base URL and the
// URL of the one backup file, the HTTP Basic authorization value, one request with its fixed
// time limit, and the fixed texts for HTTP statuses and failed requests.
import type { HttpFetch, HttpResponse } from '../runtime/http';
import type { WebDavSettings } from './webdavSettings';

/** The remote backup file's name inside a directory address. */
export const DAV_FILE_NAME = 'mirv-backup.json';
/** Every request is aborted when it has no answer (status line and headers) after this long. */
export const DAV_TIMEOUT_MS = 12_000;
/** The example directory address of the placeholder and of the missing-address text. */
export const DAV_EXAMPLE_URL = 'https://dav.example.com/mirv/';

export type WebDavKind = 'ok' | 'empty' | 'auth' | 'denied' | 'notfound' | 'conflict' | 'server' | 'http' | 'timeout' | 'network';

/** The verdict of a status, a failed request or a downloaded text. */
export interface DavMessage {
  kind: WebDavKind;
  text: string;
}

/** The result of every remote operation. */
export interface WebDavOutcome {
  ok: boolean;
  /** The HTTP status the result rests on; 0 when there was none. */
  status: number;
  kind: WebDavKind;
  message: string;
  /** The remote file's modification time (epoch ms); 0 when none was obtained. */
  remoteModified: number;
  /** The remote file's size; 0 when none was obtained. */
  remoteSize: number;
  /** The downloaded text (download only). */
  text: string;
}

export function failedOutcome(kind: WebDavKind, message: string, status = 0): WebDavOutcome {
  return { ok: false, status, kind, message, remoteModified: 0, remoteSize: 0, text: '' };
}

export function successOutcome(
  status: number,
  message: string,
  fields: Partial<Pick<WebDavOutcome, 'remoteModified' | 'remoteSize' | 'text'>> = {},
): WebDavOutcome {
  return { ok: true, status, kind: 'ok', message, remoteModified: 0, remoteSize: 0, text: '', ...fields };
}

// ---- addresses and authorization ----------------------------------------------------------------

/**
 * Leading and trailing white space removed: tab, vertical tab, form feed, every space
 * separator, U+FEFF and the line terminators (exactly what String.prototype.trim removes).
 */
export function trimDav(text: string): string {
  return text.trim();
}

/** Whether the address (before any query string) names a `.json` file, in any letter case. */
export function isJsonUrl(url: string): boolean {
  const q = url.indexOf('?');
  return /\.json$/i.test(q < 0 ? url : url.slice(0, q));
}

/** The base URL of the typed address: a scheme in front ("https://" when none) and "/" at the end. */
export function completeDavUrl(typed: string): string {
  let text = trimDav(typed);
  if (!text) return '';
  if (!/^[a-zA-Z][a-zA-Z0-9+.-]*:\/\//.test(text)) text = 'https://' + text;
  if (isJsonUrl(text) || text.endsWith('/')) return text;
  return text + '/';
}

/** The URL of the remote backup file: the address's own `.json` file, else `mirv-backup.json` in it. */
export function davFileUrl(typed: string): string {
  const base = completeDavUrl(typed);
  if (!base) return '';
  return isJsonUrl(base) ? base : base + DAV_FILE_NAME;
}

/** Whether an address and a user name are there (the password may be empty). */
export function isWebDavConfigured(settings: Pick<WebDavSettings, 'url' | 'user'>): boolean {
  return completeDavUrl(settings.url) !== '' && trimDav(settings.user) !== '';
}

/** Whether the base URL goes over plain http (any letter case). */
export function isPlainHttp(settings: Pick<WebDavSettings, 'url'>): boolean {
  return /^http:\/\//i.test(completeDavUrl(settings.url));
}

const BASE64 = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';

/** Base64 (RFC 4648, section 4) of the text's UTF-8 bytes, without line breaks. */
export function utf8Base64(text: string): string {
  const bytes = new TextEncoder().encode(text);
  let out = '';
  let i = 0;
  for (; i + 2 < bytes.length; i += 3) {
    const n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += BASE64[(n >> 18) & 63] + BASE64[(n >> 12) & 63] + BASE64[(n >> 6) & 63] + BASE64[n & 63];
  }
  const rest = bytes.length - i;
  if (rest === 1) {
    const n = bytes[i] << 16;
    out += BASE64[(n >> 18) & 63] + BASE64[(n >> 12) & 63] + '==';
  } else if (rest === 2) {
    const n = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += BASE64[(n >> 18) & 63] + BASE64[(n >> 12) & 63] + BASE64[(n >> 6) & 63] + '=';
  }
  return out;
}

/** "Basic " and the Base64 of "user:password" in UTF-8 (RFC 7617); null without a user name. */
export function basicAuthHeader(user: string, password: string): string | null {
  const name = trimDav(user);
  if (!name) return null;
  return 'Basic ' + utf8Base64(name + ':' + password);
}

export type DavTarget = { ok: true; baseUrl: string; fileUrl: string; authorization: string } | { ok: false; outcome: WebDavOutcome };

/** The base URL and the Authorization value, or the `empty` failure that stops an operation. */
export function resolveDavTarget(settings: WebDavSettings): DavTarget {
  const baseUrl = completeDavUrl(settings.url);
  if (!baseUrl) return { ok: false, outcome: failedOutcome('empty', `请先填写 WebDAV 地址（如 ${DAV_EXAMPLE_URL}）`) };
  const authorization = basicAuthHeader(settings.user, settings.password);
  if (authorization === null) return { ok: false, outcome: failedOutcome('empty', '请先填写用户名（与应用密码）') };
  return { ok: true, baseUrl, fileUrl: davFileUrl(settings.url), authorization };
}

// ---- one request ----------------------------------------------------------------------------------

/**
 * One request with the operation's headers plus Authorization (replacing one of the same name),
 * no cookies and no cache, aborted when its head has not arrived after `DAV_TIMEOUT_MS`. Gives
 * the response whatever its status; a failed or aborted request is passed on as thrown.
 */
export async function davRequest(
  http: HttpFetch,
  url: string,
  method: string | undefined,
  headers: Record<string, string>,
  body: string | undefined,
  authorization: string,
): Promise<HttpResponse> {
  const sent: Record<string, string> = {};
  for (const [name, value] of Object.entries(headers)) if (name.toLowerCase() !== 'authorization') sent[name] = value;
  sent.Authorization = authorization;
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), DAV_TIMEOUT_MS);
  try {
    return await http(url, {
      method: method ?? 'GET',
      headers: sent,
      body: body ?? null,
      signal: controller.signal,
      credentials: 'omit',
      cache: 'no-store',
    });
  } finally {
    clearTimeout(timer);
  }
}

// ---- texts ----------------------------------------------------------------------------------------

const STATUS_TEXTS: ReadonlyArray<[readonly number[], WebDavKind, string]> = [
  [[200, 201, 204, 207], 'ok', '连接正常'],
  [[401], 'auth', '认证失败：用户名或应用密码不对（不少服务要求「应用密码」而不是登录密码）'],
  [[403], 'denied', '无权访问：这个账号不能读写该目录（检查共享/权限设置）'],
  [[404], 'notfound', '地址不对：目录或文件不存在（目录地址要以 / 结尾）'],
  [[405, 501], 'http', '服务器不支持这个操作（PROPFIND 被拒），已改用读取文件来测连接'],
  [[409], 'notfound', '上传失败：目标目录不存在（PUT 到缺失目录会 409）'],
  [[412], 'conflict', '远端文件已被改动（条件请求不匹配），请重新下载确认'],
  [[423], 'conflict', '远端文件被锁定（其它设备正在写），稍后重试'],
  [[507], 'server', '云盘空间不足，清理后再上传'],
];

/** The kind and text of an HTTP status (the first matching row of the status table). */
export function describeHttpStatus(status: number): DavMessage {
  for (const [codes, kind, text] of STATUS_TEXTS) if (codes.includes(status)) return { kind, text };
  if (status >= 500) return { kind: 'server', text: `服务器错误（${status}），稍后重试` };
  return { kind: 'http', text: `意外响应（HTTP ${status}）` };
}

/** The operations of the copy, for the texts of statuses that the status table and they do not fit. */
export type DavOperation = 'test' | 'probe' | 'upload' | 'download';

const SUCCESS_STATUSES: Record<DavOperation, readonly number[]> = {
  test: [200, 207],
  probe: [200, 206],
  upload: [200, 201, 204],
  download: [200, 206],
};

/**
 * The text of a status an operation does not accept. The table's texts are kept where they fit;
 * where they would mislead they are replaced: a success status the operation does not accept
 * (201, 204, 207) is an unexpected response, not "连接正常"; a refused method outside the
 * connection test does not speak of PROPFIND; 409 outside an upload does not speak of an upload.
 * The kind stays the table's.
 */
export function describeOperationStatus(operation: DavOperation, status: number): DavMessage {
  const { kind, text } = describeHttpStatus(status);
  if ([200, 201, 204, 207].includes(status) && !SUCCESS_STATUSES[operation].includes(status)) {
    return { kind, text: `意外响应（HTTP ${status}）` };
  }
  if ((status === 405 || status === 501) && operation !== 'test') return { kind, text: `服务器不支持这个操作（HTTP ${status}）` };
  if (status === 409 && operation !== 'upload') return { kind, text: '远端目录不存在（HTTP 409）' };
  return { kind, text };
}

function failureName(e: unknown): string {
  if (e !== null && typeof e === 'object' && 'name' in e) {
    const name = (e as { name: unknown }).name;
    return typeof name === 'string' ? name : '';
  }
  return '';
}

function failureText(e: unknown): string {
  try {
    if (typeof e === 'string') return e;
    if (e instanceof Error) return e.message;
    return String(e);
  } catch {
    return '';
  }
}

/** The texts of failed requests. Requests go through the program's own HTTP service, so what
 * can fail is the address, the network, the server's certificate or the server itself. */
export const DAV_REQUEST_TEXTS = {
  timeout: `请求超时（${DAV_TIMEOUT_MS / 1000} 秒无响应）：检查网络、地址与端口`,
  unreachable: '连不上服务器：请检查地址与端口、网络连接、服务器的 HTTPS 证书，以及服务器是否在运行',
  noHost: '找不到服务器：地址里的主机名解析不到，检查地址拼写与网络连接',
  refused: '连不上服务器：该地址和端口没有服务在响应，检查端口与服务器是否在运行',
  certificate: '加密连接失败：服务器的 HTTPS 证书不被信任、已过期或与地址不符',
  badAddress: '地址无效：请检查 WebDAV 地址的写法',
  tooLarge: '服务器返回的内容过大，已放弃',
  other: '请求失败，请稍后重试',
} as const;

/**
 * The kind and text of a failed request: time limit, no connection (with its likely cause),
 * anything else. The runtime's failure texts ("network: …", "tls: …", "invalid: …") are in
 * English and go to the log; the page gets one of the texts above.
 */
export function describeRequestError(e: unknown): DavMessage {
  const name = failureName(e);
  const text = failureText(e);
  const lower = text.toLowerCase();
  const cls = lower.slice(0, Math.max(0, lower.indexOf(':')));
  if (name === 'AbortError' || name === 'TimeoutError' || cls === 'timeout' || lower.includes('abort') || lower.includes('timeout')) {
    return { kind: 'timeout', text: DAV_REQUEST_TEXTS.timeout };
  }
  if (cls === 'tls' || lower.includes('certificate') || lower.includes('ssl'))
    return { kind: 'network', text: DAV_REQUEST_TEXTS.certificate };
  if (cls === 'invalid') return { kind: 'network', text: DAV_REQUEST_TEXTS.badAddress };
  if (cls === 'too-large') return { kind: 'network', text: DAV_REQUEST_TEXTS.tooLarge };
  if (lower.includes('resolve host') || lower.includes('resolve proxy')) return { kind: 'network', text: DAV_REQUEST_TEXTS.noHost };
  if (lower.includes('connection refused')) return { kind: 'network', text: DAV_REQUEST_TEXTS.refused };
  if (
    cls === 'network' ||
    name === 'TypeError' ||
    lower.includes('failed to fetch') ||
    lower.includes('networkerror') ||
    lower.includes('load failed')
  ) {
    return { kind: 'network', text: DAV_REQUEST_TEXTS.unreachable };
  }
  return { kind: 'network', text: DAV_REQUEST_TEXTS.other };
}

// ---- dates ----------------------------------------------------------------------------------------

const MONTHS = ['jan', 'feb', 'mar', 'apr', 'may', 'jun', 'jul', 'aug', 'sep', 'oct', 'nov', 'dec'];

function utcInstant(year: number, monthName: string, day: number, h: number, m: number, s: number): number {
  const month = MONTHS.indexOf(monthName.toLowerCase());
  if (month < 0 || h > 23 || m > 59 || s > 60 || day < 1) return 0;
  const t = Date.UTC(year, month, day, h, m, Math.min(s, 59));
  // Day 31 of a 30-day month would roll over: not a date.
  if (new Date(t).getUTCDate() !== day) return 0;
  return t;
}

/**
 * Epoch ms of an HTTP date (RFC 9110: IMF-fixdate, and the obsolete RFC 850 and asctime forms,
 * all in GMT); 0 for no header, a text that does not parse, or an instant not after the epoch.
 */
export function parseHttpDate(text: string | null | undefined): number {
  if (!text) return 0;
  const t = text.trim();
  let m = /^[A-Za-z]{3}, (\d{2}) ([A-Za-z]{3}) (\d{4}) (\d{2}):(\d{2}):(\d{2}) GMT$/.exec(t);
  let at = 0;
  if (m) {
    at = utcInstant(Number(m[3]), m[2], Number(m[1]), Number(m[4]), Number(m[5]), Number(m[6]));
  } else if ((m = /^[A-Za-z]{6,9}, (\d{2})-([A-Za-z]{3})-(\d{2}) (\d{2}):(\d{2}):(\d{2}) GMT$/.exec(t))) {
    const yy = Number(m[3]);
    at = utcInstant(yy + (yy < 70 ? 2000 : 1900), m[2], Number(m[1]), Number(m[4]), Number(m[5]), Number(m[6]));
  } else if ((m = /^[A-Za-z]{3} ([A-Za-z]{3}) ([ \d]\d) (\d{2}):(\d{2}):(\d{2}) (\d{4})$/.exec(t))) {
    at = utcInstant(Number(m[6]), m[1], Number(m[2].trim()), Number(m[3]), Number(m[4]), Number(m[5]));
  }
  return Number.isFinite(at) && at > 0 ? at : 0;
}

function pad2(n: number): string {
  return String(n).padStart(2, '0');
}

/** "YYYY-MM-DD HH:MM" in local time; "未知时间" for 0 or less. */
export function formatSyncStamp(ms: number): string {
  if (!(ms > 0) || !Number.isFinite(ms)) return '未知时间';
  const d = new Date(ms);
  return `${d.getFullYear()}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())} ${pad2(d.getHours())}:${pad2(d.getMinutes())}`;
}
