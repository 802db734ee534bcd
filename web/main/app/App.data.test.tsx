// @vitest-environment happy-dom
// The root component's task operations over a real SQLite file and the data layer's own rules.
import { act, cleanup, render, waitFor } from '@testing-library/preact';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { makeRepoFacade } from '../../data/bootstrap';
import { addDays, startOfDay } from '../../data/dates';
import { defaultTask } from '../../data/task';
import { openTestDb, type TestDb } from '../../data/testing/harness';
import { App } from './App';
import { useApp, type AppContextValue } from './appContext';
import { testPorts } from './testing/ports';
import { PATIENCE } from '../../testing/patience';

let t: TestDb;
let ctx: AppContextValue | null = null;

function Probe() {
  ctx = useApp();
  return null;
}

async function start() {
  const ports = testPorts({ openRepository: async () => makeRepoFacade(t.repo) });
  const view = render(<App ports={ports} panes={{ today: Probe }} />);
  await waitFor(() => expect(ctx).not.toBeNull(), { timeout: PATIENCE });
  return view;
}

const c = () => ctx!;
const rootOf = { id: 0 };
const toastText = (view: ReturnType<typeof render>) => view.container.querySelector('.toast__msg')?.textContent ?? null;

beforeEach(async () => {
  t = await openTestDb();
  ctx = null;
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
});

afterEach(async () => {
  cleanup();
  vi.restoreAllMocks();
  await t.close();
});

describe('App over the real data layer', () => {
  it('a failed restore keeps the deleted tree; the retry brings back every task and tag', async () => {
    const now = Date.now();
    const rootId = await t.repo.insert({ ...defaultTask(now), title: '装修' });
    const childId = await t.repo.insert({ ...defaultTask(now), title: '买瓷砖', parentId: rootId });
    await t.repo.setTaskTags(rootId, ['家', '周末'], now);
    const view = await start();

    let ok = false;
    await act(async () => {
      ok = await c().deleteTaskWithUndo(rootId);
    });
    expect(ok).toBe(true);
    expect(await t.repo.queryById(rootId)).toBeNull();
    expect(await t.repo.queryById(childId)).toBeNull();
    expect(toastText(view)).toBe('已删除「装修」');

    t.rec.failWhen = (q) => (q.startsWith('INSERT INTO tasks (id,') ? 'disk I/O error' : null);
    let failure: unknown = null;
    await act(async () => {
      await c()
        .undoDelete()
        .catch((e: unknown) => (failure = e));
    });
    expect(failure).toBe('disk I/O error');
    expect(toastText(view)).toBe('已删除「装修」');

    t.rec.failWhen = null;
    await act(async () => {
      await c().undoDelete();
    });
    expect(toastText(view)).toBe('已恢复「装修」');
    expect((await t.repo.queryById(rootId))!.title).toBe('装修');
    expect((await t.repo.queryById(childId))!.parentId).toBe(rootId);
    expect(await t.repo.listTagNames(rootId)).toEqual(['周末', '家']);
  });

  it.each([
    ['a single deletion', () => c().deleteTaskWithUndo(rootOf.id)],
    [
      'a batch deletion',
      async () => {
        c().selectTask(rootOf.id, false, [rootOf.id]);
        await c().deleteSelected();
      },
    ],
  ])('%s that fails half-way keeps what it removed restorable', async (_name, remove) => {
    const now = Date.now();
    rootOf.id = await t.repo.insert({ ...defaultTask(now), title: '装修' });
    const childId = await t.repo.insert({ ...defaultTask(now), title: '买瓷砖', parentId: rootOf.id, done: true, doneAt: now });
    await t.repo.setTaskTags(childId, ['家'], now);
    const view = await start();

    // The subtask goes first; the statement for the task itself fails.
    t.rec.failWhen = (q, v) => (q.startsWith('DELETE FROM tasks') && v[0] === rootOf.id ? 'database is locked' : null);
    let failure: unknown = null;
    await act(async () => {
      await Promise.resolve(remove()).catch((e: unknown) => (failure = e));
    });
    expect(failure).toBe('database is locked');
    expect(await t.repo.queryById(childId)).toBeNull();
    expect(toastText(view)).toBe('已删除「装修」');

    t.rec.failWhen = null;
    await act(async () => {
      await c().undoDelete();
    });
    expect(toastText(view)).toBe('已恢复「装修」');
    expect(await t.repo.queryById(childId)).toMatchObject({ title: '买瓷砖', parentId: rootOf.id, done: true });
    expect(await t.repo.listTagNames(childId)).toEqual(['家']);
  });

  it('completing a daily task shows when the next one is due', async () => {
    const now = Date.now();
    const id = await t.repo.insert({ ...defaultTask(now), title: '晨跑', dueAt: startOfDay(now) + 7 * 3_600_000, repeatRule: 'd:1::0' });
    const view = await start();
    await act(async () => {
      const r = await c().toggleTask(id);
      expect(r.ok).toBe(true);
      expect(r.nextDueAt).toBe(addDays(startOfDay(now), 1) + 7 * 3_600_000);
    });
    expect(toastText(view)).toBe('下一次 · 明天');
    expect(c().tick).toBeGreaterThan(0);
  });

  it('moves and renames through the repository', async () => {
    const now = Date.now();
    const id = await t.repo.insert({ ...defaultTask(now), title: '写 周报', dueAt: now + 3_600_000, startAt: now });
    await start();
    await act(async () => {
      expect(await c().rescheduleTask(id, addDays(now, 3))).toBe(true);
      expect(await c().renameTask(id, '  写   周报 ')).toBe(false);
      expect(await c().renameTask(id, '写月报')).toBe(true);
    });
    const row = (await t.repo.queryById(id))!;
    expect(row).toMatchObject({ title: '写月报', dueAt: startOfDay(addDays(now, 3)), isAllDay: true, startAt: 0 });
  });
});
