import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  defaultMineLayout,
  isMineCardVisible,
  loadMineLayout,
  mineCardsOfGroup,
  moveMineCard,
  normalizeMineLayout,
  saveMineLayout,
  toggleMineCard,
  type MineCardId,
} from './mineLayout';

afterEach(() => vi.restoreAllMocks());

const ORDER: MineCardId[] = ['categories', 'anniversary', 'subscriptions', 'stats', 'views', 'review', 'sync', 'transfer'];

function store(init: Record<string, string> = {}, refuse = false): Storage {
  const map = new Map(Object.entries(init));
  return {
    length: 0,
    clear: () => map.clear(),
    key: () => null,
    getItem: (k) => map.get(k) ?? null,
    setItem: (k, v) => {
      if (refuse) throw new Error('QuotaExceededError');
      map.set(k, v);
    },
    removeItem: (k) => void map.delete(k),
  };
}

describe('normalising the stored layout', () => {
  it.each<[string, unknown, unknown, MineCardId[], MineCardId[]]>([
    ['nothing stored', null, null, ORDER, []],
    [
      'a known id, an unknown one and a repeat',
      ['stats', 'nope', 'stats'],
      [],
      ['stats', 'categories', 'anniversary', 'subscriptions', 'views', 'review', 'sync', 'transfer'],
      [],
    ],
    ['a text for hidden hides nothing', ORDER, 'abc', ORDER, []],
    ['hidden ids filtered and made unique', ORDER, ['sync', 'x', 'sync', 3], ORDER, ['sync']],
    ['an object for the order', { 0: 'sync' }, null, ORDER, []],
  ])('%s', (_name, order, hidden, wantOrder, wantHidden) => {
    expect(normalizeMineLayout(order, hidden)).toEqual({ order: wantOrder, hidden: wantHidden });
  });

  it('reads both keys; a key that is not JSON warns and falls back alone', () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const layout = loadMineLayout(store({ 'mirv.mine.order': '[stats', 'mirv.mine.hidden': '["review"]' }));
    expect(layout).toEqual({ order: ORDER, hidden: ['review'] });
    expect(warn.mock.calls[0][0]).toMatch(/^\[mine\] read mirv\.mine\.order failed: /);
    expect(loadMineLayout(null)).toEqual(defaultMineLayout());
  });

  it('saves both keys as arrays, order first; a refused write only warns', () => {
    const s = store();
    const order: string[] = [];
    const spy = { ...s, setItem: (k: string, v: string) => (order.push(k), s.setItem(k, v)) };
    saveMineLayout({ order: ['sync', ...ORDER.filter((x) => x !== 'sync')], hidden: ['stats'] }, spy);
    expect(order).toEqual(['mirv.mine.order', 'mirv.mine.hidden']);
    expect(JSON.parse(s.getItem('mirv.mine.order')!)[0]).toBe('sync');
    expect(s.getItem('mirv.mine.hidden')).toBe('["stats"]');
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    saveMineLayout(defaultMineLayout(), store({}, true));
    expect(warn).toHaveBeenCalledWith('[mine] save layout failed: QuotaExceededError');
  });
});

describe('layout operations', () => {
  it.each<[MineCardId, number, MineCardId[] | null]>([
    ['categories', -1, null],
    ['transfer', 1, null],
    ['stats', 0, null],
    ['stats', 0.4, null],
    ['stats', Number.NaN, null],
    ['stats', -1, ['categories', 'anniversary', 'stats', 'subscriptions', 'views', 'review', 'sync', 'transfer']],
    ['stats', 1.6, ['categories', 'anniversary', 'subscriptions', 'views', 'review', 'stats', 'sync', 'transfer']],
    ['stats', 99, ['categories', 'anniversary', 'subscriptions', 'views', 'review', 'sync', 'transfer', 'stats']],
    ['stats', -99, ['stats', 'categories', 'anniversary', 'subscriptions', 'views', 'review', 'sync', 'transfer']],
  ])('moving %s by %s', (id, delta, want) => {
    const layout = defaultMineLayout();
    const moved = moveMineCard(layout, id, delta);
    if (want === null) expect(moved).toBe(layout);
    else expect(moved.order).toEqual(want);
  });

  it('hiding all content cards empties its group only; toggling again shows them', () => {
    let layout = defaultMineLayout();
    for (const id of ['categories', 'anniversary', 'subscriptions'] as const) layout = toggleMineCard(layout, id);
    expect(mineCardsOfGroup(layout, 'content')).toEqual([]);
    expect(mineCardsOfGroup(layout, 'view').map((c) => c.id)).toEqual(['stats', 'views', 'review']);
    layout = toggleMineCard(layout, 'anniversary');
    expect(isMineCardVisible(layout, 'anniversary')).toBe(true);
    expect(layout.hidden).toEqual(['categories', 'subscriptions']);
  });

  it('moving across groups changes the list; within its group the card keeps the layout order', () => {
    const layout = moveMineCard(defaultMineLayout(), 'transfer', -7);
    expect(layout.order[0]).toBe('transfer');
    expect(mineCardsOfGroup(layout, 'data').map((c) => c.id)).toEqual(['transfer', 'sync']);
    expect(mineCardsOfGroup(layout, 'content').map((c) => c.label)).toEqual(['分类', '倒计时与纪念日', '订阅日历']);
  });
});
