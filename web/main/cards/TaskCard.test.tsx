// @vitest-environment happy-dom
import { act, cleanup, fireEvent, render } from '@testing-library/preact';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { defaultTask, type Task } from '../../data/task';
import { TaskCard, type TaskCardProps } from './TaskCard';

const NOW = new Date(2025, 5, 10, 9, 30).getTime();

function task(extra: Partial<Task> = {}): Task {
  return { ...defaultTask(NOW), id: 7, title: '写周报', dueAt: new Date(2025, 5, 10, 17, 0).getTime(), ...extra };
}

function setup(props: Partial<TaskCardProps> = {}, t: Task = task()) {
  const calls = {
    onToggle: vi.fn(),
    onOpen: vi.fn(),
    onDelete: vi.fn(),
    onMenu: vi.fn(),
    onRename: vi.fn(),
    onSelectToggle: vi.fn(),
  };
  const all: TaskCardProps = { task: t, repeatLabel: '', childProgress: '', tags: '', ...calls, ...props };
  const view = render(<TaskCard {...all} />);
  const root = view.container.querySelector<HTMLElement>('.task-card')!;
  const title = () => view.container.querySelector<HTMLElement>('.task-card__title')!;
  const input = () => view.container.querySelector<HTMLInputElement>('.task-card__title-input');
  return { ...calls, view, root, title, input };
}

async function wait(ms: number) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

beforeEach(() => {
  vi.useFakeTimers({ now: NOW });
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('task card pointer rules', () => {
  it('opens on one click on the title after 220 ms, and renames on two clicks within it', async () => {
    const one = setup();
    fireEvent.click(one.title());
    await wait(219);
    expect(one.onOpen).not.toHaveBeenCalled();
    await wait(1);
    expect(one.onOpen).toHaveBeenCalledWith(7);
    cleanup();

    const two = setup();
    fireEvent.click(two.title());
    await wait(150);
    fireEvent.click(two.title());
    await wait(0);
    const input = two.input()!;
    expect(input).not.toBeNull();
    expect(input.value).toBe('写周报');
    expect(document.activeElement).toBe(input);
    expect([input.selectionStart, input.selectionEnd]).toEqual([0, 3]);
    await wait(1000);
    expect(two.onOpen).not.toHaveBeenCalled();
  });

  it('opens the menu after a 500 ms press; the release then neither opens nor renames', async () => {
    for (const where of ['title', 'meta'] as const) {
      const c = setup();
      const target = where === 'title' ? c.title() : c.view.container.querySelector<HTMLElement>('.task-card__meta')!;
      fireEvent.mouseDown(target, { button: 0, clientX: 40, clientY: 60 });
      await wait(499);
      expect(c.onMenu).not.toHaveBeenCalled();
      await wait(1);
      expect(c.onMenu).toHaveBeenCalledWith(7, 40, 60);
      fireEvent.mouseUp(target);
      fireEvent.click(target);
      fireEvent.click(c.title());
      await wait(300);
      // Only the second title click counts: it starts the 220 ms wait and opens.
      expect(c.onOpen).toHaveBeenCalledTimes(1);
      expect(c.input()).toBeNull();
      cleanup();
    }
  });

  it('cancels the long press when the button is released or the pointer leaves', async () => {
    const c = setup();
    fireEvent.mouseDown(c.root, { button: 0, clientX: 5, clientY: 5 });
    await wait(300);
    fireEvent.mouseUp(c.root);
    fireEvent.mouseDown(c.root, { button: 0, clientX: 5, clientY: 5 });
    await wait(300);
    fireEvent.mouseLeave(c.root);
    await wait(600);
    expect(c.onMenu).not.toHaveBeenCalled();
    // A right button press does not start one either.
    fireEvent.mouseDown(c.root, { button: 2 });
    await wait(600);
    expect(c.onMenu).not.toHaveBeenCalled();
  });

  it('opens the menu at the pointer on a right click', () => {
    const c = setup();
    const ev = new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: 300, clientY: 120 });
    c.root.querySelector('.task-card__meta')!.dispatchEvent(ev);
    expect(ev.defaultPrevented).toBe(true);
    expect(c.onMenu).toHaveBeenCalledWith(7, 300, 120);
    cleanup();
    const plain = setup({ onMenu: undefined });
    const ev2 = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
    plain.root.dispatchEvent(ev2);
    expect(ev2.defaultPrevented).toBe(false);
  });

  it('completes and deletes through its buttons without opening the task', async () => {
    const c = setup();
    fireEvent.click(c.view.getByRole('button', { name: '完成' }));
    fireEvent.click(c.view.getByRole('button', { name: '删除' }));
    await wait(300);
    expect(c.onToggle).toHaveBeenCalledWith(7);
    expect(c.onDelete).toHaveBeenCalledWith(7);
    expect(c.onOpen).not.toHaveBeenCalled();
    cleanup();
    const done = setup({}, task({ done: true }));
    expect(done.view.getByRole('button', { name: '取消完成' }).textContent).toBe('✓');
    expect(done.title().classList.contains('task-card__title--done')).toBe(true);
  });

  it('does not open the task when it goes before the 220 ms have run out', async () => {
    const c = setup();
    fireEvent.click(c.title());
    c.view.unmount();
    await wait(500);
    expect(c.onOpen).not.toHaveBeenCalled();
  });

  it('in selection mode: bare title, plain click opens, Ctrl/⌘/Shift click toggles the selection', async () => {
    const c = setup({ selectable: true, selected: true });
    expect(c.root.classList.contains('task-card--selected')).toBe(true);
    expect(c.root.querySelector('.task-card__sel--on')!.textContent).toBe('✓');
    expect(c.title().classList.contains('task-card__title--editable')).toBe(false);
    expect(c.title().getAttribute('title')).toBe('写周报');
    fireEvent.click(c.title());
    expect(c.onOpen).toHaveBeenCalledTimes(1);
    fireEvent.click(c.title());
    await wait(300);
    expect(c.input()).toBeNull();
    expect(c.onOpen).toHaveBeenCalledTimes(2);
    fireEvent.click(c.title(), { ctrlKey: true });
    fireEvent.click(c.root, { metaKey: true });
    fireEvent.click(c.root, { shiftKey: true });
    expect(c.onSelectToggle.mock.calls).toEqual([
      [7, false],
      [7, false],
      [7, true],
    ]);
    expect(c.onOpen).toHaveBeenCalledTimes(2);
    cleanup();
    // Outside selection mode an editable title says how to rename it.
    const e = setup();
    expect(e.title().getAttribute('title')).toBe('写周报（双击改名）');
    expect(e.root.querySelector('.task-card__sel')).toBeNull();
  });

  it('in selection mode the mark is a control of its own, unlike the check: it selects and never completes', () => {
    const c = setup({ selectable: true, selected: false });
    const mark = c.root.querySelector<HTMLButtonElement>('.task-card__sel')!;
    const check = c.root.querySelector<HTMLButtonElement>('.task-card__check')!;
    expect(mark.tagName).toBe('BUTTON');
    expect([mark.getAttribute('aria-label'), mark.getAttribute('aria-pressed')]).toEqual(['选择', 'false']);
    expect(check.getAttribute('aria-label')).toBe('完成');
    expect(mark.className).not.toContain('task-card__check');
    expect(c.root.classList.contains('task-card--selecting')).toBe(true);
    // A plain click, a Shift click, and a click after a press: each one reaches only the selection.
    fireEvent.click(mark);
    fireEvent.click(mark, { shiftKey: true });
    fireEvent.mouseDown(mark, { button: 0 });
    fireEvent.mouseUp(mark);
    fireEvent.click(mark);
    expect(c.onSelectToggle.mock.calls).toEqual([
      [7, false],
      [7, true],
      [7, false],
    ]);
    expect(c.onToggle).not.toHaveBeenCalled();
    expect(c.onOpen).not.toHaveBeenCalled();
    cleanup();
    const on = setup({ selectable: true, selected: true });
    const marked = on.root.querySelector('.task-card__sel')!;
    expect([marked.getAttribute('aria-label'), marked.getAttribute('aria-pressed'), marked.textContent]).toEqual(['取消选择', 'true', '✓']);
  });

  it('works from the keyboard: Enter opens, F2 renames, the menu key opens the menu', () => {
    const c = setup();
    fireEvent.keyDown(c.root, { key: 'Enter' });
    expect(c.onOpen).toHaveBeenCalledWith(7);
    fireEvent.keyDown(c.root, { key: 'ContextMenu' });
    expect(c.onMenu).toHaveBeenCalledTimes(1);
    fireEvent.keyDown(c.root, { key: 'F2' });
    expect(c.input()).not.toBeNull();
  });

  it('a card in a part not shown (inert: a hidden tab, the tabs under the editor) takes no key', () => {
    const c = setup();
    const holder = document.createElement('div');
    holder.setAttribute('inert', '');
    c.root.parentElement!.insertBefore(holder, c.root);
    holder.appendChild(c.root);
    for (const key of [
      { key: 'Enter' },
      { key: 'ContextMenu' },
      { key: 'F10', shiftKey: true },
      { key: 'F2' },
      { key: 'Enter', ctrlKey: true },
    ])
      fireEvent.keyDown(c.root, key);
    expect([c.onOpen, c.onMenu, c.onSelectToggle].map((f) => f.mock.calls.length)).toEqual([0, 0, 0]);
    expect(c.input()).toBeNull();
    // Shown again: the same card answers.
    holder.removeAttribute('inert');
    fireEvent.keyDown(c.root, { key: 'F10', shiftKey: true });
    expect(c.onMenu).toHaveBeenCalledTimes(1);
  });
});

describe('task card rename', () => {
  async function renaming(t?: Task) {
    const c = setup({}, t);
    fireEvent.click(c.title());
    fireEvent.click(c.title());
    await wait(0);
    return c;
  }

  it('commits the text as typed on Enter and on leaving the field', async () => {
    const c = await renaming();
    fireEvent.input(c.input()!, { target: { value: '  写 周报 v2 ' } });
    fireEvent.keyDown(c.input()!, { key: 'Enter' });
    expect(c.onRename).toHaveBeenCalledWith(7, '  写 周报 v2 ');
    expect(c.input()).toBeNull();
    cleanup();
    const b = await renaming();
    fireEvent.input(b.input()!, { target: { value: '周报' } });
    // Leaving the field: the web view sends blur, then focusout (which the page's handler hears).
    fireEvent.blur(b.input()!);
    fireEvent.focusOut(b.input()!);
    expect(b.onRename).toHaveBeenCalledWith(7, '周报');
  });

  it('hands an emptied title to the root, ignores a change of white space only, and cancels on Escape', async () => {
    const c = await renaming();
    fireEvent.input(c.input()!, { target: { value: '   ' } });
    fireEvent.keyDown(c.input()!, { key: 'Enter' });
    expect(c.onRename).toHaveBeenCalledWith(7, '   ');
    cleanup();
    const w = await renaming(task({ title: '写 周报' }));
    fireEvent.input(w.input()!, { target: { value: ' 写   周报 ' } });
    fireEvent.keyDown(w.input()!, { key: 'Enter' });
    expect(w.onRename).not.toHaveBeenCalled();
    cleanup();
    const e = await renaming();
    fireEvent.input(e.input()!, { target: { value: '别的' } });
    fireEvent.keyDown(e.input()!, { key: 'Escape' });
    expect(e.input()).toBeNull();
    expect(e.title().textContent).toBe('写周报');
    expect(e.onRename).not.toHaveBeenCalled();
  });

  it('does not commit on the Enter that picks an input-method candidate', async () => {
    const c = await renaming();
    const input = c.input()!;
    fireEvent.input(input, { target: { value: 'xie zhou' } });
    fireEvent.keyDown(input, { key: 'Enter', isComposing: true });
    fireEvent.keyDown(input, { key: 'Enter', keyCode: 229 });
    fireEvent.compositionStart(input);
    fireEvent.keyDown(input, { key: 'Enter' });
    expect(c.onRename).not.toHaveBeenCalled();
    expect(c.input()).not.toBeNull();
    fireEvent.compositionEnd(input);
    fireEvent.input(input, { target: { value: '写周报二' } });
    fireEvent.keyDown(input, { key: 'Enter' });
    expect(c.onRename).toHaveBeenCalledWith(7, '写周报二');
  });

  it('keeps page-wide keys away while typing', async () => {
    const c = await renaming();
    const seen = vi.fn();
    window.addEventListener('keydown', seen);
    fireEvent.keyDown(c.input()!, { key: 'Escape' });
    fireEvent.keyDown(c.root, { key: 'k', ctrlKey: true });
    window.removeEventListener('keydown', seen);
    expect(seen).toHaveBeenCalledTimes(1); // only the key sent to the card itself
  });
});

describe('task card contents', () => {
  it('shows the meta line in order and the note', () => {
    const c = setup(
      {
        repeatLabel: '每周一',
        childProgress: '1/3',
        tags: '#家 #周报',
        category: { name: '生活', color: '#44607A' },
      },
      task({ note: '带上电脑', priority: 3 }),
    );
    const items = [...c.root.querySelectorAll('.task-card__meta > *')].map((el) => el.textContent);
    expect(items).toEqual(['17:00', '⏳ 剩 7小时30分', '生活', '#家 #周报', '☑ 1/3', '↻ 每周一']);
    expect(c.root.querySelector<HTMLElement>('.cat-chip .dot')!.style.background).toBe('#44607A');
    expect(c.root.querySelector('.task-card__note')!.textContent).toBe('带上电脑');
    const bar = c.root.querySelector<HTMLElement>('.task-card__bar')!;
    expect(bar.style.opacity).toBe('0.4');
    expect(bar.style.background).toBe('var(--text-tertiary)');
  });

  it('marks a late timed task, but not an all-day task on its own day', () => {
    const late = setup({}, task({ dueAt: NOW - 2 * 3_600_000 }));
    const spans = [...late.root.querySelectorAll('.task-card__time')];
    expect(spans.map((s) => s.textContent)).toEqual(['07:30', '⏳ 超时 2小时']);
    expect(spans.every((s) => s.classList.contains('task-card__time--overdue'))).toBe(true);
    cleanup();
    const allDay = setup({}, task({ dueAt: new Date(2025, 5, 10).getTime(), isAllDay: true }));
    const times = [...allDay.root.querySelectorAll('.task-card__time')];
    expect(times.map((s) => s.textContent)).toEqual(['全天', '⏳ 剩 14小时30分']);
    expect(allDay.root.querySelector('.task-card__time--overdue')).toBeNull();
    cleanup();
    const far = setup({}, task({ dueAt: NOW + 3 * 86_400_000 }));
    expect(far.root.querySelectorAll('.task-card__time')).toHaveLength(1);
    expect(far.root.querySelector('.cat-chip')).toBeNull();
  });

  it('renders user text as text', () => {
    const c = setup({ tags: '#<b>x</b>' }, task({ title: '<img src=x onerror=alert(1)>', note: '<script>1</script>' }));
    expect(c.root.querySelector('img, script, b')).toBeNull();
    expect(c.title().textContent).toBe('<img src=x onerror=alert(1)>');
  });
});
