// The daily review: what was completed today (each can go back to undone), what is still open
// from today and before (each can be pushed to tomorrow or to Sunday), and three things for
// tomorrow, which the save turns into tasks together with today's review log.
import { useEffect, useRef, useState } from 'preact/hooks';
import { formatDate, formatMonthDay, formatTime, startOfDay } from '../../data/dates';
import type { ReviewLog, Task } from '../../data/task';
import { logWarn } from '../../ui/logHelpers';
import {
  TOMORROW_LINES_MAX,
  TOMORROW_LINE_MAX,
  emptyReviewBuckets,
  pushPatches,
  pushTargetLabel,
  reviewBuckets,
  reviewDayKey,
  type PushTarget,
  type ReviewBuckets,
} from '../../data/planReview';
import { useActions, useData } from '../app/appContext';
import type { FlowProps } from '../app/viewProps';
import { useLayer } from '../../ui/layer';
import { saveReview, savedText } from './reviewSave';

const TAG = '[ReviewFlow]';
const UNNAMED = '（未命名）';

export const REVIEW_TEXTS = {
  loading: '正在读…',
  noneDone: '今天还没有勾掉的任务',
  nonePending: '没有没做完的，今天很干净',
  loadFailed: '复盘数据读取失败',
  correctFailed: '改判失败，请重试',
  corrected: '已退回未完成',
  repeating: '重复任务请按系列修改',
  noPatch: '这条改不了期',
  pushFailed: '改期失败，请重试',
  unlogged: '复盘没记下来，请重试',
  saveFailed: '复盘写入失败，请重试',
} as const;

const PUSH_NOTE = '「明天」= 次日 0 点、「本周」= 本周日 0 点（都是全天任务，会清掉原来的时间段）； 重复任务请按系列修改。';
const TOMORROW_NOTE = '填了的会自动建成「明天 0 点 · 全天」的任务；这一页同时写一条今日复盘记录。';

const blankLines = (): string[] => Array.from({ length: TOMORROW_LINES_MAX }, () => '');

export function ReviewFlow({ open, onClose }: FlowProps) {
  const { repo } = useData();
  const { bump, toast, toggleTask } = useActions();
  const [buckets, setBuckets] = useState<ReviewBuckets>(emptyReviewBuckets);
  const [log, setLog] = useState<ReviewLog | null>(null);
  const [lines, setLines] = useState<string[]>(blankLines);
  const [loaded, setLoaded] = useState(false);
  const [busy, setBusy] = useState(false);
  /** The done task being returned to undone: its box shows unticked until the lists reload. */
  const [undoing, setUndoing] = useState(0);
  const [now, setNow] = useState(() => Date.now());
  const busyRef = useRef(false);
  const openRef = useRef(open);
  openRef.current = open;
  const loadSeq = useRef(0);
  const boxRef = useRef<HTMLDivElement>(null);

  // The flow keeps the keyboard while open (see ui/layer); Escape closes it.
  const coverRef = useRef<HTMLDivElement>(null);
  useLayer(open, boxRef, { onEscape: onClose }, coverRef);

  /** Reads the lists and today's log; only the latest read of an open flow is kept. */
  const load = async () => {
    const seq = ++loadSeq.current;
    const at = Date.now();
    try {
      // Only the tasks the review lists are read: done today, or open and due by today's end.
      const tasks = await repo.tasks.queryReviewTasks(at);
      const latest = await repo.reviews.latestReviewLog(reviewDayKey(at));
      if (seq !== loadSeq.current || !openRef.current) return;
      setBuckets(reviewBuckets(tasks, at));
      setLog(latest);
      setNow(at);
      setLoaded(true);
    } catch (e) {
      if (seq !== loadSeq.current || !openRef.current) return;
      logWarn(TAG, 'load review failed', e);
      setLoaded(true);
      toast(REVIEW_TEXTS.loadFailed);
    }
  };

  useEffect(() => {
    if (!open) {
      loadSeq.current++;
      return;
    }
    setLines(blankLines());
    setLoaded(false);
    setUndoing(0);
    setNow(Date.now());
    void load();
  }, [open, repo]);

  const begin = (): boolean => {
    if (busyRef.current) return false;
    busyRef.current = true;
    setBusy(true);
    return true;
  };
  const end = () => {
    busyRef.current = false;
    setBusy(false);
  };

  /** Returns a task completed today to undone, through the same toggle as the task cards. */
  const uncomplete = async (task: Task) => {
    if (!begin()) return;
    setUndoing(task.id);
    let ok = false;
    try {
      const fresh = await repo.tasks.queryById(task.id);
      if (fresh && !fresh.done)
        ok = true; // undone elsewhere meanwhile: nothing to write
      else if (fresh) {
        const result = await toggleTask(task.id);
        ok = result.ok && !result.done;
      }
    } catch (e) {
      logWarn(TAG, 'correct done failed', e);
    }
    end();
    if (!ok) {
      setUndoing(0);
      toast(REVIEW_TEXTS.correctFailed);
      return;
    }
    toast(REVIEW_TEXTS.corrected);
    await load();
    setUndoing(0);
  };

  const push = async (task: Task, target: PushTarget) => {
    if (busyRef.current) return;
    if (task.repeatRule !== '') {
      toast(REVIEW_TEXTS.repeating);
      return;
    }
    const at = Date.now();
    const patch = pushPatches([task], target, startOfDay(at), at)[0];
    if (!patch) {
      toast(REVIEW_TEXTS.noPatch);
      return;
    }
    if (!begin()) return;
    let ok = false;
    try {
      // The lists were read a while ago; the move is applied to the row as it is now.
      const fresh = await repo.tasks.queryById(task.id);
      if (fresh && fresh.repeatRule === '' && !fresh.done) {
        ok = await repo.tasks.update({
          ...fresh,
          dueAt: patch.dueAt,
          isAllDay: patch.isAllDay,
          startAt: patch.startAt,
          updatedAt: patch.updatedAt,
        });
      }
    } catch (e) {
      logWarn(TAG, 'push task failed', e);
    }
    end();
    if (!ok) {
      toast(REVIEW_TEXTS.pushFailed);
      return;
    }
    bump(['tasks']);
    toast('已推到' + pushTargetLabel(target) + ' · ' + formatMonthDay(patch.dueAt));
    await load();
  };

  const save = async () => {
    if (!begin()) return;
    let outcome;
    try {
      outcome = await saveReview(repo, lines, Date.now());
    } catch (e) {
      logWarn(TAG, 'save review failed', e);
      end();
      toast(REVIEW_TEXTS.saveFailed);
      return;
    }
    end();
    if (outcome.kind === 'unlogged') {
      toast(REVIEW_TEXTS.unlogged);
      return;
    }
    bump(['tasks', 'tags', 'reviews']);
    toast(savedText(outcome.created));
    onClose();
  };

  if (!open) return null;

  const { doneItems, pendingItems, overdueItems } = buckets;
  const openCount = pendingItems.length + overdueItems.length;

  const pushRow = (t: Task) => (
    <div key={t.id} class="review-item" data-review-push={t.id}>
      <span class="review-item__title" title={t.title}>
        {t.title === '' ? UNNAMED : t.title}
      </span>
      <span class="review-item__meta muted">{formatMonthDay(t.dueAt)}</span>
      {t.repeatRule !== '' ? <span class="review-item__tag">重复</span> : null}
      <span class="review-item__acts">
        <button
          type="button"
          class="chip-btn review-item__push"
          data-review-to="tomorrow"
          disabled={busy}
          aria-label={'推到明天：' + (t.title === '' ? UNNAMED : t.title)}
          onClick={() => void push(t, 'tomorrow')}
        >
          → 明天
        </button>
        <button
          type="button"
          class="chip-btn review-item__push"
          data-review-to="week"
          disabled={busy}
          aria-label={'推到本周：' + (t.title === '' ? UNNAMED : t.title)}
          onClick={() => void push(t, 'week')}
        >
          → 本周
        </button>
      </span>
    </div>
  );

  let doneBody;
  if (!loaded) doneBody = <div class="review-row__empty muted">{REVIEW_TEXTS.loading}</div>;
  else if (doneItems.length === 0) doneBody = <div class="review-row__empty muted">{REVIEW_TEXTS.noneDone}</div>;
  else {
    doneBody = doneItems.map((t) => (
      <label key={t.id} class="review-item review-item--done" data-review-done={t.id}>
        <input
          type="checkbox"
          class="review-item__check"
          checked={undoing !== t.id}
          disabled={busy}
          onChange={(e) => {
            e.currentTarget.checked = undoing !== t.id;
            void uncomplete(t);
          }}
        />
        <span class="review-item__title" title={t.title}>
          {t.title === '' ? UNNAMED : t.title}
        </span>
        <span class="review-item__meta muted">{formatTime(t.doneAt)}</span>
      </label>
    ));
  }

  let pendingBody;
  if (!loaded) pendingBody = <div class="review-row__empty muted">{REVIEW_TEXTS.loading}</div>;
  else if (openCount === 0) pendingBody = <div class="review-row__empty muted">{REVIEW_TEXTS.nonePending}</div>;
  else {
    pendingBody = [
      pendingItems.length > 0 ? (
        <div key="g-today" class="review-group muted">
          {'今天到期 · ' + String(pendingItems.length) + ' 条'}
        </div>
      ) : null,
      ...pendingItems.map(pushRow),
      overdueItems.length > 0 ? (
        <div key="g-overdue" class="review-group muted">
          {'已逾期 · ' + String(overdueItems.length) + ' 条'}
        </div>
      ) : null,
      ...overdueItems.map(pushRow),
    ];
  }

  return (
    <div ref={coverRef} class="review-flow" role="presentation" onClick={() => onClose()}>
      <div
        ref={boxRef}
        class="review-flow__box"
        role="dialog"
        aria-modal="true"
        aria-label="每日复盘"
        data-review-flow=""
        tabIndex={-1}
        onClick={(e) => e.stopPropagation()}
      >
        <div class="review-flow__head">
          <div class="review-flow__title">每日复盘</div>
          <div class="review-flow__date muted">{formatDate(now)}</div>
        </div>
        {log ? (
          <div class="review-flow__logged" data-review-logged="">
            {'今日已复盘 · ' + formatTime(log.createdAt) + ' · ' + log.note}
          </div>
        ) : null}
        <div class="review-flow__body">
          <section class="review-row" data-review-row="done">
            <div class="review-row__label">① 今天完成了什么</div>
            {doneBody}
          </section>
          <section class="review-row" data-review-row="pending">
            <div class="review-row__label">{'② 没做完的' + (loaded && openCount > 0 ? ' · ' + String(openCount) + ' 条' : '')}</div>
            {pendingBody}
            <div class="review-row__note muted">{PUSH_NOTE}</div>
          </section>
          <section class="review-row" data-review-row="tomorrow">
            <div class="review-row__label">{'③ 明天三件事 · 最多 ' + String(TOMORROW_LINES_MAX) + ' 条'}</div>
            {lines.map((value, i) => (
              <input
                key={i}
                type="text"
                class="input input--sm review-row__input"
                data-review-tomorrow={i + 1}
                maxLength={TOMORROW_LINE_MAX}
                placeholder={'第 ' + String(i + 1) + ' 件（可留空）'}
                aria-label={'明天第 ' + String(i + 1) + ' 件'}
                value={value}
                onInput={(e) => {
                  const text = e.currentTarget.value;
                  setLines((ls) => ls.map((l, j) => (j === i ? text : l)));
                }}
              />
            ))}
            <div class="review-row__note muted">{TOMORROW_NOTE}</div>
          </section>
        </div>
        <div class="review-flow__foot">
          <button type="button" class="btn btn--ghost review-flow__btn" disabled={busy} onClick={() => onClose()}>
            关闭
          </button>
          <button type="button" class="btn btn--primary review-flow__btn" data-review-save="" disabled={busy} onClick={() => void save()}>
            记录复盘
          </button>
        </div>
      </div>
    </div>
  );
}
