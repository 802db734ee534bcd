// The Today tab: the selection bar, the head, the plan and review entries, quick add with its
// preview, the seven-day strip, the timeline of the selected day and the task list in day groups.
// It reads through the repository facade the counts of its groups and their first cards (more on
// demand), and after a change what it touched of what it shows: from the written rows alone when
// the writer named them; its cards keep their elements across reloads, and a check box answers at once.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { categoryBrief } from '../../data/categories';
import { dayStarts, formatDate, relativeDayLabel, weekdayLabel } from '../../data/dates';
import { childProgressText, tagLine, tagRowsByTask } from '../../data/edits';
import { repeatShortLabel } from '../../data/repeat';
import { markStep } from '../../data/startMarks';
import type { Task } from '../../data/task';
import { logWarn } from '../../ui/logHelpers';
import { planEntryText, reviewEntryText, reviewEntryVisible } from '../../data/planReview';
import { useComposition } from '../../ui/ime';
import { changedRowsSince, useApp, useClock, useData, useDataVersion } from '../app/appContext';
import { useLoad } from '../app/useLoad';
import { EmptyState, MoreRow, PageSelectionBar, TaskCard } from '../cards';
import { useQuickToggle } from '../cards/useQuickToggle';
import { blockRangeLabel, readBlockMinutes, type Placement } from '../model/timeBlocks';
import { DayStrip } from './DayStrip';
import { quickAddPreview, runQuickAdd, type QuickAddOutcome } from './quickAddFlow';
import { Timeline } from './Timeline';
import { GROUP_STEP, LIST_READ_MARK, loadToday, STRIP_DAYS, takeTodayAhead, todayView, type TodayData, type TodayKeys } from './todayData';

export const PLACE_FAILED_TEXT = '排入失败';
export const OVERLAP_TEXT = '与已有时间段重叠';
export const ACTION_FAILED_TEXT = '操作失败，请重试';
export const LOAD_FAILED_TEXT = '读取任务失败';
/** User-timing mark set once, when the first task list of the page has been painted. */
export const LIST_PAINTED_MARK = 'today-list-painted';
export { LIST_READ_MARK } from './todayData';

export function TodayPage() {
  const app = useApp();
  const { repo, bump, toast, selection } = app;

  // The day comes with the data: the data layer moves it at midnight (or when the window comes
  // back on a later day), and with it the versions the lists are read for.
  const dataPart = useData();
  const { today } = dataPart;
  const clock = useClock();
  const days = useMemo(() => dayStarts(today, STRIP_DAYS), [today]);
  const [selected, setSelected] = useState(today);

  // On a new day the strip moves on; a selected day that was today moves with it, so that new
  // tasks are not filed on yesterday.
  const shownToday = useRef(today);
  let day = selected;
  if (shownToday.current !== today) {
    const was = shownToday.current;
    shownToday.current = today;
    if (selected === was || !days.includes(selected)) {
      day = today;
      setSelected(today);
    }
  }

  // ---- data ----

  // Each part is read again only when a change touched what it shows (or its day moved on).
  const listsVersion = useDataVersion('tasks', 'tags');
  const categoriesVersion = useDataVersion('categories');
  const reviewsVersion = useDataVersion('reviews');
  const prefsVersion = useDataVersion('prefs');
  // Per group, how many cards it shows: its first GROUP_STEP, and more on each "显示更多".
  const [limits, setLimits] = useState<Readonly<Record<string, number>>>({});
  const want: TodayKeys = {
    lists: `${listsVersion}:${day}:${today}:${JSON.stringify(limits)}`,
    categories: String(categoriesVersion),
    review: `${reviewsVersion}:${today}`,
  };
  const [retry, setRetry] = useState(0);
  const last = useRef<TodayData | undefined>(undefined);
  // The day's first read made before the page was ready: the first drawing shows it.
  const [ahead] = useState(() => takeTodayAhead(repo, day, dataPart.tick));
  const loadsBegun = useRef(ahead ? 1 : 0);
  const load = useLoad(
    async () => {
      const number = ++loadsBegun.current;
      const shown = last.current;
      // The change log and version of the drawing that started the load: the lists are patched
      // from the rows written since the lists shown were read.
      const change = shown ? changedRowsSince(dataPart, shown.tick, ['tasks', 'tags']) : null;
      const data = await loadToday(repo, Date.now(), shown, want, { day, limits, tick: dataPart.tick, change });
      if (number === 1) markStep(LIST_READ_MARK);
      return { number, data };
    },
    [repo, want.lists, want.categories, want.review, prefsVersion, retry],
    ahead && { number: 1, data: ahead },
  );
  const data = load.data?.data;
  if (data) last.current = data;
  const view = useMemo(() => (data ? todayView(data) : null), [data]);
  const quick = useQuickToggle({
    toggleTask: app.toggleTask,
    toast,
    loadsBegun: () => loadsBegun.current,
    shownLoad: load.data?.number ?? 0,
    tag: '[TodayTab]',
  });
  const tagsOf = useMemo(() => tagRowsByTask(data?.tagRows ?? []), [data]);
  const blockMinutes = data?.blockMinutes ?? readBlockMinutes();

  useEffect(() => {
    if (view) app.pruneSelection(view.visibleIds);
  }, [view]);

  // How long the morning start takes to show the day is read from the page's performance timeline.
  const listPainted = useRef(false);
  useEffect(() => {
    if (!view || listPainted.current) return;
    listPainted.current = true;
    requestAnimationFrame(() => markStep(LIST_PAINTED_MARK));
  }, [view]);

  // ---- quick add ----

  const [text, setText] = useState('');
  const [busy, setBusy] = useState(false);
  const busyRef = useRef(false);
  const ime = useComposition();
  const alive = useRef(true);
  useEffect(
    () => () => {
      alive.current = false;
    },
    [],
  );

  const preview = useMemo(() => quickAddPreview(text, day, Date.now()), [text, day]);

  const submit = async () => {
    if (busyRef.current || text.trim() === '') return;
    busyRef.current = true;
    setBusy(true);
    let outcome: QuickAddOutcome;
    try {
      outcome = await runQuickAdd(repo, text, day, blockMinutes, Date.now());
    } catch (e) {
      logWarn('[TodayTab]', 'quick add failed', e);
      outcome = { kind: 'failed', toast: '添加失败' };
    } finally {
      busyRef.current = false;
      if (alive.current) setBusy(false);
    }
    if (outcome.kind === 'ignored') return;
    if (outcome.kind === 'added') {
      if (alive.current) setText('');
      bump(['tasks', 'tags'], [outcome.id]);
    }
    toast(outcome.toast);
  };

  // ---- actions that can fail ----

  const guard = (what: string, work: () => Promise<unknown>) => {
    work().catch((e: unknown) => {
      logWarn('[TodayTab]', what + ' failed', e);
      toast(ACTION_FAILED_TEXT);
    });
  };

  const onTimelineDrop = (id: number, placement: Placement) => {
    guard('timeline drop', async () => {
      const task = view?.timelineTasks.find((t) => t.id === id);
      if (!task) {
        toast(PLACE_FAILED_TEXT);
        return;
      }
      let ok = false;
      try {
        ok = await repo.tasks.update({
          ...task,
          startAt: placement.startAt,
          dueAt: placement.dueAt,
          isAllDay: false,
          updatedAt: Date.now(),
        });
      } catch (e) {
        logWarn('[TodayTab]', 'timeline update failed', e);
      }
      if (!ok) {
        toast(PLACE_FAILED_TEXT);
        return;
      }
      bump(['tasks'], [id]);
      toast('已排入 ' + blockRangeLabel(placement.startAt, placement.dueAt) + (placement.overlaps ? ' · ' + OVERLAP_TEXT : ''));
    });
  };

  const chooseDay = (d: number) => {
    setSelected(d);
    document.getElementById('group-' + String(d))?.scrollIntoView({ block: 'start' });
  };

  // ---- drawing ----

  const picking = selection.length > 0;
  const visibleIds = view?.visibleIds ?? [];
  const timelineTitle = day === today ? '今日时间线' : formatDate(day) + ' · 时间线';

  // The cards' callbacks keep their identity, so that a change redraws only the cards it touched.
  const listed = useMemo(() => new Map((view?.groups ?? []).flatMap((g) => g.tasks).map((t) => [t.id, t])), [view]);
  const live = useRef({ listed, visibleIds, quick, guard });
  live.current = { listed, visibleIds, quick, guard };
  const onCard = useMemo(
    () => ({
      toggle: (id: number) => {
        const t = live.current.listed.get(id);
        if (t) live.current.quick.toggle(t);
      },
      remove: (id: number) => live.current.guard('delete', () => app.deleteTaskWithUndo(id)),
      select: (id: number, shift: boolean) => app.selectTask(id, shift, live.current.visibleIds),
      rename: (id: number, title: string) => live.current.guard('rename', () => app.renameTask(id, title)),
    }),
    [],
  );

  // A card keeps its element for as long as its task stays in its group: a reload redraws it in place.
  const card = (t: Task) => (
    <TaskCard
      key={t.id}
      task={quick.shown(t)}
      repeatLabel={repeatShortLabel(t.repeatRule)}
      childProgress={childProgressText(data?.childStats ?? [], t.id)}
      tags={tagLine(tagsOf.get(t.id) ?? [], t.id)}
      category={categoryBrief(data?.categories ?? [], t.categoryId)}
      onToggle={onCard.toggle}
      onOpen={app.openTask}
      onDelete={onCard.remove}
      onMenu={app.openTaskMenu}
      selectable={picking}
      selected={selection.includes(t.id)}
      onSelectToggle={onCard.select}
      onRename={onCard.rename}
      clock={clock}
    />
  );

  let list = null;
  if (view && view.groups.length === 0) {
    list = (
      <EmptyState main="今天没有安排" sub="先把脑子里那件事写下来，哪怕只有一件" action="加第一条任务" onAction={() => app.newTask(day)} />
    );
  } else if (view) {
    list = (
      <div class={picking ? 'list-pad list-pad--picked' : 'list-pad'}>
        {view.groups.map((g) => (
          <section key={g.dayStart} class="day-group" aria-labelledby={'group-' + String(g.dayStart)}>
            <div class="day-group__head" id={'group-' + String(g.dayStart)}>
              {g.dayStart === 0 ? (
                <span class="day-group__label day-group__label--overdue">已逾期</span>
              ) : (
                <span class="day-group__label">{relativeDayLabel(g.dayStart, clock) + ' ' + weekdayLabel(g.dayStart)}</span>
              )}
              <span class="day-group__count">{String(g.total) + ' 项'}</span>
            </div>
            {g.tasks.map(card)}
            {/* More cards on a click: the groups after this one stay within reach of the scroll. */}
            <MoreRow
              left={g.total - g.tasks.length}
              data-group-more={g.key}
              onMore={() => setLimits((l) => ({ ...l, [g.key]: Math.max(l[g.key] ?? GROUP_STEP, g.tasks.length) + GROUP_STEP }))}
            />
          </section>
        ))}
      </div>
    );
  }

  return (
    <div class="today">
      <PageSelectionBar visibleIds={visibleIds} guard={guard} />
      <div class="page-head">
        <div>
          <h1 class="page-head__title">今天</h1>
          <div class="page-head__sub">{formatDate(day)}</div>
        </div>
      </div>
      {view && view.planCount > 0 ? (
        <button type="button" class="plan-entry" onClick={app.openPlanToday}>
          <span class="plan-entry__text">{planEntryText(view.planCount)}</span>
          <span class="plan-entry__arrow" aria-hidden="true">
            ›
          </span>
        </button>
      ) : null}
      {reviewEntryVisible(clock) ? (
        <button type="button" class="plan-entry plan-entry--review" data-review-entry="" onClick={app.openReview}>
          <span class="plan-entry__text">{reviewEntryText(data?.reviewed ?? false)}</span>
          <span class="plan-entry__arrow" aria-hidden="true">
            ›
          </span>
        </button>
      ) : null}
      <div class="quickadd">
        <input
          class="input"
          type="text"
          value={text}
          placeholder="快速添加：明天下午3点 开会"
          aria-label="快速添加"
          data-quickadd="1"
          onInput={(e) => setText(e.currentTarget.value)}
          {...ime.handlers}
          onKeyDown={ime.onEnter((e) => {
            e.preventDefault();
            void submit();
          })}
        />
        <button type="button" class="quickadd__btn" disabled={busy} onClick={() => void submit()}>
          添加
        </button>
      </div>
      {preview ? (
        <div class="quickadd__preview" aria-live="polite">
          {preview.hint !== '' ? <span class={preview.refused ? 'qchip qchip--refused' : 'qchip qchip--date'}>{preview.hint}</span> : null}
          {preview.tags.map((name) => (
            <span key={name} class="qchip qchip--tag">
              {'#' + name}
            </span>
          ))}
          <span class="quickadd__preview-hint">{preview.refused ? '改成存在的日期再添加' : '回车添加'}</span>
        </div>
      ) : null}
      <DayStrip days={days} selected={day} marked={view?.marked ?? []} onSelect={chooseDay} />
      <Timeline day={day} title={timelineTitle} tasks={view?.timelineTasks ?? []} minutes={blockMinutes} onDrop={onTimelineDrop} />
      {load.error !== null ? (
        <div class="today__error" role="alert">
          <span>{data ? LOAD_FAILED_TEXT + '，下面是上次读到的内容' : LOAD_FAILED_TEXT}</span>
          <button type="button" class="chip-btn" onClick={() => setRetry((n) => n + 1)}>
            重试
          </button>
        </div>
      ) : null}
      {list}
      {picking ? null : (
        <button type="button" class="fab" aria-label="新建任务" title="新建任务" onClick={() => app.newTask(day)}>
          +
        </button>
      )}
    </div>
  );
}
