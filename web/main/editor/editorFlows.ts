// What the task editor writes: saving a task (row, follow-up interval, reminder marker, tags),
// deleting it with its subtasks and tag links, and the writes of the subtask section. Each
// answers what happened so that the page shows the right message.
import type { RepoFacade } from '../../data/bootstrap';
import { logError, logWarn } from '../../ui/logHelpers';
import type { ReminderPort } from '../../data/reminderPort';
import { writeFailureText } from '../../data/store';
import { defaultTask, REMIND_NONE, type Task } from '../../data/task';
import { recordForSave, savedTitle, type EditForm } from './editorModel';

export const TAG = '[TaskEdit]';
export const TEXT = {
  titleEmpty: '标题不能为空',
  saveFailed: '保存失败',
  reminderFailed: '提醒未能设置（任务已保存）',
  tagsFailed: '标签未能保存，请重试',
  deleted: '已删除',
  deleteFailed: '删除失败',
  missing: '任务不存在',
  loadFailed: '读取任务失败',
  addFailed: '添加失败',
} as const;

export interface FlowDeps {
  repo: RepoFacade;
  reminder: ReminderPort;
  toast: (msg: string) => void;
}

export type SaveOutcome =
  /** The title is empty: nothing was written. */
  | { kind: 'blank' }
  /** The task row was not written; the toast has said so. */
  | { kind: 'failed' }
  /** The task row is written (reminder or tag trouble has been toasted). */
  | { kind: 'saved'; id: number };

/** Thrown inside a transaction to roll it back when a write answers that it did nothing. */
class WriteRefused extends Error {
  constructor(what: string) {
    super(what + ' changed nothing');
  }
}

/** A marker the reminder machinery answered: a fire time. −1 (or anything else) only means "none known". */
function knownMarker(value: unknown): value is number {
  return typeof value === 'number' && Number.isInteger(value) && value >= 0;
}

/** Writes the task row; an existing task's follow-up interval goes with it in one transaction. */
async function writeRow(repo: RepoFacade, taskId: number, record: Task): Promise<number> {
  if (!(taskId > 0)) {
    const id = await repo.tasks.insert(record);
    return id > 0 ? id : 0;
  }
  // `update` leaves the follow-up interval alone; it is written beside the row so that an
  // interval chosen here is kept, and the row and the interval are stored together or not at all.
  try {
    await repo.withTx(async (tx) => {
      if (!(await tx.update(record))) throw new WriteRefused('update');
      if (!(await tx.setNagMinutes(record.id, record.nagMinutes))) throw new WriteRefused('nag interval');
    });
  } catch (e) {
    if (e instanceof WriteRefused) return 0;
    throw e;
  }
  return record.id;
}

/**
 * Tells the reminder machinery about the saved task and stores the marker it answers. The
 * marker is the fire time of the reminder already delivered for the task; an answer of −1 (the
 * placeholder port's, before the reminder runtime runs) knows no marker, so the stored one stays
 * and a delivered reminder is not delivered a second time.
 */
async function syncReminder(deps: FlowDeps, record: Task, now: number): Promise<void> {
  try {
    const answer = await deps.reminder.sync(record, now);
    if (knownMarker(answer.reminderId)) {
      record.reminderId = answer.reminderId;
      await deps.repo.tasks.setReminderId(record.id, answer.reminderId);
    }
    if (answer.ok !== true) deps.toast(TEXT.reminderFailed);
    await deps.reminder.resyncNagChain(record, now);
  } catch (e) {
    logError(TAG, 'reminder sync failed', e);
  }
}

export async function saveTaskEdit(
  deps: FlowDeps,
  taskId: number,
  form: EditForm,
  now: number,
  blockMinutes: number,
): Promise<SaveOutcome> {
  if (savedTitle(form) === '') return { kind: 'blank' };
  const { repo } = deps;
  let id = 0;
  let record: Task;
  let failure: unknown = null;
  try {
    let base = defaultTask(now);
    if (taskId > 0) base = (await repo.tasks.queryById(taskId)) ?? base;
    record = recordForSave(base, form, now, blockMinutes);
    if (!(taskId > 0)) record.createdAt = now;
    id = await writeRow(repo, taskId, record);
  } catch (e) {
    logError(TAG, 'save failed', e);
    failure = e;
    id = 0;
  }
  if (!(id > 0)) {
    // A store that cannot be written says why.
    deps.toast(writeFailureText(TEXT.saveFailed, failure));
    return { kind: 'failed' };
  }
  record = { ...record!, id };

  // The row is stored from here on: whatever fails below is told, and the page still closes
  // (saving again would write a new task a second time).
  await syncReminder(deps, record, now);
  let tagsOk = false;
  try {
    tagsOk = await repo.tags.setTaskTags(id, form.tags, now);
  } catch (e) {
    logWarn(TAG, 'set tags threw', e);
  }
  if (!tagsOk) {
    console.error(TAG + ' set tags failed, id=' + String(id));
    deps.toast(TEXT.tagsFailed);
  }
  return { kind: 'saved', id };
}

export type DeleteOutcome =
  /** The task, its subtasks and their tag links are gone. */
  | 'deleted'
  /** The task was no longer there. */
  | 'missing'
  /** Nothing was deleted (the writes are rolled back together). */
  | 'failed';

/**
 * Deletes the task, its subtasks (in id order) and the tag links of all of them in one
 * transaction: every delete must have removed its row, else nothing is deleted. The reminder
 * machinery is told first, as the task is about to go.
 */
export async function deleteTaskEdit(deps: Omit<FlowDeps, 'toast'>, taskId: number): Promise<DeleteOutcome> {
  const { repo, reminder } = deps;
  if (!(taskId > 0)) return 'failed';
  let task: Task | null;
  try {
    task = await repo.tasks.queryById(taskId);
  } catch (e) {
    logError(TAG, 'delete failed', e);
    return 'failed';
  }
  if (!task) return 'missing';
  try {
    await reminder.cancelById(task.reminderId);
    await reminder.cancelNagChain(task);
  } catch (e) {
    logWarn(TAG, 'reminder cancel failed', e);
  }
  try {
    await repo.withTx(async (tx) => {
      const children = await tx.queryChildren(taskId);
      for (const child of children) {
        if (!(await tx.deleteTask(child.id))) throw new WriteRefused('delete of subtask ' + String(child.id));
      }
      if (!(await tx.deleteTask(taskId))) throw new WriteRefused('delete of task ' + String(taskId));
      if (!(await tx.clearTaskTags([...children.map((c) => c.id), taskId]))) throw new WriteRefused('tag links');
    });
  } catch (e) {
    logError(TAG, 'delete failed', e);
    return 'failed';
  }
  return 'deleted';
}

// ---- subtasks: written at once, whether or not the page is saved ------------------------

/** A new subtask of the edited task, with the page's current (unsaved) due, start, all-day and category. */
export function subtaskRecord(title: string, parentId: number, form: EditForm, now: number): Task {
  const start = form.due > 0 && form.start > 0 && form.start < form.due ? form.start : 0;
  return {
    ...defaultTask(now),
    title,
    parentId,
    dueAt: form.due,
    startAt: start,
    isAllDay: form.allDay,
    categoryId: form.categoryId,
    priority: 2,
    remindMinutes: REMIND_NONE,
  };
}

/** Answers the new subtask's id, 0 when it was not written. */
export async function addSubtask(repo: RepoFacade, title: string, parentId: number, form: EditForm, now: number): Promise<number> {
  try {
    const id = await repo.tasks.insert(subtaskRecord(title, parentId, form, now));
    return id > 0 ? id : 0;
  } catch (e) {
    logWarn(TAG, 'add subtask failed', e);
    return 0;
  }
}

/** Deletes one subtask and its tag links together; false when nothing was deleted. */
export async function deleteSubtask(repo: RepoFacade, id: number): Promise<boolean> {
  try {
    await repo.withTx(async (tx) => {
      if (!(await tx.deleteTask(id))) throw new WriteRefused('delete of subtask ' + String(id));
      if (!(await tx.clearTaskTags([id]))) throw new WriteRefused('tag links');
    });
    return true;
  } catch (e) {
    logWarn(TAG, 'delete subtask failed', e);
    return false;
  }
}
