import { answerQuitFlush, createPendingWrites } from './pendingWrites';
import { FakeEvents } from './testing/fakeEvents';
import { PATIENCE } from '../testing/patience';

function deferred<T = void>(): { promise: Promise<T>; resolve: (v: T) => void; reject: (e: unknown) => void } {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

describe('the statements a quit waits for', () => {
  it('waits through a write that goes on after an answer (the tags after the task), failures included', async () => {
    const writes = createPendingWrites();
    const insert = deferred<number>();
    const done: string[] = [];
    // A quick add: the task, then (once it is answered) its tags.
    const tags = deferred();
    void writes
      .track('INSERT INTO tasks (title) VALUES ($1)', insert.promise)
      .then(() => writes.track('INSERT INTO task_tags', tags.promise))
      .then(() => done.push('tags'));
    const failing = deferred();
    writes.track('UPDATE tasks SET done = 1', failing.promise).catch(() => done.push('refused'));

    let unfinished: string[] | null = null;
    void writes.settle(10_000).then((u) => (unfinished = u));
    insert.resolve(7);
    failing.reject(new Error('数据库文件只读，改动无法保存'));
    await new Promise((r) => setTimeout(r, 20));
    expect(unfinished).toBeNull();
    expect(writes.count()).toBe(1);
    tags.resolve();
    await vi.waitFor(() => expect(unfinished).toEqual([]), PATIENCE);
    expect(done.sort()).toEqual(['refused', 'tags']);
  });

  it('gives up at its limit and names what did not finish, on one line and cut', async () => {
    const writes = createPendingWrites();
    writes.track('INSERT INTO tasks\n  (title, note)\n  VALUES ($1, $2)', new Promise(() => {}));
    writes.track('UPDATE tasks SET ' + 'x = 1, '.repeat(30), new Promise(() => {}));
    const unfinished = await writes.settle(30);
    expect(unfinished).toHaveLength(2);
    expect(unfinished[0]).toBe('INSERT INTO tasks (title, note) VALUES ($1, $2)');
    expect(unfinished[1]).toHaveLength(81);
    expect(unfinished[1].endsWith('…')).toBe(true);
  });

  it('nothing on its way: answers at once', async () => {
    await expect(createPendingWrites().settle(0)).resolves.toEqual([]);
  });
});

describe('answering the quit', () => {
  it("answers mirv://quit-flush once the page's statements are answered, with what did not finish", async () => {
    const events = new FakeEvents();
    const writes = createPendingWrites();
    await answerQuitFlush(events, writes, 10_000);
    const write = deferred();
    writes.track('INSERT INTO tasks', write.promise);
    events.fire('mirv://quit-flush');
    events.fire('mirv://quit-flush'); // asked again while answering: one answer
    await new Promise((r) => setTimeout(r, 10));
    expect(events.emits('mirv://quit-flushed')).toBe(0);
    write.resolve();
    await vi.waitFor(() => expect(events.emitted).toEqual([{ event: 'mirv://quit-flushed', payload: { unfinished: [] } }]), PATIENCE);

    // One that never answers is named once the limit passed.
    const slow = new FakeEvents();
    const stuck = createPendingWrites();
    await answerQuitFlush(slow, stuck, 20);
    stuck.track('DELETE FROM tasks WHERE id = $1', new Promise(() => {}));
    slow.fire('mirv://quit-flush');
    await vi.waitFor(
      () => expect(slow.emitted).toEqual([{ event: 'mirv://quit-flushed', payload: { unfinished: ['DELETE FROM tasks WHERE id = $1'] } }]),
      PATIENCE,
    );
  });
});
