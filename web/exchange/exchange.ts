// The page's data exchange, assembled once by the start-up over the runtime's ports: the
// automatic backup over the shell's backup folder, export and import through the file gateway,
// the backup text, the import port over the repository facade, and the plain forwards the
// settings and 我的 pages reach the system through (notifications, start at login, crash log).
import type { Autostart } from '../data/autostart';
import type { Notifier } from '../data/notifier';
import type { TaskRepository } from '../data/repository';
import { crashLogStatusText, exportCrashLog, type CrashExportResult } from './crashLog';
import { autoBackupStatus, nativeAutoBackupStore, runAutoBackup, type AutoBackupStatus, type AutoBackupStore } from './autoBackup';
import { gatherExportData, type ExportData, type ExportSource } from './backupDocument';
import type { CommittedCallback } from './exportImport';
import { createFileGateway, type FilePlatform } from './fileGateway';
import type { IcsFetchResult, IcsFileResult } from './icsSource';
import type { ImportPort } from './importer';
import type { ExchangeResult, ExportResult } from './types';
import { createWebDav, type WebDav } from './webdavPort';
import { pageSettingsStorage, type SettingsStorage } from './webdavSettings';
import { logWarn } from '../data/log';
import { APP_VERSION } from '../runtime/version';
import type { HttpFetch } from '../runtime/http';
import type { KeyringPort } from '../runtime/keyring';
import type { Invoke } from '../runtime/runtime';

type TxRepository = Pick<
  TaskRepository,
  | 'queryAllForExport'
  | 'readSnapshot'
  | 'listTags'
  | 'loadAllTaskTagsRaw'
  | 'countTags'
  | 'ensureTag'
  | 'upsertFull'
  | 'writeFullBatch'
  | 'deleteByIds'
  | 'addTaskTag'
  | 'addTaskTagBatch'
  | 'listCategories'
  | 'ensureCategory'
>;

/** The repository facade as the exchange uses it: the facets and the transaction. */
export interface ExchangeRepo extends ExportSource {
  tasks: Pick<TaskRepository, 'queryAllForExport' | 'readSnapshot' | 'upsertFull' | 'writeFullBatch' | 'deleteByIds'>;
  tags: Pick<TaskRepository, 'listTags' | 'loadAllTaskTagsRaw' | 'countTags' | 'ensureTag' | 'addTaskTag' | 'addTaskTagBatch'>;
  categories: Pick<TaskRepository, 'listCategories' | 'ensureCategory'>;
  withTx<T>(fn: (tx: TxRepository) => Promise<T>): Promise<T>;
}

function portOver(facets: ExchangeRepo): ImportPort {
  return {
    queryAllForExport: () => facets.tasks.queryAllForExport(),
    listTags: () => facets.tags.listTags(),
    loadAllTaskTagsRaw: () => facets.tags.loadAllTaskTagsRaw(),
    countTags: () => facets.tags.countTags(),
    ensureTag: (name, createdAt) => facets.tags.ensureTag(name, createdAt),
    upsertFull: (task) => facets.tasks.upsertFull(task),
    writeFullBatch: (writes) => facets.tasks.writeFullBatch(writes),
    deleteByIds: (ids) => facets.tasks.deleteByIds(ids),
    addTaskTag: (taskId, tagId, createdAt) => facets.tags.addTaskTag(taskId, tagId, createdAt),
    addTaskTagBatch: (links, createdAt) => facets.tags.addTaskTagBatch(links, createdAt),
    listCategories: () => facets.categories.listCategories(),
    ensureCategory: (name, color, createdAt) => facets.categories.ensureCategory(name, color, createdAt),
    // The work gets the port of the transaction's own repository.
    withTx: (work) => facets.withTx((tx) => work(portOver(txFacade(tx)))),
  };
}

function txFacade(tx: TxRepository): ExchangeRepo {
  return {
    tasks: tx,
    tags: tx,
    categories: tx,
    withTx: () => Promise.reject(new Error('transaction already open')),
  };
}

/** The import port over the repository facade; its transactions run on the facade's `withTx`. */
export function buildImportPort(repo: ExchangeRepo): ImportPort {
  return portOver(repo);
}

export interface ExchangePorts {
  invoke: Invoke;
  /** Dialogs and file access for export and import. */
  files: FilePlatform;
  /** The shell's backup folder; the one behind `invoke` when missing. */
  backups?: AutoBackupStore;
  /** The data layer's notifier (the settings page's permission state; without `onPermissionChange`: no word of changes). */
  notifier: Pick<Notifier, 'queryPermission' | 'requestPermissionNow'> & Partial<Pick<Notifier, 'onPermissionChange'>>;
  /** The data layer's start at login (without `onAutostartChange`: no word of changes made elsewhere). */
  autostart: Pick<Autostart, 'isAutostartEnabled' | 'setAutostart'> & Partial<Pick<Autostart, 'onAutostartChange'>>;
  /** HTTP for the WebDAV copy and the calendar downloads (the runtime's http service). */
  http: HttpFetch;
  /** Where the WebDAV password is remembered; null: in memory only. */
  keyring: KeyringPort | null;
  /** Web storage of the WebDAV settings and the last import's note; the page's own when missing. */
  storage?: SettingsStorage | null;
}

export interface Exchange extends WebDav {
  /** One run of the daily automatic backup (see `runAutoBackup`). */
  runAutoBackup(repo: ExportSource, now: number): Promise<AutoBackupStatus>;
  autoBackupStatus(): Promise<AutoBackupStatus>;
  /** Writes an export of the kind to a file the user picks. */
  runExport(kind: string, data: ExportData): Promise<ExportResult>;
  /** Imports a backup file the user picks; `onCommitted` (the pages' `bump`) runs once when it committed changes. */
  runImport(port: ImportPort, onCommitted?: CommittedCallback): Promise<ExchangeResult>;
  /** Imports a backup text in hand (the WebDAV copy); `source` names where it came from. */
  runTextImport(port: ImportPort, text: string, source: string, onCommitted?: CommittedCallback): Promise<ExchangeResult>;
  /**
   * Imports a backup as its pieces arrive (a file read as a stream; see `importFromChunks`);
   * `source` names it. Not an import of the person's: it leaves the last import's note alone.
   */
  runChunkImport(port: ImportPort, chunks: AsyncIterable<string>, source: string): Promise<ExchangeResult>;
  /**
   * What the last import (a file or a WebDAV copy, of this run or an earlier one) left out or
   * changed, in its message; null when it took everything as it stood, or before the first import.
   */
  lastImportNote(): ImportNote | null;
  /** Calls `listener` whenever an import ends (with the new note); answers the remover. */
  onImportNote(listener: (note: ImportNote | null) => void): () => void;
  /** The JSON backup text of the whole store. */
  backupJsonText(repo: ExportSource): Promise<string>;
  /** Whether notifications are permitted (the answer the reminders go by). */
  notificationPermission(): Promise<boolean>;
  /** Asks the system for the notification permission; true when granted. */
  requestNotificationPermission(): Promise<boolean>;
  /** Calls `listener` whenever the notification permission may have changed (a server came or went); answers the remover. */
  onNotificationChange?(listener: () => void): () => void;
  /** Whether start at login is on (false on failure). */
  autostartEnabled(): Promise<boolean>;
  /** Switches start at login; true when the change was made. */
  setAutostart(on: boolean): Promise<boolean>;
  /**
   * Calls `listener` after each attempt to switch start at login, from wherever it came (the
   * tray's item among them); answers the remover. Missing: changes are not told.
   */
  onAutostartChange?(listener: () => void): () => void;
  /** "暂无" or "已记录 N 份". */
  crashLogStatusText(): Promise<string>;
  /** Saves the newest crash record where the user picks. */
  exportCrashLog(): Promise<CrashExportResult>;
  /** Downloads the calendar text of a subscription address (see `fetchIcsText`). */
  fetchIcsText(url: string): Promise<IcsFetchResult>;
  /** Asks for a calendar file and reads it (see `pickIcsFile`). */
  pickIcsFile(): Promise<IcsFileResult>;
}

// The readers and writers of backups, exports and calendar files are modules of their own, loaded
// at their first use: the page's start parses none of them.
const exportImport = () => import('./exportImport');
const icsSource = () => import('./icsSource');

/** The message of an import that left something out or changed it on the way, and when it ended. */
export interface ImportNote {
  message: string;
  at: number;
}

/** Where the note of the last import is kept between runs (web storage). */
export const IMPORT_NOTE_KEY = 'mirv.import.note';

/** A stored note as it was written, or null for anything else. */
function readImportNote(storage: SettingsStorage | null): ImportNote | null {
  if (!storage) return null;
  try {
    const raw = storage.getItem(IMPORT_NOTE_KEY);
    if (raw === null) return null;
    const v = JSON.parse(raw) as Partial<ImportNote> | null;
    if (!v || typeof v.message !== 'string' || v.message === '' || typeof v.at !== 'number' || !(v.at > 0)) return null;
    return { message: v.message, at: v.at };
  } catch (e) {
    logWarn('[exchange]', 'import note unreadable', e);
    return null;
  }
}

function keepImportNote(storage: SettingsStorage | null, note: ImportNote | null): void {
  if (!storage) return;
  try {
    if (note) storage.setItem(IMPORT_NOTE_KEY, JSON.stringify(note));
    else storage.removeItem(IMPORT_NOTE_KEY);
  } catch (e) {
    logWarn('[exchange]', 'import note not kept', e);
  }
}

/**
 * The note of the last import: kept in `storage` (null: for the page's run only) until the next
 * import that ran replaces it, so that a restart does not lose it.
 */
export function importNotes(storage: SettingsStorage | null = null) {
  let note: ImportNote | null = readImportNote(storage);
  const listeners = new Set<(note: ImportNote | null) => void>();
  return {
    current: () => note,
    listen(listener: (note: ImportNote | null) => void): () => void {
      listeners.add(listener);
      return () => void listeners.delete(listener);
    },
    /** Notes the result of an import (a canceled one changes nothing); answers it. */
    async after(result: Promise<ExchangeResult>): Promise<ExchangeResult> {
      const r = await result;
      if (r.status === 'canceled') return r;
      const { leftOutText } = await exportImport();
      note = r.status === 'ok' && r.leftOut && leftOutText(r.leftOut) !== '' ? { message: r.message, at: Date.now() } : null;
      keepImportNote(storage, note);
      for (const listener of [...listeners]) listener(note);
      return r;
    },
  };
}

export function createExchange(ports: ExchangePorts): Exchange {
  const store = ports.backups ?? nativeAutoBackupStore(ports.invoke);
  const webdav = createWebDav({ http: ports.http, keyring: ports.keyring, storage: ports.storage });
  const notes = importNotes(ports.storage === undefined ? pageSettingsStorage() : ports.storage);
  // Each run gets a gateway of its own (it holds no state) and reads the clock once.
  return {
    ...webdav,
    runAutoBackup: (repo, now) => runAutoBackup(repo, now, store),
    autoBackupStatus: () => autoBackupStatus(store),
    runExport: async (kind, data) =>
      (await exportImport()).exportToFile(createFileGateway(ports.files), kind, data, Date.now(), APP_VERSION),
    runImport: (port, onCommitted) =>
      notes.after(
        exportImport().then((io) => io.importFromFile(createFileGateway(ports.files), port, Date.now(), APP_VERSION, onCommitted)),
      ),
    runTextImport: (port, text, source, onCommitted) =>
      notes.after(exportImport().then((io) => io.importFromText(port, text, source, Date.now(), APP_VERSION, onCommitted))),
    runChunkImport: async (port, chunks, source) => (await exportImport()).importFromChunks(port, chunks, source, Date.now(), APP_VERSION),
    lastImportNote: () => notes.current(),
    onImportNote: (listener) => notes.listen(listener),
    async backupJsonText(repo) {
      const [data, io] = await Promise.all([gatherExportData(repo), exportImport()]);
      return io.buildExportPayload('json', data, Date.now(), APP_VERSION).text;
    },
    notificationPermission: () => ports.notifier.queryPermission(),
    requestNotificationPermission: () => ports.notifier.requestPermissionNow(),
    onNotificationChange: (listener) => ports.notifier.onPermissionChange?.(listener) ?? (() => undefined),
    autostartEnabled: () => ports.autostart.isAutostartEnabled(),
    setAutostart: (on) => ports.autostart.setAutostart(on),
    onAutostartChange: (listener) => ports.autostart.onAutostartChange?.(listener) ?? (() => undefined),
    crashLogStatusText: () => crashLogStatusText(ports.invoke),
    exportCrashLog: () => exportCrashLog({ invoke: ports.invoke, saveDialog: (options) => ports.files.saveDialog(options) }),
    fetchIcsText: async (url) => (await icsSource()).fetchIcsText(ports.http, url),
    pickIcsFile: async () => (await icsSource()).pickIcsFile(ports.files),
  };
}
