// The task edit page: a new task or an existing one, kept whole in the page's state and written
// only by its save ("保存" or the primary modifier + S). "取消" and Escape leave without writing;
// while another page lies on top, the page keeps what was typed and ignores the save key.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { findCategory, UNCATEGORIZED_ID, UNCATEGORIZED_LABEL } from '../../data/categories';
import { priorityLabel, remindLabel, type Category, type Task } from '../../data/task';
import { layerShown } from '../../ui/layer';
import { isMac, primaryModifier } from '../../ui/platform';
import { logError, logWarn } from '../../ui/logHelpers';
import { useActions, useData, usePageActive } from '../app/appContext';
import type { TaskEditProps } from '../app/viewProps';
import { Modal, priorityColor } from '../cards';
import { readBlockMinutes } from '../model/timeBlocks';
import { Chip } from './Chip';
import { DatesCard } from './DatesCard';
import { deleteTaskEdit, saveTaskEdit, TAG, TEXT } from './editorFlows';
import { heldTexts, type FieldChecks } from './FieldText';
import {
  formFromTask,
  hasDue,
  nagEnabled,
  nagLabel,
  NAG_CHOICES,
  newForm,
  PRIORITY_CHOICES,
  REMIND_CHOICES,
  savedTitle,
  type EditForm,
} from './editorModel';
import { RepeatCard } from './RepeatCard';
import { SubtasksCard } from './SubtasksCard';
import { TagsCard } from './TagsCard';

export const NO_CATEGORIES_HINT = '还没有自定义分类，可在「我的」页添加';

interface Loaded {
  /** Subtasks read with the task (top-level tasks only). */
  children: Task[];
  /** The task's parent (0: a top-level task). */
  parentId: number;
}

export function TaskEdit({ taskId, draftDay, onClose }: TaskEditProps) {
  const { repo, reminder, bump } = useData();
  const { toast } = useActions();
  const active = usePageActive();
  const existing = taskId > 0;

  const [form, setForm] = useState<EditForm>(() => newForm(draftDay, Date.now()));
  const [loaded, setLoaded] = useState<Loaded | null>(existing ? null : { children: [], parentId: 0 });
  const [categories, setCategories] = useState<Category[]>([]);
  const [titleError, setTitleError] = useState(false);
  const [saving, setSaving] = useState(false);
  const [confirmDelete, setConfirmDelete] = useState(false);
  const [deleting, setDeleting] = useState(false);
  const busy = useRef(false);
  const alive = useRef(true);
  useEffect(
    () => () => {
      alive.current = false;
    },
    [],
  );

  const update = (change: (f: EditForm) => EditForm) => setForm(change);

  // The subtask rows written on this page (at once, saved or not): named with the page's data
  // change, which its save or delete makes, or its close when neither did.
  const written = useRef(new Set<number>());
  const announce = (ids: readonly number[]) => {
    const rows = [...new Set([...ids, ...written.current])];
    written.current.clear();
    bump(['tasks', 'tags'], rows);
  };
  const announceRef = useRef(announce);
  announceRef.current = announce;
  useEffect(
    () => () => {
      if (written.current.size > 0) announceRef.current([taskId]);
    },
    [],
  );

  // A new task starts with the caret in its title.
  const titleRef = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (!existing && active) titleRef.current?.focus();
  }, []);

  // ---- opening ----

  // The task's reads go out as the page is made, before its first frame, all three at once: the
  // page shows the task as soon as they are in.
  useLayoutEffect(() => {
    if (!existing) return;
    let cancelled = false;
    void (async () => {
      try {
        const [task, children, tags] = await Promise.all([
          repo.tasks.queryById(taskId),
          repo.tasks.queryChildren(taskId),
          repo.tags.listTagNames(taskId),
        ]);
        if (cancelled) return;
        if (!task) {
          toast(TEXT.missing);
          onClose();
          return;
        }
        setForm(formFromTask(task, tags));
        // Only a top-level task has subtasks.
        setLoaded({ children: task.parentId === 0 ? children : [], parentId: task.parentId });
      } catch (e) {
        if (cancelled) return;
        logError(TAG, 'read task failed', e);
        toast(TEXT.loadFailed);
        onClose();
      }
    })();
    return () => {
      cancelled = true;
    };
  }, [taskId]);

  useEffect(() => {
    let cancelled = false;
    void (async () => {
      try {
        const list = await repo.categories.listCategories();
        if (!cancelled) setCategories(list);
      } catch (e) {
        logWarn(TAG, 'read categories failed', e);
      }
    })();
    return () => {
      cancelled = true;
    };
  }, []);

  // ---- save and delete ----

  // The default block length, read again on every drawing (a change of it is a data change):
  // the save stores the start the fields were drawn with.
  const blockMinutes = readBlockMinutes();

  // The save key listens on the window: it reads the latest state through this.
  const latest = useRef({ form, loaded, repo, reminder, blockMinutes });
  latest.current = { form, loaded, repo, reminder, blockMinutes };

  // The date fields' typed text that they have not taken: a refused one keeps the page open with
  // its field's message and the caret in it; an emptied one is taken, and the save goes on once
  // the page has it.
  const fields = useRef<FieldChecks>(new Set()).current;
  const [takenForSave, setTakenForSave] = useState(0);
  useEffect(() => {
    if (takenForSave > 0) void saveRef.current();
  }, [takenForSave]);

  const save = async () => {
    const now = latest.current;
    if (!now.loaded || busy.current) return;
    const held = heldTexts(fields);
    const refused = held.find((h) => h.refusal !== '');
    if (refused) {
      toast(refused.refusal);
      refused.input.focus();
      return;
    }
    if (held.length > 0) {
      held.forEach((h) => h.take());
      setTakenForSave((n) => n + 1);
      return;
    }
    if (savedTitle(now.form) === '') {
      setTitleError(true);
      return;
    }
    busy.current = true;
    setSaving(true);
    let saved = false;
    let savedId = 0;
    try {
      const outcome = await saveTaskEdit({ repo: now.repo, reminder: now.reminder, toast }, taskId, now.form, Date.now(), now.blockMinutes);
      if (outcome.kind === 'blank') setTitleError(true);
      saved = outcome.kind === 'saved';
      if (outcome.kind === 'saved') savedId = outcome.id;
    } finally {
      busy.current = false;
      if (alive.current) setSaving(false);
    }
    if (saved) {
      // The task, its subtasks and its tags.
      announce([savedId]);
      onClose();
    }
  };
  const saveRef = useRef(save);
  saveRef.current = save;

  // On from the commit that shows the page, so a save key pressed before the next paint counts.
  useLayoutEffect(() => {
    if (!active) return;
    const onKey = (e: KeyboardEvent) => {
      if (!primaryModifier(e) || (e.key !== 's' && e.key !== 'S')) return;
      e.preventDefault();
      // A dialog over the page (the delete question, the palette) has the keyboard.
      if (layerShown()) return;
      void saveRef.current();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [active]);

  const runDelete = async () => {
    setConfirmDelete(false);
    if (!existing || busy.current) return;
    busy.current = true;
    setDeleting(true);
    let outcome: Awaited<ReturnType<typeof deleteTaskEdit>>;
    try {
      outcome = await deleteTaskEdit({ repo: latest.current.repo, reminder: latest.current.reminder }, taskId);
    } finally {
      busy.current = false;
      if (alive.current) setDeleting(false);
    }
    if (outcome === 'failed') {
      toast(TEXT.deleteFailed);
      return;
    }
    // The task (its subtasks went with it) and its parent, whose subtask count moves.
    announce([taskId, latest.current.loaded?.parentId ?? 0]);
    toast(outcome === 'deleted' ? TEXT.deleted : TEXT.missing);
    onClose();
  };

  // ---- drawing ----

  const dated = hasDue(form);
  const category = findCategory(categories, form.categoryId);
  const remindOn = dated;
  const nagOn = nagEnabled(form);

  return (
    <div class="edit">
      <header class="edit__head">
        <button type="button" class="edit__head-btn" onClick={() => onClose()}>
          取消
        </button>
        <h1 class="edit__title">{existing ? '编辑任务' : '新建任务'}</h1>
        <button
          type="button"
          class="edit__head-btn edit__head-btn--primary"
          disabled={saving || !loaded}
          aria-keyshortcuts={isMac() ? 'Meta+S' : 'Control+S'}
          // Pressing it leaves a field holding typed text focused: the save, not the field's blur, answers for the text.
          onMouseDown={(e) => {
            if (heldTexts(fields).length > 0) e.preventDefault();
          }}
          onClick={() => void save()}
        >
          {saving ? '保存中…' : '保存'}
        </button>
      </header>
      <div class="edit__body">
        {loaded ? (
          <div class="edit__stack">
            <section class="card edit__card" aria-label="标题与备注">
              <input
                class="input title-input"
                aria-label="标题"
                aria-invalid={titleError ? 'true' : undefined}
                placeholder="要做什么？"
                ref={titleRef}
                value={form.title}
                onInput={(e) => {
                  const title = e.currentTarget.value;
                  setTitleError(false);
                  update((f) => ({ ...f, title }));
                }}
              />
              {titleError ? (
                <div class="title-error" role="alert">
                  {TEXT.titleEmpty}
                </div>
              ) : null}
              <div class="edit__divider" role="separator" />
              <textarea
                class="textarea edit__note"
                aria-label="备注"
                placeholder="备注（可选）"
                maxLength={2000}
                rows={4}
                value={form.note}
                onInput={(e) => {
                  const note = e.currentTarget.value;
                  update((f) => ({ ...f, note }));
                }}
              />
            </section>

            <DatesCard form={form} blockMinutes={blockMinutes} update={update} toast={toast} checks={fields} />

            <section class="card edit__card" aria-label="优先级">
              <div class="card__label">优先级</div>
              <div class="chipgroup" role="group" aria-label="优先级">
                {PRIORITY_CHOICES.map((p) => (
                  <Chip
                    key={p}
                    active={form.priority === p}
                    color={priorityColor(p)}
                    dot={priorityColor(p)}
                    onClick={() => update((f) => ({ ...f, priority: p }))}
                  >
                    {priorityLabel(p)}
                  </Chip>
                ))}
              </div>
            </section>

            <section class="card edit__card" aria-label="分类">
              <div class="card__label">{'分类 · ' + (category ? category.name : UNCATEGORIZED_LABEL)}</div>
              <div class="chipgroup" role="group" aria-label="分类">
                <Chip active={form.categoryId === UNCATEGORIZED_ID} onClick={() => update((f) => ({ ...f, categoryId: UNCATEGORIZED_ID }))}>
                  {UNCATEGORIZED_LABEL}
                </Chip>
                {categories.map((c) => (
                  <Chip
                    key={c.id}
                    active={form.categoryId === c.id}
                    color={c.color}
                    dot={c.color}
                    onClick={() => update((f) => ({ ...f, categoryId: c.id }))}
                  >
                    {c.name}
                  </Chip>
                ))}
              </div>
              {categories.length === 0 ? <div class="muted edit__hint">{NO_CATEGORIES_HINT}</div> : null}
            </section>

            <TagsCard form={form} update={update} toast={toast} />

            <section class={remindOn ? 'card edit__card' : 'card edit__card edit__card--off'} aria-label="提醒">
              <div class="card__label">提醒 {remindOn ? null : <span class="field__hint">先设置日期才能提醒</span>}</div>
              <div class="chipgroup" role="group" aria-label="提醒">
                {REMIND_CHOICES.map((m) => (
                  <Chip
                    key={m}
                    active={form.lead === m}
                    disabled={!remindOn}
                    onClick={() => update((f) => (hasDue(f) ? { ...f, lead: m } : f))}
                  >
                    {remindLabel(m)}
                  </Chip>
                ))}
              </div>
            </section>

            <section class={nagOn ? 'card edit__card' : 'card edit__card edit__card--off'} aria-label="催促">
              <div class="card__label">催促 {nagOn ? null : <span class="field__hint">先设置提醒才能催促</span>}</div>
              <div class="chipgroup" role="group" aria-label="催促">
                {NAG_CHOICES.map((m) => (
                  <Chip
                    key={m}
                    active={form.nag === m}
                    disabled={!nagOn}
                    onClick={() => update((f) => (nagEnabled(f) ? { ...f, nag: m } : f))}
                  >
                    {nagLabel(m)}
                  </Chip>
                ))}
              </div>
            </section>

            <RepeatCard form={form} update={update} toast={toast} />

            {existing && form.parentId === 0 ? (
              <SubtasksCard
                repo={repo}
                taskId={taskId}
                form={form}
                initial={loaded.children}
                toast={toast}
                onWritten={(ids) => ids.forEach((id) => written.current.add(id))}
              />
            ) : null}

            {existing ? (
              <button
                type="button"
                class="btn btn--danger btn--block edit__delete"
                disabled={deleting}
                onClick={() => setConfirmDelete(true)}
              >
                删除任务
              </button>
            ) : null}
          </div>
        ) : null}
      </div>
      <Modal
        open={confirmDelete}
        title="删除任务"
        message="删除后不可恢复，确定删除吗？"
        confirmText="删除"
        danger
        onConfirm={() => void runDelete()}
        onCancel={() => setConfirmDelete(false)}
      />
    </div>
  );
}
