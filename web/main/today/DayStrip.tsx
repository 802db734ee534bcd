// The row of seven day buttons of the Today page: which of the next days have tasks, and which
// day the timeline, the quick add and the "+" button work on. It accepts no drops.
import { formatMonthDay, weekdayChar, weekdayLabel } from '../../data/dates';

export interface DayStripProps {
  days: readonly number[];
  selected: number;
  marked: readonly number[];
  onSelect: (day: number) => void;
}

export function dayDotColor(isMarked: boolean, isSelected: boolean): string {
  if (!isMarked) return 'transparent';
  return isSelected ? 'var(--on-brand)' : 'var(--brand)';
}

export function DayStrip({ days, selected, marked, onSelect }: DayStripProps) {
  return (
    <div class="daystrip" role="group" aria-label="选择日期">
      {days.map((day) => {
        const active = day === selected;
        const has = marked.includes(day);
        return (
          <button
            key={day}
            type="button"
            class={active ? 'daystrip__day daystrip__day--active' : 'daystrip__day'}
            aria-pressed={active ? 'true' : 'false'}
            aria-label={formatMonthDay(day) + ' ' + weekdayLabel(day) + (has ? '，有任务' : '')}
            data-day={String(day)}
            onClick={() => onSelect(day)}
          >
            <span class="daystrip__week" aria-hidden="true">
              {weekdayChar(day)}
            </span>
            <span class="daystrip__num" aria-hidden="true">
              {new Date(day).getDate()}
            </span>
            <span class="daystrip__dot" aria-hidden="true" style={{ background: dayDotColor(has, active) }} />
          </button>
        );
      })}
    </div>
  );
}
