// The calendar tab: one month as six weeks (Monday first) with the tasks, solar terms and focus
// heat of every day, and below it the task list of the chosen day. A task chip dragged onto
// another day moves the task there as an all-day task. Every read goes through `useLoad`, so
// the answer of an older load never replaces a newer one; each runs again when a change touched
// what it reads.
import { useEffect, useMemo, useState } from 'preact/hooks';
import { addDays, formatYearMonth, monthStart, startOfDay } from '../../data/dates';
import { childProgressText, tagLine } from '../../data/edits';
import { REPEAT_NONE_LABEL, repeatRuleLabel } from '../../data/repeat';
import { sortTasks, type Task } from '../../data/task';
import { logWarn } from '../../ui/logHelpers';
import { focusMinutesByDay } from '../../data/focusDays';
import { completedSessions } from '../../data/stats';
import { useActions, useClock, useData, useDataVersion } from '../app/appContext';
import { useLoad } from '../app/useLoad';
import { EmptyState, TaskCard } from '../cards';
import { dayDropToast, dropTargetDay, RESCHEDULE_FAILED_TEXT } from '../model/dayCellDrag';
import {
  anchorAfterSelect,
  dayHeading,
  gridSpan,
  markedDays,
  monthGridDays,
  nextMonthAnchor,
  prevMonthAnchor,
  weekdayChars,
} from './calendarModel';
import { MonthGrid } from './MonthGrid';

export const LOAD_FAILED_TEXT = '读取日历失败';
export const ACTION_FAILED_TEXT = '操作失败，请重试';

interface DayTasks {
  day: number;
  tasks: Task[];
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
  const { repo } = useData();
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

  const monthLoad = useLoad(() => repo.tasks.queryRange(span.from, span.to), [repo, tasksVersion, span, retry]);
  const statsLoad = useLoad(() => repo.tasks.queryChildStats(), [repo, tasksVersion, retry]);
  const focusLoad = useLoad(
    async () => focusMinutesByDay(completedSessions(await repo.focus.listFocusSessions(span.from, span.to))),
    [repo, focusVersion, span, retry],
  );
  const dayLoad = useLoad<DayTasks>(
    async () => ({ day: selected, tasks: sortTasks(await repo.tasks.queryRange(selected, startOfDay(addDays(selected, 1)))) }),
    [repo, tasksVersion, selected, retry],
  );
  const tagLoad = useLoad(() => repo.tags.loadAllTaskTags(), [repo, tagsVersion, retry]);

  const failure = monthLoad.error ?? statsLoad.error ?? focusLoad.error ?? dayLoad.error ?? tagLoad.error;
  useEffect(() => {
    if (failure !== null && failure !== undefined) logWarn('[CalendarTab]', 'load failed', failure);
  }, [failure]);

  const monthTasks = monthLoad.data ?? [];
  const marked = useMemo(() => markedDays(monthTasks), [monthTasks]);
  const tagRows = tagLoad.data ?? [];
  const childStats = statsLoad.data ?? [];
  // The list of another day is not shown under this day's heading while this day loads.
  const dayTasks = dayLoad.data && dayLoad.data.day === selected ? dayLoad.data.tasks : null;

  // ---- actions ----

  const selectDay = (day: number) => {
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
            onToggle={(id) => guard('toggle', () => actions.toggleTask(id))}
            onOpen={actions.openTask}
            onDelete={(id) => guard('delete', () => actions.deleteTaskWithUndo(id))}
            onMenu={actions.openTaskMenu}
            onRename={(id, title) => guard('rename', () => actions.renameTask(id, title))}
          />
        ))}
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
          tasks={monthTasks}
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
