import { describe, expect, it } from 'vitest';
import { defaultTask, type Task } from './task';
import { local, useTimeZone } from './testing/harness';
import {
  applyPlanChoice,
  cleanTomorrowLine,
  planBucketLabel,
  planBucketOf,
  planChoiceLabel,
  planEntryText,
  planQueue,
  planQueueDistinct,
  planRemainingText,
  planTargetDay,
  planTargetDays,
  plannedIdsOn,
  pushPatches,
  pushTargetDay,
  pushTargetLabel,
  reviewBuckets,
  reviewDayKey,
  reviewEntryText,
  reviewEntryVisible,
  reviewNoteText,
  tomorrowLines,
  tomorrowTask,
  uncompletePatch,
  withPlannedToday,
  type PlanChoice,
} from './planReview';

const t = (id: number, extra: Partial<Task> = {}): Task => ({ ...defaultTask(1), id, title: 'task ' + id, ...extra });

for (const zone of ['Asia/Shanghai', 'America/New_York']) {
  describe(`today model in ${zone}`, () => {
    useTimeZone(zone);

    it('puts undone top-level tasks into plan buckets by their due day', () => {
      const now = local(2025, 3, 9, 10, 0); // the spring clock change in New York
      const cases: [Partial<Task>, string | null][] = [
        [{ dueAt: local(2025, 3, 9, 23, 59) }, 'today'],
        [{ dueAt: local(2025, 3, 9), isAllDay: true }, 'today'],
        [{ dueAt: local(2025, 3, 10) }, null],
        [{ dueAt: local(2025, 3, 8, 23, 59) }, 'overdue'],
        [{ dueAt: local(2025, 3, 9, 1, 0), done: true }, null],
        [{ dueAt: local(2025, 3, 9, 12, 0), parentId: 4 }, null],
        [{ dueAt: 0, priority: 0 }, 'undated'],
        [{ dueAt: 0, priority: 1 }, 'undated'],
        [{ dueAt: 0, priority: 2 }, null],
        [{ dueAt: 0, priority: 3 }, null],
      ];
      for (const [extra, bucket] of cases) expect(planBucketOf(t(1, extra), now), JSON.stringify(extra)).toBe(bucket);
      expect(planBucketLabel('overdue')).toBe('已逾期');
      expect(planBucketLabel('today')).toBe('今天');
      expect(planBucketLabel(null)).toBe('无日期');
    });

    it('orders the plan queue: overdue, then today by due, then undated by priority; ids break ties', () => {
      const now = local(2025, 11, 2, 9, 0); // the autumn clock change in New York
      const tasks = [
        t(9, { dueAt: 0, priority: 1 }),
        t(3, { dueAt: local(2025, 11, 2, 18, 0) }),
        t(8, { dueAt: 0, priority: 0 }),
        t(7, { dueAt: 0, priority: 1 }),
        t(6, { dueAt: local(2025, 11, 1, 8, 0) }),
        t(5, { dueAt: local(2025, 11, 2, 1, 30) }),
        t(4, { dueAt: local(2025, 11, 2, 1, 30) }),
        t(2, { dueAt: local(2025, 11, 3, 0, 0) }),
        t(1, { dueAt: 0, priority: 2 }),
      ];
      expect(planQueue(tasks, now).map((x) => x.id)).toEqual([6, 4, 5, 3, 8, 7, 9]);
      expect(planQueueDistinct([...tasks, t(6, { dueAt: local(2025, 11, 1, 8, 0) }), tasks[0]!], now)).toHaveLength(7);
      expect(planEntryText(7)).toBe('计划今天 · 还有 7 条待安排');
      expect(planEntryText(0)).toBe('');
      expect(planRemainingText(-2)).toBe('还剩 0 条');
      expect(planRemainingText(3)).toBe('还剩 3 条');
    });

    it('plans a task on today, tomorrow, the Sunday of this week, or nowhere', () => {
      const wednesday = local(2025, 3, 5, 16, 20);
      expect(planTargetDays(wednesday)).toEqual({ today: local(2025, 3, 5), tomorrow: local(2025, 3, 6), week: local(2025, 3, 9) });
      const sunday = local(2025, 11, 2, 22, 0);
      expect(planTargetDays(sunday).week).toBe(local(2025, 11, 2));
      expect(planTargetDays(sunday).tomorrow).toBe(local(2025, 11, 3));
      expect(planTargetDay('defer', wednesday)).toBe(0);
      expect(planTargetDay('anything', wednesday)).toBe(local(2025, 3, 5));
      const timed = t(1, { dueAt: local(2025, 3, 1, 9, 0), startAt: local(2025, 3, 1, 8, 0), priority: 1 });
      const planned = applyPlanChoice(timed, 'today', wednesday);
      expect(planned).toMatchObject({ dueAt: local(2025, 3, 5), isAllDay: true, startAt: 0, updatedAt: wednesday });
      expect(planBucketOf(planned, wednesday)).toBe('today');
      // Deferred (P1) it stays in the queue as undated.
      const deferred = applyPlanChoice(timed, 'defer', wednesday);
      expect(deferred).toMatchObject({ dueAt: 0, isAllDay: true });
      expect(planBucketOf(deferred, wednesday)).toBe('undated');
      expect(['today', 'tomorrow', 'week', 'defer'].map(planChoiceLabel)).toEqual(['今天', '明天', '本周', '暂不安排']);
    });

    it('"今天" keeps a task already due today as it is; every other choice moves it as before', () => {
      const now = local(2025, 3, 9, 7, 0); // the New York spring change, a Sunday
      const at8 = t(1, { dueAt: local(2025, 3, 9, 8, 0), startAt: local(2025, 3, 9, 7, 30), isAllDay: false });
      const allDay = t(2, { dueAt: local(2025, 3, 9), isAllDay: true });
      const lastMinute = t(3, { dueAt: local(2025, 3, 10) - 60_000, isAllDay: false });
      const yesterday = t(4, { dueAt: local(2025, 3, 8, 9, 0), startAt: local(2025, 3, 8, 8, 0), isAllDay: false });
      const undated = t(5, { dueAt: 0, priority: 0 });
      type Row = [Task, PlanChoice, Partial<Task>];
      const rows: Row[] = [
        [at8, 'today', { dueAt: at8.dueAt, isAllDay: false, startAt: at8.startAt }],
        [allDay, 'today', { dueAt: allDay.dueAt, isAllDay: true, startAt: 0 }],
        [lastMinute, 'today', { dueAt: lastMinute.dueAt, isAllDay: false, startAt: 0 }],
        [yesterday, 'today', { dueAt: local(2025, 3, 9), isAllDay: true, startAt: 0 }],
        [undated, 'today', { dueAt: local(2025, 3, 9), isAllDay: true, startAt: 0 }],
        [at8, 'tomorrow', { dueAt: local(2025, 3, 10), isAllDay: true, startAt: 0 }],
        // On a Sunday "本周" is today's midnight, and still an all-day move.
        [at8, 'week', { dueAt: local(2025, 3, 9), isAllDay: true, startAt: 0 }],
        [at8, 'defer', { dueAt: 0, isAllDay: true, startAt: 0 }],
      ];
      for (const [task, choice, expected] of rows) {
        const label = `${task.id} ${choice}`;
        expect(applyPlanChoice(task, choice, now), label).toEqual({ ...task, ...expected, updatedAt: now });
      }
    });

    it('a task put on today by the flow no longer waits that day; the next day it waits again', () => {
      const now = local(2025, 3, 5, 10, 0);
      const tasks = [
        t(1, { dueAt: local(2025, 3, 5, 8, 0) }),
        t(2, { dueAt: local(2025, 3, 4, 9, 0) }),
        t(3, { dueAt: 0, priority: 0 }),
        t(4, { dueAt: local(2025, 3, 5, 18, 0) }),
      ];
      let planned = withPlannedToday({ day: 0, ids: [] }, 1, now);
      expect(planQueueDistinct(tasks, now, planned).map((x) => x.id)).toEqual([2, 4, 3]);
      // The overdue task moved onto today, the undated one too; then today's last task kept.
      const moved = tasks.map((x) => (x.id === 2 || x.id === 3 ? applyPlanChoice(x, 'today', now) : x));
      planned = withPlannedToday(withPlannedToday(planned, 2, now), 3, now);
      planned = withPlannedToday(planned, 4, now);
      expect(planQueueDistinct(moved, now, planned)).toEqual([]);
      expect(planEntryText(planQueueDistinct(moved, now, planned).length)).toBe('');
      // A planned task that is then deferred (P0) waits again as undated; planned ids of another day count for nothing.
      const deferred = moved.map((x) => (x.id === 3 ? applyPlanChoice(x, 'defer', now) : x));
      expect(planQueue(deferred, now, planned).map((x) => x.id)).toEqual([3]);
      const tomorrow = local(2025, 3, 6, 9, 0);
      expect(plannedIdsOn(planned, tomorrow).size).toBe(0);
      expect(planQueue(moved, tomorrow, planned).map((x) => x.id)).toEqual([2, 3, 1, 4]);
      expect(withPlannedToday(planned, 9, tomorrow)).toEqual({ day: local(2025, 3, 6), ids: [9] });
    });

    it('lists what the evening review looks at', () => {
      const now = local(2025, 3, 9, 21, 0);
      const tasks = [
        t(1, { done: true, doneAt: local(2025, 3, 9, 15, 0) }),
        t(2, { done: true, doneAt: local(2025, 3, 9, 8, 0) }),
        t(3, { done: true, doneAt: local(2025, 3, 8, 23, 0) }),
        t(4, { dueAt: local(2025, 3, 9, 20, 0) }),
        t(5, { dueAt: local(2025, 3, 9), isAllDay: true }),
        t(6, { dueAt: local(2025, 3, 7) }),
        t(7, { dueAt: 0 }),
        t(8, { dueAt: local(2025, 3, 10) }),
        t(9, { dueAt: local(2025, 3, 9, 9, 0), parentId: 4 }),
      ];
      const b = reviewBuckets(tasks, now);
      expect(b.doneItems.map((x) => x.id)).toEqual([2, 1]);
      expect(b.pendingItems.map((x) => x.id)).toEqual([5, 4]);
      expect(b.overdueItems.map((x) => x.id)).toEqual([6]);
      expect(uncompletePatch(tasks[0]!, true, now)).toEqual({ id: 1, done: false, doneAt: 0, updatedAt: now });
    });

    it('pushes tasks on to tomorrow or the end of the week, once each, never repeating or done ones', () => {
      const day = local(2025, 3, 8, 20, 0); // Saturday
      expect(pushTargetDay('tomorrow', day)).toBe(local(2025, 3, 9));
      expect(pushTargetDay('week', day)).toBe(local(2025, 3, 9));
      expect(pushTargetDay('week', local(2025, 3, 9, 12, 0))).toBe(local(2025, 3, 9));
      expect(pushTargetLabel('week')).toBe('本周');
      expect(pushTargetLabel('tomorrow')).toBe('明天');
      const tasks = [t(1), t(2, { repeatRule: 'd:1::0' }), t(3, { done: true }), t(1), t(0), t(4)];
      expect(pushPatches(tasks, 'tomorrow', day, 77)).toEqual([
        { id: 1, dueAt: local(2025, 3, 9), isAllDay: true, startAt: 0, updatedAt: 77 },
        { id: 4, dueAt: local(2025, 3, 9), isAllDay: true, startAt: 0, updatedAt: 77 },
      ]);
      expect(pushPatches([t(5)], 'week', day)[0]!.updatedAt).toBe(day);
    });

    it('offers the review entry from 18:00 local time', () => {
      expect(reviewEntryVisible(local(2025, 3, 9, 17, 59, 59))).toBe(false);
      expect(reviewEntryVisible(local(2025, 3, 9, 18, 0, 0))).toBe(true);
      expect(reviewEntryVisible(local(2025, 11, 2, 23, 59))).toBe(true);
      expect(reviewEntryVisible(Number.NaN)).toBe(false);
      expect(reviewEntryText(false)).toBe('今日复盘');
      expect(reviewEntryText(true)).toBe('今日已复盘 · 查看');
      expect(reviewDayKey(local(2025, 3, 9, 18, 30))).toBe(local(2025, 3, 9));
      expect(reviewDayKey(Number.NaN)).toBe(reviewDayKey(0));
    });

    it('cleans the three things for tomorrow and makes tasks of them', () => {
      expect(tomorrowLines(['  ', '', '\t'])).toEqual([]);
      expect(reviewNoteText(['  ', '', '\t'])).toBe('今日复盘（未列明天三件事）');
      expect(tomorrowLines(['a', ' a ', 'b', 7, 'c', 'd'])).toEqual(['a', 'b', 'c']);
      expect(reviewNoteText(['写周报', '买菜'])).toBe('明天三件事：写周报、买菜');
      const long = '长'.repeat(41);
      expect(cleanTomorrowLine(long)).toBe('长'.repeat(40));
      const now = local(2025, 3, 8, 21, 0);
      expect(tomorrowTask('   ', now, now)).toBeNull();
      expect(tomorrowTask(' 写周报 ', now, now)).toMatchObject({
        id: 0,
        title: '写周报',
        dueAt: local(2025, 3, 9),
        isAllDay: true,
        startAt: 0,
        priority: 2,
        createdAt: now,
      });
    });
  });
}
