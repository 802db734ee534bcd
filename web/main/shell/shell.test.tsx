// @vitest-environment happy-dom
// The page folders as the root draws them: a pane's page is made when the pane is first shown,
// the habit pane has its text, and an overlay opened with nothing to show still closes itself on
// Escape, so Escape never gets stuck. The store's run starts as the root mounts.
import { act, cleanup, fireEvent, render } from '@testing-library/preact';
import { render as renderBare } from 'preact';
import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { paneOrder } from '../app/tabbarConfig';
import { emptyStorePorts } from './testing/emptyPorts';
import { loadAllPages, MainApp } from './index';

// The pages drawn at once, as after the start's prefetch (lazyView.test.tsx draws them before).
beforeAll(() => loadAllPages());

afterEach(() => {
  cleanup();
  localStorage.clear();
  vi.restoreAllMocks();
});

async function start() {
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
  const view = render(<MainApp ports={emptyStorePorts()} />);
  await act(async () => {
    await new Promise((r) => setTimeout(r, 0));
  });
  return view;
}

describe('the page folders before their pages are built', () => {
  it('draw the habit text when it is shown, the other panes when theirs are, and bare page frames', async () => {
    localStorage.setItem('mirv.tabbar', JSON.stringify({ slot4: 'quadrant', slot5: 'habit' }));
    const view = await start();
    const panes = () => [...view.container.querySelectorAll<HTMLElement>('.tabpane')];
    expect(panes().map((p) => p.dataset.pane)).toEqual(paneOrder);
    // Only the first tab's page is made at start.
    expect(
      panes()
        .filter((p) => p.childElementCount > 0)
        .map((p) => p.dataset.pane),
    ).toEqual(['today']);
    await act(async () => {
      fireEvent.click(view.container.querySelector('.tabbar__item[data-tab="habit"]')!);
    });
    const habit = view.container.querySelector<HTMLElement>('.tabpane[data-pane="habit"]')!;
    expect(habit.querySelector('.page-head .page-head__title')!.textContent).toBe('习惯');
    expect(habit.querySelector('.card.card--gap .muted')!.textContent).toBe(
      '习惯页还没上线（功能栏里已可选）。先去「今天 / 清单」记账，习惯打卡会在后续批次里接上。',
    );
    fireEvent.keyDown(window, { key: 'n', ctrlKey: true });
    const editor = view.container.querySelector('[data-page-host="edit"]')!;
    expect(editor.querySelector(':scope > .edit .edit__title')!.textContent).toBe('新建任务');
  });

  it('an overlay opened with nothing to show closes on Escape; the next Escape closes the page', async () => {
    const v = await start();
    // A page over the shell, then the palette over it.
    fireEvent.keyDown(window, { key: 'n', ctrlKey: true });
    fireEvent.keyDown(window, { key: 'k', ctrlKey: true });
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(v.container.querySelector('[data-page-host="edit"]')).not.toBeNull();
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(v.container.querySelector('[data-page-host="edit"]')).toBeNull();
  });
});

describe('the start of the page', () => {
  it("starts the store's run as the root mounts (its first question asked), before its first frame is drawn", async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const ports = emptyStorePorts();
    const asked = vi.spyOn(ports.onboarding, 'isDone');
    const host = document.createElement('div');
    document.body.append(host);
    // Mounted outside act: what runs after the frame (the effects) has not run yet here.
    renderBare(<MainApp ports={ports} />, host);
    expect(asked).toHaveBeenCalledTimes(1);
    await act(async () => {
      renderBare(null, host);
    });
    host.remove();
  });
});
