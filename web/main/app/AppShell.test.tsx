// @vitest-environment happy-dom
import { cleanup, fireEvent, render } from '@testing-library/preact';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { AppShell } from './AppShell';

afterEach(cleanup);

function Counter() {
  return <input class="probe" />;
}

// The shell is tested alone: blank pages stand in for the build's (shell/panes.tsx).
const Blank = () => null;
const alone = { today: Blank, calendar: Blank, list: Blank, quadrant: Blank, focus: Blank, stats: Blank, mine: Blank };

describe('AppShell', () => {
  it('keeps all eight panes mounted in order and shows only the current one', () => {
    const view = render(
      <AppShell tab="list" onSelectTab={() => undefined} tabbar={{ slot4: 'quadrant', slot5: 'calendar' }} panes={{ ...alone, today: Counter }} />,
    );
    const panes = [...view.container.querySelectorAll<HTMLElement>('.app > .app__content > .app__main > .tabpane')];
    expect(panes.map((p) => p.dataset.pane)).toEqual(['today', 'calendar', 'list', 'quadrant', 'focus', 'stats', 'habit', 'mine']);
    expect(panes.map((p) => p.style.display)).toEqual(['none', 'none', 'block', 'none', 'none', 'none', 'none', 'none']);
    // A blank page and a pane without a page both leave an empty frame.
    expect(panes[1]!.childElementCount).toBe(0);
    expect(panes[6]!.childElementCount).toBe(0);
    // Switching keeps the page's state.
    const input = panes[0]!.querySelector<HTMLInputElement>('.probe')!;
    input.value = 'typed';
    view.rerender(
      <AppShell tab="today" onSelectTab={() => undefined} tabbar={{ slot4: 'quadrant', slot5: 'calendar' }} panes={{ ...alone, today: Counter }} />,
    );
    expect(view.container.querySelector<HTMLInputElement>('.probe')).toBe(input);
    expect(input.value).toBe('typed');
  });

  it('draws the tab bar from the slots and reports clicks', () => {
    const onSelect = vi.fn();
    const view = render(<AppShell tab="stats" onSelectTab={onSelect} tabbar={{ slot4: 'calendar', slot5: 'none' }} panes={alone} />);
    const bar = view.container.querySelector<HTMLElement>('nav.tabbar')!;
    expect(bar.dataset.count).toBe('4');
    expect(bar.dataset.slot4).toBe('calendar');
    expect(bar.dataset.slot5).toBe('none');
    const items = [...bar.querySelectorAll<HTMLButtonElement>('button.tabbar__item')];
    expect(items.map((b) => b.querySelector('.tabbar__label')!.textContent)).toEqual(['今天', '日历', '清单', '我的']);
    expect(items.map((b) => b.querySelector('.tabbar__icon')!.textContent)).toEqual(['\u2600', '\u25A6', '\u2630', '\u25CD']);
    // The current pane is not in the bar: no item is active.
    expect(bar.querySelector('.tabbar__item--active')).toBeNull();
    expect(items.every((b) => b.getAttribute('aria-current') === 'false')).toBe(true);
    fireEvent.click(items[2]!);
    expect(onSelect).toHaveBeenCalledWith('list');

    view.rerender(<AppShell tab="stats" onSelectTab={onSelect} tabbar={{ slot4: 'calendar', slot5: 'stats' }} panes={alone} />);
    const active = bar.querySelector<HTMLElement>('.tabbar__item--active')!;
    expect(active.dataset.tab).toBe('stats');
    expect(active.getAttribute('aria-current')).toBe('true');
    expect(bar.dataset.count).toBe('5');
  });
});
