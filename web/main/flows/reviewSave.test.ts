// Saving the daily review over a real SQLite file: the tasks for tomorrow and the log go in
// together, and a save that fails half-way and is tried again never leaves the tasks twice.
import Database from 'better-sqlite3';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { makeRepoFacade, type RepoFacade } from '../../data/bootstrap';
import { local, openTestDb, type TestDb } from '../../data/testing/harness';
import { saveReview, savedText } from './reviewSave';

const NOW = local(2025, 3, 12, 21, 30);
const TODAY = local(2025, 3, 12);
const TOMORROW = local(2025, 3, 13);

let t: TestDb;
let repo: RepoFacade;

beforeEach(async () => {
  t = await openTestDb();
  repo = makeRepoFacade(t.repo);
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
});

afterEach(async () => {
  await t.close();
  vi.restoreAllMocks();
});

/** What a second connection to the file sees: only what was committed. */
function onDisk() {
  const db = new Database(t.path, { readonly: true });
  try {
    return {
      tasks: db.prepare('SELECT title, due_at, is_all_day, start_at, done FROM tasks ORDER BY id').all(),
      logs: db.prepare('SELECT day, note, created_at FROM review_logs ORDER BY id').all(),
    };
  } finally {
    db.close();
  }
}

describe('saveReview', () => {
  it('makes one all-day task for tomorrow per distinct line and writes the note', async () => {
    const outcome = await saveReview(repo, ['  交房租 ', '交房租', ''], NOW);
    expect(outcome).toMatchObject({ kind: 'saved', created: 1 });
    expect(savedText(1)).toBe('今日复盘已记录 · 明天 1 件事');
    expect(onDisk()).toEqual({
      tasks: [{ title: '交房租', due_at: TOMORROW, is_all_day: 1, start_at: 0, done: 0 }],
      logs: [{ day: TODAY, note: '明天三件事：交房租', created_at: NOW }],
    });
  });

  it('with three blank lines writes only the log', async () => {
    expect(await saveReview(repo, ['', '  ', ''], NOW)).toMatchObject({ kind: 'saved', created: 0 });
    expect(savedText(0)).toBe('今日复盘已记录');
    expect(onDisk()).toEqual({ tasks: [], logs: [{ day: TODAY, note: '今日复盘（未列明天三件事）', created_at: NOW }] });
  });

  it.each([
    ['the log insert fails', (q: string) => q.startsWith('INSERT INTO review_logs')],
    ['the second task insert fails', (q: string, v: unknown[]) => q.startsWith('INSERT INTO tasks') && v[0] === '写周报'],
    ['the commit fails', (q: string) => q === 'COMMIT'],
  ])('when %s, nothing stays and the retry writes every task once', async (_what, failing) => {
    let fail = true;
    t.rec.failWhen = (q, v) => (fail && failing(q, v) ? 'disk I/O error' : null);
    const lines = ['交房租', '写周报', '买菜'];
    await expect(saveReview(repo, lines, NOW)).rejects.toBe('disk I/O error');
    expect(onDisk()).toEqual({ tasks: [], logs: [] });

    fail = false;
    expect(await saveReview(repo, lines, NOW + 1000)).toMatchObject({ kind: 'saved', created: 3 });
    const after = onDisk();
    expect(after.tasks.map((r) => (r as { title: string }).title)).toEqual(['交房租', '写周报', '买菜']);
    expect(after.logs).toEqual([{ day: TODAY, note: '明天三件事：交房租、写周报、买菜', created_at: NOW + 1000 }]);
  });

  it('a log that answers no id rolls the tasks back and reports it', async () => {
    const tx = repo.withTx.bind(repo);
    const unlogged: RepoFacade = {
      ...repo,
      withTx: (fn) =>
        tx((inner) => {
          const wrapped = Object.create(inner) as typeof inner;
          wrapped.insertReviewLog = async () => 0;
          return fn(wrapped);
        }),
    };
    expect(await saveReview(unlogged, ['交房租'], NOW)).toEqual({ kind: 'unlogged' });
    expect(onDisk()).toEqual({ tasks: [], logs: [] });
  });

  it('a second save of the day adds a second log', async () => {
    await saveReview(repo, ['交房租'], NOW);
    await saveReview(repo, [], NOW + 60_000);
    expect(onDisk().logs).toHaveLength(2);
    expect((await t.repo.latestReviewLog(TODAY))?.note).toBe('今日复盘（未列明天三件事）');
  });
});
