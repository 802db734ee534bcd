// The add/edit form of the anniversary card as data: the values a form opens with, the lunar
// preview note, and what a save writes (or the toast that refuses it). Pure functions of their
// arguments and the local time zone.
import { formatMonthDay } from '../../data/dates';
import type { Anniversary } from '../../data/task';
import {
  ANNIVERSARY_REMINDER_ID,
  ANNIVERSARY_TITLE_MAX,
  anniversaryDateText,
  CALENDAR_LUNAR,
  CALENDAR_SOLAR,
  isAnniversaryDate,
  isValidAnniversaryTitle,
  lunarEntryDate,
  lunarPartsOf,
  newAnniversary,
  parseSolarDateField,
  type NextLunarDate,
} from '../../data/anniversary';

export const TITLE_TOAST = `名称需 1–${ANNIVERSARY_TITLE_MAX} 字`;
export const LUNAR_MISSING_TOAST = '查不到这个农历日，请检查月 / 日';
export const SOLAR_INVALID_TOAST = '请选一个有效日期';
export const LUNAR_MISSING_NOTE = '查不到这个农历日：请检查月 / 日（农历月只有 29 或 30 天）。';

/** What the form edits besides its inputs: the entry's id (0 for a new one) and kept fields. */
export interface FormEntry {
  id: number;
  createdAt: number;
  remindDays: number;
}

export interface FormValues {
  title: string;
  dateText: string;
  yearly: boolean;
  lunar: boolean;
  month: number;
  day: number;
  leap: boolean;
}

export interface OpenedForm {
  entry: FormEntry;
  values: FormValues;
}

/** A new entry: today's date, yearly, solar; the lunar fields at today's lunar month and day. */
export function formForNew(now: number): OpenedForm {
  const a = newAnniversary(now);
  const parts = lunarPartsOf(now);
  return {
    entry: { id: 0, createdAt: a.createdAt, remindDays: a.remindDays },
    values: {
      title: '',
      dateText: anniversaryDateText(now),
      yearly: true,
      lunar: false,
      month: parts?.month ?? 1,
      day: parts?.day ?? 1,
      leap: false,
    },
  };
}

/** A stored entry as the form shows it; a lunar entry's month, day and leap come from its date. */
export function formForEntry(a: Anniversary): OpenedForm {
  const lunar = a.calendarType === CALENDAR_LUNAR;
  const parts = lunar ? lunarPartsOf(a.date) : null;
  return {
    entry: { id: a.id, createdAt: a.createdAt, remindDays: a.remindDays },
    values: {
      title: a.title,
      dateText: anniversaryDateText(a.date),
      yearly: a.yearly,
      lunar,
      month: parts?.month ?? 1,
      day: parts?.day ?? 1,
      leap: parts?.leap ?? false,
    },
  };
}

/** The note under the lunar fields for the preview of the next occurrence. */
export function lunarPreviewNote(preview: NextLunarDate | null, month: number, day: number): string {
  if (!preview) return LUNAR_MISSING_NOTE;
  let note = '下一次：' + formatMonthDay(preview.date) + ' · ' + preview.label;
  if (preview.fellBack) note += ' · 该年无闰' + String(month) + '月，按平月';
  if (preview.clamped) note += ' · 该月无 ' + String(day) + ' 日，按当月最后一天';
  return note + ' · 农历条目按每年滚动';
}

export type SavePlan =
  | { ok: false; toast: string }
  | {
      ok: true;
      /** The record to write; `createdAt` of a new entry is set when it is written. */
      record: Anniversary;
      /** A fallback or clamp to tell before the write, or "". */
      notice: string;
    };

/**
 * What saving the form writes, or the toast that refuses it. A lunar entry stores the date and
 * leap flag of `lunarEntryDate` (a date that keeps the chosen day, also day 30); a solar entry
 * any existing date from 1900 on.
 */
export function planSave(entry: FormEntry, values: FormValues, now: number): SavePlan {
  const title = values.title.trim();
  if (!isValidAnniversaryTitle(title)) return { ok: false, toast: TITLE_TOAST };
  const base = {
    id: entry.id,
    title,
    remindDays: entry.remindDays,
    createdAt: entry.createdAt,
    reminderId: ANNIVERSARY_REMINDER_ID,
  };
  if (values.lunar) {
    const e = lunarEntryDate(values.month, values.day, values.leap, now);
    if (!e) return { ok: false, toast: LUNAR_MISSING_TOAST };
    let notice = '';
    if (e.next.fellBack) notice = '该农历年没有闰' + String(values.month) + '月，已按平月计算';
    else if (e.next.clamped) notice = '该农历月没有 ' + String(values.day) + ' 日，已按当月最后一天';
    return {
      ok: true,
      record: { ...base, date: e.date, yearly: true, calendarType: CALENDAR_LUNAR, lunarLeap: e.lunarLeap },
      notice,
    };
  }
  const date = parseSolarDateField(values.dateText);
  if (!isAnniversaryDate(date)) return { ok: false, toast: SOLAR_INVALID_TOAST };
  return {
    ok: true,
    record: { ...base, date, yearly: values.yearly, calendarType: CALENDAR_SOLAR, lunarLeap: 0 },
    notice: '',
  };
}

/** The details of a row: 2026年9月25日 · 农历8月15日 · 每年 · 第 2 年. */
export function rowDetails(item: { dateText: string; lunarText: string; yearly: boolean; yearText: string }): string {
  let text = item.dateText;
  if (item.lunarText !== '') text += ' · ' + item.lunarText;
  if (item.yearly) text += ' · 每年';
  if (item.yearText !== '') text += ' · ' + item.yearText;
  return text;
}
