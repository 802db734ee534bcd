// @vitest-environment happy-dom
// The command palette as the root drives it: opening afresh, typing, the keyboard, the mouse,
// running a row and closing.
import { act, cleanup, fireEvent, render } from '@testing-library/preact';
import { render as preactRender } from 'preact';
import { useCallback, useState } from 'preact/hooks';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { searchPaletteTasks } from '../../data/paletteSearch';
import { defaultTask, type Task } from '../../data/task';
import type { CommandPaletteProps } from '../app/viewProps';
import { CommandPalette } from './CommandPalette';

const NOW = new Date(2025, 2, 12, 10, 0).getTime();

function task(id: number, title: string, extra: Partial<Task> = {}): Task {
  return { ...defaultTask(NOW), id, title, updatedAt: NOW - id * 1000, ...extra };
}

const TASKS = [task(1, '写周报'), task(2, '准备季度汇报材料'), task(3, 'Review PR'), task(4, '读书', { done: true })];

let calls: string[] = [];
/** The queries the palette asked tasks for. */
let asked: string[] = [];
let setOpenOuter: (open: boolean) => void = () => undefined;

function Host({ initial = true, tasks = TASKS, version = 0 }: { initial?: boolean; tasks?: Task[]; version?: number }) {
  const [open, setOpen] = useState(initial);
  setOpenOuter = setOpen;
  // As the root reads them: the search over every task, asked anew for each query.
  const findTasks = useCallback(
    async (query: string) => {
      asked.push(query);
      return searchPaletteTasks(tasks, query);
    },
    [tasks],
  );
  const props: CommandPaletteProps = {
    open,
    findTasks,
    version,
    onClose: () => {
      calls.push('close');
      setOpen(false);
    },
    onNavigate: (id) => calls.push('nav:' + id),
    onNewTask: () => calls.push('new'),
    onPlanToday: () => calls.push('plan'),
    onImport: () => calls.push('import'),
    onExport: () => calls.push('export'),
    onOpenTask: (id) => calls.push('open:' + String(id)),
  };
  return <CommandPalette {...props} />;
}

async function mount(props: { initial?: boolean; tasks?: Task[] } = {}) {
  const view = render(<Host {...props} />);
  await act(async () => {
    await vi.advanceTimersByTimeAsync(0);
  });
  return view;
}

/** Lets the answers asked for come in and be drawn. */
const settle = () =>
  act(async () => {
    await vi.advanceTimersByTimeAsync(0);
  });
const input = () => document.querySelector<HTMLInputElement>('.palette__input')!;
const active = () => document.querySelector('.palette__item--active')?.getAttribute('data-key') ?? null;
const keys = () => [...document.querySelectorAll('.palette__item')].map((b) => b.getAttribute('data-key'));
const key = async (k: string, init: KeyboardEventInit = {}) => {
  await act(async () => {
    fireEvent.keyDown(input(), { key: k, ...init });
  });
};
const type = async (text: string) => {
  await act(async () => {
    fireEvent.input(input(), { target: { value: text } });
  });
};

beforeEach(() => {
  vi.useFakeTimers({ now: NOW });
  calls = [];
  asked = [];
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('the command palette', () => {
  it('draws nothing while closed; opening shows the field with the keyboard in it and every group', async () => {
    await mount({ initial: false });
    expect(document.querySelector('.palette')).toBeNull();
    await act(async () => setOpenOuter(true));
    // The field has the keyboard in the commit that draws it: a key typed at once lands there.
    expect(document.activeElement).toBe(input());
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(input().placeholder).toBe('搜索命令或任务…');
    expect(document.querySelector('.palette__box')!.getAttribute('aria-label')).toBe('命令面板');
    expect([...document.querySelectorAll('.palette__group')].map((g) => g.textContent)).toEqual(['跳转', '动作', '最近任务']);
    expect(keys()).toHaveLength(5 + 4 + 4);
    expect(active()).toBe('nav_today');
    expect(document.querySelector('.palette__foot')!.textContent).toBe('↑↓ 选择 · 回车执行 · Esc 关闭');
  });

  it('typing part of a title and Enter opens that task and closes', async () => {
    await mount();
    await type('汇报');
    expect(keys()).toEqual(['task_2']);
    expect([...document.querySelectorAll('.palette__group')].map((g) => g.textContent)).toEqual(['最近任务']);
    await key('Enter');
    expect(calls).toEqual(['open:2', 'close']);
    expect(document.querySelector('.palette')).toBeNull();
  });

  it('arrows move the active row without wrapping; a new query starts at the top again', async () => {
    await mount();
    await type('计划');
    expect(keys()).toEqual(['act_plan']);
    await key('ArrowUp');
    expect(active()).toBe('act_plan');
    await key('ArrowDown');
    expect(active()).toBe('act_plan');
    await type('报');
    expect(keys()).toEqual(['task_1', 'task_2']);
    await key('ArrowDown');
    await key('ArrowDown');
    expect(active()).toBe('task_2');
    await key('ArrowUp');
    expect(active()).toBe('task_1');
    await key('ArrowDown');
    await type('汇报');
    expect(keys()).toEqual(['task_2']);
    expect(active()).toBe('task_2');
    await type('报');
    expect(active()).toBe('task_1');
  });

  it('the active row stays on the list when the tasks shrink under it', async () => {
    const view = await mount();
    for (let i = 0; i < 12; i++) await key('ArrowDown');
    expect(active()).toBe('task_4');
    await act(async () => {
      view.rerender(<Host tasks={TASKS.slice(0, 1)} version={1} />);
    });
    await settle();
    expect(active()).toBe('task_1');
  });

  it('asks for the tasks of each query and again when the tasks change; a late answer to an older query is dropped', async () => {
    let release: (() => void) | null = null;
    const slow = vi.fn(async (query: string) => {
      asked.push(query);
      if (query === '周') await new Promise<void>((r) => (release = r));
      return searchPaletteTasks(TASKS, query);
    });
    const props = { onClose: () => undefined, onNavigate: () => undefined, onNewTask: () => undefined, onPlanToday: () => undefined };
    const rest = { onImport: () => undefined, onExport: () => undefined, onOpenTask: () => undefined };
    const view = render(<CommandPalette open={true} findTasks={slow} version={0} {...props} {...rest} />);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(asked).toEqual(['']);
    await type('周');
    await type('  汇报 ');
    expect(keys()).toEqual(['task_2']);
    await act(async () => release!());
    expect(keys()).toEqual(['task_2']); // the answer for 周 came last and is not shown
    await act(async () => {
      view.rerender(<CommandPalette open={true} findTasks={slow} version={1} {...props} {...rest} />);
    });
    expect(asked).toEqual(['', '周', '汇报', '汇报']);
    await act(async () => {
      view.rerender(<CommandPalette open={false} findTasks={slow} version={1} {...props} {...rest} />);
    });
    await act(async () => {
      view.rerender(<CommandPalette open={true} findTasks={slow} version={1} {...props} {...rest} />);
    });
    // A new opening asks for the recent tasks at once, not for the last query again.
    expect(asked.slice(4)).toEqual(['']);
  });

  it('with nothing matching it says so, and Enter does nothing', async () => {
    await mount();
    await type('没有这样的东西');
    expect(document.querySelector('.palette__empty')!.textContent).toBe('没有匹配的命令或任务');
    expect(keys()).toEqual([]);
    await key('Enter');
    expect(calls).toEqual([]);
    expect(document.querySelector('.palette')).not.toBeNull();
  });

  it('Enter that confirms an input-method candidate does not run the row', async () => {
    await mount();
    await act(async () => {
      fireEvent.compositionStart(input());
    });
    await key('Enter');
    await act(async () => {
      fireEvent.compositionEnd(input());
    });
    await key('Enter', { keyCode: 229 });
    expect(calls).toEqual([]);
    await key('Enter');
    expect(calls).toEqual(['nav:today', 'close']);
  });

  it('the pointer makes a row active and a click runs it', async () => {
    await mount();
    const row = document.querySelector<HTMLElement>('[data-key="act_export"]')!;
    await act(async () => {
      fireEvent.mouseMove(row);
    });
    expect(active()).toBe('act_export');
    await act(async () => {
      row.click();
    });
    expect(calls).toEqual(['export', 'close']);
  });

  it('Escape closes only the palette; the scrim closes it, the box does not', async () => {
    await mount();
    const below = vi.fn();
    window.addEventListener('keydown', below);
    await act(async () => {
      fireEvent.keyDown(window, { key: 'Escape' });
    });
    window.removeEventListener('keydown', below);
    expect(below).not.toHaveBeenCalled();
    expect(calls).toEqual(['close']);

    await act(async () => setOpenOuter(true));
    await act(async () => {
      (document.querySelector('.palette__box') as HTMLElement).click();
    });
    expect(calls).toEqual(['close']);
    await act(async () => {
      (document.querySelector('.palette') as HTMLElement).click();
    });
    expect(calls).toEqual(['close', 'close']);
  });

  it('an Escape right after the palette closed reaches the page, before the palette’s listener is gone', async () => {
    // Preact runs effects a frame after drawing: the listener outlives the drawn palette a little.
    const root = document.createElement('div');
    document.body.append(root);
    const props = {
      findTasks: async () => TASKS,
      version: 0,
      onNavigate: () => undefined,
      onNewTask: () => undefined,
      onPlanToday: () => undefined,
      onImport: () => undefined,
      onExport: () => undefined,
      onOpenTask: () => undefined,
    };
    const onClose = vi.fn();
    await act(async () => {
      preactRender(<CommandPalette open={true} onClose={onClose} {...props} />, root);
    });
    preactRender(<CommandPalette open={false} onClose={onClose} {...props} />, root);
    expect(document.querySelector('.palette')).toBeNull();
    const below = vi.fn();
    window.addEventListener('keydown', below);
    fireEvent.keyDown(window, { key: 'Escape' });
    window.removeEventListener('keydown', below);
    expect(below).toHaveBeenCalledTimes(1);
    expect(onClose).not.toHaveBeenCalled();
    await act(async () => {
      preactRender(null, root);
    });
    root.remove();
  });

  it('each opening starts with an empty query at the first row', async () => {
    await mount();
    await type('周报');
    await key('ArrowDown');
    await act(async () => setOpenOuter(false));
    await act(async () => setOpenOuter(true));
    expect(input().value).toBe('');
    expect(active()).toBe('nav_today');
  });

  it('keeps the active row in view', async () => {
    const seen: string[] = [];
    const proto = HTMLElement.prototype as unknown as { scrollIntoView?: (arg?: unknown) => void };
    const saved = proto.scrollIntoView;
    proto.scrollIntoView = function (this: HTMLElement, arg?: unknown) {
      seen.push(this.getAttribute('data-key') + ' ' + JSON.stringify(arg));
    };
    try {
      await mount();
      await key('ArrowDown');
      expect(seen.at(-1)).toBe('nav_calendar {"block":"nearest"}');
    } finally {
      proto.scrollIntoView = saved;
    }
  });
});
