// Where the text of a calendar subscription comes from: a download of its address over HTTP or
// HTTPS (through the runtime's http service), or a local calendar file the user picks. The module
// neither reads the calendar nor imports anything, and it keeps nothing: a fetched text is handed
// over once and dropped.
//
// Every download transfers the whole calendar: the import adds the occurrences that moved into
// its window since the last refresh, so an unchanged file still has to be read again, and no
// text of an address subscription is kept between refreshes to answer a 304 with.
import { logWarn } from '../data/log';
import type { HttpFetch } from '../runtime/http';
import { stripBom } from './exportImport';
import { createFileGateway, type FileFilter, type FilePlatform } from './fileGateway';

/** The whole request, from sending to the end of the body, is aborted after this long. */
export const ICS_FETCH_TIMEOUT_MS = 15_000;
export const ICS_ACCEPT = 'text/calendar, text/plain, */*';
export const ICS_FILE_FILTER: FileFilter = { name: '日历文件', extensions: ['ics', 'ical', 'txt'] };
export const ICS_FALLBACK_NAME = '订阅日历';

export const WEBCAL_ADDRESS_TEXT = 'webcal:// 请换成 https:// 再试';
export const NOT_HTTP_ADDRESS_TEXT = '地址需以 http:// 或 https:// 开头';
export const FETCH_FAILED_TEXT = '拉取失败（地址有误、网络不通、证书不被信任或服务器没有正常应答），请改用「导入 .ics 文件」或粘贴内容';
export const READ_FILE_FAILED_TEXT = '读取文件失败';

const TAG = '[icsSource]';

export interface IcsFetchResult {
  ok: boolean;
  text: string;
  /** ETag, else Last-Modified, else empty; empty whenever `ok` is false. */
  etag: string;
  error: string;
}

export interface IcsFileResult {
  ok: boolean;
  text: string;
  name: string;
  /** Empty on success and when the dialog was cancelled. */
  error: string;
}

function fetchFailed(error: string): IcsFetchResult {
  return { ok: false, text: '', etag: '', error };
}

/**
 * The text with every "user:password@" of an address in it removed, so that a failure's text
 * can be logged. Failures of the http layer may quote the address they were given.
 */
export function withoutCredentials(text: string): string {
  return text.replace(/([a-z][a-z0-9+.-]*:\/\/)[^\s/?#@]*@/gi, '$1');
}

/** The text of a failure, for the log, with any credentials of an address removed. */
function failureText(e: unknown): string {
  let text: string;
  try {
    text = e instanceof Error ? e.message : typeof e === 'string' ? e : String(e);
  } catch {
    text = Object.prototype.toString.call(e);
  }
  return withoutCredentials(text);
}

/** The response's validator: its ETag (even an empty one), else Last-Modified, else empty. */
function validatorOf(headers: { has(name: string): boolean; get(name: string): string | null }): string {
  if (headers.has('etag')) return headers.get('etag') ?? '';
  return headers.get('last-modified') ?? '';
}

/** Downloads the calendar text of an address. Never throws. */
export async function fetchIcsText(http: HttpFetch, url: string): Promise<IcsFetchResult> {
  const address = url.trim();
  if (!/^https?:\/\//i.test(address)) {
    return fetchFailed(address.toLowerCase().startsWith('webcal:') ? WEBCAL_ADDRESS_TEXT : NOT_HTTP_ADDRESS_TEXT);
  }
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), ICS_FETCH_TIMEOUT_MS);
  try {
    const response = await http(address, {
      method: 'GET',
      headers: { Accept: ICS_ACCEPT },
      body: null,
      signal: controller.signal,
      credentials: 'omit',
      cache: 'no-store',
    });
    if (response.status < 200 || response.status > 299) return fetchFailed('服务器返回 HTTP ' + String(response.status));
    const text = stripBom(await response.text());
    return { ok: true, text, etag: validatorOf(response.headers), error: '' };
  } catch (e) {
    logWarn(TAG, 'fetch failed', failureText(e));
    return fetchFailed(FETCH_FAILED_TEXT);
  } finally {
    clearTimeout(timer);
  }
}

/** The display name of a calendar file: its file name without the last extension. Pure. */
export function icsNameFromPath(path: string): string {
  const cut = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
  const file = path.slice(cut + 1);
  if (file === '') return ICS_FALLBACK_NAME;
  const dot = file.lastIndexOf('.');
  const name = dot > 0 ? file.slice(0, dot) : file;
  return name !== '' ? name : ICS_FALLBACK_NAME;
}

/** Asks for a calendar file and reads it. Never throws; a cancelled dialog gives every text empty. */
export async function pickIcsFile(files: FilePlatform): Promise<IcsFileResult> {
  try {
    const gateway = createFileGateway(files);
    const path = await gateway.askOpenPath(ICS_FILE_FILTER);
    if (path === null) return { ok: false, text: '', name: '', error: '' };
    const text = stripBom(await gateway.readText(path));
    return { ok: true, text, name: icsNameFromPath(path), error: '' };
  } catch (e) {
    logWarn(TAG, 'read ics file failed', failureText(e));
    return { ok: false, text: '', name: '', error: READ_FILE_FAILED_TEXT };
  }
}
