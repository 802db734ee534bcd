// mirv.db replaced, moved away or deleted while the pages run (a sync tool renames another store
// into its place, a person moves the file): what the pages say, and which file the ids the tray
// and the widget hand over were read from. Every handle is bound to the file it opened
// (`DatabaseHandle.file`): a statement meant for one file never runs on another.
import { formatDate, formatTime } from './dates';
import { placeText, type SetAsideLog, type StoreText } from './store';
import { STORE_FILE_EVENT } from '../runtime/eventNames';
import type { EventPort, UnlistenFn } from '../runtime/runtime';

/** The notice of a page that dropped what it showed and now shows the file at mirv.db's place. */
export function replacedNotice(path: string): StoreText {
  return {
    text: '数据库文件已被移走或替换',
    detail:
      placeText(path) +
      '岚 Mirv 运行时，这个位置上的数据库文件被移走或换成了另一个文件。' +
      '现在显示的是这个位置上现在的文件；之前显示的任务没有做任何改动。',
  };
}

/** The notice of logs set aside: the main line, why, one line per log, and what 知道了 does. */
export interface LogsAsideText extends StoreText {
  /** One line per log: its full path, what it holds, when it went aside. */
  logs: string[];
  /** What the button does. */
  hint: string;
}

export const LOGS_ASIDE_TEXT = '数据库文件被替换之前的改动已另存';
export const LOGS_SEEN_LABEL = '知道了';
export const LOGS_SEEN_FAILED = '没能记下已经看过，下次启动还会提示';

/** A count as the page writes numbers (digits grouped by thousands). */
function count(n: number): string {
  return new Intl.NumberFormat('zh-CN').format(n);
}

/**
 * One log set aside, as the notice names it: the file as it lies (its "-wal" or "-journal" as it
 * is), what it holds (a write-ahead log's changes, a rollback journal's pages) and when it went.
 */
export function setAsideLogLine(log: SetAsideLog): string {
  const holds = log.kind === 'journal' ? `回滚日志，${count(log.changes)} 页内容` : `${count(log.changes)} 次改动`;
  const when = log.at > 0 ? `，${formatDate(log.at)} ${formatTime(log.at)} 另存` : '';
  return `${log.path}（${holds}${when}）`;
}

/**
 * The notice of changes set aside (`logs`: as the native half lists them): mirv.db was written
 * over with another database while they waited in its log, or the log a run left belonged to a
 * file that is no longer there. They were not written into the file now there, nor deleted.
 */
export function logsAsideNotice(path: string, logs: readonly SetAsideLog[]): LogsAsideText {
  return {
    text: LOGS_ASIDE_TEXT,
    detail:
      placeText(path) +
      '这个位置上的数据库文件被换成了另一个数据库，换之前保存的改动还没有写进文件。' +
      '这些改动没有写进现在的文件，也没有删除，已原样另存在同一个文件夹里：',
    logs: logs.map(setAsideLogLine),
    hint: `点「${LOGS_SEEN_LABEL}」后，以后启动不再提示${logs.length > 1 ? '这些文件' : '这个文件'}。`,
  };
}

/** What the page says while no file is at mirv.db's place (moved away or deleted). */
export function goneFailure(path: string): StoreText {
  return {
    text: '数据库文件已被移走或删除',
    detail:
      placeText(path) +
      '岚 Mirv 运行时，数据库文件被移走或删除了，这个位置现在没有数据库文件。' +
      '岚 Mirv 不会在这里新建文件，也不会写入任何改动。把文件放回原处后，这里会自动重新读取。',
  };
}

/** A tray item whose task was named before mirv.db was replaced: nothing was done. */
export const TRAY_OTHER_FILE = '数据库文件已被移走或替换，托盘上的这条任务来自之前的文件，没有改动它';
/** A reminder of a task read before mirv.db was replaced: it was not opened. */
export const REMINDER_OTHER_FILE = '数据库文件已被移走或替换，这条提醒的任务来自之前的文件，没有打开它';
/** A widget row read before mirv.db was replaced: nothing was done. */
export const WIDGET_OTHER_FILE = '数据库文件已被移走或替换，小组件上的这条任务来自之前的文件，没有改动它';

/** How many of the tray's last sends are remembered (one is the rule; a few cover answers in flight). */
export const TRAY_SENDS_KEPT = 8;

/**
 * Which file each task id the tray took (`tray_next` answered) was read from: the tray's
 * "完成这条" and "推迟到明天" act on an id only while the page reads that same file.
 */
export interface TrayIds {
  /** The tray took `taskId` (0: none), read from `file`. */
  took(taskId: number, file: string): void;
  /** The file the tray's `taskId` was read from; undefined when the tray was not told it. */
  fileOf(taskId: number): string | undefined;
}

export function createTrayIds(): TrayIds {
  const sent = new Map<number, string>();
  return {
    took(taskId, file) {
      if (!(taskId > 0)) return;
      sent.delete(taskId);
      sent.set(taskId, file);
      if (sent.size > TRAY_SENDS_KEPT) sent.delete(sent.keys().next().value as number);
    },
    fileOf: (taskId) => sent.get(taskId),
  };
}

/**
 * Word that the file at mirv.db's place may be another one now, or none, or was written by
 * another program: the native half's event, and each statement of the page refused because its
 * file is not there (`tell`, given to the page's database opener as its `onReplaced`).
 */
export interface StoreFileWord {
  tell(): void;
  onChange(handler: () => void): Promise<UnlistenFn>;
}

export function storeFileWord(events: Pick<EventPort, 'listen'>): StoreFileWord {
  const handlers = new Set<() => void>();
  return {
    tell() {
      for (const handler of [...handlers]) handler();
    },
    async onChange(handler) {
      const unlisten = await events.listen(STORE_FILE_EVENT, () => handler());
      handlers.add(handler);
      return () => {
        handlers.delete(handler);
        unlisten();
      };
    },
  };
}
