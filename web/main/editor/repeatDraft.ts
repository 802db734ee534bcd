// The repeat section's rules: the preset chips, the custom repeat editor (frequency, interval,
// weekdays, end) and the rule text it applies, in the stored "freq:interval:weekdays:end" form.
import { startOfDay } from '../../data/dates';
import { formatRepeatRule, makeRepeatRule, parseRepeatRule, presetRepeatRule, type RepeatFreq } from '../../data/repeat';
import { dateFromField } from '../cards/fields';

export const INTERVAL_MIN = 1;
export const INTERVAL_MAX = 99;

export interface RepeatPreset {
  kind: 'none' | 'day' | 'week' | 'month' | 'year';
  text: string;
}

/** The preset chips in display order; "自定义…" follows them. */
export const REPEAT_PRESETS: readonly RepeatPreset[] = [
  { kind: 'none', text: '不重复' },
  { kind: 'day', text: '每天' },
  { kind: 'week', text: '每周' },
  { kind: 'month', text: '每月' },
  { kind: 'year', text: '每年' },
];

export const FREQ_CHOICES: readonly RepeatFreq[] = ['d', 'w', 'm', 'y'];
export const WEEKDAY_CHOICES: readonly number[] = [1, 2, 3, 4, 5, 6, 7];

export interface RepeatDraft {
  freq: RepeatFreq;
  interval: number;
  /** Weekday numbers, Monday 1 … Sunday 7. */
  weekdays: number[];
  /** End instant (local midnight of the last day); 0 = none. */
  end: number;
  /** Whether the end takes part in the rule. */
  endOn: boolean;
}

/** The rule text of a preset chip. */
export function presetRule(kind: RepeatPreset['kind']): string {
  return presetRepeatRule(kind);
}

/** The editor opened on a rule; an empty or unreadable rule opens on every day with no end. */
export function openRepeatDraft(rule: string): RepeatDraft {
  const parsed = parseRepeatRule(rule);
  if (!parsed) return { freq: 'd', interval: 1, weekdays: [], end: 0, endOn: false };
  return {
    freq: parsed.freq as RepeatFreq,
    interval: parsed.interval,
    weekdays: [...parsed.byWeekday],
    end: parsed.until,
    endOn: parsed.until > 0,
  };
}

/** Another frequency; the chosen weekdays stay in the editor. */
export function setDraftFreq(draft: RepeatDraft, freq: RepeatFreq): RepeatDraft {
  return { ...draft, freq };
}

export function stepDraftInterval(draft: RepeatDraft, delta: number): RepeatDraft {
  const interval = Math.min(INTERVAL_MAX, Math.max(INTERVAL_MIN, draft.interval + delta));
  return { ...draft, interval };
}

/** A chosen weekday is removed; another is added and the list sorted ascending. */
export function toggleDraftWeekday(draft: RepeatDraft, weekday: number): RepeatDraft {
  const weekdays = draft.weekdays.includes(weekday)
    ? draft.weekdays.filter((w) => w !== weekday)
    : [...draft.weekdays, weekday].sort((a, b) => a - b);
  return { ...draft, weekdays };
}

/** "设置结束" / "取消结束": the end date stays in the editor. */
export function toggleDraftEnd(draft: RepeatDraft): RepeatDraft {
  return { ...draft, endOn: !draft.endOn };
}

/** The end date field: a date is that day's local midnight; an empty field is no end. */
export function setDraftEnd(draft: RepeatDraft, text: string): RepeatDraft {
  const day = dateFromField(text, 0);
  return { ...draft, end: day > 0 ? startOfDay(day) : 0 };
}

/** "应用": the rule text of the editor (the end only while it is on). */
export function draftRule(draft: RepeatDraft): string {
  return formatRepeatRule(makeRepeatRule(draft.freq, draft.interval, draft.weekdays, draft.endOn ? draft.end : 0));
}
