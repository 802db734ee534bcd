// @vitest-environment happy-dom
// What the command palette and the statistics page cost, counted at the database connection (one
// statement = one bridge call in the program, its answer the JSON that crosses it), with the
// build's pages over a real SQLite file: opening the palette and typing one character, and
// showing the statistics page, send the same statements and about the same bytes in a store ten
// times larger.
import { act, fireEvent } from '@testing-library/preact';
import { describe, expect, it } from 'vitest';
import { costStore, total } from '../../data/testing/costStore';
import { TABBAR_KEY } from '../app/tabbarConfig';
import { countedAppTests } from './testing/countedApp';

const app = countedAppTests();
const { settle } = app;

const store = (count: number) => costStore(app.driver(), app.dir(), count);

async function mount(count: number) {
  const { counting, repo } = await store(count);
  return { counting, view: await app.mount(counting, repo) };
}

/** Opens the palette over a store and types one character: what that sent, and the task rows shown. */
async function paletteOpenAndType(count: number) {
  const { counting, view } = await mount(count);
  counting.sent = [];
  await act(async () => {
    fireEvent.keyDown(window, { key: 'k', ctrlKey: true });
  });
  await settle(counting);
  const input = document.querySelector<HTMLInputElement>('.palette__input')!;
  await act(async () => {
    fireEvent.input(input, { target: { value: '9' } });
  });
  await settle(counting);
  const listed = [...document.querySelectorAll('.palette__item')].map((b) => b.textContent);
  const cost = total(counting.sent);
  view.unmount();
  return { ...cost, listed };
}

/** Shows the statistics page over a store: what that sent, and the numbers drawn. */
async function statsLoad(count: number) {
  localStorage.setItem(TABBAR_KEY, JSON.stringify({ slot4: 'quadrant', slot5: 'stats' }));
  const { counting, view } = await mount(count);
  counting.sent = [];
  await act(async () => {
    fireEvent.click(view.container.querySelector('.tabbar__item[data-tab="stats"]')!);
  });
  await settle(counting);
  const pane = view.container.querySelector('.tabpane[data-pane="stats"]')!;
  const shown = ['[data-stats-done]', '[data-stats-overdue]', '[data-stats-focus]', '[data-stats-rate]'].map(
    (css) => pane.querySelector(css)!.textContent,
  );
  const cost = total(counting.sent);
  view.unmount();
  return { ...cost, shown };
}

function report(what: string, count: number, cost: { statements: number; rows: number; bytes: number }) {
  console.info(`${what} at ${count} tasks: ${cost.statements} statements, ${cost.rows} rows, ${cost.bytes} bytes of JSON`);
}

describe('reads that grow with what is shown, not with the store', () => {
  it('the palette: opening it and typing one character', async () => {
    const small = await paletteOpenAndType(10_000);
    const large = await paletteOpenAndType(100_000);
    report('palette open + one character', 10_000, small);
    report('palette open + one character', 100_000, large);
    expect(large.queries).toEqual(small.queries);
    expect(large.bytes).toBeLessThanOrEqual(small.bytes * 1.2);
    expect(large.bytes).toBeLessThan(8_000);
    expect(large.rows).toBeLessThanOrEqual(60);
    // The character found tasks: the best five titles holding "9".
    expect(large.listed.filter((r) => r!.startsWith('任务'))).toHaveLength(5);
  });

  it('the statistics page: showing it', async () => {
    const small = await statsLoad(10_000);
    const large = await statsLoad(100_000);
    report('statistics page load', 10_000, small);
    report('statistics page load', 100_000, large);
    expect(large.queries).toEqual(small.queries);
    expect(large.bytes).toBeLessThanOrEqual(small.bytes * 1.2);
    expect(large.bytes).toBeLessThan(40_000);
    // One row of figures and the week's focus sessions (one every five hours).
    expect(large.rows).toBeLessThanOrEqual(1 + 35);
    expect(large.shown.every((text) => text !== '')).toBe(true);
  }, 180_000);
});
