// The reminder port: how completion and the task editor tell the reminder machinery that a task
// changed or is about to go. Until the reminder runtime is up, the page holds the placeholder.
import type { Task } from './task';

/** What the reminder machinery answers when it is told about a task. */
export interface ReminderSyncResult {
  ok: boolean;
  message: string;
  /** What the caller stores as the task's delivered marker (`setReminderId`). */
  reminderId: number;
}

/** The operations through which completion and the editor tell the reminders about a task. */
export interface ReminderPort {
  sync(task: Task, now: number): Promise<ReminderSyncResult>;
  cancelById(reminderId: number): Promise<boolean>;
  cancelNagChain(task: Task): Promise<void>;
  resyncNagChain(task: Task, now: number): Promise<void>;
}

/** The port used before the reminder runtime has started: it answers and only warns. */
export function placeholderReminderPort(): ReminderPort {
  return {
    async sync(task) {
      console.warn('[remind] 提醒运行时未就绪，sync 走降级实现 id=' + String(task.id));
      return { ok: true, message: 'desktop placeholder', reminderId: -1 };
    },
    async cancelById() {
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
