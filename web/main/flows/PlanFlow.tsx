// The plan-today flow: the tasks that still wait for a day, one card at a time, each put on
// today, tomorrow, this week or no date with one click. The queue is read once per opening; the
// root closes the flow and refreshes the pages. A task put on today is noted, so that it no
// longer waits today.
import { useEffect, useId, useRef, useState } from 'preact/hooks';
import { dueLabel, formatTime } from '../../data/dates';
import { tagLine } from '../../data/edits';
import { writeFailureText } from '../../data/store';
import { priorityLabel, type Task, type TaskTagRow } from '../../data/task';
import { logWarn } from '../../ui/logHelpers';
import {
  PLAN_CHOICES,
  PLAN_FINISHED_TEXT,
  applyPlanChoice,
  planBucketLabel,
  planBucketOf,
  planChoiceLabel,
  plannedIdsOn,
  planQueue,
  planRemainingText,
  type PlanChoice,
} from '../../data/planReview';
import { useActions, useData } from '../app/appContext';
import type { FlowProps } from '../app/viewProps';
import { notePlannedToday, readPlannedToday } from '../model/plannedToday';
import { useLayer } from '../../ui/layer';

const TAG = '[PlanFlow]';
export const PLAN_FAILED_TEXT = '安排失败';

/** Where each dated choice puts a task, as the note names it. */
const CHOICE_DAY: Record<Exclude<PlanChoice, 'defer'>, string> = {
  today: '今天 0 点',
  tomorrow: '次日 0 点',
  week: '本周日 0 点',
};

/**
 * What each dated choice does to the time of a timed task, read from what the choice writes
 * (`applyPlanChoice`): the choices that make it an all-day task, with the day each puts it on,
 * and the one that keeps its time (今天, for a task already due today). Empty for a task
 * without a time.
 */
export function planTimeNote(task: Task, now: number): string {
  if (!(task.dueAt > 0) || task.isAllDay) return '';
  const block = task.startAt > 0 && task.startAt < task.dueAt;
  const time = block ? '时间段 ' + formatTime(task.startAt) + '–' + formatTime(task.dueAt) : '时间 ' + formatTime(task.dueAt);
  const cleared: Exclude<PlanChoice, 'defer'>[] = [];
  const kept: Exclude<PlanChoice, 'defer'>[] = [];
  for (const choice of ['today', 'tomorrow', 'week'] as const) {
    const after = applyPlanChoice(task, choice, now);
    const keeps = after.dueAt === task.dueAt && after.startAt === task.startAt && after.isAllDay === task.isAllDay;
    (keeps ? kept : cleared).push(choice);
  }
  const named = (c: PlanChoice) => '「' + planChoiceLabel(c) + '」';
  const parts: string[] = [];
  if (cleared.length > 0)
    parts.push(
      cleared.map((c) => named(c) + '= ' + CHOICE_DAY[c]).join('、') +
        `（${cleared.length > 1 ? '都是' : ''}全天任务，会清掉原来的${time}）`,
    );
  if (kept.length > 0) parts.push(kept.map(named).join('') + '保留这个' + (block ? '时间段' : '时间'));
  return parts.join('；') + '。';
}

const CHOICE_CLASS: Record<PlanChoice, string> = {
  today: 'btn btn--primary plan-flow__btn',
  tomorrow: 'btn plan-flow__btn plan-flow__btn--plain',
  week: 'btn plan-flow__btn plan-flow__btn--plain',
  defer: 'btn btn--ghost plan-flow__btn',
};

interface Loaded {
  queue: Task[];
  tagRows: TaskTagRow[];
}

export function PlanFlow({ open, onClose }: FlowProps) {
  const { repo } = useData();
  const { bump, toast } = useActions();
  const [loaded, setLoaded] = useState<Loaded>({ queue: [], tagRows: [] });
  const [position, setPosition] = useState(0);
  const [busy, setBusy] = useState(false);
  const busyRef = useRef(false);
  const boxRef = useRef<HTMLDivElement>(null);
  const noteId = useId();

  // The flow keeps the keyboard while open (see ui/layer); Escape closes it.
  const coverRef = useRef<HTMLDivElement>(null);
  useLayer(
    open,
    boxRef,
    { onEscape: onClose, initial: () => boxRef.current?.querySelector<HTMLElement>('.plan-flow__btn, .plan-flow__done-btn') ?? null },
    coverRef,
  );

  // Each opening reads the queue once; until it is in, the previous one stays. A load that
  // ends after the flow closed is dropped.
  useEffect(() => {
    if (!open) return undefined;
    let cancelled = false;
    void (async () => {
      try {
        // Only the tasks that wait for a day are read, and the tags of those.
        const now = Date.now();
        const planned = readPlannedToday();
        const waiting = await repo.tasks.queryGroup({ kind: 'plan', now, planned: [...plannedIdsOn(planned, now)] }, Infinity);
        const queue = planQueue(waiting, now, planned);
        const tagRows = await repo.tags.loadTaskTagsOf(queue.map((t) => t.id));
        if (cancelled) return;
        setLoaded({ queue, tagRows });
        setPosition(0);
      } catch (e) {
        if (!cancelled) logWarn(TAG, 'load plan queue failed', e);
      }
    })();
    return () => {
      cancelled = true;
    };
  }, [open, repo]);

  const { queue, tagRows } = loaded;
  const remaining = queue.length - position;
  const current = remaining > 0 ? queue[position]! : null;

  // When the card that held the keyboard goes (the last one was planned, or the queue came in
  // after the opening), the keyboard moves to the first button of what is shown now.
  const finished = current === null;
  useEffect(() => {
    const box = boxRef.current;
    const at = document.activeElement;
    if (!open || !box || (at !== null && at !== document.body)) return;
    box.querySelector<HTMLElement>('.plan-flow__btn, .plan-flow__done-btn')?.focus();
  }, [open, finished]);

  if (!open) return null;

  const now = Date.now();
  const timeNote = current ? planTimeNote(current, now) : '';

  const choose = async (choice: PlanChoice) => {
    if (!current || busyRef.current) return;
    busyRef.current = true;
    setBusy(true);
    let ok = false;
    let failure: unknown = null;
    try {
      // The card was read at opening; the row may have changed since (the widget, an agent).
      const fresh = (await repo.tasks.queryById(current.id)) ?? current;
      const at = Date.now();
      ok = await repo.tasks.update(applyPlanChoice(fresh, choice, at));
      // Put on today, the task no longer waits today (the Today page's count leaves it out).
      if (ok && choice === 'today') notePlannedToday(current.id, at);
    } catch (e) {
      logWarn(TAG, 'plan choice failed', e);
      failure = e;
    } finally {
      busyRef.current = false;
      setBusy(false);
    }
    if (!ok) {
      // A write the store refused says why.
      toast(writeFailureText(PLAN_FAILED_TEXT, failure));
      return;
    }
    bump(['tasks']);
    setPosition((p) => p + 1);
  };

  let body;
  if (!current) {
    body = (
      <div class="plan-flow__done">
        <div class="plan-flow__done-mark" aria-hidden="true">
          ✓
        </div>
        <div class="plan-flow__done-text">{PLAN_FINISHED_TEXT}</div>
        <button type="button" class="btn btn--primary plan-flow__done-btn" onClick={() => onClose()}>
          关闭
        </button>
      </div>
    );
  } else {
    const bucket = planBucketOf(current, now) ?? 'undated';
    const tags = tagLine(tagRows, current.id);
    body = (
      <div class="plan-flow__body" key={current.id} data-plan-task={current.id}>
        <div class="plan-flow__task-title">{current.title === '' ? '（未命名）' : current.title}</div>
        <div class="plan-flow__meta">
          <span class={bucket === 'overdue' ? 'plan-flow__bucket plan-flow__bucket--overdue' : 'plan-flow__bucket'}>
            {planBucketLabel(bucket)}
          </span>
          <span class={current.priority <= 1 ? 'plan-flow__prio plan-flow__prio--high' : 'plan-flow__prio'}>
            {priorityLabel(current.priority)}
          </span>
          <span class="plan-flow__time muted">{dueLabel(current, now)}</span>
          {tags !== '' ? <span class="plan-flow__tags muted">{tags}</span> : null}
        </div>
      </div>
    );
  }

  return (
    <div ref={coverRef} class="plan-flow" role="presentation" onClick={() => onClose()}>
      <div
        ref={boxRef}
        class="plan-flow__box"
        role="dialog"
        aria-modal="true"
        aria-label="计划今天"
        tabIndex={-1}
        onClick={(e) => e.stopPropagation()}
      >
        <div class="plan-flow__head">
          <div class="plan-flow__title">计划今天</div>
          <div class="plan-flow__count" aria-live="polite">
            {planRemainingText(remaining)}
          </div>
        </div>
        {body}
        {current ? (
          <div class="plan-flow__actions">
            {PLAN_CHOICES.map((choice) => (
              <button
                key={choice}
                type="button"
                class={CHOICE_CLASS[choice]}
                data-plan-choice={choice}
                disabled={busy}
                aria-describedby={timeNote !== '' && choice !== 'defer' ? noteId : undefined}
                onClick={() => void choose(choice)}
              >
                {planChoiceLabel(choice)}
              </button>
            ))}
          </div>
        ) : null}
        {timeNote !== '' ? (
          <div class="plan-flow__note muted" id={noteId} data-plan-time-note="">
            {timeNote}
          </div>
        ) : null}
      </div>
    </div>
  );
}
