// @vitest-environment happy-dom
import { cleanup, fireEvent, render } from '@testing-library/preact';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { EmptyState } from './EmptyState';
import { Modal } from './Modal';
import { SelectionBar } from './SelectionBar';

afterEach(cleanup);

describe('confirm dialog', () => {
  it('renders nothing while closed', () => {
    const view = render(<Modal open={false} title="删除任务" message="m" onConfirm={vi.fn()} onCancel={vi.fn()} />);
    expect(view.container.innerHTML).toBe('');
  });

  it('cancels on the dimmed layer only, once, and keeps line breaks', () => {
    const onCancel = vi.fn();
    const onConfirm = vi.fn();
    const view = render(
      <Modal open title="删除任务" message={'第一行\n第二行'} confirmText="删除" danger onConfirm={onConfirm} onCancel={onCancel} />,
    );
    const c = view.container;
    fireEvent.click(c.querySelector('.modal__title')!);
    fireEvent.click(c.querySelector('.modal__msg')!);
    expect(onCancel).not.toHaveBeenCalled();
    fireEvent.click(c.querySelector('.modal')!);
    expect(onCancel).toHaveBeenCalledTimes(1);
    expect(c.querySelector('.modal__msg')!.textContent).toBe('第一行\n第二行');
    const [cancel, confirm] = [...c.querySelectorAll<HTMLButtonElement>('.modal__btn')];
    expect(cancel!.textContent).toBe('取消');
    expect(confirm!.textContent).toBe('删除');
    expect(confirm!.className).toBe('modal__btn modal__btn--danger');
    fireEvent.click(confirm!);
    expect(onConfirm).toHaveBeenCalledTimes(1);
    expect(onCancel).toHaveBeenCalledTimes(1);
    expect(view.getByRole('alertdialog', { name: '删除任务' })).toBeTruthy();
  });

  it('keeps the keyboard while shown: the focus on 取消, Tab between its buttons, the page beside it inert, Escape cancels', () => {
    const onCancel = vi.fn();
    const below = vi.fn();
    window.addEventListener('keydown', below);
    const page = (open: boolean) => (
      <div>
        <button class="opener">删除任务</button>
        <button class="save">保存</button>
        <Modal open={open} title="删除任务" message="删除后不可恢复，确定删除吗？" danger onConfirm={vi.fn()} onCancel={onCancel} />
      </div>
    );
    const view = render(page(false));
    const $ = (css: string) => view.container.querySelector<HTMLElement>(css)!;
    $('.opener').focus();
    view.rerender(page(true));
    const [cancel, confirm] = [...view.container.querySelectorAll<HTMLButtonElement>('.modal__btn')];
    expect(document.activeElement).toBe(cancel);
    expect([$('.opener').inert, $('.save').inert]).toEqual([true, true]);
    fireEvent.keyDown(cancel!, { key: 'Tab', code: 'Tab' });
    expect(document.activeElement).toBe(confirm);
    fireEvent.keyDown(confirm!, { key: 'Tab', code: 'Tab' });
    expect(document.activeElement).toBe(cancel);
    fireEvent.keyDown(cancel!, { key: 'Escape', code: 'Escape' });
    expect(onCancel).toHaveBeenCalledTimes(1);
    // The Escape went no further (the page below would pop the editor).
    expect(below.mock.calls.map((c) => (c[0] as KeyboardEvent).key)).toEqual(['Tab', 'Tab']);
    view.rerender(page(false));
    expect([$('.opener').inert, $('.save').inert]).toEqual([false, false]);
    expect(document.activeElement).toBe($('.opener'));
    window.removeEventListener('keydown', below);
  });

  it('reads 确定 and 取消 by default, the confirm button in the brand colour', () => {
    const view = render(<Modal open title="t" message="m" onConfirm={vi.fn()} onCancel={vi.fn()} />);
    const labels = [...view.container.querySelectorAll('.modal__btn')].map((b) => [b.textContent, b.className]);
    expect(labels).toEqual([
      ['取消', 'modal__btn'],
      ['确定', 'modal__btn modal__btn--primary'],
    ]);
  });
});

describe('empty state', () => {
  it('shows its action only with both a text and a callback', () => {
    const onAction = vi.fn();
    const full = render(
      <EmptyState main="今天没有安排" sub="先把脑子里那件事写下来，哪怕只有一件" action="加第一条任务" onAction={onAction} />,
    );
    expect(full.container.querySelector('.empty__icon')!.textContent).toBe('◌');
    fireEvent.click(full.getByRole('button', { name: '加第一条任务' }));
    expect(onAction).toHaveBeenCalledTimes(1);
    cleanup();
    expect(render(<EmptyState main="a" action="加" />).container.querySelector('button')).toBeNull();
    cleanup();
    const bare = render(<EmptyState main="a" sub="" action="" onAction={onAction} />);
    expect(bare.container.querySelector('button, .empty__sub')).toBeNull();
  });
});

describe('selection bar', () => {
  const handlers = () => ({
    onCancel: vi.fn(),
    onSelectAll: vi.fn(),
    onComplete: vi.fn(),
    onRescheduleTomorrow: vi.fn(),
    onDelete: vi.fn(),
  });

  it('wires the count, select-all and the four batch buttons', () => {
    const h = handlers();
    const view = render(<SelectionBar count={3} allSelected={false} busy={false} {...h} />);
    expect(view.container.querySelector('.selbar__count')!.textContent).toBe('已选 3 项');
    fireEvent.click(view.getByRole('button', { name: '全选' }));
    const bar = view.getByRole('toolbar', { name: '批量操作' });
    const buttons = [...bar.querySelectorAll('button')];
    expect(buttons.map((b) => b.textContent)).toEqual(['完成', '改期·明天', '删除', '取消']);
    buttons.forEach((b) => fireEvent.click(b));
    expect([h.onSelectAll, h.onComplete, h.onRescheduleTomorrow, h.onDelete].map((f) => f.mock.calls.length)).toEqual([1, 1, 1, 1]);
    expect(h.onCancel).toHaveBeenCalledTimes(1);
  });

  it('disables all but the two cancel buttons while busy, and reads 取消全选 when all are selected', () => {
    const view = render(<SelectionBar count={2} allSelected busy {...handlers()} />);
    const state = [...view.container.querySelectorAll('button')].map((b) => [b.textContent, b.disabled]);
    expect(state).toEqual([
      ['取消全选', true],
      ['取消', false],
      ['完成', true],
      ['改期·明天', true],
      ['删除', true],
      ['取消', false],
    ]);
    cleanup();
    const none = render(<SelectionBar count={0} allSelected={false} busy={false} {...handlers()} />);
    expect([...none.container.querySelectorAll('.selact__btn')].map((b) => (b as HTMLButtonElement).disabled)).toEqual([
      true,
      true,
      true,
      false,
    ]);
  });
});
