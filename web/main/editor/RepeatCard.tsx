// The repeat card: the rule's label, the preset chips and the custom editor (frequency,
// interval, weekdays on weekly rules, end date). The rule reaches the database with the page's save.
import { repeatRuleLabel, repeatUnitWord, repeatWeekdayChar } from '../../data/repeat';
import { dateFieldText } from '../cards/fields';
import { Chip } from './Chip';
import { FieldText } from './FieldText';
import { hasDue, type EditForm } from './editorModel';
import {
  draftRule,
  FREQ_CHOICES,
  openRepeatDraft,
  presetRule,
  REPEAT_PRESETS,
  setDraftEnd,
  setDraftFreq,
  stepDraftInterval,
  toggleDraftEnd,
  toggleDraftWeekday,
  WEEKDAY_CHOICES,
  type RepeatDraft,
} from './repeatDraft';

export const REPEAT_NEEDS_DATE = ' 先设置日期才能重复';

export interface RepeatCardProps {
  form: EditForm;
  update: (change: (form: EditForm) => EditForm) => void;
  /** Says why a typed date or time was refused. */
  toast?: (message: string) => void;
}

export function RepeatCard({ form, update, toast }: RepeatCardProps) {
  const dated = hasDue(form);
  const draft = form.repeatDraft;

  const pickPreset = (kind: (typeof REPEAT_PRESETS)[number]['kind']) =>
    update((f) => (hasDue(f) ? { ...f, repeatDraft: null, rule: presetRule(kind) } : f));
  const toggleCustom = () =>
    update((f) => {
      if (!hasDue(f)) return f;
      return { ...f, repeatDraft: f.repeatDraft ? null : openRepeatDraft(f.rule) };
    });
  const edit = (change: (d: RepeatDraft) => RepeatDraft) =>
    update((f) => (f.repeatDraft ? { ...f, repeatDraft: change(f.repeatDraft) } : f));
  const apply = () => update((f) => (f.repeatDraft ? { ...f, rule: draftRule(f.repeatDraft), repeatDraft: null } : f));

  return (
    <section class="card edit__card" aria-label="重复">
      <div class="card__label">
        重复 · <span class="edit__rule-label">{repeatRuleLabel(form.rule, Date.now())}</span>
        {dated ? null : <span class="field__hint">{REPEAT_NEEDS_DATE}</span>}
      </div>
      <div class={dated ? 'chipgroup' : 'chipgroup chipgroup--off'} role="group" aria-label="重复">
        {REPEAT_PRESETS.map((p) => (
          <Chip key={p.kind} active={form.rule === presetRule(p.kind)} disabled={!dated} onClick={() => pickPreset(p.kind)}>
            {p.text}
          </Chip>
        ))}
        <Chip active={draft !== null} disabled={!dated} onClick={toggleCustom}>
          自定义…
        </Chip>
      </div>
      {draft && dated ? (
        <div class="repeat-editor">
          <div class="card__label">频率</div>
          <div class="chipgroup" role="group" aria-label="频率">
            {FREQ_CHOICES.map((freq) => (
              <Chip key={freq} active={draft.freq === freq} onClick={() => edit((d) => setDraftFreq(d, freq))}>
                {repeatUnitWord(freq)}
              </Chip>
            ))}
          </div>
          <div class="field repeat-editor__row">
            <span class="field__label">{`每 ${draft.interval} ${repeatUnitWord(draft.freq)}`}</span>
            <span class="repeat-editor__gap" />
            <button
              type="button"
              class="chip-btn repeat-editor__step"
              aria-label="减少间隔"
              onClick={() => edit((d) => stepDraftInterval(d, -1))}
            >
              {'\u2212'}
            </button>
            <span class="repeat-editor__interval" aria-live="polite">
              {draft.interval}
            </span>
            <button
              type="button"
              class="chip-btn repeat-editor__step"
              aria-label="增加间隔"
              onClick={() => edit((d) => stepDraftInterval(d, 1))}
            >
              +
            </button>
          </div>
          {draft.freq === 'w' ? (
            <div class="chipgroup repeat-editor__weekdays" role="group" aria-label="星期">
              {WEEKDAY_CHOICES.map((w) => (
                <Chip
                  key={w}
                  active={draft.weekdays.includes(w)}
                  label={'周' + repeatWeekdayChar(w)}
                  onClick={() => edit((d) => toggleDraftWeekday(d, w))}
                >
                  {repeatWeekdayChar(w)}
                </Chip>
              ))}
            </div>
          ) : null}
          <div class="field repeat-editor__row">
            <span class="field__label">{draft.endOn && draft.end > 0 ? '结束 · 至 ' + dateFieldText(draft.end) : '结束 · 永不'}</span>
            <span class="repeat-editor__gap" />
            <button type="button" class="chip-btn" aria-pressed={draft.endOn ? 'true' : 'false'} onClick={() => edit(toggleDraftEnd)}>
              {draft.endOn ? '取消结束' : '设置结束'}
            </button>
          </div>
          {draft.endOn ? (
            <FieldText
              onRefuse={toast}
              kind="date"
              class="input input--sm repeat-editor__end"
              label="结束日期"
              value={dateFieldText(draft.end)}
              onCommit={(text) => edit((d) => setDraftEnd(d, text))}
            />
          ) : null}
          <button type="button" class="btn btn--primary btn--block repeat-editor__apply" onClick={apply}>
            应用
          </button>
        </div>
      ) : null}
    </section>
  );
}
