// @vitest-environment happy-dom
import { act, cleanup, fireEvent, render } from '@testing-library/preact';
import { useState } from 'preact/hooks';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Toast, toastMs, type ToastAction } from './Toast';

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

interface Shown {
  id: number;
  msg: string;
  action: ToastAction | null;
}

/** Holds toast state the way the root component does: one Toast per id, newest replaces. */
function Host({ expose }: { expose: (show: (msg: string, action?: ToastAction | null) => void) => void }) {
  const [t, setT] = useState<Shown>({ id: 0, msg: '', action: null });
  expose((msg, action = null) => setT((prev) => ({ id: prev.id + 1, msg, action })));
  return <Toast key={t.id} message={t.msg} action={t.action} onDismiss={() => setT((prev) => ({ ...prev, msg: '', action: null }))} />;
}

function mount() {
  let show: (msg: string, action?: ToastAction | null) => void = () => undefined;
  const view = render(<Host expose={(s) => (show = s)} />);
  return { view, show: (msg: string, action?: ToastAction | null) => act(() => show(msg, action)) };
}

const text = (view: ReturnType<typeof render>) => view.container.querySelector('.toast__msg')?.textContent ?? null;

describe('Toast', () => {
  it('a plain toast stays 2,400 ms', () => {
    const { view, show } = mount();
    show('已完成 3 项');
    expect(view.container.querySelector('.toast')?.getAttribute('role')).toBe('status');
    act(() => void vi.advanceTimersByTime(2_399));
    expect(text(view)).toBe('已完成 3 项');
    act(() => void vi.advanceTimersByTime(1));
    expect(view.container.querySelector('.toast')).toBeNull();
  });

  it('a toast with an action stays 8,000 ms and its button runs the action without dismissing', () => {
    const { view, show } = mount();
    const onClick = vi.fn();
    show('已删除「买菜」', { label: '撤销', onClick });
    const button = view.container.querySelector<HTMLButtonElement>('button.toast__action')!;
    expect(button.textContent).toBe('撤销');
    act(() => void vi.advanceTimersByTime(2_400));
    fireEvent.click(button);
    expect(onClick).toHaveBeenCalledTimes(1);
    act(() => void vi.advanceTimersByTime(7_999 - 2_400));
    expect(text(view)).toBe('已删除「买菜」');
    act(() => void vi.advanceTimersByTime(1));
    expect(view.container.querySelector('.toast')).toBeNull();
  });

  it('the newest toast replaces the shown one and starts its own full time, even with the same text', () => {
    const { view, show } = mount();
    show('已保存');
    act(() => void vi.advanceTimersByTime(2_000));
    show('已保存');
    act(() => void vi.advanceTimersByTime(2_000));
    expect(text(view)).toBe('已保存');
    act(() => void vi.advanceTimersByTime(400));
    expect(view.container.querySelector('.toast')).toBeNull();

    show('已删除「a」', { label: '撤销', onClick: () => undefined });
    act(() => void vi.advanceTimersByTime(1_000));
    show('标题不能为空');
    expect(view.container.querySelectorAll('.toast')).toHaveLength(1);
    expect(view.container.querySelector('.toast__action')).toBeNull();
    act(() => void vi.advanceTimersByTime(2_400));
    expect(view.container.querySelector('.toast')).toBeNull();
  });

  it('a longer text stays as long as reading it takes, with or without an action', () => {
    const long = '导入完成：新增 3 · 更新 0 · 跳过 1 · 标签 0 · 关联 0。未导入：1 条标签关联的任务或标签不存在';
    const cases: [string, boolean, number][] = [
      ['x'.repeat(20), false, 2_400],
      ['x'.repeat(21), false, 2_550],
      ['长'.repeat(60), false, 8_400],
      ['😀'.repeat(21), false, 2_550], // characters, not code units
      ['x'.repeat(40), true, 8_000],
      ['长'.repeat(60), true, 8_400],
      [long, false, 2_400 + ([...long].length - 20) * 150],
    ];
    for (const [message, action, ms] of cases) expect(toastMs(message, action), message).toBe(ms);

    const { view, show } = mount();
    show(long);
    act(() => void vi.advanceTimersByTime(toastMs(long, false) - 1));
    expect(text(view)).toBe(long);
    act(() => void vi.advanceTimersByTime(1));
    expect(view.container.querySelector('.toast')).toBeNull();
  });

  it('an empty message draws nothing and starts no timer', () => {
    const onDismiss = vi.fn();
    const view = render(<Toast message="" action={null} onDismiss={onDismiss} />);
    expect(view.container.innerHTML).toBe('');
    act(() => void vi.advanceTimersByTime(10_000));
    expect(onDismiss).not.toHaveBeenCalled();
  });

  it('calls the latest onDismiss without restarting the timer', () => {
    const first = vi.fn();
    const second = vi.fn();
    const view = render(<Toast message="x" action={null} onDismiss={first} />);
    act(() => void vi.advanceTimersByTime(2_000));
    view.rerender(<Toast message="x" action={null} onDismiss={second} />);
    act(() => void vi.advanceTimersByTime(400));
    expect(first).not.toHaveBeenCalled();
    expect(second).toHaveBeenCalledTimes(1);
  });

  it('a new message restarts the timer; removal cancels it', () => {
    const onDismiss = vi.fn();
    const view = render(<Toast message="a" action={null} onDismiss={onDismiss} />);
    act(() => void vi.advanceTimersByTime(2_000));
    view.rerender(<Toast message="b" action={{ label: '撤销', onClick: () => undefined }} onDismiss={onDismiss} />);
    act(() => void vi.advanceTimersByTime(7_999));
    expect(onDismiss).not.toHaveBeenCalled();
    view.unmount();
    act(() => void vi.advanceTimersByTime(10_000));
    expect(onDismiss).not.toHaveBeenCalled();
  });
});
