// The time-block timeline of one day: the tray of the day's tasks without a time, and 24 hour
// slots into which they are dragged. A drop is handed to the page as a placement.
import type { JSX } from 'preact';
import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { isSameDay } from '../../data/dates';
import type { Task } from '../../data/task';
import { useApp } from '../app/appContext';
import {
  blockMinutesLabel,
  blockRangeLabel,
  conflictIds,
  hourSlots,
  placeBlock,
  plannedMinutesOfDay,
  TIMEBLOCK_DRAG_PREFIX,
  unscheduledOfDay,
  type Placement,
} from '../model/timeBlocks';

export const UNTITLED = '（未命名）';
export const DONE_DRAG_TEXT = '已完成的任务不用再排时间';
export const REPEAT_DRAG_TEXT = '重复任务请按系列修改';
/** Where the hour list starts when the day has nothing to show first. */
const WORKDAY_HOUR = 8;

export interface TimelineProps {
  /** Start of the day shown. */
  day: number;
  title: string;
  /** The candidate tasks: the page's listed tasks and its block tasks. */
  tasks: readonly Task[];
  /** Default block length in minutes. */
  minutes: number;
  onDrop: (id: number, placement: Placement) => void;
}

interface Hover {
  hour: number;
  overlaps: boolean;
}

function two(n: number): string {
  return n < 10 ? '0' + String(n) : String(n);
}

export function Timeline({ day, title, tasks, minutes, onDrop }: TimelineProps) {
  const { toast } = useApp();
  const [expanded, setExpanded] = useState(true);
  const [dragged, setDragged] = useState(0);
  const [hover, setHover] = useState<Hover | null>(null);
  // Drag events can follow each other before the next drawing: the handlers read these.
  const draggedRef = useRef(0);
  const hoverRef = useRef<Hover | null>(null);
  const slotsRef = useRef<HTMLDivElement>(null);

  const now = Date.now();
  const slots = hourSlots(tasks, day);
  const tray = unscheduledOfDay(tasks, day);
  const conflicts = conflictIds(tasks, day);
  const blockCount = slots.reduce((n, s) => n + s.length, 0);
  const planned = plannedMinutesOfDay(tasks, day);
  const isToday = isSameDay(day, now);
  const nowHour = new Date(now).getHours();

  const setDrag = (id: number) => {
    draggedRef.current = id;
    setDragged(id);
  };
  const setHov = (h: Hover | null) => {
    hoverRef.current = h;
    setHover(h);
  };

  // Open the hour list where the day happens: the current hour today, else its first block.
  const firstBlockHour = slots.findIndex((s) => s.length > 0);
  const scrollHour = isToday ? Math.max(0, nowHour - 1) : firstBlockHour >= 0 ? firstBlockHour : WORKDAY_HOUR;
  useLayoutEffect(() => {
    const list = slotsRef.current;
    if (!list) return;
    const row = list.querySelector<HTMLElement>(`[data-timeline-hour="${scrollHour}"]`);
    if (row) list.scrollTop = row.offsetTop;
  }, [day, expanded]);

  const others = (exceptId: number) => slots.flat().filter((t) => t.id !== exceptId);

  const onDragStart = (task: Task, e: JSX.TargetedDragEvent<HTMLElement>) => {
    if (task.done) {
      e.preventDefault();
      toast(DONE_DRAG_TEXT);
      return;
    }
    if (task.repeatRule !== '') {
      e.preventDefault();
      toast(REPEAT_DRAG_TEXT);
      return;
    }
    if (task.parentId !== 0) {
      e.preventDefault();
      return;
    }
    setDrag(task.id);
    setHov(null);
    if (e.dataTransfer) {
      e.dataTransfer.effectAllowed = 'move';
      e.dataTransfer.setData('text/plain', TIMEBLOCK_DRAG_PREFIX + String(task.id));
    }
  };

  const onDragEnd = () => {
    setDrag(0);
    setHov(null);
  };

  const onSlotOver = (hour: number, e: JSX.TargetedDragEvent<HTMLElement>) => {
    const id = draggedRef.current;
    if (!(id > 0)) return; // only drags that began in this timeline
    e.preventDefault();
    if (e.dataTransfer) e.dataTransfer.dropEffect = 'move';
    const h = hoverRef.current;
    if (h === null || h.hour !== hour) setHov({ hour, overlaps: placeBlock(day, hour, minutes, others(id)).overlaps });
  };

  const onSlotLeave = (hour: number, e: JSX.TargetedDragEvent<HTMLElement>) => {
    const to = e.relatedTarget;
    if (to instanceof Node && e.currentTarget.contains(to)) return;
    if (hoverRef.current?.hour === hour) setHov(null);
  };

  const onSlotDrop = (hour: number, e: JSX.TargetedDragEvent<HTMLElement>) => {
    e.preventDefault();
    const id = draggedRef.current;
    setDrag(0);
    setHov(null);
    if (id > 0) onDrop(id, placeBlock(day, hour, minutes, others(id)));
  };

  const label = blockMinutesLabel(minutes);
  // Nothing to place and nothing placed: the hour list only needs to say where things would go.
  const idle = tray.length === 0 && blockCount === 0;

  return (
    <section class={idle ? 'timeline timeline--idle' : 'timeline'} data-timeline="" data-timeline-day={String(day)} aria-label={title}>
      <div class="timeline__head">
        <div class="card__label">{title}</div>
        <div class="muted timeline__sum" data-timeline-sum="">
          {String(blockCount) + ' 块 · ' + String(planned) + ' 分钟 · 默认 ' + label}
        </div>
        <button
          type="button"
          class="chip-btn"
          data-timeline-toggle=""
          aria-expanded={expanded ? 'true' : 'false'}
          onClick={() => setExpanded((x) => !x)}
        >
          {expanded ? '收起' : '展开'}
        </button>
      </div>
      {expanded ? (
        <>
          <div class="timeline__tray" data-timeline-tray="">
            {tray.length === 0 ? (
              <span class="muted timeline__tray-empty">没有待排的任务（当天有截止、还没定开始时刻的会出现在这里）</span>
            ) : (
              tray.map((t) => (
                <div
                  key={t.id}
                  class={'timeline__chip timeline__chip--tray' + (dragged === t.id ? ' timeline__chip--dragging' : '')}
                  draggable
                  data-timeline-chip={String(t.id)}
                  title={t.repeatRule !== '' ? REPEAT_DRAG_TEXT : '拖到右边的小时格'}
                  onDragStart={(e) => onDragStart(t, e)}
                  onDragEnd={onDragEnd}
                >
                  <span class="timeline__title">{t.title === '' ? UNTITLED : t.title}</span>
                </div>
              ))
            )}
          </div>
          <div class="timeline__slots" data-timeline-slots="" ref={slotsRef}>
            {slots.map((list, hour) => {
              const here = hover !== null && hover.hour === hour;
              let cls = 'timeline__slot';
              if (here) cls += hover.overlaps ? ' timeline__slot--overlap' : ' timeline__slot--over';
              if (isToday && hour === nowHour) cls += ' timeline__slot--now';
              return (
                <div
                  key={hour}
                  class={cls}
                  data-timeline-hour={String(hour)}
                  data-timeline-overlap={here && hover.overlaps ? '1' : '0'}
                  onDragEnter={(e) => onSlotOver(hour, e)}
                  onDragOver={(e) => onSlotOver(hour, e)}
                  onDragLeave={(e) => onSlotLeave(hour, e)}
                  onDrop={(e) => onSlotDrop(hour, e)}
                >
                  <span class="timeline__hour">{two(hour) + ':00'}</span>
                  <div class="timeline__chips">
                    {list.map((t) => {
                      const range = blockRangeLabel(t.startAt, t.dueAt);
                      let chip = 'timeline__chip';
                      if (t.done) chip += ' timeline__chip--done';
                      if (conflicts.includes(t.id)) chip += ' timeline__chip--conflict';
                      if (dragged === t.id) chip += ' timeline__chip--dragging';
                      const name = t.title === '' ? UNTITLED : t.title;
                      return (
                        <div
                          key={t.id}
                          class={chip}
                          draggable
                          data-timeline-block={String(t.id)}
                          title={range === '' ? t.title : range + ' ' + t.title}
                          onDragStart={(e) => onDragStart(t, e)}
                          onDragEnd={onDragEnd}
                        >
                          <span class="timeline__range">{range}</span>
                          <span class="timeline__title">{name}</span>
                        </div>
                      );
                    })}
                  </div>
                </div>
              );
            })}
          </div>
          <div class="settings__note timeline__note">
            {'拖到小时格 = 开始时刻落在整点（默认 ' +
              label +
              '，可在「设置 → 交互与手势」改）；' +
              (blockCount > 0 ? '重叠的块会亮红边但仍可落位。' : '当天还没有排时间段。')}
          </div>
        </>
      ) : null}
    </section>
  );
}
