// @vitest-environment happy-dom
// What one mark done on Today costs, counted at the database connection (one statement = one
// bridge call in the program, its answer the JSON that crosses it), with the build's pages over
// a real SQLite file: the same statements and about the same bytes in a store ten times larger,
// the one overdue statement once, and the cards on screen about as many.
import { act, fireEvent } from '@testing-library/preact';
import { join } from 'node:path';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { startOfDay } from '../../data/dates';
import { createDatabaseHandle, migrateDatabase } from '../../data/db';
import { createTaskRepository } from '../../data/repository';
import { Counting } from '../../data/testing/costStore';
import { countedAppTests } from './testing/countedApp';

const DAY = 86_400_000;

const app = countedAppTests();
const { settle } = app;

/** A lived-in store of `count` tasks: a year back and two months ahead, most of the past done, some undated, subtasks and tags. */
async function store(count: number) {
  const path = join(app.dir(), `mirv-${count}.db`);
  const conn = await app.driver().load('sqlite:' + path);
  const counting = new Counting(conn);
  const db = createDatabaseHandle(counting, path);
  await migrateDatabase(db);
  const now = Date.now();
  const raw = conn.raw;
  let seed = 7;
  const rand = (n: number) => {
    seed = (seed * 48271) % 2147483647;
    return seed % n;
  };
  const insert = raw.prepare(
    `INSERT INTO tasks (title, note, due_at, is_all_day, priority, category_id, done, done_at, created_at, updated_at, parent_id)
     VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)`,
  );
  const tag = Number(
    raw.prepare("INSERT INTO tags (name, name_key, color, created_at) VALUES ('工作', '工作', 'brand', 0)").run().lastInsertRowid,
  );
  const link = raw.prepare('INSERT INTO task_tags (task_id, tag_id, created_at) VALUES (?, ?, 0)');
  raw.transaction(() => {
    for (let i = 0; i < count; i++) {
      const undated = rand(20) === 0;
      const due = undated ? 0 : now + (rand(425) - 365) * DAY + (rand(720) - 360) * 60_000;
      const done = due > 0 && due < now - DAY ? rand(100) < 97 : rand(10) === 0;
      const id = Number(
        insert.run(
          `任务 ${i}`,
          i % 4 === 0 ? '备注' : '',
          due,
          0,
          rand(4),
          rand(5),
          done ? 1 : 0,
          done ? now : 0,
          now,
          now,
          i > 10 && rand(10) === 0 ? 1 + rand(i - 1) : 0,
        ).lastInsertRowid,
      );
      if (rand(5) === 0) link.run(id, tag);
    }
    // Today's task that is marked done: the same in both stores.
    insert.run('今天要做的', '', startOfDay(now) + DAY - 60_000, 0, 2, 0, 0, 0, now, now, 0);
  })();
  return { counting, repo: createTaskRepository(db) };
}

/** Mounts the main window over a store, marks today's task done and answers what that sent. */
async function markDone(count: number) {
  const { counting, repo } = await store(count);
  const view = await app.mount(counting, repo);
  const card = [...view.container.querySelectorAll<HTMLElement>('.tabpane[data-pane="today"] .task-card')].find(
    (c) => c.querySelector('.task-card__title')!.textContent === '今天要做的',
  )!;
  expect(card).toBeDefined();
  const cards = view.container.querySelectorAll('.task-card').length;
  counting.sent = [];
  await act(async () => {
    fireEvent.click(card.querySelector('.task-card__check')!);
  });
  await settle(counting);
  expect(card.classList.contains('task-card--done')).toBe(true);
  view.unmount();
  return { sent: counting.sent, bytes: counting.sent.reduce((n, s) => n + s.bytes, 0), cards };
}

describe('one mark done on Today', () => {
  // At one hour of the day (the clock runs on from there): what Today shows, and which of its
  // tasks the tray reads, follows the hour (late in the evening the smaller store holds no other
  // task of today's after the one marked; just after midnight more than a group's first cards
  // come before it).
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ['Date'], shouldAdvanceTime: true });
    vi.setSystemTime(new Date(2026, 5, 10, 10, 0, 0));
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it('costs the same statements and about the same bytes in a store ten times larger', async () => {
    const small = await markDone(1_500);
    const large = await markDone(15_000);
    expect(large.sent.map((s) => s.query)).toEqual(small.sent.map((s) => s.query));
    expect(large.bytes).toBeLessThanOrEqual(small.bytes * 1.2);
    // The overdue rule is asked once (by Today's counts); the tray reads its two candidates.
    expect(large.sent.filter((s) => /due_at < \$1 AND \(is_all_day <> 1 OR due_at < \$2\)\)/.test(s.query))).toHaveLength(1);
    expect(large.bytes).toBeLessThan(4_000);
    // The cards on screen are as many as the groups' first cards, not as the store's.
    expect(large.cards).toBeLessThanOrEqual(8 * 20);
  }, 60_000);
});
