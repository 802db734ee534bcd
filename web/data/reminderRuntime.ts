// The reminder machinery of the main page, assembled once the database is open: its own
// notifier, the scheduler over the SQL source, the start-at-login policy, the tray's pause and
// start-at-login items, the one-time notice when the window is closed, and the reminder port.
// A reminder that could not be shown (no notification server answered) stays pending, and the
// scheduler looks again as soon as the notification permission may have changed.
import { logWarn } from './log';
import { onNotificationAction, type NotificationService, type Notifier } from './notifier';
import { ReminderScheduler, type ReminderSchedulerOptions, type ReminderSource } from './reminder';
import type { ReminderPort } from './reminderPort';
import type { Task } from './task';
import {
  REMINDERS_PAUSED_EVENT,
  TRAY_AUTOSTART_EVENT,
  TRAY_NEW_TASK_EVENT,
  TRAY_PAUSE_EVENT,
  WINDOW_HIDDEN_EVENT,
} from '../runtime/eventNames';
import type { EventPort, UnlistenFn } from '../runtime/runtime';

const TAG = '[reminderRuntime]';
/** The longest wait before a pause that ended by itself is told to the tray. */
export const PAUSE_CHECK_MS = 60_000;

export const HIDDEN_NOTICE_TITLE = '岚 Mirv 仍在运行';
export const HIDDEN_NOTICE_BODY = '关闭窗口不会退出应用，提醒照常到达。要完全退出请用托盘菜单「退出」。';

export interface ReminderRuntime {
  scheduler: ReminderScheduler;
  notifier: Notifier;
  sync(): Promise<void>;
  pauseToday(): number;
  resume(): Promise<void>;
  isPaused(): boolean;
  port: ReminderPort;
  stop(): void;
}

/** A source that can also tell a task's stored delivered marker. */
export interface MarkerSource extends ReminderSource {
  readMarker?(taskId: number): Promise<number>;
}

/** The parts the runtime is assembled from. */
export interface ReminderRuntimeDeps {
  notifier: Notifier;
  source: MarkerSource;
  /** Clocks, timers and log of the scheduler (tests); the page's own when missing. */
  scheduler?: Omit<ReminderSchedulerOptions, 'source' | 'notifier'>;
  events: EventPort;
  ensureAutostartDefault: () => Promise<boolean>;
  toggleAutostart: () => Promise<boolean>;
}

/** Where a page keeps its one reminder runtime. */
export interface ReminderHost {
  /** Starts the reminder machinery once; later calls answer the same runtime. */
  start(): Promise<ReminderRuntime>;
  /** The running runtime; null before it started and after it stopped. */
  current(): ReminderRuntime | null;
}

/**
 * The port's answer for a task: the marker stored for it once the pass has run. The caller
 * writes this answer back as the task's marker, so answering the stored value keeps a reminder
 * that the pass has just delivered from being delivered again.
 */
async function storedMarker(source: MarkerSource, task: Task): Promise<number> {
  const own = typeof task.reminderId === 'number' && Number.isFinite(task.reminderId) ? task.reminderId : -1;
  if (!source.readMarker) return own;
  try {
    return await source.readMarker(task.id);
  } catch (e) {
    logWarn(TAG, 'read marker failed', e);
    return own;
  }
}

export function runtimeReminderPort(scheduler: ReminderScheduler, source: MarkerSource): ReminderPort {
  return {
    async sync(task) {
      await scheduler.sync();
      return { ok: true, message: '', reminderId: await storedMarker(source, task) };
    },
    async cancelById() {
      await scheduler.sync();
      return true;
    },
    async cancelNagChain() {
      /* no follow-up reminders are sent */
    },
    async resyncNagChain() {
      /* no follow-up reminders are sent */
    },
  };
}

export function createReminderHost(deps: ReminderRuntimeDeps): ReminderHost {
  let current: ReminderRuntime | null = null;
  let starting: Promise<ReminderRuntime> | null = null;
  const forgetStopped = (runtime: ReminderRuntime): void => {
    if (current === runtime) current = null;
  };
  return {
    current: () => current,
    start() {
      if (current) return Promise.resolve(current);
      // Two overlapping starts would run two schedulers and deliver every reminder twice.
      if (starting) return starting;
      const pending = buildRuntime(deps, forgetStopped).then((runtime) => {
        current = runtime;
        return runtime;
      });
      starting = pending;
      const forget = (): void => {
        if (starting === pending) starting = null;
      };
      pending.then(forget, forget);
      return pending;
    },
  };
}

async function buildRuntime(deps: ReminderRuntimeDeps, onStop: (runtime: ReminderRuntime) => void): Promise<ReminderRuntime> {
  const { notifier, source, events } = deps;
  const scheduler = new ReminderScheduler({ ...(deps.scheduler ?? {}), source, notifier });

  await notifier.queryPermission();
  await deps.ensureAutostartDefault();
  await scheduler.start();

  const toggle = deps.toggleAutostart;
  // A server that came (or a permission granted from the settings) shows what is pending now.
  const unlisteners: UnlistenFn[] = [notifier.onPermissionChange(() => void scheduler.sync())];
  let hiddenNoticeSent = false;

  // The tray's "暂停提醒（今天）" shows whether reminders are paused: told at the start (a page
  // loaded again begins unpaused), at every pause and resume, and when a pause ends by itself
  // (looked at again at its end, and at least once a minute while it lasts).
  let pauseCheck: unknown = null;
  let told: boolean | null = null;
  let running = true;
  const tellPaused = (): void => {
    if (pauseCheck !== null) scheduler.clearTimer(pauseCheck);
    pauseCheck = null;
    if (!running) return;
    const paused = scheduler.isPaused();
    if (paused) {
      const left = scheduler.getPausedUntil() - scheduler.now();
      pauseCheck = scheduler.setTimer(tellPaused, Math.min(Math.max(left, 0), PAUSE_CHECK_MS));
    }
    if (paused === told) return;
    told = paused;
    events.emit(REMINDERS_PAUSED_EVENT, paused).catch((e: unknown) => logWarn(TAG, 'pause state not sent', e));
  };

  const runtime: ReminderRuntime = {
    scheduler,
    notifier,
    sync: () => scheduler.sync(),
    pauseToday: () => {
      const until = scheduler.pauseToday();
      tellPaused();
      return until;
    },
    resume: async () => {
      const resumed = scheduler.resume();
      tellPaused();
      await resumed;
    },
    isPaused: () => scheduler.isPaused(),
    port: runtimeReminderPort(scheduler, source),
    stop: () => {
      running = false;
      tellPaused();
      scheduler.stop();
      for (const un of unlisteners) {
        try {
          un();
        } catch (e) {
          logWarn(TAG, 'unlisten failed', e);
        }
      }
      onStop(runtime);
    },
  };

  try {
    unlisteners.push(
      await events.listen(TRAY_PAUSE_EVENT, () => {
        if (runtime.isPaused()) void runtime.resume();
        else runtime.pauseToday();
      }),
    );
    unlisteners.push(
      await events.listen(TRAY_AUTOSTART_EVENT, () => {
        void toggle();
      }),
    );
    unlisteners.push(
      await events.listen(WINDOW_HIDDEN_EVENT, () => {
        if (hiddenNoticeSent) return;
        hiddenNoticeSent = true;
        void notifier.notifyText(HIDDEN_NOTICE_TITLE, HIDDEN_NOTICE_BODY, 0);
      }),
    );
  } catch (e) {
    // A runtime that is not recorded must not keep delivering on its own timers: a later
    // start would run a second scheduler beside it.
    runtime.stop();
    throw e;
  }

  tellPaused();
  return runtime;
}

/**
 * Calls `handler` with the task id of each clicked reminder, and the store file it was read from
 * when the notification said; answers the remover.
 */
export async function onReminderOpen(handler: (taskId: number, file?: string) => void, service: NotificationService): Promise<() => void> {
  const listener = await onNotificationAction((action) => handler(action.taskId, action.file), service);
  return () => {
    listener.unregister().catch((e: unknown) => logWarn(TAG, 'unregister failed', e));
  };
}

/** Calls `handler` whenever the tray's "新建任务" is picked; answers the unlisten function. */
export function onTrayNewTask(handler: () => void, events: EventPort): Promise<UnlistenFn> {
  return events.listen(TRAY_NEW_TASK_EVENT, () => handler());
}
