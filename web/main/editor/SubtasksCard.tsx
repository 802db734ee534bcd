// The subtask card of an existing top-level task: its subtasks by id with a check and a delete
// button each, and the row that adds one. Every change is written at once, saved page or not;
// the rest of the window sees it at the page's next data change (its save, its delete, or its close).
import { useEffect, useRef, useState } from 'preact/hooks';
import type { RepoFacade } from '../../data/bootstrap';
import type { Task } from '../../data/task';
import { trimWhiteSpace } from '../../data/text';
import { logWarn } from '../../ui/logHelpers';
import { useComposition } from '../../ui/ime';
import { Modal } from '../cards';
import { addSubtask, deleteSubtask, TAG, TEXT } from './editorFlows';
import type { EditForm } from './editorModel';

export interface SubtasksCardProps {
  repo: RepoFacade;
  taskId: number;
  /** The page's form as it stands: a new subtask takes its due, start, all-day and category. */
  form: EditForm;
  /** The subtasks read with the task. */
  initial: Task[];
  toast: (msg: string) => void;
  /** Told the ids of the subtask rows each write changed (the page names them with its next data change). */
  onWritten?: (ids: number[]) => void;
}

export function SubtasksCard({ repo, taskId, form, initial, toast, onWritten }: SubtasksCardProps) {
  const [items, setItems] = useState<Task[]>(initial);
  const [text, setText] = useState('');
  const [pendingDelete, setPendingDelete] = useState(0);
  const ime = useComposition();
  const adding = useRef(false);
  const alive = useRef(true);
  const reads = useRef(0);
  useEffect(
    () => () => {
      alive.current = false;
    },
    [],
  );

  /** Reads the list again; only the latest read is shown. */
  const reload = async () => {
    const seq = ++reads.current;
    try {
      const list = await repo.tasks.queryChildren(taskId);
      if (alive.current && seq === reads.current) setItems(list);
    } catch (e) {
      logWarn(TAG, 'read subtasks failed', e);
    }
  };

  const add = async (typed: string) => {
    const title = trimWhiteSpace(typed);
    if (title === '' || !(taskId > 0) || adding.current) return;
    adding.current = true;
    try {
      const id = await addSubtask(repo, title, taskId, form, Date.now());
      if (!(id > 0)) {
        toast(TEXT.addFailed);
        return;
      }
      onWritten?.([id]);
      if (alive.current) setText('');
      await reload();
    } finally {
      adding.current = false;
    }
  };

  const toggle = async (child: Task) => {
    try {
      await repo.tasks.setDone(child.id, !child.done, Date.now());
      onWritten?.([child.id]);
    } catch (e) {
      logWarn(TAG, 'toggle subtask failed', e);
    }
    await reload();
  };

  const confirmDelete = async () => {
    const id = pendingDelete;
    setPendingDelete(0);
    if (!(id > 0)) return;
    if (await deleteSubtask(repo, id)) onWritten?.([id]);
    else toast(TEXT.deleteFailed);
    await reload();
  };

  const done = items.filter((t) => t.done).length;

  return (
    <section class="card edit__card" aria-label="子任务">
      <div class="card__label">{`子任务 · ${done}/${items.length}`}</div>
      {items.length === 0 ? (
        <div class="muted edit__no-children">还没有子任务</div>
      ) : (
        <ul class="edit__children">
          {items.map((child) => (
            <li key={child.id} class="child-row" data-child-id={child.id}>
              <button
                type="button"
                class={child.done ? 'child-row__check child-row__check--done' : 'child-row__check'}
                aria-label={child.done ? '取消完成' : '完成'}
                aria-pressed={child.done ? 'true' : 'false'}
                onClick={() => void toggle(child)}
              >
                {child.done ? '✓' : ''}
              </button>
              <span class={child.done ? 'child-row__title child-row__title--done' : 'child-row__title'} title={child.title}>
                {child.title}
              </span>
              <button
                type="button"
                class="edit__head-btn child-row__delete"
                aria-label="删除子任务"
                onClick={() => setPendingDelete(child.id)}
              >
                ✕
              </button>
            </li>
          ))}
        </ul>
      )}
      <div class="edit__child-add">
        <input
          class="input input--sm"
          aria-label="添加子任务"
          placeholder="添加子任务"
          value={text}
          onInput={(e) => setText(e.currentTarget.value)}
          {...ime.handlers}
          onKeyDown={ime.onEnter((e) => {
            e.preventDefault();
            void add(e.currentTarget.value);
          })}
        />
        <button type="button" class="quickadd__btn" aria-label="添加子任务" onClick={() => void add(text)}>
          +
        </button>
      </div>
      <Modal
        open={pendingDelete > 0}
        title="删除子任务"
        message="删除后不可恢复，确定删除吗？"
        confirmText="删除"
        danger
        onConfirm={() => void confirmDelete()}
        onCancel={() => setPendingDelete(0)}
      />
    </section>
  );
}
