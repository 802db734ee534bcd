import type { Anniversary, FocusSession } from './records';
import { openTestDb, type TestDb } from './testing/harness';

let t: TestDb;
beforeEach(async () => {
  t = await openTestDb();
});
afterEach(async () => {
  await t.close();
});

const anniversary: Anniversary = {
  id: 0,
  title: '生日',
  date: 1_000,
  yearly: false,
  remindDays: 3,
  createdAt: 50,
  reminderId: -1,
  calendarType: 1,
  lunarLeap: 1,
};

describe('anniversaries', () => {
  it('stores yearly false as 0, lists by creation, and counts', async () => {
    expect(await t.repo.countAnniversaries()).toBe(0);
    const id = await t.repo.insertAnniversary(anniversary);
    const second = await t.repo.insertAnniversary({ ...anniversary, title: '早', createdAt: 10 });
    expect(await t.db.select('SELECT yearly FROM anniversaries WHERE id = $1', [id])).toEqual([{ yearly: 0 }]);
    expect((await t.repo.listAnniversaries()).map((a) => a.id)).toEqual([second, id]);
    expect((await t.repo.listAnniversaries())[1]).toEqual({ ...anniversary, id });
    expect(await t.repo.countAnniversaries()).toBe(2);
  });

  it('updates every column but created_at and reminder_id; id 0 runs nothing', async () => {
    const id = await t.repo.insertAnniversary(anniversary);
    const changed = { ...anniversary, id, title: '纪念', yearly: true, createdAt: 999, reminderId: 77, calendarType: 0, lunarLeap: 0 };
    expect(await t.repo.updateAnniversary(changed)).toBe(true);
    expect((await t.repo.listAnniversaries())[0]).toEqual({ ...changed, createdAt: 50, reminderId: -1 });
    t.rec.clear();
    expect(await t.repo.updateAnniversary({ ...changed, id: 0 })).toBe(false);
    expect(await t.repo.deleteAnniversary(0)).toBe(false);
    expect(t.rec.log).toEqual([]);
    expect(await t.repo.deleteAnniversary(id)).toBe(true);
    expect(await t.repo.deleteAnniversary(id)).toBe(false);
  });
});

describe('subscriptions', () => {
  it('creates with no sync and an empty validator, touches and deletes', async () => {
    const sub = await t.repo.createSubscription('假期', 'https://example.invalid/a.ics', 'brand');
    expect(sub).toEqual({ id: 1, name: '假期', url: 'https://example.invalid/a.ics', color: 'brand', lastSyncAt: 0, etag: '' });
    expect(await t.repo.listSubscriptions()).toEqual([sub]);
    expect(await t.repo.touchSubscription(1, 123, 'W/"x"')).toBe(true);
    expect((await t.repo.listSubscriptions())[0]).toMatchObject({ lastSyncAt: 123, etag: 'W/"x"' });
    expect(await t.repo.touchSubscription(0, 1, '')).toBe(false);
    expect(await t.repo.countSubscriptions()).toBe(1);
    expect(await t.repo.deleteSubscription(1)).toBe(true);
    expect(await t.repo.deleteSubscription(-1)).toBe(false);
    expect(await t.repo.countSubscriptions()).toBe(0);
  });
});

describe('focus sessions', () => {
  it('lists sessions started in [from, to) and counts only completed ones', async () => {
    const base: FocusSession = { id: 0, taskId: 1, kind: 'work', minutes: 25, startedAt: 0, endedAt: 0, createdAt: 0, completed: true };
    await t.repo.insertFocusSession({ ...base, startedAt: 100 });
    await t.repo.insertFocusSession({ ...base, startedAt: 150, completed: false });
    await t.repo.insertFocusSession({ ...base, startedAt: 200 });
    const listed = await t.repo.listFocusSessions(100, 200);
    expect(listed.map((s) => [s.startedAt, s.completed])).toEqual([
      [100, true],
      [150, false],
    ]);
    expect(await t.repo.countFocusSessions(100, 200)).toBe(1);
    expect(await t.db.select('SELECT start_at, end_at, plan_minutes, reminder_id FROM focus_sessions LIMIT 1')).toEqual([
      { start_at: 0, end_at: 0, plan_minutes: 25, reminder_id: -1 },
    ]);
  });
});

describe('review logs', () => {
  it('answers the latest log of a day by id and lists a range', async () => {
    await t.repo.insertReviewLog({ id: 0, day: 1000, note: 'first', createdAt: 900 });
    const later = await t.repo.insertReviewLog({ id: 0, day: 1000, note: 'second', createdAt: 100 });
    await t.repo.insertReviewLog({ id: 0, day: 2000, note: 'other', createdAt: 1 });
    expect(await t.repo.latestReviewLog(1000)).toEqual({ id: later, day: 1000, note: 'second', createdAt: 100 });
    expect(await t.repo.latestReviewLog(3000)).toBeNull();
    expect((await t.repo.listReviewLogs(1000, 2000)).map((r) => r.note)).toEqual(['first', 'second']);
  });
});
