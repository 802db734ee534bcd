// Export and import flows: an export kind written to a file the user picks (never over an
// existing file), and a JSON backup read from a picked file or from a text in hand and merged
// by the importer inside one database transaction. Every outcome is a result record with a
// ready-made message; only a failure while the export text is built is thrown.
import { startOfDay } from '../data/dates';
import { logError, logWarn } from '../data/log';
import { buildBackupDocument, serializeBackupDocument, type ExportData } from './backupDocument';
import { buildCsv } from './csvWriter';
import { buildIcs } from './icsWriter';
import { buildMarkdown } from './markdownWriter';
import type { FileFilter, FileGateway } from './fileGateway';
import { holdsOf, importJson, importRead, readBackupChunks, type ImportPort, type ReadBackup } from './importer';
import {
  emptyImportCounts,
  type ExchangeResult,
  type ExchangeStatus,
  type ExportKind,
  type ExportResult,
  type ImportCounts,
  type ImportLeftOut,
  type ImportResult,
} from './types';

const TAG = '[exportImport]';

/** Why a file is no backup to read in: the words the import and the restore of a damaged store share. */
export const NOT_A_BACKUP_TEXT = '不是 Mirv 备份';
export const NEWER_BACKUP_TEXT = '备份版本过高';
export const BAD_FORMAT_MESSAGE = `文件格式不符，未做任何修改（${NOT_A_BACKUP_TEXT}，或${NEWER_BACKUP_TEXT}）`;
export const WRITE_FAILED_MESSAGE = '无法写入该位置，请换一个位置（如桌面或文档）';
export const READ_FAILED_MESSAGE = '无法读取该文件，可能已被移动或没有读取权限';
export const EXPORTED_PREFIX = '已导出到 ';
/** Highest suffix tried for a free file name ("-2" … "-99"). */
export const FREE_NAME_LIMIT = 99;

export interface ExportPayload {
  kind: string;
  text: string;
  fileName: string;
  filter: FileFilter;
}

/** Text writers of the kinds other than json: (data, now) → the file's text. */
export type ExportTextWriter = (data: ExportData, now: number) => string;

/**
 * The CSV, Markdown and calendar writers, by kind. The calendar writer's counts of written and
 * skipped tasks are not used by the export.
 */
export const exportTextWriters: Readonly<Record<'csv' | 'md' | 'ics', ExportTextWriter>> = Object.freeze({
  csv: (d: ExportData) => buildCsv(d.tasks, d.taskTags, d.categories),
  md: (d: ExportData, now: number) => buildMarkdown(d.tasks, d.taskTags, now, d.categories),
  ics: (d: ExportData, now: number) => buildIcs(d.tasks, now).text,
});

type KnownKind = ExportKind;

function knownKind(kind: string): KnownKind {
  return kind === 'csv' || kind === 'md' || kind === 'ics' ? kind : 'json';
}

export function fileFilterFor(kind: string): FileFilter {
  switch (knownKind(kind)) {
    case 'csv':
      return { name: 'CSV 表格', extensions: ['csv'] };
    case 'md':
      return { name: 'Markdown', extensions: ['md'] };
    case 'ics':
      return { name: '日历', extensions: ['ics'] };
    default:
      return { name: 'Mirv 备份', extensions: ['json'] };
  }
}

function pad(n: number, width: number): string {
  return String(n).padStart(width, '0');
}

/**
 * Local date, "-", then the time elapsed since that day's local midnight as HHMMSS (so on a
 * day with a clock change it differs from the wall clock, and can reach 24 hours or more).
 */
export function exportStamp(now: number): string {
  const d = new Date(now);
  const date = pad(d.getFullYear(), 4) + pad(d.getMonth() + 1, 2) + pad(d.getDate(), 2);
  const elapsed = Math.floor((now - startOfDay(now)) / 1000);
  const h = Math.floor(elapsed / 3600);
  const m = Math.floor((elapsed - h * 3600) / 60);
  const s = elapsed - h * 3600 - m * 60;
  return date + '-' + pad(h, 2) + pad(m, 2) + pad(s, 2);
}

export function exportFileName(kind: string, now: number): string {
  const stamp = exportStamp(now);
  switch (knownKind(kind)) {
    case 'csv':
      return 'mirv-tasks-' + stamp + '.csv';
    case 'md':
      return 'mirv-tasks-' + stamp + '.md';
    case 'ics':
      return 'mirv-calendar-' + stamp + '.ics';
    default:
      return 'mirv-backup-' + stamp + '.json';
  }
}

export function buildExportPayload(kind: string, data: ExportData, now: number, version: string): ExportPayload {
  const k = knownKind(kind);
  const text =
    k === 'json'
      ? serializeBackupDocument(buildBackupDocument(data.tasks, data.tags, data.taskTags, now, version, data.categories))
      : exportTextWriters[k](data, now);
  return { kind, text, fileName: exportFileName(kind, now), filter: fileFilterFor(kind) };
}

/** "-N" before the last "." of the file name, or at its end when the name has no usable ".". */
export function suffixedPath(path: string, n: number): string {
  if (n <= 1) return path;
  const nameStart = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\')) + 1;
  const dot = path.lastIndexOf('.');
  if (dot > nameStart) return path.slice(0, dot) + '-' + String(n) + path.slice(dot);
  return path + '-' + String(n);
}

/**
 * Whether a file is at the path. When the question cannot be answered the path counts as
 * taken: writing to it could replace a file.
 */
export async function probeExists(gateway: FileGateway, path: string): Promise<boolean> {
  try {
    return await gateway.exists(path);
  } catch (e) {
    logWarn(TAG, 'exists failed', e);
    return true;
  }
}

/** The chosen path when free, else its first free "-N" form (N from 2); null when none is. */
export async function findFreePath(gateway: FileGateway, chosen: string): Promise<string | null> {
  for (let n = 1; n <= FREE_NAME_LIMIT; n++) {
    const candidate = suffixedPath(chosen, n);
    if (!(await probeExists(gateway, candidate))) return candidate;
  }
  return null;
}

export async function exportToFile(
  gateway: FileGateway,
  kind: string,
  data: ExportData,
  now: number,
  version: string,
): Promise<ExportResult> {
  const payload = buildExportPayload(kind, data, now, version);
  const failed: ExportResult = { status: 'failed', kind, path: '', message: WRITE_FAILED_MESSAGE };
  let chosen: string | null;
  try {
    chosen = await gateway.askSavePath(payload.fileName, payload.filter);
  } catch (e) {
    logError(TAG, 'save dialog failed', e);
    return failed;
  }
  if (!chosen) return { status: 'canceled', kind, path: '', message: '' };
  const target = await findFreePath(gateway, chosen);
  if (target === null) {
    logError(TAG, 'write failed', `no free file name beside ${chosen}`);
    return failed;
  }
  try {
    await gateway.writeText(target, payload.text);
  } catch (e) {
    logError(TAG, 'write failed', e);
    return failed;
  }
  return { status: 'ok', kind, path: target, message: EXPORTED_PREFIX + target };
}

export function stripBom(text: string): string {
  return text.charCodeAt(0) === 0xfeff ? text.slice(1) : text;
}

/** The kinds of change an import makes to a record it takes in: what was so, and what it becomes. */
const CHANGES: readonly [keyof ImportLeftOut, string, string][] = [
  ['uncategorized', '个任务的分类不在备份里', '归入未分类'],
  ['orphaned', '个子任务的上级任务不在', '改为独立任务'],
  ['undated', '个任务的截止日期早于 1970 年', '改为没有截止日期'],
];

/**
 * What an import left out and what it changed, in the person's words: one item per kind of
 * record left out (with its count) and one sentence per kind of change, said of changes made
 * ("已…"), or, with `made` false, of changes a restore not carried out would make
 * ("恢复后会…"); empty lists when it took everything as it stood.
 */
export function leftOutParts(leftOut: ImportLeftOut, made = true): { missing: string[]; changed: string[] } {
  const missing: string[] = [];
  const note = (n: number, text: string) => {
    if (n > 0) missing.push(`${n} ${text}`);
  };
  note(leftOut.tasks, '条任务内容无效');
  note(leftOut.tasksFailed, '条任务写入失败');
  note(leftOut.categories, '个分类名称无效');
  note(leftOut.tags, '个标签名称无效或超出 200 个的上限');
  note(leftOut.links, '条标签关联内容无效');
  note(leftOut.linksUnplaced, '条标签关联的任务或标签不存在');
  note(leftOut.linksFailed, '条标签关联写入失败');
  const changed = CHANGES.filter(([k]) => leftOut[k] > 0).map(
    ([k, was, becomes]) => `${leftOut[k]} ${was}，${made ? '已' : '恢复后会'}${becomes}`,
  );
  return { missing, changed };
}

/** Said after the counts of an import that left the store as it was. */
export const NOTHING_CHANGED_TEXT = '本机数据没有变化';
/** Heads what was left out of an import. */
export const LEFT_OUT_HEAD = '未导入：';
/** Heads the records an import took in changed. */
export const CHANGED_HEAD = '已导入但有改动：';

/**
 * What an import left out or changed, in the person's words: "" when it took everything as it
 * stood, else "。未导入：…" for the records left out and "。已导入但有改动：…" for those it took
 * in changed.
 */
export function leftOutText(leftOut: ImportLeftOut): string {
  const { missing, changed } = leftOutParts(leftOut);
  return (
    (missing.length > 0 ? `。${LEFT_OUT_HEAD}${missing.join('，')}` : '') +
    (changed.length > 0 ? `。${CHANGED_HEAD}${changed.join('；')}` : '')
  );
}

/**
 * The message of an import's outcome. For "ok": the counts; that nothing changed when `changed`
 * is false; then what was left out or changed (see leftOutText).
 */
export function importMessage(status: string, counts: ImportCounts, leftOut?: ImportLeftOut, changed?: boolean): string {
  switch (status as ExchangeStatus) {
    case 'ok':
      return (
        `导入完成：新增 ${counts.added} · 更新 ${counts.updated} · 跳过 ${counts.skipped}` +
        ` · 标签 ${counts.tagsAdded} · 关联 ${counts.linksAdded}` +
        (changed === false ? `。${NOTHING_CHANGED_TEXT}` : '') +
        (leftOut ? leftOutText(leftOut) : '')
      );
    case 'bad-format':
      return BAD_FORMAT_MESSAGE;
    case 'failed-rolled-back':
      // The rollback restores the tasks only; what the import created besides them stays.
      return '导入失败，任务已回滚到导入前的状态（新建的分类、标签和关联仍保留）';
    case 'failed-clean':
      return '导入失败，你的数据没有被修改';
    case 'failed':
      return '导入失败，部分数据可能已写入，请检查任务列表后重试';
    default:
      return '';
  }
}

function emptyResult(status: ExchangeStatus, path: string, message: string): ExchangeResult {
  return { status, path, message, total: 0, counts: emptyImportCounts(), ms: 0 };
}

/** Called once after an import whose transaction committed changes (the pages' refresh). */
export type CommittedCallback = () => void;

/** The port with a note of whether any write operation was carried out through it. */
function watchWrites(port: ImportPort): { port: ImportPort; wrote: () => boolean } {
  let wrote = false;
  const mark = async <T>(pending: Promise<T>): Promise<T> => {
    const value = await pending;
    wrote = true;
    return value;
  };
  const watched: ImportPort = {
    queryAllForExport: () => port.queryAllForExport(),
    listTags: () => port.listTags(),
    loadAllTaskTagsRaw: () => port.loadAllTaskTagsRaw(),
    countTags: () => port.countTags(),
    ensureTag: (name, createdAt) => mark(port.ensureTag(name, createdAt)),
    upsertFull: (task) => mark(port.upsertFull(task)),
    deleteByIds: (ids) => mark(port.deleteByIds(ids)),
    addTaskTag: (taskId, tagId, createdAt) => mark(port.addTaskTag(taskId, tagId, createdAt)),
    listCategories: () => port.listCategories(),
    ensureCategory: (name, color, createdAt) => mark(port.ensureCategory(name, color, createdAt)),
    withTx: (work) => port.withTx(work),
  };
  if (port.cancelReminder) watched.cancelReminder = (id) => port.cancelReminder!(id);
  if (port.writeFullBatch) watched.writeFullBatch = (writes) => mark(port.writeFullBatch!(writes));
  if (port.addTaskTagBatch) watched.addTaskTagBatch = (links, createdAt) => mark(port.addTaskTagBatch!(links, createdAt));
  return { port: watched, wrote: () => wrote };
}

/**
 * The common end of the import entries: the importer inside one transaction. Whatever status
 * the importer reports is committed; only a throw rolls the transaction back. `onCommitted`
 * runs when the committed transaction carried writes (or the import reports "ok").
 */
async function importInTransaction(
  port: ImportPort,
  work: (tx: ImportPort) => Promise<ImportResult>,
  path: string,
  onCommitted?: CommittedCallback,
): Promise<ExchangeResult> {
  let wrote = false;
  let result;
  try {
    result = await port.withTx(async (tx) => {
      const watch = watchWrites(tx);
      const r = await work(watch.port);
      wrote = watch.wrote();
      return r;
    });
  } catch (e) {
    logError(TAG, 'import transaction failed', e);
    return emptyResult('failed-clean', path, importMessage('failed-clean', emptyImportCounts()));
  }
  if (onCommitted && (wrote || result.status === 'ok')) {
    try {
      onCommitted();
    } catch (e) {
      logWarn(TAG, 'refresh failed', e);
    }
  }
  return {
    status: result.status,
    path,
    message: importMessage(result.status, result.counts, result.leftOut, result.changed),
    total: result.total,
    counts: result.counts,
    ms: result.ms,
    ...(result.leftOut ? { leftOut: result.leftOut } : {}),
    ...(result.changed !== undefined ? { changed: result.changed } : {}),
  };
}

/** A backup text in hand, merged inside one transaction (see importInTransaction). */
export function importBackupText(
  port: ImportPort,
  text: string,
  path: string,
  now: number,
  version: string,
  onCommitted?: CommittedCallback,
): Promise<ExchangeResult> {
  return importInTransaction(port, (tx) => importJson(tx, text, now, version), path, onCommitted);
}

async function* wholeText(text: Promise<string>): AsyncGenerator<string> {
  yield await text;
}

/** The pieces without one leading U+FEFF (what stripBom does to the whole text). */
async function* withoutBom(chunks: AsyncIterable<string>): AsyncGenerator<string> {
  let first = true;
  for await (const chunk of chunks) {
    if (first && chunk !== '') {
      first = false;
      yield stripBom(chunk);
    } else if (chunk !== '') {
      yield chunk;
    }
  }
}

/**
 * Imports a backup file the user picks. The file is read as its bytes arrive and checked row by
 * row on the way (only the validated rows are kept); the merge then runs in one transaction.
 */
export async function importFromFile(
  gateway: FileGateway,
  port: ImportPort,
  now: number,
  version: string,
  onCommitted?: CommittedCallback,
): Promise<ExchangeResult> {
  let path: string | null;
  try {
    path = await gateway.askOpenPath(fileFilterFor('json'));
  } catch (e) {
    logError(TAG, 'open dialog failed', e);
    return emptyResult('failed-clean', '', READ_FAILED_MESSAGE);
  }
  if (!path) return emptyResult('canceled', '', '');
  const chunks = gateway.readChunks ? gateway.readChunks(path) : wholeText(gateway.readText(path));
  return importFromChunks(port, chunks, path, now, version, onCommitted);
}

/**
 * Imports a backup text as its pieces arrive (a file as it is read), checked row by row on the
 * way with only the validated rows kept; the merge then runs in one transaction. The result
 * also says what the backup's valid rows come to (`holds`). A failure of the read is
 * "failed-clean" with the read message.
 */
export async function importFromChunks(
  port: ImportPort,
  chunks: AsyncIterable<string>,
  path: string,
  now: number,
  version: string,
  onCommitted?: CommittedCallback,
): Promise<ExchangeResult> {
  const started = Date.now();
  let read: ReadBackup;
  try {
    read = await readBackupChunks(withoutBom(chunks), now);
  } catch (e) {
    logError(TAG, 'read failed', e);
    return emptyResult('failed-clean', path, READ_FAILED_MESSAGE);
  }
  mark(IMPORT_READ_MARK);
  const result = await importInTransaction(port, (tx) => importRead(tx, read, now, version, started), path, onCommitted);
  mark(IMPORT_WRITTEN_MARK);
  return 'valid' in read ? { ...result, holds: holdsOf(read.valid) } : result;
}

/** User-timing marks of a file import: the file read and checked, the merge ended. */
export const IMPORT_READ_MARK = 'import-read';
export const IMPORT_WRITTEN_MARK = 'import-written';

function mark(name: string): void {
  try {
    performance.mark(name);
  } catch {
    /* no user timing here */
  }
}

export function importFromText(
  port: ImportPort,
  text: string,
  label: string,
  now: number,
  version: string,
  onCommitted?: CommittedCallback,
): Promise<ExchangeResult> {
  return importBackupText(port, stripBom(text), label, now, version, onCommitted);
}
