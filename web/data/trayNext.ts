// The tray's next task: which task the tray names, how its menu line and tooltip read, sending
// them to the native half with `tray_next`, refreshing after data changes and every minute, and
// the events of the two task items of the tray menu.
import { formatMonthDay, formatTime, isSameDay, startOfDay } from './dates';
import { logWarn } from './log';
import { isOverdue } from './overdue';
import type { TaskRepository } from './repository';
import { writeFailureText, writeSaid } from './store';
import type { Task } from './task';
import { cutText, trimWhiteSpace } from './text';
import { TRAY_COMPLETE_NEXT_EVENT, TRAY_POSTPONE_NEXT_EVENT } from '../runtime/eventNames';
import type { EventPort, UnlistenFn } from '../runtime/runtime';

const TAG = '[trayNext]';
export const TRAY_TITLE_MAX = 18;
export const TRAY_NOTHING_LEFT = '今天没安排了';
export const TRAY_REFRESH_MS = 60_000;

export interface TrayNextInfo {
  taskId: number;
  title: string;
  timeLabel: string;
  tooltip: string;
  menuLabel: string;
}

type TrayTask = Pick<Task, 'id' | 'title' | 'dueAt' | 'isAllDay' | 'done'>;

export function isTrayCandidate(task: TrayTask): boolean {
  return !task.done && task.dueAt > 0 && !task.isAllDay;
}

export function pickTrayNextTask<T extends TrayTask>(today: readonly T[], overdue: readonly T[], now: number): T | null {
  const dayStart = startOfDay(now);
  let upcoming: T | null = null;
  let past: T | null = null;
  for (const t of today) {
    if (!isTrayCandidate(t)) continue;
    if (!isOverdue(t, now)) {
      if (!upcoming || t.dueAt < upcoming.dueAt || (t.dueAt === upcoming.dueAt && t.id < upcoming.id)) upcoming = t;
    } else if (t.dueAt >= dayStart) {
      if (!past || t.dueAt > past.dueAt || (t.dueAt === past.dueAt && t.id < past.id)) past = t;
    }
  }
  if (upcoming) return upcoming;
  if (past) return past;
  let latest: T | null = null;
  for (const t of overdue) {
    if (!isTrayCandidate(t)) continue;
    if (!latest || t.dueAt > latest.dueAt || (t.dueAt === latest.dueAt && t.id < latest.id)) latest = t;
  }
  return latest;
}

export function trayTitle(title: string): string {
  return cutText(trimWhiteSpace(typeof title === 'string' ? title : ''), TRAY_TITLE_MAX);
}

export function trayTimeLabel(due: number, now: number): string {
  return isSameDay(due, now) ? formatTime(due) : formatMonthDay(due) + ' ' + formatTime(due);
}

export function buildTrayNextInfo(task: TrayTask | null | undefined, now: number): TrayNextInfo {
  if (!task) return { taskId: 0, title: '', timeLabel: '', tooltip: TRAY_NOTHING_LEFT, menuLabel: TRAY_NOTHING_LEFT };
  const title = trayTitle(task.title);
  const timeLabel = trayTimeLabel(task.dueAt, now);
  return {
    taskId: task.id,
    title,
    timeLabel,
    tooltip: '下一条：' + title + ' \u00b7 ' + timeLabel,
    menuLabel: '下一条：' + (title === '' ? '未命名' : title),
  };
}

export function computeTrayNext(today: readonly TrayTask[], overdue: readonly TrayTask[], now: number): TrayNextInfo {
  return buildTrayNextInfo(pickTrayNextTask(today, overdue, now), now);
}

export type CommandInvoker = (cmd: string, args: Record<string, unknown>) => Promise<unknown>;

/**
 * Sends `tray_next`; answers whether the tray took it (a refusal is only logged). `file` is the
 * store file the task was read from (`DatabaseHandle.file`): the menu's task items carry it back.
 */
export async function sendTrayNext(taskId: number, label: string, tooltip: string, call: CommandInvoker, file = ''): Promise<boolean> {
  try {
    await call('tray_next', file === '' ? { taskId, label, tooltip } : { taskId, label, tooltip, file });
    return true;
  } catch (e) {
    logWarn(TAG, 'tray_next unavailable', e);
    return false;
  }
}

/**
 * A task item names the task of the menu it belongs to: its id alone, or with the store file the
 * page read it from ({taskId, file}) when the page said which file that was.
 */
export type TrayTaskHandler = (taskId: number, file?: string) => void;

function onTrayTask(events: EventPort, event: string, handler: TrayTaskHandler): Promise<UnlistenFn> {
  return events.listen(event, (e) => {
    const p = e.payload;
    if (typeof p === 'number') {
      if (p > 0) handler(p);
      return;
    }
    if (p === null || typeof p !== 'object') return;
    const { taskId, file } = p as { taskId?: unknown; file?: unknown };
    if (typeof taskId === 'number' && taskId > 0 && typeof file === 'string') handler(taskId, file);
  });
}

export function onTrayCompleteNext(handler: TrayTaskHandler, events: EventPort): Promise<UnlistenFn> {
  return onTrayTask(events, TRAY_COMPLETE_NEXT_EVENT, handler);
}

export function onTrayPostponeNext(handler: TrayTaskHandler, events: EventPort): Promise<UnlistenFn> {
  return onTrayTask(events, TRAY_POSTPONE_NEXT_EVENT, handler);
}

/**
 * "完成这条" from the tray: the tray names the task it was last told about, which may have been
 * completed since (in a window, the widget or by an agent). Completion is a toggle, so only a
 * task that exists and is still open is handed to `complete`; answers null otherwise.
 */
export async function completeFromTray<T>(
  tasks: Pick<TaskRepository, 'queryById'>,
  taskId: number,
  complete: (taskId: number) => Promise<T>,
): Promise<T | null> {
  return (await trayTaskState(tasks, taskId)) === 'open' ? complete(taskId) : null;
}

async function trayTaskState(tasks: Pick<TaskRepository, 'queryById'>, taskId: number): Promise<'gone' | 'done' | 'open'> {
  const task = await tasks.queryById(taskId);
  return !task ? 'gone' : task.done ? 'done' : 'open';
}

/** What a tray completion that did not go through says. */
export const TRAY_COMPLETE_FAILED = '没能完成这条';
export const TRAY_TASK_GONE = '没能完成这条：这条任务已不存在';

/**
 * "完成这条" as the person hears of it: completes the task as `completeFromTray` does and
 * answers '' when it went through (or the task was done already), else what to tell: the task
 * is gone, or the completion was refused (with the store's reason when it gave one). Never throws.
 */
export async function completeFromTraySaid(
  tasks: Pick<TaskRepository, 'queryById'>,
  taskId: number,
  complete: (taskId: number) => Promise<{ ok: boolean; message: string }>,
): Promise<string> {
  let state: 'gone' | 'done' | 'open';
  try {
    state = await trayTaskState(tasks, taskId);
  } catch (e) {
    logWarn(TAG, 'complete failed', e);
    return writeFailureText(TRAY_COMPLETE_FAILED, e);
  }
  if (state !== 'open') return state === 'gone' ? TRAY_TASK_GONE : '';
  return writeSaid(TRAY_COMPLETE_FAILED, TAG, () => complete(taskId));
}

// ---- refreshing ---------------------------------------------------------------------------

export interface TrayNextRefresherOptions {
  tasks: Pick<TaskRepository, 'queryTrayCandidates'>;
  pick?: (today: Task[], overdue: Task[], now: number) => TrayNextInfo;
  send: (taskId: number, label: string, tooltip: string) => Promise<void>;
  now?: () => number;
  setInterval?: (callback: () => void, ms: number) => unknown;
  clearInterval?: (handle: unknown) => void;
}

export interface TrayNextRefresher {
  /** One refresh now and a fresh 60 s interval; a refresh of an earlier run no longer sends. */
  restart(): void;
  stop(): void;
}

/** Drives the tray's next task: call `restart` when the repository is ready and on each data change. */
export function createTrayNextRefresher(options: TrayNextRefresherOptions): TrayNextRefresher {
  const pick = options.pick ?? computeTrayNext;
  const send = options.send;
  const now = options.now ?? (() => Date.now());
  const every = options.setInterval ?? ((cb, ms) => setInterval(cb, ms));
  const cancel = options.clearInterval ?? ((h) => clearInterval(h as ReturnType<typeof setInterval>));
  let run = 0;
  let interval: unknown = null;

  const refresh = async (mine: number): Promise<void> => {
    const at = now();
    // The candidates only: the next one of today, and the last one that has passed.
    let found: Task[];
    try {
      found = await options.tasks.queryTrayCandidates(at);
    } catch (e) {
      logWarn(TAG, 'refresh failed', e);
      return;
    }
    if (mine !== run) return;
    const earlier = (t: Task) => t.dueAt > 0 && t.dueAt < startOfDay(at);
    const info = pick(
      found.filter((t) => !earlier(t)),
      found.filter(earlier),
      at,
    );
    await send(info.taskId, info.menuLabel, info.tooltip);
  };

  const clear = (): void => {
    if (interval !== null) cancel(interval);
    interval = null;
  };

  return {
    restart() {
      run += 1;
      const mine = run;
      clear();
      void refresh(mine);
      interval = every(() => void refresh(mine), TRAY_REFRESH_MS);
    },
    stop() {
      run += 1;
      clear();
    },
  };
}
