import { describe, expect, it } from 'vitest';
import {
  isTabInBar,
  normalizeTabbar,
  parseTabbar,
  serializeTabbar,
  slot4Choices,
  slot5Choices,
  tabItems,
  tabLabel,
  type TabbarSlots,
} from './tabbarConfig';

describe('parseTabbar', () => {
  it.each<[string, string | null | undefined, TabbarSlots]>([
    ['absent', null, { slot4: 'quadrant', slot5: 'calendar' }],
    ['undefined', undefined, { slot4: 'quadrant', slot5: 'calendar' }],
    ['empty', '', { slot4: 'quadrant', slot5: 'calendar' }],
    ['blanks only', '   \n', { slot4: 'quadrant', slot5: 'calendar' }],
    ['not JSON', 'slot4=calendar', { slot4: 'quadrant', slot5: 'calendar' }],
    ['JSON null', 'null', { slot4: 'quadrant', slot5: 'calendar' }],
    ['JSON array', '["calendar","stats"]', { slot4: 'quadrant', slot5: 'calendar' }],
    ['JSON number', '5', { slot4: 'quadrant', slot5: 'calendar' }],
    ['JSON text', '"calendar"', { slot4: 'quadrant', slot5: 'calendar' }],
    ['both calendar', '{"slot4":"calendar","slot5":"calendar"}', { slot4: 'quadrant', slot5: 'calendar' }],
    ['slot4 not allowed there', '{"slot4":"focus"}', { slot4: 'quadrant', slot5: 'calendar' }],
    ['valid pair', '{"slot4":"calendar","slot5":"stats"}', { slot4: 'calendar', slot5: 'stats' }],
    ['fifth none', '{"slot4":"quadrant","slot5":"none"}', { slot4: 'quadrant', slot5: 'none' }],
    ['bad fifth', '{"slot4":"calendar","slot5":"mine"}', { slot4: 'quadrant', slot5: 'calendar' }],
    ['wrong types', '{"slot4":4,"slot5":true}', { slot4: 'quadrant', slot5: 'calendar' }],
    ['case matters', '{"slot4":"Calendar","slot5":"STATS"}', { slot4: 'quadrant', slot5: 'calendar' }],
    ['extra keys ignored', '{"slot5":"habit","x":1}', { slot4: 'quadrant', slot5: 'habit' }],
    ['prototype key', '{"slot4":"__proto__","slot5":"toString"}', { slot4: 'quadrant', slot5: 'calendar' }],
  ])('%s', (_name, text, expected) => {
    expect(parseTabbar(text)).toEqual(expected);
  });
});

describe('normalizeTabbar', () => {
  it.each<[unknown, unknown, TabbarSlots]>([
    ['calendar', 'calendar', { slot4: 'quadrant', slot5: 'calendar' }],
    ['calendar', 'focus', { slot4: 'calendar', slot5: 'focus' }],
    ['quadrant', 'quadrant', { slot4: 'quadrant', slot5: 'calendar' }],
    ['list', 'none', { slot4: 'quadrant', slot5: 'none' }],
    [undefined, undefined, { slot4: 'quadrant', slot5: 'calendar' }],
    ['calendar', 'today', { slot4: 'quadrant', slot5: 'calendar' }],
  ])('(%s, %s)', (s4, s5, expected) => {
    expect(normalizeTabbar(s4, s5)).toEqual(expected);
  });

  it('every allowed pair is kept unless both are the calendar', () => {
    for (const s4 of slot4Choices) {
      for (const s5 of slot5Choices) {
        const n = normalizeTabbar(s4, s5);
        if (s4 === 'calendar' && s5 === 'calendar') expect(n).toEqual({ slot4: 'quadrant', slot5: 'calendar' });
        else expect(n).toEqual({ slot4: s4, slot5: s5 });
        expect(parseTabbar(serializeTabbar(n))).toEqual(n);
      }
    }
  });
});

describe('tab bar items', () => {
  it('stores slot4 then slot5 as JSON', () => {
    expect(serializeTabbar({ slot4: 'quadrant', slot5: 'calendar' })).toBe('{"slot4":"quadrant","slot5":"calendar"}');
    expect(serializeTabbar({ slot4: 'calendar', slot5: 'calendar' })).toBe('{"slot4":"quadrant","slot5":"calendar"}');
  });

  it('has five items, or four when the fifth slot is none', () => {
    expect(tabItems({ slot4: 'quadrant', slot5: 'calendar' }).map((t) => t.label)).toEqual(['今天', '四象限', '清单', '日历', '我的']);
    expect(tabItems({ slot4: 'calendar', slot5: 'none' }).map((t) => t.id)).toEqual(['today', 'calendar', 'list', 'mine']);
    expect(tabItems({ slot4: 'quadrant', slot5: 'stats' }).map((t) => t.icon)).toEqual(['\u2600', '\u25A4', '\u2630', '\u25A5', '\u25CD']);
  });

  it('answers membership and labels', () => {
    const slots: TabbarSlots = { slot4: 'quadrant', slot5: 'none' };
    expect(isTabInBar(slots, 'mine')).toBe(true);
    expect(isTabInBar(slots, 'calendar')).toBe(false);
    expect(isTabInBar(slots, 'none')).toBe(false);
    expect(tabLabel('habit')).toBe('习惯');
    expect(tabLabel('focus')).toBe('专注');
    expect(tabLabel('none')).toBe('无');
    expect(tabLabel('settings')).toBe('');
    expect(tabLabel('constructor')).toBe('');
  });
});
