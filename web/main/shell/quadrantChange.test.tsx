// @vitest-environment happy-dom
// The build's main window over a store of thousands of tasks: a change on Today reaches the
// 四象限 chart as that task's dot (its model placed and counted once, its place painted again)
// and nothing else of the chart, and the 四象限 lists as that task's card (no other card drawn
// again), while the hidden chart is left alone by the editor opened over the tabs (nothing under
// the tabs is written when a page is stacked over them and taken off).
import { act, fireEvent } from '@testing-library/preact';
import { options, type VNode } from 'preact';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { startOfDay } from '../../data/dates';
import { costStore } from '../../data/testing/costStore';
import { chartPoint, tallyTask } from '../../data/quadrant';
import { defaultTask } from '../../data/task';
import { penOnCanvases } from '../quadrant/testing/recordingPen';
import { countedAppTests } from './testing/countedApp';

// The chart model's steps per task, counted.
vi.mock('../../data/quadrant', async (importOriginal) => {
  const actual = await importOriginal<typeof import('../../data/quadrant')>();
  return { ...actual, chartPoint: vi.fn(actual.chartPoint), tallyTask: vi.fn(actual.tallyTask) };
});

const HOUR = 3_600_000;

const app = countedAppTests();

/**
 * What is written under `root` while `work` runs: the elements whose attributes or children
 * changed, as their tags and ids, and of `root` itself the attributes written ("@name").
 */
async function writesUnder(root: Element, work: () => Promise<void>): Promise<string[]> {
  const records: MutationRecord[] = [];
  const observer = new MutationObserver((list) => records.push(...list));
  observer.observe(root, { subtree: true, childList: true, attributes: true, characterData: true });
  await work();
  records.push(...observer.takeRecords());
  observer.disconnect();
  const name = (n: Node) => {
    const el = n instanceof Element ? n : n.parentElement;
    return el ? el.tagName.toLowerCase() : '#text';
  };
  const touched = new Set<string>();
  for (const r of records) {
    if (r.type === 'childList') for (const n of [...r.addedNodes, ...r.removedNodes]) touched.add(name(n));
    else if (r.target === root) touched.add('@' + String(r.attributeName));
    else if (r.type === 'attributes') touched.add(name(r.target) + '@' + String(r.attributeName));
    else touched.add(name(r.target));
  }
  return [...touched].sort();
}

/**
 * The main window over a store of 3,000 tasks and today's `count` tasks of the test's own (due
 * from 15:00, one an hour, priorities 0, 1, 2 …): their ids, and a click that lets the window settle.
 */
async function mountWithToday(count: number) {
  const { counting, repo } = await costStore(app.driver(), app.dir(), 3_000);
  const now = Date.now();
  const ids: number[] = [];
  for (let i = 0; i < count; i++) {
    ids.push(
      await repo.insert({ ...defaultTask(now), title: '今天的事 ' + String(i), dueAt: startOfDay(now) + (15 + i) * HOUR, priority: i }),
    );
  }
  const view = await app.mount(counting, repo);
  const click = async (css: string) => {
    await act(async () => {
      fireEvent.click(view.container.querySelector(css)!);
    });
    await app.settle(counting);
  };
  return { view, ids, click };
}

describe('the 四象限 chart after a change made elsewhere', () => {
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ['Date'], shouldAdvanceTime: true });
    vi.setSystemTime(new Date(2026, 5, 10, 9, 0, 0));
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it('writes the dot of the task marked done and nothing else of the chart; the editor stacked over the tabs writes nothing under them', async () => {
    const pens = penOnCanvases();
    const { view, ids, click } = await mountWithToday(3);
    await click('.tabbar__item[data-tab="quadrant"]');
    const dots = view.container.querySelector<HTMLElement>('.tabpane[data-pane="quadrant"] .qcanvas__dots')!;
    const painted = () => Number(dots.dataset.dotCount);
    expect(painted()).toBeGreaterThan(200);
    const pen = pens.at(-1)!;
    // Today's tasks stand apart: each is painted (covered by no other dot).
    const id = ids[0]!;
    expect(pen.take().dots.length).toBeGreaterThanOrEqual(painted());
    await click('.tabbar__item[data-tab="today"]');

    // The editor over the tabs, opened from a card and closed again: the tabs are covered and
    // uncovered by their host's attributes alone, and nothing under it is written (the hidden
    // chart least of all; no part of the shown pane is restyled, the page keeps Tab instead).
    const shell = view.container.querySelector('[data-shell-host]')!;
    const underEditor = await writesUnder(shell, async () => {
      await click(`.tabpane[data-pane="today"] .task-card[data-task-id="${id}"] .task-card__meta`);
      expect(view.container.querySelector('[data-page-host="edit"] .title-input')).not.toBeNull();
      await click('[data-page-host="edit"] .edit__head-btn');
      expect(view.container.querySelector('[data-page-host="edit"]')).toBeNull();
    });
    expect(underEditor).toEqual(['@aria-hidden', '@class', '@data-covered', '@data-layer-split']);

    await click(`.tabpane[data-pane="today"] .task-card[data-task-id="${id}"] .task-card__check`);
    const before = painted();
    pen.take();
    vi.mocked(chartPoint).mockClear();
    vi.mocked(tallyTask).mockClear();
    const written = await writesUnder(dots, () => click('.tabbar__item[data-tab="quadrant"]'));
    const again = pen.take();
    // The row written taken out of the sums and put in again as it is now (done: no dot).
    expect(vi.mocked(tallyTask).mock.calls.map((c) => [c[1].id, c[2]])).toEqual([
      [id, -1],
      [id, 1],
    ]);
    expect(vi.mocked(chartPoint).mock.calls.map((c) => c[0].id)).toEqual([id]);
    // Its place painted again without it (with the few dots that reach into it), nothing else.
    expect(again.cleared).toHaveLength(1);
    expect(again.dots.length).toBeLessThan(20);
    expect(painted()).toBe(before - 1);
    // Of the elements, only the count of painted dots the layer keeps on itself.
    expect(written).toEqual(['@data-dot-count']);
    view.unmount();
  }, 60_000);

  it('in lists: the card of the task marked done goes, and no other card is drawn again', async () => {
    localStorage.setItem('mirv.quadrant.axis', '0');
    const { view, ids, click } = await mountWithToday(1);
    const id = ids[0]!;
    await click('.tabbar__item[data-tab="quadrant"]');
    const lists = view.container.querySelector('.tabpane[data-pane="quadrant"] .quad')!;
    expect(lists.querySelectorAll('.quad__item').length).toBeGreaterThan(100);
    expect(lists.querySelector(`[data-quad="q1"] [data-quad-item="${id}"]`)).not.toBeNull();
    await click('.tabbar__item[data-tab="today"]');
    await click(`.tabpane[data-pane="today"] .task-card[data-task-id="${id}"] .task-card__check`);

    // The cards drawn (their view run) while the tab catches up with the change.
    const drawn: number[] = [];
    const before = options.diffed;
    options.diffed = (vnode: VNode) => {
      const type = vnode.type as { name?: string };
      if (typeof vnode.type === 'function' && type.name === 'TaskCardView')
        drawn.push((vnode.props as unknown as { task: { id: number } }).task.id);
      before?.(vnode);
    };
    try {
      await click('.tabbar__item[data-tab="quadrant"]');
    } finally {
      options.diffed = before;
    }
    expect(lists.querySelector(`[data-quad-item="${id}"]`)).toBeNull();
    // At most the card that comes into the quadrant's first cards in its place.
    expect(drawn.length).toBeLessThanOrEqual(1);
    view.unmount();
  }, 60_000);
});
