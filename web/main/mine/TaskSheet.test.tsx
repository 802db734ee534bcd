// @vitest-environment happy-dom
import { act, cleanup, fireEvent, render } from '@testing-library/preact';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { addDays, atTime, startOfDay } from '../../data/dates';
import { defaultTask, type Task, type TaskTagRow } from '../../data/task';
import { PENDING_OPEN_MS } from '../cards';
import { sheetOrder, TaskSheet, withoutTask, type TaskSheetProps } from './TaskSheet';

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const now = Date.now();
let nextId = 1;
const task = (over: Partial<Task>): Task => ({ ...defaultTask(now), id: nextId++, ...over });

function sheet(over: Partial<TaskSheetProps> = {}) {
  const props: TaskSheetProps = {
    open: true,
    title: '全部任务',
    hint: '按截止时间排序，已完成垫底',
    tasks: [],
    childStats: [],
    taskTags: [],
    categories: [],
    onToggle: vi.fn(),
    onOpen: vi.fn(),
    onDelete: vi.fn(),
    onMenu: vi.fn(),
    onRename: vi.fn(),
    onClose: vi.fn(),
    ...over,
  };
  return { props, view: render(<TaskSheet {...props} />) };
}

describe('sheetOrder', () => {
  it('dated undone, undated undone, then done newest first', () => {
    const today = startOfDay(now);
    const undated = task({ title: 'undated' });
    const tomorrow = task({ title: 'tomorrow', dueAt: atTime(addDays(today, 1), 9, 0) });
    const doneYesterday = task({ title: 'done yesterday', done: true, doneAt: atTime(addDays(today, -1), 9, 0) });
    const doneToday = task({ title: 'done today', done: true, doneAt: atTime(today, 8, 0) });
    expect(sheetOrder([undated, doneYesterday, tomorrow, doneToday]).map((t) => t.title)).toEqual([
      'tomorrow',
      'undated',
      'done today',
      'done yesterday',
    ]);
  });

  it('equal kinds follow the list order: all-day first, then due, priority and id', () => {
    const day = atTime(addDays(startOfDay(now), 2), 0, 0);
    const timed = task({ title: 'timed', dueAt: day + 3_600_000 });
    const allDay = task({ title: 'all-day', dueAt: day, isAllDay: true });
    const p0 = task({ title: 'p0', dueAt: day + 3_600_000, priority: 0 });
    const sameDone = [task({ title: 'b', done: true, doneAt: 5, priority: 3 }), task({ title: 'a', done: true, doneAt: 5, priority: 1 })];
    expect(sheetOrder([timed, p0, allDay, ...sameDone]).map((t) => t.title)).toEqual(['all-day', 'p0', 'timed', 'a', 'b']);
    expect(withoutTask([timed, p0], p0.id)).toEqual([timed]);
  });
});

describe('TaskSheet', () => {
  it('closed: nothing; empty: the count 0 and the empty line', () => {
    const closed = render(<TaskSheet {...sheet({ open: false }).props} />);
    expect(closed.container.innerHTML).toBe('');
    const { view } = sheet();
    expect(view.container.querySelector('[role="dialog"]')!.getAttribute('aria-label')).toBe('全部任务');
    expect(view.container.querySelector('.sheet__count')!.textContent).toBe('0');
    expect(view.container.querySelector('.sheet__empty')!.textContent).toBe('这里还没有任务');
  });

  it('cards carry the tag line (three and an ellipsis), subtask progress, category and repeat label', () => {
    const t = task({ title: '五个标签', categoryId: 4, repeatRule: 'w:1:1,3:0' });
    const taskTags: TaskTagRow[] = ['一', '二', '三', '四', '五'].map((name, i) => ({ taskId: t.id, tagId: i + 1, name, color: 'brand' }));
    const { view } = sheet({
      tasks: [t],
      taskTags,
      childStats: [{ parentId: t.id, total: 3, done: 1 }],
      categories: [{ id: 4, name: '健康', color: '#5B7B52', sort: 4, createdAt: 0 }],
    });
    const text = view.container.querySelector('.task-card')!.textContent!;
    expect(text).toContain('#一 #二 #三 …');
    expect(text).toContain('1/3');
    expect(text).toContain('健康');
    expect(text).toContain('每周一三');
  });

  it('the mask closes, a click inside does not; opening a card closes the sheet first', async () => {
    vi.useFakeTimers();
    const t = task({ title: '打开我' });
    const order: string[] = [];
    const { props, view } = sheet({ tasks: [t], onClose: () => order.push('close'), onOpen: (id) => order.push('open ' + id) });
    fireEvent.click(view.container.querySelector('.sheet__hint')!);
    fireEvent.click(view.container.querySelector('.sheet__body')!);
    expect(order).toEqual([]);
    // A click on the title opens the task once the double-click window has passed.
    fireEvent.click(view.container.querySelector('.task-card__title')!);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(PENDING_OPEN_MS - 1);
    });
    expect(order).toEqual([]);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1);
    });
    expect(order).toEqual(['close', 'open ' + t.id]);
    fireEvent.click(view.container.querySelector('.sheet-mask')!);
    expect(order.at(-1)).toBe('close');
    expect(props.onToggle).not.toHaveBeenCalled();
  });

  it.each(['task-menu', 'palette', 'modal'])('Escape closes it, unless a %s above it is showing', (cls) => {
    const onClose = vi.fn();
    sheet({ onClose });
    const above = document.createElement('div');
    above.className = cls;
    document.body.appendChild(above);
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(onClose).not.toHaveBeenCalled();
    above.remove();
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['not displayed', { style: { display: 'none' } }],
    // The tabs under the editor or the settings page: drawn on no screen, inert.
    ['inert', { inert: true }],
  ])('a sheet in a pane out of view (%s) leaves Escape to the page in view', (_, holder) => {
    const onClose = vi.fn();
    const { props } = sheet();
    cleanup();
    const pane = render(
      <div {...holder}>
        <TaskSheet {...props} onClose={onClose} />
      </div>,
    );
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(onClose).not.toHaveBeenCalled();
    pane.unmount();
  });
});
