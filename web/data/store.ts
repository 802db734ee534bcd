// How mirv.db stands, as the native half keeps it for every page (`store_status`): a file this
// user cannot write (read-only), one found damaged (at the open, at any statement, or by the
// integrity check that runs after the start), one it cannot use at all (another user's, no
// permission). The texts the pages show for each, the refusal texts a write answers with, and
// setting a damaged file aside for a new store (`store_set_aside`, main window only).
import { errorText, logWarn } from './log';
import { STORE_STATE_EVENT } from '../runtime/eventNames';
import type { EventPort, Invoke, UnlistenFn } from '../runtime/runtime';

export type StoreState = 'ok' | 'read_only' | 'damaged' | 'unusable';
export type StoreCause =
  | ''
  | 'read_only_file'
  | 'read_only_disk'
  | 'other_owner'
  | 'no_permission'
  | 'link'
  | 'folder'
  | 'not_regular'
  | 'damaged'
  /** The integrity check could not run (state 'unusable'): writes are held back until it has passed. */
  | 'unchecked'
  /** Another program holds the file (state 'unusable'): nothing is written until an open gets through. */
  | 'busy';

export interface StoreStatus {
  state: StoreState;
  /** The integrity check has answered. */
  checked: boolean;
  cause: StoreCause;
  /** The file owner's user name (other_owner). */
  owner: string;
  /** The user the program runs as. */
  user: string;
  /** The companion of mirv.db the cause concerns ("-wal", "-shm", "-journal"); none for mirv.db itself. */
  part?: string;
  /** How a restore from a backup stands in this run; none: nothing to say. */
  restore?: RestoreStanding;
  /**
   * Logs of committed changes set aside beside mirv.db (the log files of a store that was written
   * over with another database, or that a run left beside another file), in this run or an
   * earlier one, that the person has not seen yet; none: nothing to tell.
   */
  logsAside?: SetAsideLog[];
}

/** A log of committed changes set aside, as the native half lists it until the person has seen it. */
export interface SetAsideLog {
  /** The log file as it lies now: its full path, ending in "-wal" or "-journal". */
  path: string;
  /** A write-ahead log, or a rollback journal. */
  kind: 'wal' | 'journal';
  /** What it holds: a write-ahead log's transactions, a rollback journal's pages. */
  changes: number;
  /** When it was set aside (ms since the epoch; 0 when not told). */
  at: number;
}

/**
 * What the start did with a restore that a stop interrupted: '' nothing to say, 'finished' (the
 * restored store is in place), 'failed' (its renames could not be finished: the marker stays),
 * or the marker set aside: it could not be read ('marker_unreadable'), it is not the user's own
 * or named other files or a mirv.db that is not the damaged one ('marker_refused'), or the
 * restored store did not pass its new check ('staged_refused'). Nothing was moved then, but what
 * an earlier run had set aside of the damaged store may have been moved back (`movedBack`).
 */
export type RestoreSettled = '' | 'finished' | 'failed' | 'marker_unreadable' | 'marker_refused' | 'staged_refused';

export interface RestoreStanding {
  /** A swap of the restored store has begun and not ended: only a restart goes on. */
  unfinished: boolean;
  settled: RestoreSettled;
  /** The name the marker was set aside under ('' when it was not). */
  marker: string;
  /**
   * The damaged store's name beside mirv.db: where it went ('finished'), or where a part of it
   * stays ('' when none).
   */
  aside?: string;
  /** What an earlier run had set aside of the damaged store was moved back to mirv.db's names. */
  movedBack?: boolean;
  /** The name of a file, not the program's, that stands where one of its files must go ('failed'). */
  blocker?: string;
  /** The marker was refused because it is not a private file of this user. */
  foreignMarker?: boolean;
}

export const RESTORE_NONE: Readonly<RestoreStanding> = Object.freeze({ unfinished: false, settled: '', marker: '' });

export const STORE_OK: Readonly<StoreStatus> = Object.freeze({ state: 'ok', checked: false, cause: '', owner: '', user: '', part: '' });

/** How long a page waits for the integrity check before it goes on without its answer. */
export const STORE_CHECK_WAIT_MS = 120_000;

/** What a write answers while the file must not be written (the native half's words). */
export const READ_ONLY_REFUSAL = '数据库文件只读，改动无法保存';
export const DAMAGED_REFUSAL = '数据库文件已损坏，改动无法保存';
export const UNCHECKED_REFUSAL = '数据库文件未能完成检查，改动无法保存';
/** mirv.db was moved away or replaced while the program ran, and a write met the old file. */
export const REPLACED_REFUSAL = '数据库文件已被移走或替换，改动无法保存';
/** Another program holds mirv.db (a lock kept past the busy timeout): nothing was written. */
export const BUSY_REFUSAL = '另一个程序正在使用数据库文件，改动没有保存，请稍后重试';
/** Another program is writing mirv.db now (a copy over it under way): nothing was written. */
export const REWRITING_REFUSAL = '另一个程序正在改写数据库文件，改动没有保存，请稍后重试';
/** The disk has no room for the change. */
export const FULL_REFUSAL = '磁盘空间不足，改动没有保存';
/** The same causes for a read that could not be made (the native half's words). */
export const DAMAGED_READ_REFUSAL = '数据库文件已损坏，无法读取';
/** A read met a file no longer at mirv.db's place: as `REPLACED_REFUSAL`, the file there may be another one now. */
export const REPLACED_READ_REFUSAL = '数据库文件已被移走或替换，无法读取';
export const BUSY_READ_REFUSAL = '另一个程序正在使用数据库文件，暂时无法读取，请稍后重试';
export const REWRITING_READ_REFUSAL = '另一个程序正在改写数据库文件，暂时无法读取，请稍后重试';
const REFUSALS = [
  READ_ONLY_REFUSAL,
  DAMAGED_REFUSAL,
  UNCHECKED_REFUSAL,
  REPLACED_REFUSAL,
  BUSY_REFUSAL,
  REWRITING_REFUSAL,
  FULL_REFUSAL,
  DAMAGED_READ_REFUSAL,
  REPLACED_READ_REFUSAL,
  BUSY_READ_REFUSAL,
  REWRITING_READ_REFUSAL,
];
/** The refusals that say another program holds mirv.db, or writes it, now: worth waiting for. */
const HELD_REFUSALS = [BUSY_REFUSAL, REWRITING_REFUSAL, BUSY_READ_REFUSAL, REWRITING_READ_REFUSAL];
/** The refusals that say the file at mirv.db's place is not the one a statement was for. */
const REPLACED_REFUSALS = [REPLACED_REFUSAL, REPLACED_READ_REFUSAL];

const STATES: readonly StoreState[] = ['ok', 'read_only', 'damaged', 'unusable'];
const CAUSES: readonly StoreCause[] = [
  '',
  'read_only_file',
  'read_only_disk',
  'other_owner',
  'no_permission',
  'link',
  'folder',
  'not_regular',
  'damaged',
  'unchecked',
  'busy',
];
const PARTS: readonly string[] = ['', '-wal', '-shm', '-journal'];
const SETTLED: readonly RestoreSettled[] = ['', 'finished', 'failed', 'marker_unreadable', 'marker_refused', 'staged_refused'];
/** A set-aside marker's name as the native half gives it ("mirv-restoring-refused-20240301-101500.json"). */
const MARKER_NAME = /^mirv-restoring-(unreadable|refused)-\d{8}-\d{6}(-\d{1,2})?\.json$/;
/** A damaged store's name beside mirv.db ("mirv-damaged-20240301-101500.db"). */
const ASIDE_NAME = /^mirv-damaged-\d{8}-\d{6}(-\d{1,2})?\.db$/;
/** The end of a set-aside log's name, by its kind. */
const LOG_SUFFIX: Record<SetAsideLog['kind'], string> = { wal: '-wal', journal: '-journal' };
/** A file name of the per-user folder, as the native half names one (no folder in it). */
const FILE_NAME = /^[^/]{1,255}$/;

function text(v: unknown): string {
  return typeof v === 'string' ? v : '';
}

/** The native answer as a status; no answer reads as ok, with nothing left to wait for. */
export function readStoreStatus(raw: unknown): StoreStatus {
  if (raw === null || typeof raw !== 'object') return { ...STORE_OK, checked: true };
  const r = raw as Record<string, unknown>;
  const state = STATES.includes(r.state as StoreState) ? (r.state as StoreState) : 'ok';
  const cause = CAUSES.includes(r.cause as StoreCause) ? (r.cause as StoreCause) : '';
  const part = PARTS.includes(r.part as string) ? (r.part as string) : '';
  return {
    state,
    checked: r.checked === true,
    cause,
    owner: text(r.owner),
    user: text(r.user),
    part,
    restore: readRestoreStanding(r.restore),
    ...readLogsAside(r.logsAside),
  };
}

/**
 * One entry of the native `logsAside` list: a log file's full path that ends as its kind says, what
 * it holds and when it went aside; null for anything else.
 */
export function readSetAsideLog(raw: unknown): SetAsideLog | null {
  if (raw === null || typeof raw !== 'object') return null;
  const r = raw as Record<string, unknown>;
  const kind = r.kind === 'wal' || r.kind === 'journal' ? r.kind : null;
  if (kind === null || typeof r.path !== 'string' || !r.path.startsWith('/')) return null;
  const name = baseName(r.path);
  if (!FILE_NAME.test(name) || name.length <= LOG_SUFFIX[kind].length || !name.endsWith(LOG_SUFFIX[kind])) return null;
  const changes = typeof r.changes === 'number' && Number.isSafeInteger(r.changes) && r.changes >= 0 ? r.changes : 0;
  const at = typeof r.at === 'number' && Number.isFinite(r.at) && r.at > 0 ? r.at : 0;
  return { path: r.path, kind, changes, at };
}

/** The `logsAside` part of the native answer: the logs set aside, each once; anything else is left out. */
function readLogsAside(raw: unknown): Pick<StoreStatus, 'logsAside'> {
  if (!Array.isArray(raw)) return {};
  const logs: SetAsideLog[] = [];
  for (const entry of raw) {
    const log = readSetAsideLog(entry);
    if (log && !logs.some((l) => l.path === log.path)) logs.push(log);
  }
  return logs.length === 0 ? {} : { logsAside: logs };
}

/** The `restore` part of the native answer; anything else reads as nothing to say. */
export function readRestoreStanding(raw: unknown): RestoreStanding {
  if (raw === null || typeof raw !== 'object') return { ...RESTORE_NONE };
  const r = raw as Record<string, unknown>;
  const settled = SETTLED.includes(r.settled as RestoreSettled) ? (r.settled as RestoreSettled) : '';
  const named = (v: unknown, pattern: RegExp) => (typeof v === 'string' && pattern.test(v) ? v : '');
  const out: RestoreStanding = { unfinished: r.unfinished === true, settled, marker: named(r.marker, MARKER_NAME) };
  // What is said only when there is something to say.
  const aside = named(r.aside, ASIDE_NAME);
  const blocker = named(r.blocker, FILE_NAME);
  if (aside !== '') out.aside = aside;
  if (r.movedBack === true) out.movedBack = true;
  if (blocker !== '') out.blocker = blocker;
  if (r.foreignMarker === true) out.foreignMarker = true;
  return out;
}

/** What every step of a restore answers while a swap that has begun waits for the next start (the native half's words). */
export const RESTORE_UNFINISHED = '替换还没有全部完成，重启应用后会接着完成恢复';

/** The refusal a failed statement carries ("数据库文件只读，改动无法保存"), or '' for any other failure. */
export function storeRefusal(error: unknown): string {
  const t = errorText(error);
  return REFUSALS.find((r) => t.includes(r)) ?? '';
}

/** True for a refusal because another program holds mirv.db or writes it now (a write's or a read's). */
export function isHeldRefusal(error: unknown): boolean {
  return HELD_REFUSALS.includes(storeRefusal(error));
}

/**
 * True for a refusal because another program is writing mirv.db now (a write's or a read's
 * words): once the file holds still it may be another one.
 */
export function isRewritingRefusal(error: unknown): boolean {
  const why = storeRefusal(error);
  return why === REWRITING_REFUSAL || why === REWRITING_READ_REFUSAL;
}

/**
 * True for a refusal because mirv.db is no longer the file a statement was for (a write's or a
 * read's words): the file at its place may be another one now, or none.
 */
export function isReplacedRefusal(error: unknown): boolean {
  return REPLACED_REFUSALS.includes(storeRefusal(error));
}

/** A failure toast that says why when the file refused the write: "添加失败：数据库文件只读，改动无法保存". */
export function writeFailureText(base: string, error: unknown): string {
  const why = storeRefusal(error);
  return why === '' ? base : `${base}：${why}`;
}

/**
 * Runs a write whose failure the person is to hear of: '' when it went through, else `failed`
 * with the store's reason when it refused the write (logged under `tag`). Never throws.
 */
export async function writeSaid(failed: string, tag: string, write: () => Promise<{ ok: boolean; message: string }>): Promise<string> {
  try {
    const result = await write();
    if (result.ok) return '';
    logWarn(tag, 'write refused', result.message);
    return writeFailureText(failed, result.message);
  } catch (e) {
    logWarn(tag, 'write failed', e);
    return writeFailureText(failed, e);
  }
}

// ---- the texts ----------------------------------------------------------------------------

export interface StoreText {
  text: string;
  detail: string;
}

/** What every failure to open the file says of it: it was left as it is. */
export const KEPT_TEXT = '文件保持原样，没有做任何改动。';
const REOPEN = '然后重新打开岚 Mirv。';

/** Where the file is, as a sentence; '' for no path. */
export function placeText(path: string): string {
  return path === '' ? '' : `文件位置：${path}。`;
}

/** What stands where a file should be, as the notices say it. */
const KINDS: Partial<Record<StoreCause, string>> = { link: '是一个链接', folder: '是一个文件夹', not_regular: '不是普通文件' };

/** The last part of a path: the file's name. */
export function baseName(path: string): string {
  return path.slice(path.lastIndexOf('/') + 1);
}

/** The folder a path is in (the path itself when it has no folder part). */
export function folderOf(path: string): string {
  const i = path.lastIndexOf('/');
  return i > 0 ? path.slice(0, i) : path;
}

function readOnlyReason(status: StoreStatus, path: string): string {
  if (status.cause === 'read_only_disk')
    return `原因：只读（所在的磁盘以只读方式挂载）。请把这块磁盘重新挂载为可写，或把数据文件夹移到可写的位置，${REOPEN}`;
  return `原因：只读（文件没有写入权限）。请给它写入权限，例如在终端运行 chmod u+w "${path}"，${REOPEN}`;
}

/** The notice of a store opened read-only: where the file is, why, and what to do. */
export function readOnlyNotice(status: StoreStatus, path: string): StoreText {
  return { text: '数据库文件只读，改动不会被保存', detail: placeText(path) + readOnlyReason(status, path) };
}

/** The start-up failure of a read-only store that would need writing to open (an older file). */
export function readOnlyFailure(status: StoreStatus, path: string): StoreText {
  return { text: '数据库文件只读，无法打开', detail: placeText(path) + readOnlyReason(status, path) + KEPT_TEXT };
}

/** The main line while another program holds mirv.db and the page waits for it. */
export const HELD_TEXT = '另一个程序正在使用数据库文件，正在等它用完';

/** What the page shows while another program holds mirv.db: where it is, why, and that it goes on by itself. */
export function heldNotice(path: string): StoreText {
  return {
    text: HELD_TEXT,
    detail:
      placeText(path) +
      '原因：另一个程序（例如备份工具、同步工具或数据库查看器）正在读取或写入它，岚 Mirv 暂时无法打开。' +
      '那个程序用完后，岚 Mirv 会自动接着打开，不用重启；也可以现在关闭那个程序。' +
      KEPT_TEXT,
  };
}

/** The start-up failure of a file this user cannot use: whose it is, and what to do. */
export function unusableFailure(status: StoreStatus, path: string): StoreText {
  if (status.cause === 'busy') return heldNotice(path);
  if (status.cause === 'other_owner') {
    const owner = status.owner === '' ? '' : `所有者 ${status.owner}，`;
    const user = status.user === '' ? '当前用户' : status.user;
    return {
      text: '数据库文件属于其他用户，无法打开',
      detail:
        placeText(path) +
        `原因：属于其他用户（${owner}当前用户 ${user}）。` +
        `请把数据文件夹交还当前用户，例如在终端运行 sudo chown -R ${user} "${folderOf(path)}"，${REOPEN}` +
        KEPT_TEXT,
    };
  }
  if (status.cause === 'unchecked') {
    return {
      text: '数据库文件未能完成检查，暂不打开',
      detail:
        placeText(path) +
        '原因：打开前的完整性检查没能进行（例如另一个程序长时间占用着这个文件，或磁盘空间不足）。' +
        `检查通过之前，岚 Mirv 不会往里写入任何改动。请关闭正在使用它的其他程序或腾出磁盘空间，${REOPEN}` +
        KEPT_TEXT,
    };
  }
  const part = status.part ?? '';
  if (part !== '' && KINDS[status.cause] !== undefined) {
    // A companion SQLite keeps beside the file: what stands in its place goes, the file stays.
    const file = path + part;
    const kind = KINDS[status.cause];
    return {
      text: `数据库的附属文件${kind}，无法打开`,
      detail:
        placeText(file) +
        `原因：${baseName(file)} ${kind}，岚 Mirv 不会打开它。请把它移走或改名（数据库文件本身不用动），${REOPEN}` +
        KEPT_TEXT,
    };
  }
  if (status.cause === 'link') {
    return {
      text: '数据库文件是一个链接，无法打开',
      detail:
        placeText(path) +
        '原因：这个位置是一个符号链接，岚 Mirv 不会经由链接打开数据库。' +
        `请把链接换成它指向的那个文件本身（移到这个位置），${REOPEN}` +
        KEPT_TEXT,
    };
  }
  if (status.cause === 'folder') {
    return {
      text: '数据库文件是一个文件夹，无法打开',
      detail: placeText(path) + `原因：这个位置是一个文件夹，不是数据库文件。请把这个文件夹移走或改名，${REOPEN}` + KEPT_TEXT,
    };
  }
  if (status.cause === 'not_regular') {
    return {
      text: '数据库文件不是普通文件，无法打开',
      detail:
        placeText(path) +
        `原因：这个位置不是普通文件（例如管道、套接字或设备），岚 Mirv 不会打开它。请把它移走或改名，${REOPEN}` +
        KEPT_TEXT,
    };
  }
  return {
    text: '数据库文件无法读取，无法打开',
    detail: placeText(path) + `原因：权限不足（当前用户不能读写它）。请在终端运行 chmod u+rw "${path}"，${REOPEN}` + KEPT_TEXT,
  };
}

/** The main line of what the start says about a restore it did not finish. */
export const RESTORE_NOT_FINISHED_TEXT = '上次从备份恢复没有完成';
/** The main line of what the start says about a restore it finished. */
export const RESTORE_FINISHED_TEXT = '上次从备份恢复已在这次启动时完成';

/**
 * What the start did not finish of a restore, as a sentence ('' when there is nothing to say):
 * what happened, what was moved (nothing, or back to mirv.db's names), where the marker went and
 * where a part of the damaged store stays (in `folder`).
 */
export function restoreSettledText(standing: RestoreStanding, folder: string): string {
  const kept = standing.marker === '' ? '' : `恢复记录已改名为 ${standing.marker}，保留在 ${folder}。`;
  const aside = standing.aside ? `损坏的文件上次移开的部分仍以 ${standing.aside} 为名保留在 ${folder}。` : '';
  const moved = standing.movedBack === true ? '上次移开的损坏文件已移回原处' : '';
  switch (standing.settled) {
    case 'failed':
      if (standing.blocker)
        return (
          `重新打开时没能完成数据库文件的替换：${folder} 里已有 ${standing.blocker}，挡住了要用的名字（它不是岚 Mirv 移开的文件，没有动它）。` +
          (moved === '' ? '' : `${moved}。`) +
          '请把它移走或改名，然后重启应用，重启后会接着完成恢复。'
        );
      return `重新打开时没能完成数据库文件的替换，${moved || '文件都保持原样'}。请确认 ${folder} 可以写入，然后重启应用，重启后会接着完成恢复。`;
    case 'marker_unreadable':
      return `恢复记录无法读取，没有移动任何文件。${kept}`;
    case 'marker_refused':
      if (standing.foreignMarker === true)
        return `恢复记录不是当前用户的私有文件（可能是别的用户或程序放进来的），没有按它移动任何文件。${kept}`;
      return `恢复记录与数据文件夹里的文件对不上，没有移动任何文件。${kept}${aside}`;
    case 'staged_refused':
      return `恢复出的数据库没有通过再次检查，没有用它替换数据库文件，${moved || '没有移动任何文件'}。${kept}${aside}`;
    default:
      return '';
  }
}

/**
 * The notice of what the start did with a restore, for a page that runs on its store: finished
 * (where the damaged file went), or not finished (why); null when there is nothing to say.
 */
export function restoreNotice(status: StoreStatus, path: string): StoreText | null {
  const standing = status.restore ?? RESTORE_NONE;
  const folder = folderOf(path);
  if (standing.settled === 'finished')
    return {
      text: RESTORE_FINISHED_TEXT,
      detail: '恢复出的数据库已经替换了损坏的文件' + (standing.aside ? `；损坏的文件改名为 ${standing.aside}，保留在 ${folder}。` : '。'),
    };
  const detail = restoreSettledText(standing, folder);
  return detail === '' ? null : { text: RESTORE_NOT_FINISHED_TEXT, detail };
}

// ---- the native half -----------------------------------------------------------------------

export interface StorePort {
  /** How the file at `path` stands; ok when it cannot be asked. */
  status(path: string): Promise<StoreStatus>;
  /** Moves the damaged file at `path` (and its WAL) aside; answers where it went. */
  setAside(path: string): Promise<string>;
  /** The person has seen where these set-aside logs went (their paths, as `logsAside` named them): not told again. */
  logsSeen(path: string, seen: readonly string[]): Promise<void>;
  /** Calls `handler` whenever a file was found damaged or set aside. */
  onChange(handler: () => void): Promise<UnlistenFn>;
}

/**
 * The file's status once its integrity check has answered (or was found damaged anyway); after
 * `timeoutMs` the status as it is then. Listens before it asks, so that an answer in between is
 * not missed.
 */
export function whenStoreChecked(port: StorePort, path: string, timeoutMs = STORE_CHECK_WAIT_MS): Promise<StoreStatus> {
  return new Promise((resolve) => {
    let done = false;
    let unlisten: UnlistenFn | null = null;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const finish = (s: StoreStatus): void => {
      if (done) return;
      done = true;
      if (timer !== null) clearTimeout(timer);
      unlisten?.();
      resolve(s);
    };
    const ask = async (): Promise<void> => {
      const s = await port.status(path);
      if (s.checked || s.state === 'damaged') finish(s);
    };
    timer = setTimeout(() => void port.status(path).then(finish), timeoutMs);
    port
      .onChange(() => void ask())
      .then(
        (un) => {
          if (done) un();
          else unlisten = un;
          void ask();
        },
        () => void ask(),
      );
  });
}

export function createStorePort(invoke: Invoke, events: Pick<EventPort, 'listen'>): StorePort {
  return {
    async status(path) {
      try {
        return readStoreStatus(await invoke('store_status', { path }));
      } catch {
        return { ...STORE_OK, checked: true };
      }
    },
    setAside: (path) => invoke<string>('store_set_aside', { path }),
    logsSeen: async (path, seen) => {
      await invoke('store_logs_seen', { path, seen: [...seen] });
    },
    onChange: (handler) => events.listen(STORE_STATE_EVENT, () => handler()),
  };
}
