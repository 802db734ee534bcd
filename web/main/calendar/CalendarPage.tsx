// The calendar tab: one month as six weeks (Monday first) with the tasks, solar terms and focus
// heat of every day, and below it the task list of the chosen day. A task chip dragged onto
// another day moves the task there as an all-day task. Every read goes through `useLoad`, so
// the answer of an older load never replaces a newer one; each runs again when a change touched
// what it reads.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { addDays, formatYearMonth, monthStart, startOfDay } from '../../data/dates';
import { childProgressText, tagLine } from '../../data/edits';
import { REPEAT_NONE_LABEL, repeatRuleLabel } from '../../data/repeat';
import type { TaskWindow } from '../../data/taskGroups';
import { readDecorations, readWindows, type Decorations } from '../../data/windows';
import { logWarn } from '../../ui/logHelpers';
import { focusMinutesByDay } from '../../data/focusDays';
import { completedSessions } from '../../data/stats';
import { changedRowsSince, useActions, useClock, useData, useDataVersion } from '../app/appContext';
import { useLoad } from '../app/useLoad';
import { EmptyState, MoreRow, TaskCard } from '../cards';
import { toggleAndSay } from '../cards/useQuickToggle';
import { CELL_CHIPS, dayDropToast, dropTargetDay, RESCHEDULE_FAILED_TEXT } from '../model/dayCellDrag';
import { anchorAfterSelect, dayHeading, gridSpan, monthGridDays, nextMonthAnchor, prevMonthAnchor, weekdayChars } from './calendarModel';
import { MonthGrid } from './MonthGrid';

export const LOAD_FAILED_TEXT = '读取日历失败';
export const ACTION_FAILED_TEXT = '操作失败，请重试';

/** Cards the day list shows at first, and how many more each "显示更多" adds. */
export const DAY_STEP = 50;

/** The day list as read: the day's first cards with their decorations, at a data version. */
interface DayTasks {
  day: number;
  tick: number;
  window: TaskWindow;
  decorations: Decorations;
}

/** The rule's label with its end; empty for a task that does not repeat, as the card wants it. */
function repeatLabel(rule: string): string {
  const label = repeatRuleLabel(rule);
  return label === REPEAT_NONE_LABEL ? '' : label;
}

function MonthNav({ dir, onClick }: { dir: 'prev' | 'next'; onClick: () => void }) {
  const label = dir === 'prev' ? '上个月' : '下个月';
  return (
    <button
      type="button"
      class="edit__head-btn calendar__nav"
      style={{ width: '44px', height: '44px', fontSize: '24px', textAlign: 'center' }}
      aria-label={label}
      title={label}
      data-month-nav={dir}
      onClick={onClick}
    >
      {dir === 'prev' ? '‹' : '›'}
    </button>
  );
}

export function CalendarPage() {
  const dataPart = useData();
  const { repo } = dataPart;
  const tasksVersion = useDataVersion('tasks');
  const tagsVersion = useDataVersion('tasks', 'tags');
  const focusVersion = useDataVersion('focus');
  const actions = useActions();
  const now = useClock();

  const [anchor, setAnchor] = useState(() => Date.now());
  const [selected, setSelected] = useState(() => startOfDay(Date.now()));
  const [retry, setRetry] = useState(0);

  const month = monthStart(anchor);
  const cells = useMemo(() => monthGridDays(month), [month]);
  const span = useMemo(() => gridSpan(month), [month]);

  // ---- loads: each keeps only the answer of its latest run ----

  // The grid shows per day its first chips and the count of the rest: those are what it reads.
  const monthLoad = useLoad(async () => {
    const bounds = [...cells, span.to];
    const { counts, heads } = await repo.tasks.queryDayHeads(bounds, CELL_CHIPS);
    return { heads, counts: new Map(cells.map((day, i) => [day, counts[i] ?? 0])) };
  }, [repo, tasksVersion, span, retry]);
  const focusLoad = useLoad(
    async () => focusMinutesByDay(completedSessions(await repo.focus.listFocusSessions(span.from, span.to))),
    [repo, focusVersion, span, retry],
  );
  // The day list: its first cards, more on each "显示更多", with their subtask counts and tags;
  // after a write whose rows are known, patched from those rows.
  const [dayLimit, setDayLimit] = useState(DAY_STEP);
  const lastDay = useRef<DayTasks | null>(null);
  const dayLoad = useLoad<DayTasks>(async () => {
    // The change log of the drawing that started the load.
    const had = lastDay.current && lastDay.current.day === selected ? lastDay.current : null;
    const change = had ? changedRowsSince(dataPart, had.tick, ['tasks', 'tags']) : null;
    const group = { kind: 'due', from: selected, to: startOfDay(addDays(selected, 1)) } as const;
    const read = await readWindows(repo.tasks, [{ key: 'day', group, limit: dayLimit }], [], had ? { day: had.window } : null, change);
    const window = read.windows.day!;
    const decorations = await readDecorations(
      repo.tasks,
      window.rows.map((t) => t.id),
      had?.decorations ?? null,
      change,
      read.fresh,
      (what, e) => logWarn('[CalendarTab]', what + ' failed', e),
    );
    return { day: selected, tick: dataPart.tick, window, decorations };
  }, [repo, tagsVersion, selected, dayLimit, retry]);
  if (dayLoad.data) lastDay.current = dayLoad.data;

  const failure = monthLoad.error ?? focusLoad.error ?? dayLoad.error;
  useEffect(() => {
    if (failure !== null && failure !== undefined) logWarn('[CalendarTab]', 'load failed', failure);
  }, [failure]);

  const monthHeads = monthLoad.data?.heads ?? [];
  const dayCounts = monthLoad.data?.counts;
  const marked = useMemo(() => (dayCounts ? [...dayCounts].filter(([, n]) => n > 0).map(([day]) => day) : []), [dayCounts]);
  // The list of another day is not shown under this day's heading while this day loads.
  const shownDay = dayLoad.data && dayLoad.data.day === selected ? dayLoad.data : null;
  const dayTasks = shownDay ? shownDay.window.rows : null;
  const tagRows = shownDay?.decorations.tagRows ?? [];
  const childStats = shownDay?.decorations.childStats ?? [];

  // ---- actions ----

  const selectDay = (day: number) => {
    if (day !== selected) setDayLimit(DAY_STEP);
    setSelected(day);
    setAnchor((a) => anchorAfterSelect(a, day));
  };

  const guard = (what: string, work: () => Promise<unknown>) => {
    work().catch((e: unknown) => {
      logWarn('[CalendarTab]', what + ' failed', e);
      actions.toast(ACTION_FAILED_TEXT);
    });
  };

  const moveTask = (taskId: number, fromDay: number, toDay: number) => {
    const target = dropTargetDay({ taskId, fromDay }, toDay);
    if (target === 0) return;
    void (async () => {
      let ok = false;
      try {
        ok = await actions.rescheduleTask(taskId, target);
      } catch (e) {
        logWarn('[CalendarTab]', 'move failed', e);
      }
      if (!ok) {
        actions.toast(RESCHEDULE_FAILED_TEXT);
        return;
      }
      actions.toast(dayDropToast(toDay));
      selectDay(target);
    })();
  };

  // ---- drawing ----

  let list = null;
  if (dayTasks !== null && dayTasks.length === 0) {
    list = (
      <EmptyState main="这一天还没有安排" sub="选中哪天，就加到哪天" action="在这天加一条" onAction={() => actions.newTask(selected)} />
    );
  } else if (dayTasks !== null) {
    list = (
      <div class="list-pad calendar__list">
        {dayTasks.map((t) => (
          <TaskCard
            key={t.id}
            task={t}
            repeatLabel={repeatLabel(t.repeatRule)}
            childProgress={childProgressText(childStats, t.id)}
            tags={tagLine(tagRows, t.id)}
            onToggle={(id) => void toggleAndSay(actions.toggleTask, id, actions.toast, '[CalendarTab]')}
            onOpen={actions.openTask}
            onDelete={(id) => guard('delete', () => actions.deleteTaskWithUndo(id))}
            onMenu={actions.openTaskMenu}
            onRename={(id, title) => guard('rename', () => actions.renameTask(id, title))}
          />
        ))}
        {/* The list ends the page: more cards come as its end comes into view. */}
        <MoreRow
          left={(shownDay?.window.total ?? 0) - dayTasks.length}
          data-day-more=""
          auto
          onMore={() => setDayLimit((n) => Math.max(n, dayTasks.length) + DAY_STEP)}
        />
      </div>
    );
  }

  return (
    <div class="calendar">
      <section class="calendar__month" aria-label="月历">
        <div class="calendar__head">
          <MonthNav dir="prev" onClick={() => setAnchor(prevMonthAnchor)} />
          <h1 class="calendar__title" aria-live="polite">
            {formatYearMonth(anchor)}
          </h1>
          <MonthNav dir="next" onClick={() => setAnchor(nextMonthAnchor)} />
        </div>
        <div class="weekhead" aria-hidden="true">
          {weekdayChars.map((c) => (
            <div key={c} class="weekhead__cell">
              {c}
            </div>
          ))}
        </div>
        <MonthGrid
          cells={cells}
          selected={selected}
          anchor={anchor}
          marked={marked}
          tasks={monthHeads}
          counts={dayCounts}
          focusByDay={focusLoad.data}
          onSelect={selectDay}
          onDropTask={moveTask}
        />
      </section>
      <div class="calendar__divider" role="separator" />
      <h2 class="calendar__dayhead" data-day-heading="">
        {dayHeading(selected, now)}
      </h2>
      {failure !== null && failure !== undefined ? (
        <div class="calendar__error" role="alert">
          <span>{LOAD_FAILED_TEXT}</span>
          <button type="button" class="chip-btn" onClick={() => setRetry((n) => n + 1)}>
            重试
          </button>
        </div>
      ) : null}
      {list}
    </div>
  );
}
