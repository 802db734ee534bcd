// Completing a task is a toggle. Completing a repeating top-level task also creates its next
// instance: same content and tags, due at the rule's next occurrence.
import { logError } from './log';
import { nextOccurrence } from './repeat';
import type { TaskRepository } from './repository';
import type { ReminderPort } from './reminderPort';
import { defaultTask, type Task } from './task';

export type { ReminderPort, ReminderSyncResult } from './reminderPort';

const TAG = '[TaskComplete]';

export interface CompletionDeps {
  tasks: Pick<TaskRepository, 'queryById' | 'setDone' | 'setReminderId' | 'insert' | 'queryRepeatSuccessors'>;
  tags: Pick<TaskRepository, 'copyTaskTags'>;
  reminder: ReminderPort;
}

export interface CompletionResult {
  ok: boolean;
  done: boolean;
  nextDueAt: number;
  newTaskId: number;
  message: string;
  wasRepeat: boolean;
  reminderFailedIds: number[];
}

function failed(message: string): CompletionResult {
  return { ok: false, done: false, nextDueAt: 0, newTaskId: 0, message, wasRepeat: false, reminderFailedIds: [] };
}

/** The next instance of `task`, made from the defaults, due at `due`. */
export function nextInstanceOf(task: Task, due: number, now: number): Task {
  return {
    ...defaultTask(now),
    title: task.title,
    note: task.note,
    dueAt: due,
    startAt: 0,
    isAllDay: task.isAllDay,
    remindMinutes: task.remindMinutes,
    nagMinutes: task.nagMinutes,
    priority: task.priority,
    categoryId: task.categoryId,
    repeatRule: task.repeatRule,
  };
}

/**
 * A next instance that an earlier completion of `task` already made: a later row of the same
 * series (title and rule) created at an instant from which the series' next due is its due.
 * Completing, reopening and completing again therefore leaves one next instance.
 */
async function existingNextInstance(deps: CompletionDeps, task: Task): Promise<Task | null> {
  const later = await deps.tasks.queryRepeatSuccessors(task);
  return later.find((c) => c.createdAt > 0 && c.dueAt > 0 && nextOccurrence(task, c.createdAt) === c.dueAt) ?? null;
}

export async function toggleTaskDone(deps: CompletionDeps, id: number, now: number): Promise<CompletionResult> {
  const task = await deps.tasks.queryById(id);
  if (!task) return failed('not found');
  const wasRepeat = task.repeatRule !== '';
  const newDone = !task.done;
  if (!(await deps.tasks.setDone(id, newDone, now))) return failed('setDone failed');

  const reread = await deps.tasks.queryById(id);
  if (!reread) {
    return { ok: true, done: newDone, nextDueAt: 0, newTaskId: 0, message: 'reload failed', wasRepeat, reminderFailedIds: [] };
  }

  const reminderFailedIds: number[] = [];
  const noteFailed = (taskId: number) => {
    if (!reminderFailedIds.includes(taskId)) reminderFailedIds.push(taskId);
  };
  try {
    const answer = await deps.reminder.sync(reread, now);
    reread.reminderId = answer.reminderId;
    if (answer.ok === false) {
      console.error(`${TAG} reminder sync failed: id=${id} msg=${answer.message}`);
      noteFailed(id);
    }
    await deps.tasks.setReminderId(id, reread.reminderId);
    await deps.reminder.cancelNagChain(reread);
  } catch (e) {
    logError(TAG, 'reminder sync failed', e);
    noteFailed(id);
  }

  let nextDueAt = 0;
  let newTaskId = 0;
  if (newDone && reread.parentId === 0 && reread.repeatRule !== '') {
    const next = nextOccurrence(reread, now);
    if (next > 0 && !(await existingNextInstance(deps, reread))) {
      const instance = nextInstanceOf(reread, next, now);
      const newId = await deps.tasks.insert(instance);
      if (newId > 0) {
        instance.id = newId;
        nextDueAt = next;
        newTaskId = newId;
        if (instance.remindMinutes >= 0) {
          try {
            const answer = await deps.reminder.sync(instance, now);
            instance.reminderId = answer.reminderId;
            if (answer.ok === false) {
              console.error(`${TAG} next instance reminder failed: id=${newId} msg=${answer.message}`);
              noteFailed(newId);
            }
            await deps.tasks.setReminderId(newId, instance.reminderId);
            await deps.reminder.resyncNagChain(instance, now);
          } catch (e) {
            logError(TAG, 'next instance reminder failed', e);
            noteFailed(newId);
          }
        }
        try {
          await deps.tags.copyTaskTags(reread.id, newId, now);
        } catch (e) {
          logError(TAG, 'copy tags failed', e);
        }
      }
    }
  }

  return { ok: true, done: newDone, nextDueAt, newTaskId, message: '', wasRepeat, reminderFailedIds };
}
