import { toggleTaskDone, type CompletionDeps, type ReminderPort, type ReminderSyncResult } from './completion';
import { relativeDayLabel } from './dates';
import { defaultTask, type Task } from './task';
import { local, openTestDb, useTimeZone, type TestDb } from './testing/harness';

useTimeZone('Asia/Shanghai');

interface FakePort extends ReminderPort {
  calls: string[];
  answer: (task: Task) => ReminderSyncResult | Error;
}

function fakePort(): FakePort {
  const port: FakePort = {
    calls: [],
    answer: () => ({ ok: true, message: '', reminderId: -1 }),
    async sync(task) {
      port.calls.push(`sync ${task.id}`);
      const a = port.answer(task);
      if (a instanceof Error) throw a;
      return a;
    },
    async cancelById() {
      return true;
    },
    async cancelNagChain(task) {
      port.calls.push(`cancelNag ${task.id}`);
    },
    async resyncNagChain(task) {
      port.calls.push(`resyncNag ${task.id}`);
    },
  };
  return port;
}

let t: TestDb;
let port: FakePort;
let deps: CompletionDeps;
beforeEach(async () => {
  t = await openTestDb();
  port = fakePort();
  deps = { tasks: t.repo, tags: t.repo, reminder: port };
});
afterEach(async () => {
  await t.close();
  vi.restoreAllMocks();
});

const created = local(2025, 3, 1, 8);
async function add(over: Partial<Task>): Promise<number> {
  return t.repo.insert({ ...defaultTask(created), title: '站会', ...over });
}
async function all(): Promise<Task[]> {
  return t.repo.queryAllForExport();
}

function gateway(): CompletionDeps['tasks'] {
  return {
    queryById: (x) => t.repo.queryById(x),
    setDone: (x, d, n) => t.repo.setDone(x, d, n),
    setReminderId: (x, r) => t.repo.setReminderId(x, r),
    insert: (x) => t.repo.insert(x),
    queryRepeatSuccessors: (x) => t.repo.queryRepeatSuccessors(x),
  };
}

describe('toggleTaskDone', () => {
  it('completes a task without a rule and reopens a done one', async () => {
    const now = local(2025, 3, 5, 10);
    const id = await add({ reminderId: 5 });
    expect(await toggleTaskDone(deps, id, now)).toEqual({
      ok: true,
      done: true,
      nextDueAt: 0,
      newTaskId: 0,
      message: '',
      wasRepeat: false,
      reminderFailedIds: [],
    });
    expect(await t.repo.queryById(id)).toMatchObject({ done: true, doneAt: now, updatedAt: now, reminderId: -1 });
    expect(port.calls).toEqual([`sync ${id}`, `cancelNag ${id}`]);

    const repeating = await add({ repeatRule: 'd:1::0', dueAt: local(2025, 3, 5, 9), done: true, doneAt: 1 });
    const later = now + 60_000;
    const r = await toggleTaskDone(deps, repeating, later);
    expect(r).toMatchObject({ ok: true, done: false, nextDueAt: 0, newTaskId: 0, wasRepeat: true });
    expect(await t.repo.queryById(repeating)).toMatchObject({ done: false, doneAt: 0, updatedAt: later });
    expect(await all()).toHaveLength(2);
  });

  it('answers not found and writes nothing for a missing id', async () => {
    expect(await toggleTaskDone(deps, 42, 1)).toEqual({
      ok: false,
      done: false,
      nextDueAt: 0,
      newTaskId: 0,
      message: 'not found',
      wasRepeat: false,
      reminderFailedIds: [],
    });
    expect(t.rec.log.filter((r) => r.kind === 'execute')).toEqual([]);
  });

  it('creates the next instance of a daily task with its content and tags, without its block', async () => {
    const now = local(2025, 3, 5, 10);
    const due = local(2025, 3, 5, 9);
    const id = await add({
      note: '带电脑',
      dueAt: due,
      startAt: local(2025, 3, 5, 8),
      priority: 0,
      categoryId: 3,
      remindMinutes: 15,
      nagMinutes: 10,
      repeatRule: 'd:1::0',
    });
    await t.repo.setTaskTags(id, ['团队', '晨会'], created);
    const r = await toggleTaskDone(deps, id, now);
    expect(r).toMatchObject({ ok: true, done: true, nextDueAt: local(2025, 3, 6, 9), wasRepeat: true, message: '' });
    expect(relativeDayLabel(r.nextDueAt, now)).toBe('明天');
    const next = (await t.repo.queryById(r.newTaskId))!;
    expect(next).toMatchObject({
      title: '站会',
      note: '带电脑',
      dueAt: local(2025, 3, 6, 9),
      startAt: 0,
      priority: 0,
      categoryId: 3,
      remindMinutes: 15,
      nagMinutes: 10,
      repeatRule: 'd:1::0',
      done: false,
      doneAt: 0,
      parentId: 0,
      createdAt: now,
      updatedAt: now,
      reminderId: -1,
      nagId2: -1,
      nagId3: -1,
      category: 'work',
    });
    expect(await t.repo.listTagNames(r.newTaskId)).toEqual(await t.repo.listTagNames(id));
    expect(port.calls).toEqual([`sync ${id}`, `cancelNag ${id}`, `sync ${r.newTaskId}`, `resyncNag ${r.newTaskId}`]);
  });

  it.each([
    ['a subtask', { parentId: 1 }],
    ['a series whose end date has passed', { repeatRule: `d:1::${local(2025, 3, 1)}` }],
    ['a series 400 steps behind', { dueAt: local(2024, 1, 1, 9) }],
  ])('makes no instance for %s', async (_name, over) => {
    const parent = await add({});
    const id = await add({
      dueAt: local(2025, 2, 28, 9),
      repeatRule: 'd:1::0',
      ...over,
      ...('parentId' in over ? { parentId: parent } : {}),
    });
    const r = await toggleTaskDone(deps, id, local(2025, 3, 5, 10));
    expect(r).toMatchObject({ ok: true, done: true, nextDueAt: 0, newTaskId: 0, wasRepeat: true });
    expect(await all()).toHaveLength(2);
  });

  it('starts a series without a due one step after the completion, and calls no port for an instance without reminder', async () => {
    const now = local(2025, 3, 5, 14, 25);
    const id = await add({ repeatRule: 'w:1:1:0' });
    const r = await toggleTaskDone(deps, id, now);
    expect(r.nextDueAt).toBe(local(2025, 3, 10, 14, 25));
    expect(port.calls).toEqual([`sync ${id}`, `cancelNag ${id}`]);
    expect((await t.repo.queryById(r.newTaskId))?.reminderId).toBe(-1);
  });

  it('leaves one next instance after completing, reopening and completing again', async () => {
    const due = local(2025, 3, 5, 9);
    const id = await add({ dueAt: due, repeatRule: 'd:1::0' });
    const first = await toggleTaskDone(deps, id, local(2025, 3, 5, 10));
    await toggleTaskDone(deps, id, local(2025, 3, 5, 10, 1));
    const again = await toggleTaskDone(deps, id, local(2025, 3, 5, 10, 2));
    expect(again).toMatchObject({ ok: true, done: true, nextDueAt: 0, newTaskId: 0 });
    expect((await all()).map((x) => x.id)).toEqual([id, first.newTaskId]);

    // Also when time has moved on past an occurrence, and when the instance was itself completed.
    await toggleTaskDone(deps, id, local(2025, 3, 6, 20));
    await toggleTaskDone(deps, first.newTaskId, local(2025, 3, 6, 20));
    expect((await toggleTaskDone(deps, id, local(2025, 3, 6, 21))).newTaskId).toBe(0);
    expect(await all()).toHaveLength(3);
  });

  it('still makes an instance for another series with the same title and rule', async () => {
    const morning = await add({ dueAt: local(2025, 3, 5, 8), repeatRule: 'd:1::0' });
    const evening = await add({ dueAt: local(2025, 3, 5, 20), repeatRule: 'd:1::0' });
    expect((await toggleTaskDone(deps, evening, local(2025, 3, 5, 21))).newTaskId).toBeGreaterThan(0);
    expect((await toggleTaskDone(deps, morning, local(2025, 3, 5, 21, 5))).nextDueAt).toBe(local(2025, 3, 6, 8));
  });

  it('reports failed reminder work and keeps going', async () => {
    const err = vi.spyOn(console, 'error').mockImplementation(() => {});
    const id = await add({ dueAt: local(2025, 3, 5, 9), repeatRule: 'd:1::0', remindMinutes: 0 });
    port.answer = (task) => (task.id === id ? { ok: false, message: 'denied', reminderId: 7 } : new Error('port down'));
    const r = await toggleTaskDone(deps, id, local(2025, 3, 5, 10));
    expect(r.reminderFailedIds).toEqual([id, r.newTaskId]);
    expect((await t.repo.queryById(id))?.reminderId).toBe(7);
    expect(err.mock.calls.map((c) => c[0])).toEqual([
      `[TaskComplete] reminder sync failed: id=${id} msg=denied`,
      '[TaskComplete] next instance reminder failed: port down',
    ]);
  });

  it('keeps the instance without tags when copying them fails', async () => {
    const err = vi.spyOn(console, 'error').mockImplementation(() => {});
    const id = await add({ dueAt: local(2025, 3, 5, 9), repeatRule: 'd:1::0' });
    const r = await toggleTaskDone({ ...deps, tags: { copyTaskTags: async () => Promise.reject('locked') } }, id, local(2025, 3, 5, 10));
    expect(r.newTaskId).toBeGreaterThan(0);
    expect(err).toHaveBeenCalledWith('[TaskComplete] copy tags failed: locked');
  });

  it('answers setDone failed or reload failed when the row goes away in between', async () => {
    const id = await add({});
    const vanishing: CompletionDeps = {
      ...deps,
      tasks: { ...gateway(), setDone: async () => false },
    };
    expect((await toggleTaskDone(vanishing, id, 5)).message).toBe('setDone failed');
    let reads = 0;
    const gone: CompletionDeps = {
      ...deps,
      tasks: { ...gateway(), queryById: async (x: number) => (reads++ === 0 ? t.repo.queryById(x) : null) },
    };
    expect(await toggleTaskDone(gone, id, 5)).toEqual({
      ok: true,
      done: true,
      nextDueAt: 0,
      newTaskId: 0,
      message: 'reload failed',
      wasRepeat: false,
      reminderFailedIds: [],
    });
    expect(port.calls).toEqual([]);
  });
});
