// @vitest-environment happy-dom
import { cleanup, fireEvent, render } from '@testing-library/preact';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { placeMenu, RescheduleMenu } from './RescheduleMenu';

afterEach(cleanup);

const menu = () => document.body.querySelector<HTMLElement>('.task-menu');
const items = () => [...document.body.querySelectorAll<HTMLButtonElement>('.task-menu__item')];

describe('reschedule menu placement', () => {
  it('keeps the menu 8 px inside the window and opens it above the pointer near the bottom', () => {
    expect(placeMenu(100, 100, 148, 220, 1080, 720)).toEqual({ left: 100, top: 100 });
    expect(placeMenu(1070, 100, 148, 220, 1080, 720)).toEqual({ left: 1080 - 148 - 8, top: 100 });
    expect(placeMenu(300, 600, 148, 220, 1080, 720)).toEqual({ left: 300, top: 380 });
    expect(placeMenu(2, 2, 148, 220, 1080, 720)).toEqual({ left: 8, top: 8 });
    // A window lower than the menu: it stays at the top margin.
    expect(placeMenu(50, 100, 148, 220, 420, 200)).toEqual({ left: 50, top: 8 });
    // The mini-mode tab's column at the right edge (from 407 on in a 420 px window) stays clear.
    expect(placeMenu(400, 100, 148, 220, 420, 720, 407)).toEqual({ left: 407 - 148 - 8, top: 100 });
    expect(placeMenu(100, 100, 148, 220, 420, 720, 407)).toEqual({ left: 100, top: 100 });
  });

  it('opens clear of the mini-mode tab at the right edge', () => {
    const tab = document.createElement('button');
    tab.className = 'mini-toggle';
    tab.getBoundingClientRect = () => ({
      left: 407,
      right: 420,
      top: 300,
      bottom: 360,
      width: 13,
      height: 60,
      x: 407,
      y: 300,
      toJSON: () => ({}),
    });
    document.body.append(tab);
    try {
      render(<RescheduleMenu anchor={{ id: 1, x: window.innerWidth - 10, y: 100 }} onPick={vi.fn()} onClose={vi.fn()} />);
      expect(menu()!.style.left).toBe(`${407 - 148 - 8}px`);
    } finally {
      tab.remove();
    }
  });
});

describe('reschedule menu', () => {
  it('renders nothing and listens to nothing while closed', () => {
    const onClose = vi.fn();
    render(<RescheduleMenu anchor={null} onPick={vi.fn()} onClose={onClose} />);
    expect(menu()).toBeNull();
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(onClose).not.toHaveBeenCalled();
  });

  it('opens in the document body at the measured place with the focus, and reports picks', () => {
    const onPick = vi.fn();
    render(
      <div class="page">
        <RescheduleMenu anchor={{ id: 4, x: window.innerWidth - 2, y: window.innerHeight - 2 }} onPick={onPick} onClose={vi.fn()} />
      </div>,
    );
    const el = menu()!;
    expect(el.parentElement).toBe(document.body);
    expect(el.getAttribute('role')).toBe('menu');
    // The fallback size (148 × 220) when nothing can be measured.
    expect(el.style.left).toBe(`${window.innerWidth - 148 - 8}px`);
    expect(el.style.top).toBe(`${window.innerHeight - 2 - 220}px`);
    expect(document.activeElement).toBe(el);
    expect(items().map((b) => b.textContent)).toEqual(['今天', '明天', '下周', '清除日期', '自定义…']);
    expect(items()[3]!.classList.contains('task-menu__item--muted')).toBe(true);
    expect(items()[3]!.previousElementSibling!.classList.contains('task-menu__sep')).toBe(true);
    fireEvent.click(items()[2]!);
    expect(onPick).toHaveBeenCalledWith('nextMonday');
    const ev = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
    el.dispatchEvent(ev);
    expect(ev.defaultPrevented).toBe(true);
  });

  it('moves the focus with the arrow keys, wrapping at both ends', () => {
    render(<RescheduleMenu anchor={{ id: 4, x: 10, y: 10 }} onPick={vi.fn()} onClose={vi.fn()} />);
    fireEvent.keyDown(menu()!, { key: 'ArrowUp' });
    expect(document.activeElement).toBe(items()[0]);
    fireEvent.keyDown(menu()!, { key: 'ArrowUp' });
    expect(document.activeElement?.textContent).toBe('自定义…');
    fireEvent.keyDown(menu()!, { key: 'ArrowDown' });
    expect(document.activeElement?.textContent).toBe('今天');
    fireEvent.keyDown(menu()!, { key: 'ArrowDown' });
    expect(document.activeElement?.textContent).toBe('明天');
  });

  it('closes on Escape without letting the page see the key, and on a press outside', () => {
    const onClose = vi.fn();
    const view = render(
      <div>
        <button class="outside">x</button>
        <RescheduleMenu anchor={{ id: 4, x: 10, y: 10 }} onPick={vi.fn()} onClose={onClose} />
      </div>,
    );
    const page = vi.fn();
    window.addEventListener('keydown', page);
    fireEvent.keyDown(menu()!, { key: 'Escape' });
    window.removeEventListener('keydown', page);
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(page).not.toHaveBeenCalled();
    fireEvent.mouseDown(items()[0]!);
    expect(onClose).toHaveBeenCalledTimes(1);
    fireEvent.mouseDown(view.container.querySelector('.outside')!);
    expect(onClose).toHaveBeenCalledTimes(2);
  });

  it('gives the keyboard back to the card it came from when it closes', () => {
    function Host({ open }: { open: boolean }) {
      return (
        <div>
          <div class="card" tabIndex={0} />
          <RescheduleMenu anchor={open ? { id: 4, x: 10, y: 10 } : null} onPick={vi.fn()} onClose={vi.fn()} />
        </div>
      );
    }
    const view = render(<Host open={false} />);
    const card = view.container.querySelector<HTMLElement>('.card')!;
    card.focus();
    view.rerender(<Host open />);
    expect(document.activeElement).toBe(menu());
    items()[1]!.focus();
    view.rerender(<Host open={false} />);
    // The item went with the menu; the focus returns to the card.
    expect(document.activeElement).toBe(card);
  });
});
