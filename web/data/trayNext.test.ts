import { toggleTaskDone } from './completion';
import { placeholderReminderPort } from './reminderPort';
import { defaultTask, type Task } from './task';
import { FakeEvents } from './testing/fakeEvents';
import { settle } from './testing/fakeClock';
import { local, openTestDb, useTimeZone } from './testing/harness';
import {
  buildTrayNextInfo,
  completeFromTray,
  completeFromTraySaid,
  computeTrayNext,
  createTrayNextRefresher,
  onTrayCompleteNext,
  onTrayPostponeNext,
  pickTrayNextTask,
  sendTrayNext,
  trayTitle,
  TRAY_COMPLETE_FAILED,
  TRAY_TASK_GONE,
} from './trayNext';

useTimeZone('Asia/Shanghai');

const at = (d: number, h: number, mi = 0) => local(2026, 3, d, h, mi);
const task = (id: number, dueAt: number, extra: Partial<Task> = {}): Task => ({
  ...defaultTask(0),
  id,
  title: 'task ' + id,
  dueAt,
  ...extra,
});

describe('the next task', () => {
  const cases: Array<[string, () => [Task[], Task[]], number]> = [
    [
      'the earliest still to come today, smaller id on a tie',
      () => [[task(1, at(10, 9)), task(7, at(10, 11)), task(5, at(10, 11))], []],
      5,
    ],
    [
      'else the latest already due today, smaller id on a tie',
      () => [[task(3, at(10, 8)), task(9, at(10, 9, 30)), task(4, at(10, 9, 30))], []],
      4,
    ],
    ['a task due exactly now is still to come', () => [[task(2, at(10, 9, 59)), task(8, at(10, 10))], []], 8],
    ['else the most recently overdue', () => [[], [task(12, at(7, 20)), task(11, at(9, 18)), task(10, at(9, 18))]], 10],
    [
      'never all-day, done or undated tasks',
      () => [
        [task(1, at(10, 0), { isAllDay: true }), task(2, at(10, 12), { done: true }), task(3, 0)],
        [task(4, at(9, 0), { isAllDay: true })],
      ],
      0,
    ],
  ];
  it.each(cases)('%s', (_name, lists, expected) => {
    const [today, overdue] = lists();
    expect(pickTrayNextTask(today, overdue, at(10, 10))?.id ?? 0).toBe(expected);
  });

  it('words the menu line and the tooltip', () => {
    const now = at(10, 10);
    expect(computeTrayNext([], [task(11, at(9, 18), { title: '写周报' })], now)).toEqual({
      taskId: 11,
      title: '写周报',
      timeLabel: '3月9日 18:00',
      tooltip: '下一条：写周报 · 3月9日 18:00',
      menuLabel: '下一条：写周报',
    });
    expect(buildTrayNextInfo(task(4, at(10, 9, 30), { title: ' \u3000\n' }), now)).toMatchObject({
      timeLabel: '09:30',
      menuLabel: '下一条：未命名',
      tooltip: '下一条： · 09:30',
    });
    expect(computeTrayNext([], [], now)).toEqual({
      taskId: 0,
      title: '',
      timeLabel: '',
      tooltip: '今天没安排了',
      menuLabel: '今天没安排了',
    });
  });

  it.each([
    ['18 units stay whole', 'a'.repeat(18), 'a'.repeat(18)],
    ['19 units are cut to 18', 'b'.repeat(19), 'b'.repeat(18) + '…'],
    ['white space at both ends goes first', '\ufeff ' + 'c'.repeat(18) + '\u00a0\n', 'c'.repeat(18)],
    ['a cut never splits a surrogate pair', 'd'.repeat(17) + '😀e', 'd'.repeat(17) + '…'],
  ])('title: %s', (_name, title, expected) => {
    expect(trayTitle(title)).toBe(expected);
  });
});

describe('the native side', () => {
  let events: FakeEvents;
  let warn: ReturnType<typeof vi.spyOn>;
  beforeEach(() => {
    events = new FakeEvents();
    warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
  });
  afterEach(() => {
    warn.mockRestore();
  });

  it('sends tray_next and only warns when it is refused', async () => {
    const calls: unknown[] = [];
    await sendTrayNext(5, '下一条：x', 'tip', async (cmd, args) => calls.push([cmd, args]));
    expect(calls).toEqual([['tray_next', { taskId: 5, label: '下一条：x', tooltip: 'tip' }]]);
    // With the file the task was read from (a driver that cannot tell files apart says none).
    await sendTrayNext(5, 'l', 't', async (cmd, args) => calls.push([cmd, args]), '12');
    await sendTrayNext(5, 'l', 't', async (cmd, args) => calls.push([cmd, args]), '');
    expect(calls.slice(1)).toEqual([
      ['tray_next', { taskId: 5, label: 'l', tooltip: 't', file: '12' }],
      ['tray_next', { taskId: 5, label: 'l', tooltip: 't' }],
    ]);
    await sendTrayNext(5, 'l', 't', async () => {
      throw 'poisoned lock: another task failed inside';
    });
    expect(warn.mock.calls.map((c: unknown[]) => c[0])).toEqual([
      '[trayNext] tray_next unavailable: poisoned lock: another task failed inside',
    ]);
  });

  it('passes on only task ids above 0', async () => {
    const completed: number[] = [];
    const postponed: number[] = [];
    await onTrayCompleteNext((id) => completed.push(id), events);
    await onTrayPostponeNext((id) => postponed.push(id), events);
    for (const payload of [7, 0, -3, '7', null, { taskId: 7 }]) events.fire('mirv://tray-complete-next', payload);
    events.fire('mirv://tray-postpone-next', 9);
    expect(completed).toEqual([7]);
    expect(postponed).toEqual([9]);
  });

  it("passes on the store file a task item's menu was built with", async () => {
    const got: Array<[number, string | undefined]> = [];
    await onTrayCompleteNext((id, file) => got.push([id, file]), events);
    const payloads = [
      { taskId: 7, file: '3' },
      { taskId: 7, file: '' },
      { taskId: 0, file: '3' },
      { taskId: 7, file: 3 },
      { file: '3' },
      5,
    ];
    for (const payload of payloads) events.fire('mirv://tray-complete-next', payload);
    expect(got).toEqual([
      [7, '3'],
      [7, ''],
      [5, undefined],
    ]);
  });
});

describe('completing from the tray', () => {
  it('completes an open task, makes the next instance, and never reopens a done one', async () => {
    const t = await openTestDb();
    try {
      const now = at(10, 10);
      const id = await t.repo.insert({ ...defaultTask(now), title: 'stand-up', dueAt: at(10, 9), repeatRule: 'd:1::0' });
      const complete = (x: number) => toggleTaskDone({ tasks: t.repo, tags: t.repo, reminder: placeholderReminderPort() }, x, now);
      const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
      const first = await completeFromTray(t.repo, id, complete);
      expect(first?.ok).toBe(true);
      expect(first?.nextDueAt).toBe(at(11, 9));
      // The tray still names the task (its refresh has not run yet) and is picked again.
      expect(await completeFromTray(t.repo, id, complete)).toBeNull();
      expect(await completeFromTray(t.repo, 999, complete)).toBeNull();
      warn.mockRestore();
      expect((await t.repo.queryById(id))?.done).toBe(true);
      expect((await t.repo.queryAllForExport()).length).toBe(2);
    } finally {
      await t.close();
    }
  });

  it('says what it could not do: the task gone, or the completion refused (with the store’s reason)', async () => {
    const t = await openTestDb();
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    try {
      const now = at(10, 10);
      const open = await t.repo.insert({ ...defaultTask(now), title: 'open', dueAt: at(10, 9) });
      const done = await t.repo.insert({ ...defaultTask(now), title: 'done', dueAt: at(10, 9), done: true, doneAt: now });
      const complete = (x: number) => toggleTaskDone({ tasks: t.repo, tags: t.repo, reminder: placeholderReminderPort() }, x, now);
      const cases: Array<[string, number, (x: number) => Promise<{ ok: boolean; message: string }>, string]> = [
        ['done already: nothing to say', done, complete, ''],
        ['gone', 999, complete, TRAY_TASK_GONE],
        ['not written', open, async () => ({ ok: false, message: 'setDone failed' }), '没能完成这条'],
        [
          'refused by a read-only store',
          open,
          () => Promise.reject(new Error('数据库文件只读，改动无法保存')),
          '没能完成这条：数据库文件只读，改动无法保存',
        ],
        ['refused by the bridge, with a plain text', open, () => Promise.reject('SQLITE_BUSY'), TRAY_COMPLETE_FAILED],
        ['completed', open, complete, ''],
      ];
      for (const [name, id, run, said] of cases) expect([name, await completeFromTraySaid(t.repo, id, run)]).toEqual([name, said]);
      expect((await t.repo.queryById(open))?.done).toBe(true);
      // A store that cannot even be read is said the same way.
      const unreadable = { queryById: () => Promise.reject(new Error('数据库文件已损坏，改动无法保存')) };
      expect(await completeFromTraySaid(unreadable, open, complete)).toBe('没能完成这条：数据库文件已损坏，改动无法保存');
    } finally {
      warn.mockRestore();
      await t.close();
    }
  });
});

describe('refreshing', () => {
  function fakeInterval() {
    const timers = new Map<number, () => void>();
    let next = 1;
    return {
      timers,
      setInterval: (cb: () => void) => {
        timers.set(next, cb);
        return next++;
      },
      clearInterval: (h: unknown) => void timers.delete(h as number),
      tick: () => [...timers.values()].forEach((cb) => cb()),
    };
  }

  it('sends at once, every interval, and restarts its interval on each data change', async () => {
    const t = await openTestDb();
    try {
      let now = at(10, 10);
      const parent = await t.repo.insert({ ...defaultTask(now), title: 'A', dueAt: at(10, 11) });
      await t.repo.insert({ ...defaultTask(now), title: 'sub', dueAt: at(10, 10, 30), parentId: parent });
      await t.repo.insert({ ...defaultTask(now), title: 'tomorrow', dueAt: at(11, 9) });
      const sent: Array<[number, string, string]> = [];
      const iv = fakeInterval();
      const tray = createTrayNextRefresher({
        tasks: t.repo,
        send: async (...a) => void sent.push(a),
        now: () => now,
        setInterval: iv.setInterval,
        clearInterval: iv.clearInterval,
      });
      tray.restart();
      await settle();
      expect(sent).toEqual([[parent, '下一条：A', '下一条：A · 11:00']]);

      now = at(10, 11, 1);
      iv.tick();
      await settle();
      expect(sent[1]).toEqual([parent, '下一条：A', '下一条：A · 11:00']);

      await t.repo.setDone(parent, true, now);
      tray.restart();
      tray.restart();
      await settle();
      expect(iv.timers.size).toBe(1);
      // Only the newest run sends; the first of the two restarts was cancelled.
      expect(sent.slice(2)).toEqual([[0, '今天没安排了', '今天没安排了']]);
      tray.stop();
      expect(iv.timers.size).toBe(0);
    } finally {
      await t.close();
    }
  });
});

describe('the candidates read for the tray', () => {
  it('lead to the task the whole day and the overdue list led to, at every hour of a crowded day', async () => {
    const t = await openTestDb();
    try {
      const rows: Array<Partial<Task>> = [
        { dueAt: at(8, 9) },
        { dueAt: at(9, 22), isAllDay: false },
        { dueAt: at(9, 22) },
        { dueAt: local(2026, 3, 9), isAllDay: true },
        { dueAt: at(10, 7) },
        { dueAt: at(10, 9), done: true, doneAt: at(10, 9) },
        { dueAt: at(10, 9) },
        { dueAt: at(10, 9) },
        { dueAt: local(2026, 3, 10), isAllDay: true },
        { dueAt: at(10, 13, 30) },
        { dueAt: at(10, 18) },
        { dueAt: at(10, 20) },
        { dueAt: local(2026, 3, 11) },
        { dueAt: at(11, 8) },
        { dueAt: 0 },
      ];
      const ids: number[] = [];
      for (const r of rows) ids.push(await t.repo.insert({ ...defaultTask(0), title: 'x', ...r }));
      // A subtask due soonest never counts.
      await t.repo.insert({ ...defaultTask(0), title: 'sub', dueAt: at(10, 6), parentId: ids[0]! });
      // Every hour of the day; then again once today's are done, when the overdue ones decide.
      const sweep = async () => {
        for (let h = 0; h < 24; h++) {
          for (const mi of [0, 30]) {
            const now = at(10, h, mi);
            const whole = computeTrayNext(
              await t.repo.queryRange(local(2026, 3, 10), local(2026, 3, 11)),
              await t.repo.queryOverdue(now),
              now,
            );
            expect((await t.repo.queryTrayCandidates(now)).length).toBeLessThanOrEqual(2);
            const sent: Array<[number, string, string]> = [];
            const tray = createTrayNextRefresher({
              tasks: t.repo,
              send: async (...a) => void sent.push(a),
              now: () => now,
              setInterval: () => 0,
              clearInterval: () => undefined,
            });
            tray.restart();
            await settle();
            tray.stop();
            expect([h, mi, sent]).toEqual([h, mi, [[whole.taskId, whole.menuLabel, whole.tooltip]]]);
          }
        }
      };
      await sweep();
      for (const [i, r] of rows.entries())
        if (r.dueAt! >= local(2026, 3, 10) && r.dueAt! < local(2026, 3, 11)) await t.repo.setDone(ids[i]!, true, 1);
      await sweep();
    } finally {
      await t.close();
    }
  });
});
