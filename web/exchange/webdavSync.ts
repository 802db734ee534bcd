// The four copy operations between the task store and the one backup file on the user's WebDAV
// server (connection test, probe of the remote file, upload, download with a check of the
// received text), the remote-newer hint, and the rules of the two sync stamps. None of them
// writes the settings, the database or a local file, and none fails by throwing: statuses and
// failed requests come back as outcomes.
import { logWarn } from '../data/log';
import type { HttpFetch, HttpResponse } from '../runtime/http';
import {
  davRequest,
  describeOperationStatus,
  describeRequestError,
  failedOutcome,
  formatSyncStamp,
  parseHttpDate,
  resolveDavTarget,
  successOutcome,
  trimDav,
  type DavMessage,
  type WebDavOutcome,
} from './webdavClient';
import type { WebDavSettings } from './webdavSettings';

const TAG = '[WebDav]';

/** The body of the connection test's PROPFIND, byte for byte. */
export const PROPFIND_BODY =
  '<?xml version="1.0" encoding="utf-8"?><D:propfind xmlns:D="DAV:"><D:prop><D:resourcetype/><D:getcontentlength/><D:getlastmodified/></D:prop></D:propfind>';

/** The backup version this program writes and reads. */
const BACKUP_VERSION = 1;

/** The response's Content-Length as a number; 0 when absent, not a number or not above 0. */
function contentLength(response: HttpResponse): number {
  const n = Number(response.headers.get('Content-Length') ?? '');
  return Number.isFinite(n) && n > 0 ? n : 0;
}

function lastModified(response: HttpResponse): number {
  return parseHttpDate(response.headers.get('Last-Modified'));
}

/** Sends the request; a failure becomes the outcome of `describeRequestError` behind `prefix`. */
async function send(
  http: HttpFetch,
  url: string,
  method: string,
  headers: Record<string, string>,
  body: string | undefined,
  authorization: string,
  prefix = '',
): Promise<HttpResponse | WebDavOutcome> {
  try {
    return await davRequest(http, url, method, headers, body, authorization);
  } catch (e) {
    // The runtime's own words (in English) go to the log; the page gets the Chinese text.
    logWarn(TAG, method + ' failed', e);
    const d = describeRequestError(e);
    return failedOutcome(d.kind, prefix + d.text);
  }
}

function isOutcome(value: HttpResponse | WebDavOutcome): value is WebDavOutcome {
  return 'kind' in value;
}

/** PROPFIND to the base URL; only a refused PROPFIND (405, 501) is followed by HEAD to the file. */
export async function testWebDavConnection(settings: WebDavSettings, http: HttpFetch): Promise<WebDavOutcome> {
  const target = resolveDavTarget(settings);
  if (!target.ok) return target.outcome;
  const propfind = await send(
    http,
    target.baseUrl,
    'PROPFIND',
    { Depth: '0', 'Content-Type': 'application/xml; charset=utf-8' },
    PROPFIND_BODY,
    target.authorization,
  );
  if (isOutcome(propfind)) return propfind;
  if (propfind.status === 207 || propfind.status === 200) return successOutcome(propfind.status, '连接正常，目录可访问');
  if (propfind.status !== 405 && propfind.status !== 501) {
    const d = describeOperationStatus('test', propfind.status);
    return failedOutcome(d.kind, d.text, propfind.status);
  }
  const head = await send(http, target.fileUrl, 'HEAD', {}, undefined, target.authorization);
  if (isOutcome(head)) return head;
  if (head.status === 200 || head.status === 206) {
    const length = head.headers.get('Content-Length') ?? '0';
    return successOutcome(head.status, `连接正常，已找到远端备份（${length} 字节）`, { remoteModified: lastModified(head) });
  }
  if (head.status === 404) return successOutcome(404, '连接正常（服务器不支持 PROPFIND；目录可写，远端还没有备份文件）');
  const d = describeOperationStatus('test', head.status);
  return failedOutcome(d.kind, d.text, head.status);
}

/** HEAD to the file URL: the remote file's modification time and size. */
export async function probeRemoteBackup(settings: WebDavSettings, http: HttpFetch): Promise<WebDavOutcome> {
  const target = resolveDavTarget(settings);
  if (!target.ok) return target.outcome;
  const head = await send(http, target.fileUrl, 'HEAD', {}, undefined, target.authorization);
  if (isOutcome(head)) return head;
  if (head.status === 200 || head.status === 206) {
    return successOutcome(head.status, '', { remoteModified: lastModified(head), remoteSize: contentLength(head) });
  }
  if (head.status === 404) return failedOutcome('notfound', '远端还没有备份文件，请先点「上传」', 404);
  // A server that refuses HEAD does not block a download.
  if (head.status === 405 || head.status === 501) return successOutcome(head.status, '');
  const d = describeOperationStatus('probe', head.status);
  return failedOutcome(d.kind, d.text, head.status);
}

/** PUT of the backup text to the file URL, replacing what is there. */
export async function uploadBackup(
  settings: WebDavSettings,
  text: string,
  http: HttpFetch,
  clock: () => number = Date.now,
): Promise<WebDavOutcome> {
  const target = resolveDavTarget(settings);
  if (!target.ok) return target.outcome;
  const put = await send(
    http,
    target.fileUrl,
    'PUT',
    { 'Content-Type': 'application/json; charset=utf-8' },
    text,
    target.authorization,
    '上传失败：',
  );
  if (isOutcome(put)) return put;
  if (put.status === 200 || put.status === 201 || put.status === 204) {
    const answeredAt = clock();
    const size = contentLength(put);
    return successOutcome(put.status, `已上传到远端（${target.fileUrl}）`, {
      remoteModified: answeredAt,
      remoteSize: size > 0 ? size : text.length,
    });
  }
  const d = describeOperationStatus('upload', put.status);
  // The table's 409 text speaks of the upload already.
  const message = d.text.startsWith('上传失败：') ? d.text : '上传失败：' + d.text;
  return failedOutcome(d.kind, message, put.status);
}

/** GET of the file URL; the received text when it is a backup this program can read. */
export async function downloadBackup(settings: WebDavSettings, http: HttpFetch): Promise<WebDavOutcome> {
  const target = resolveDavTarget(settings);
  if (!target.ok) return target.outcome;
  const get = await send(http, target.fileUrl, 'GET', {}, undefined, target.authorization, '下载失败：');
  if (isOutcome(get)) return get;
  if (get.status !== 200 && get.status !== 206) {
    const d = describeOperationStatus('download', get.status);
    return failedOutcome(d.kind, '下载失败：' + d.text, get.status);
  }
  let text: string;
  try {
    // Bounded by the runtime: a body that stalls or grows too large fails here.
    text = await get.text();
  } catch (e) {
    logWarn(TAG, 'download body failed', e);
    const d = describeRequestError(e);
    return failedOutcome(d.kind, '下载失败：' + d.text);
  }
  const verdict = checkBackupText(text);
  if (verdict.kind !== 'ok') return failedOutcome(verdict.kind, verdict.text, get.status);
  return successOutcome(get.status, verdict.text, { remoteModified: lastModified(get), remoteSize: text.length, text });
}

/** Whether a downloaded text can be handed to the import (the first failing step decides). */
export function checkBackupText(text: string): DavMessage {
  const body = trimDav(text.startsWith('\uFEFF') ? text.slice(1) : text);
  if (!body) return { kind: 'notfound', text: '远端文件是空的，没有可导入的内容' };
  let value: unknown;
  try {
    value = JSON.parse(body);
  } catch {
    return { kind: 'http', text: '远端内容不是 JSON（可能是登录页 / 错误页 HTML），已放弃导入' };
  }
  if (value === null || typeof value !== 'object') return { kind: 'http', text: '远端内容不是 Mirv 备份（顶层不是对象）' };
  const doc = value as Record<string, unknown>;
  if (doc.format !== 'mirv-backup') return { kind: 'http', text: '远端内容不是 Mirv 备份（缺少 format 标记）' };
  if (typeof doc.version === 'number' && doc.version > BACKUP_VERSION) {
    return { kind: 'http', text: `远端备份来自更高版本（v${String(doc.version)}），请升级本机后再下载` };
  }
  return { kind: 'ok', text: '远端备份格式正确' };
}

/** The hint put into a confirmation when the remote file changed after the last sync; empty otherwise. */
export function remoteNewerHint(remoteModified: number, lastSyncAt: number): string {
  if (!(remoteModified > 0) || !(lastSyncAt > 0) || remoteModified <= lastSyncAt) return '';
  return `远端更新于 ${formatSyncStamp(remoteModified)}，本机上次同步是 ${formatSyncStamp(lastSyncAt)}`;
}

// ---- the sync stamps ----------------------------------------------------------------------------

/** The settings with a sync recorded at `now`, the remote file's time noted as `remoteModified`. */
export function withSyncRecorded(settings: WebDavSettings, now: number, remoteModified: number): WebDavSettings {
  return { ...settings, lastSyncAt: now, lastRemoteModified: remoteModified };
}

/** The remote time a download records: the download's own, else the probe's (which may be 0). */
export function downloadRemoteStamp(download: WebDavOutcome, probeRemoteModified: number): number {
  return download.remoteModified > 0 ? download.remoteModified : probeRemoteModified;
}
