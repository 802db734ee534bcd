// The editor's date card: due date and time, all-day, the start of the time block, and the rows
// that clear the start or the whole date. Every field shows what a save stores: a timed task
// without a start of its own shows the default block's start that the save gives it.
import { useId } from 'preact/hooks';
import { dateFieldText, timeFieldText } from '../cards/fields';
import { FieldText, type FieldChecks } from './FieldText';
import {
  clearDate,
  clearStart,
  setAllDay,
  setDueDate,
  setDueTime,
  setStartDate,
  setStartTime,
  shownStart,
  startHintShown,
  timeFieldsDisabled,
  withShownStart,
  type EditForm,
} from './editorModel';

export const START_HINT = '开始时间需早于截止时间（保存时会忽略）';

export interface DatesCardProps {
  form: EditForm;
  /** The default time-block length a save gives a timed task without a start. */
  blockMinutes: number;
  update: (change: (form: EditForm) => EditForm) => void;
  /** Says why a typed date or time was refused. */
  toast?: (message: string) => void;
  /** The page's save asks these fields what they hold before it writes. */
  checks?: FieldChecks;
}

export function DatesCard({ form, blockMinutes, update, toast, checks }: DatesCardProps) {
  const base = useId();
  const ids = { due: base + '-due', time: base + '-time', start: base + '-start', startTime: base + '-start-time' };
  const timeOff = timeFieldsDisabled(form);
  const start = shownStart(form, blockMinutes);

  return (
    <section class="card edit__card" aria-label="日期">
      <div class="field">
        <label class="field__label" for={ids.due}>
          日期
        </label>
        <FieldText
          onRefuse={toast}
          checks={checks}
          id={ids.due}
          kind="date"
          class="field__input field__input--date"
          value={dateFieldText(form.due)}
          onCommit={(text) => update((f) => setDueDate(f, text, Date.now()))}
        />
      </div>
      <div class={timeOff ? 'field field--off' : 'field'}>
        <label class="field__label" for={ids.time}>
          时间
        </label>
        <FieldText
          onRefuse={toast}
          checks={checks}
          id={ids.time}
          kind="time"
          class="field__input field__input--time"
          disabled={timeOff}
          value={form.allDay ? '' : timeFieldText(form.due)}
          onCommit={(text) => update((f) => setDueTime(f, text))}
        />
      </div>
      <div class="field edit__field-before-divider">
        <span class="field__label">全天</span>
        <span class="field__value">{form.allDay ? '开' : '关'}</span>
        <button
          type="button"
          class="chip-btn"
          aria-pressed={form.allDay ? 'true' : 'false'}
          onClick={() => update((f) => setAllDay(f, !f.allDay))}
        >
          {form.allDay ? '关闭全天' : '设为全天'}
        </button>
      </div>
      <div class="edit__divider" role="separator" />
      <div class={timeOff ? 'field field--off' : 'field'}>
        <label class="field__label" for={ids.start}>
          开始
        </label>
        <FieldText
          onRefuse={toast}
          checks={checks}
          id={ids.start}
          kind="date"
          class="field__input field__input--date"
          disabled={timeOff}
          value={dateFieldText(start)}
          onCommit={(text) => update((f) => setStartDate(withShownStart(f, blockMinutes), text))}
        />
      </div>
      <div class={timeOff ? 'field field--off' : 'field'}>
        <label class="field__label" for={ids.startTime}>
          开始时间
        </label>
        <FieldText
          onRefuse={toast}
          checks={checks}
          id={ids.startTime}
          kind="time"
          class="field__input field__input--time"
          disabled={timeOff}
          value={timeFieldText(start)}
          onCommit={(text) => update((f) => setStartTime(withShownStart(f, blockMinutes), text))}
        />
      </div>
      {startHintShown(form) ? (
        <div class="field__hint edit__start-hint" role="status">
          {START_HINT}
        </div>
      ) : null}
      {form.start > 0 ? (
        <button type="button" class="field field--action" onClick={() => update(clearStart)}>
          <span class="field__label">清除开始</span>
        </button>
      ) : null}
      {form.due !== 0 ? (
        <button type="button" class="field field--action" onClick={() => update(clearDate)}>
          <span class="field__label">清除日期</span>
        </button>
      ) : null}
    </section>
  );
}
