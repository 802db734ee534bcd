import { describe, expect, it } from 'vitest';
import { defaultTask, type Task } from '../../data/task';
import {
  clearDate,
  clearStart,
  formFromTask,
  nagEnabled,
  newForm,
  recordForSave,
  setAllDay,
  setDueDate,
  setDueTime,
  setStartDate,
  setStartTime,
  startHintShown,
  type EditForm,
} from './editorModel';

const at = (m: number, d: number, h = 0, mi = 0) => new Date(2025, m - 1, d, h, mi, 0, 0).getTime();
const NOW = at(6, 10, 14, 25);
const DAY = at(6, 12);

/** A stored timed task due on 12 June at `due` (h, m) with its block starting at `start`. */
function timed(due: number, start = 0, extra: Partial<Task> = {}): EditForm {
  return formFromTask({ ...defaultTask(NOW), id: 7, dueAt: due, startAt: start, isAllDay: false, ...extra }, []);
}

const saved = (form: EditForm, block = 60) => recordForSave(defaultTask(NOW), form, NOW, block);
const pick = (t: Task) => ({ dueAt: t.dueAt, startAt: t.startAt, isAllDay: t.isAllDay });

describe('start and due rules of the date card', () => {
  const cases: Array<{ name: string; form: () => EditForm; block?: number; want: Partial<Task>; hint?: boolean }> = [
    {
      name: 'a new task on a proposed day, dates untouched: all-day at 00:00, no start',
      form: () => newForm(at(6, 12, 15, 40), NOW),
      want: { dueAt: DAY, startAt: 0, isAllDay: true },
    },
    {
      name: 'a new task without a proposed day is due today',
      form: () => newForm(0, NOW),
      want: { dueAt: at(6, 10), isAllDay: true },
    },
    {
      name: 'all-day off and 09:30: start 08:30 with the default block',
      form: () => setDueTime(setAllDay(newForm(DAY, NOW), false), '09:30'),
      want: { dueAt: at(6, 12, 9, 30), startAt: at(6, 12, 8, 30), isAllDay: false },
    },
    {
      name: 'all-day off and 09:30 with 120-minute blocks: start 07:30',
      form: () => setDueTime(setAllDay(newForm(DAY, NOW), false), '09:30'),
      block: 120,
      want: { startAt: at(6, 12, 7, 30) },
    },
    {
      name: 'a timed due at 00:00 gets no block',
      form: () => setAllDay(newForm(DAY, NOW), false),
      want: { dueAt: DAY, startAt: 0, isAllDay: false },
    },
    {
      name: 'a timed due at 00:30 gets a block from midnight',
      form: () => setDueTime(setAllDay(newForm(DAY, NOW), false), '00:30'),
      want: { startAt: DAY },
    },
    {
      name: 'clearing the start of a timed task gives the default block again',
      form: () => clearStart(timed(at(6, 12, 11), at(6, 12, 9))),
      want: { startAt: at(6, 12, 10) },
    },
    {
      name: 'moving the due before the start keeps the lead (10:00–11:00 → due 09:00, start 08:00)',
      form: () => setDueTime(timed(at(6, 12, 11), at(6, 12, 10)), '09:00'),
      want: { dueAt: at(6, 12, 9), startAt: at(6, 12, 8) },
    },
    {
      name: 'moving the due to a later day leaves the start on the old day',
      form: () => setDueDate(timed(at(6, 12, 11), at(6, 12, 10)), '2025-06-14', NOW),
      want: { dueAt: at(6, 14, 11), startAt: at(6, 12, 10) },
    },
    {
      name: 'moving the due to an earlier day keeps one hour of lead',
      form: () => setDueDate(timed(at(6, 12, 11), at(6, 12, 10)), '2025-06-09', NOW),
      want: { dueAt: at(6, 9, 11), startAt: at(6, 9, 10) },
    },
    {
      name: 'all-day on moves the due to midnight and drops the start',
      form: () => setAllDay(timed(at(6, 12, 11), at(6, 12, 10)), true),
      want: { dueAt: DAY, startAt: 0, isAllDay: true },
    },
    {
      name: 'all-day off again leaves the due at 00:00',
      form: () => setAllDay(setAllDay(timed(at(6, 12, 11), at(6, 12, 10)), true), false),
      want: { dueAt: DAY, startAt: 0, isAllDay: false },
    },
    {
      name: 'a date picked while all-day is on is that day at midnight',
      form: () => setDueDate(newForm(DAY, NOW), '2025-07-01', NOW),
      want: { dueAt: at(7, 1), isAllDay: true },
    },
    {
      name: 'a date picked with no due takes the current time of day',
      form: () => setDueDate(clearDate(newForm(DAY, NOW)), '2025-07-01', NOW),
      want: { dueAt: at(7, 1, 14, 25), isAllDay: false },
    },
    {
      name: 'the due time field does nothing while all-day is on',
      form: () => setDueTime(newForm(DAY, NOW), '09:30'),
      want: { dueAt: DAY, isAllDay: true },
    },
    {
      name: 'an invalid time changes nothing',
      form: () => setDueTime(timed(at(6, 12, 11)), '25:00'),
      want: { dueAt: at(6, 12, 11) },
    },
    {
      name: 'a start date after the due takes the start clock time on the due day',
      form: () => setStartDate(timed(at(6, 12, 11), at(6, 12, 10)), '2025-06-13'),
      want: { startAt: at(6, 12, 10) },
    },
    {
      name: 'a start date after the due, clock time not before the due: the day before the due',
      form: () => setStartDate(timed(at(6, 12, 11), at(6, 11, 12)), '2025-06-13'),
      want: { startAt: at(6, 11, 12) },
    },
    {
      name: 'a start date on an earlier day keeps the start clock time',
      form: () => setStartDate(timed(at(6, 12, 11), at(6, 12, 10)), '2025-06-11'),
      want: { startAt: at(6, 11, 10) },
    },
    {
      name: 'a start time on a block spanning days stays on the start day',
      form: () => setStartTime(timed(at(6, 12, 11), at(6, 11, 22)), '21:15'),
      want: { startAt: at(6, 11, 21, 15) },
    },
    {
      name: 'a start time after the due moves to the day before',
      form: () => setStartTime(timed(at(6, 12, 11), at(6, 12, 10)), '12:00'),
      want: { startAt: at(6, 11, 12) },
    },
    {
      name: 'a stored start not before the due shows the hint and is saved as 0',
      form: () => timed(at(6, 12, 11), at(6, 12, 11)),
      want: { startAt: 0 },
      hint: true,
    },
    {
      name: 'clearing the date clears due, start and all-day',
      form: () => clearDate(timed(at(6, 12, 11), at(6, 12, 10))),
      want: { dueAt: 0, startAt: 0, isAllDay: false },
    },
    {
      name: 'an emptied date field clears the due, the start and all-day',
      form: () => setDueDate(setAllDay(timed(at(6, 12, 11), at(6, 12, 10)), true), '', NOW),
      want: { dueAt: 0, startAt: 0, isAllDay: false },
    },
  ];

  for (const c of cases) {
    it(c.name, () => {
      const form = c.form();
      const record = saved(form, c.block);
      expect(pick(record)).toMatchObject(c.want);
      expect(startHintShown(form)).toBe(c.hint === true);
    });
  }

  it('the start fields do nothing without a due or while all-day is on', () => {
    const undated = clearDate(newForm(DAY, NOW));
    expect(setStartDate(undated, '2025-06-12')).toBe(undated);
    expect(setStartTime(undated, '09:00')).toBe(undated);
    const allDay = newForm(DAY, NOW);
    expect(setStartTime(allDay, '09:00')).toBe(allDay);
  });
});

describe('the record a save writes', () => {
  it('without a due stores no reminder, follow-up, repeat or all-day, whatever was chosen before', () => {
    const chosen = { ...timed(at(6, 12, 11)), lead: 15, nag: 10, rule: 'd:1::0', allDay: true };
    const record = saved({ ...chosen, due: 0 });
    expect(record).toMatchObject({ dueAt: 0, remindMinutes: -1, nagMinutes: 0, repeatRule: '', isAllDay: false, startAt: 0 });
    // "清除日期" resets them in the form as well.
    expect(clearDate(chosen)).toMatchObject({ lead: -1, nag: 0, rule: '', repeatDraft: null });
  });

  it('the follow-up interval is stored only with a reminder', () => {
    expect(saved({ ...timed(at(6, 12, 11)), lead: -1, nag: 10 }).nagMinutes).toBe(0);
    expect(saved({ ...timed(at(6, 12, 11)), lead: 0, nag: 10 }).nagMinutes).toBe(10);
    expect(nagEnabled({ due: at(6, 12, 11), lead: -1 })).toBe(false);
  });

  it('values outside the chip lists are saved back unchanged, and the stored row carries over', () => {
    const stored: Task = {
      ...defaultTask(NOW),
      id: 7,
      dueAt: at(6, 12, 11),
      remindMinutes: 45,
      nagMinutes: 7,
      categoryId: 99,
      reminderId: 123,
      done: true,
      doneAt: 5,
      createdAt: 1,
    };
    const record = recordForSave(stored, formFromTask(stored, []), NOW, 60);
    expect(record).toMatchObject({
      remindMinutes: 45,
      nagMinutes: 7,
      categoryId: 99,
      reminderId: 123,
      done: true,
      doneAt: 5,
      createdAt: 1,
      updatedAt: NOW,
    });
  });

  it('the title is trimmed of white space, full-width blanks included; the note is kept as typed', () => {
    const record = saved({ ...newForm(DAY, NOW), title: '\u3000 写周报 ', note: '  草稿\n' });
    expect(record.title).toBe('写周报');
    expect(record.note).toBe('  草稿\n');
  });
});
