// @vitest-environment happy-dom
import { cleanup, fireEvent, render } from '@testing-library/preact';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { PageActiveProvider } from './appContext';
import { AppShell } from './AppShell';

afterEach(cleanup);

// The shell is tested alone: blank pages stand in for the build's (shell/panes.tsx).
const Blank = () => null;
const alone = { today: Blank, calendar: Blank, list: Blank, quadrant: Blank, focus: Blank, stats: Blank, mine: Blank };
const shownOrHidden = (pane: HTMLElement) =>
  pane.classList.contains('tabpane--hidden') && pane.getAttribute('aria-hidden') === 'true' ? 'hidden' : 'shown';

describe('AppShell', () => {
  it('makes a pane’s page when its tab is first shown and keeps it, hidden, after', () => {
    const made: string[] = [];
    const page = (name: string) => () => {
      made.push(name);
      return <input class={'probe probe--' + name} />;
    };
    const panes = { ...alone, today: page('today'), list: page('list'), stats: page('stats') };
    const shell = (tab: string) => (
      <AppShell tab={tab} onSelectTab={() => undefined} tabbar={{ slot4: 'quadrant', slot5: 'calendar' }} panes={panes} />
    );
    const view = render(shell('list'));
    const paneEls = () => [...view.container.querySelectorAll<HTMLElement>('.app > .app__content > .app__main > .tabpane')];
    expect(paneEls().map((p) => p.dataset.pane)).toEqual(['today', 'calendar', 'list', 'quadrant', 'focus', 'stats', 'habit', 'mine']);
    expect(paneEls().map(shownOrHidden)).toEqual(['hidden', 'hidden', 'shown', 'hidden', 'hidden', 'hidden', 'hidden', 'hidden']);
    // Only the shown pane has its page; the others are empty frames until shown.
    expect(made).toEqual(['list']);
    expect(paneEls().map((p) => p.childElementCount)).toEqual([0, 0, 1, 0, 0, 0, 0, 0]);
    const input = view.container.querySelector<HTMLInputElement>('.probe--list')!;
    input.value = 'typed';

    view.rerender(shell('today'));
    expect(view.container.querySelector('.probe--today')).not.toBeNull();
    expect(paneEls().map(shownOrHidden)).toEqual(['shown', 'hidden', 'hidden', 'hidden', 'hidden', 'hidden', 'hidden', 'hidden']);
    // The list's page stays, hidden, with what was typed; a tab switch redraws no page.
    view.rerender(shell('list'));
    expect(view.container.querySelector<HTMLInputElement>('.probe--list')).toBe(input);
    expect(input.value).toBe('typed');
    expect(made).toEqual(['list', 'today']);
    expect(view.container.querySelector('.probe--stats')).toBeNull();
  });

  // happy-dom keeps the attribute only; the engine's behaviour (no focus stop, no key) is the
  // end-to-end test's.
  it('makes the hidden panes inert, and writes nothing under a stacked page', () => {
    const Page = () => <button type="button">in a pane</button>;
    const panes = { ...alone, today: Page, quadrant: Page, list: Page };
    const shell = (tab: string, onTop: boolean) => (
      <PageActiveProvider active={onTop}>
        <AppShell tab={tab} onSelectTab={() => undefined} tabbar={{ slot4: 'quadrant', slot5: 'calendar' }} panes={panes} />
      </PageActiveProvider>
    );
    const view = render(shell('quadrant', true));
    view.rerender(shell('today', true));
    const q = (css: string) => view.container.querySelector<HTMLElement>(css)!;
    const inertPanes = () =>
      [...view.container.querySelectorAll<HTMLElement>('.tabpane')].filter((p) => p.hasAttribute('inert')).map((p) => p.dataset.pane);
    // Today shown, 四象限 shown once before (its page made): every pane but Today is inert.
    expect(inertPanes()).toEqual(['calendar', 'list', 'quadrant', 'focus', 'stats', 'habit', 'mine']);
    expect(q('.tabbar').hasAttribute('inert')).toBe(false);
    // Every button of a pane not shown lies under an inert element.
    const reachable = () =>
      [...view.container.querySelectorAll<HTMLElement>('button')]
        .filter((b) => b.closest('[inert]') === null)
        .map((b) => b.querySelector('.tabbar__label')?.textContent ?? b.textContent);
    expect(reachable()).toEqual(['in a pane', '今天', '四象限', '清单', '日历', '我的']);

    // A page stacked over the shell: the shell stays as it is (its host is covered whole, and the
    // page keeps Tab); marking the shown pane inert would restyle every card in it.
    view.rerender(shell('today', false));
    expect(inertPanes()).toEqual(['calendar', 'list', 'quadrant', 'focus', 'stats', 'habit', 'mine']);
    expect(q('.tabbar').hasAttribute('inert')).toBe(false);

    // Back on top: as before, and the switch to another tab moves the flag with it.
    view.rerender(shell('today', true));
    expect(reachable()).toEqual(['in a pane', '今天', '四象限', '清单', '日历', '我的']);
    view.rerender(shell('list', true));
    expect(inertPanes()).toEqual(['today', 'calendar', 'quadrant', 'focus', 'stats', 'habit', 'mine']);
  });

  it('gives the focus back, once the stacked page is gone, to what had it as the shell was covered', () => {
    const Page = () => (
      <>
        <button type="button" class="first">
          first
        </button>
        <button type="button" class="second">
          second
        </button>
      </>
    );
    const shell = (onTop: boolean, tab = 'today') => (
      <PageActiveProvider active={onTop}>
        <AppShell
          tab={tab}
          onSelectTab={() => undefined}
          tabbar={{ slot4: 'quadrant', slot5: 'calendar' }}
          panes={{ ...alone, today: Page }}
        />
      </PageActiveProvider>
    );
    const view = render(shell(true));
    const first = view.container.querySelector<HTMLButtonElement>('.first')!;
    const second = view.container.querySelector<HTMLButtonElement>('.second')!;
    first.focus();
    view.rerender(shell(false));
    // The engine takes the focus from what turned inert (happy-dom does not).
    first.blur();
    view.rerender(shell(true));
    expect(document.activeElement).toBe(first);

    // The focus found somewhere else by then (a control outside the shell) stays there.
    view.rerender(shell(false));
    first.blur();
    const outside = document.body.appendChild(document.createElement('button'));
    outside.focus();
    view.rerender(shell(true));
    expect(document.activeElement).toBe(outside);
    outside.remove();

    // Nothing is given the focus in a pane no longer shown.
    second.focus();
    view.rerender(shell(false));
    second.blur();
    view.rerender(shell(true, 'list'));
    expect(document.activeElement).toBe(document.body);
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
