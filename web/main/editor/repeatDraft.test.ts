import { describe, expect, it } from 'vitest';
import { parseRepeatRule, repeatRuleLabel } from '../../data/repeat';
import {
  draftRule,
  openRepeatDraft,
  presetRule,
  REPEAT_PRESETS,
  setDraftEnd,
  setDraftFreq,
  stepDraftInterval,
  toggleDraftEnd,
  toggleDraftWeekday,
} from './repeatDraft';

const END = new Date(2025, 11, 31).getTime();
const NOW = new Date(2025, 5, 10, 9).getTime();

describe('repeat rules through the custom editor', () => {
  // Every form the stored rule text takes: each frequency, intervals, weekdays, an end.
  const rules: Array<[string, string]> = [
    ['d:1::0', '每天'],
    ['d:3::0', '每3天'],
    ['w:1::0', '每周'],
    ['w:2:1,3,5:0', '每2周一三五'],
    ['w:1:6,7:0', '每周六日'],
    ['m:1::0', '每月'],
    ['m:6::0', '每6月'],
    ['y:1::0', '每年'],
    ['y:99::0', '每99年'],
    [`d:1::${END}`, '每天，至12月31日'],
    [`w:1:2:${END}`, '每周二，至12月31日'],
  ];

  for (const [rule, label] of rules) {
    it(`${rule} opens in the editor and applies back unchanged (${label})`, () => {
      const draft = openRepeatDraft(rule);
      expect(draft.endOn).toBe(rule.endsWith(':0') === false);
      expect(draftRule(draft)).toBe(rule);
      expect(repeatRuleLabel(draftRule(draft), NOW)).toBe(label);
    });
  }

  it('presets write the canonical rules and match exactly', () => {
    expect(REPEAT_PRESETS.map((p) => presetRule(p.kind))).toEqual(['', 'd:1::0', 'w:1::0', 'm:1::0', 'y:1::0']);
    expect(repeatRuleLabel('', NOW)).toBe('不重复');
  });

  it('an empty or unreadable rule opens on every day, interval 1, no end', () => {
    for (const rule of ['', 'x:1::0', 'garbage']) {
      expect(openRepeatDraft(rule)).toEqual({ freq: 'd', interval: 1, weekdays: [], end: 0, endOn: false });
    }
  });

  it('w:2:5,1:0 opens with Friday and Monday; adding Wednesday sorts the days', () => {
    const draft = openRepeatDraft('w:2:5,1:0');
    expect(draft).toMatchObject({ freq: 'w', interval: 2, weekdays: [5, 1], endOn: false });
    expect(draftRule(toggleDraftWeekday(draft, 3))).toBe('w:2:1,3,5:0');
    expect(draftRule(toggleDraftWeekday(draft, 5))).toBe('w:2:1:0');
  });

  it('weekdays stay when the frequency changes, and are written as they stand', () => {
    const weekly = toggleDraftWeekday(toggleDraftWeekday(openRepeatDraft('w:1::0'), 3), 1);
    expect(draftRule(setDraftFreq(weekly, 'm'))).toBe('m:1:1,3:0');
    expect(draftRule(setDraftFreq(setDraftFreq(weekly, 'm'), 'w'))).toBe('w:1:1,3:0');
  });

  it('the interval stays within 1 and 99', () => {
    const d = openRepeatDraft('d:1::0');
    expect(stepDraftInterval(d, -1).interval).toBe(1);
    expect(stepDraftInterval(openRepeatDraft('d:99::0'), 1).interval).toBe(99);
    expect(draftRule(stepDraftInterval(d, 1))).toBe('d:2::0');
  });

  it('the end: set, switched off and on again keeps its date; switched off and applied stores 0', () => {
    let d = toggleDraftEnd(openRepeatDraft('d:1::0'));
    d = setDraftEnd(d, '2025-12-31');
    expect(draftRule(d)).toBe(`d:1::${END}`);
    const off = toggleDraftEnd(d);
    expect(draftRule(off)).toBe('d:1::0');
    expect(draftRule(toggleDraftEnd(off))).toBe(`d:1::${END}`);
    expect(openRepeatDraft(draftRule(off))).toMatchObject({ end: 0, endOn: false });
    // An emptied date field is no end.
    expect(draftRule(setDraftEnd(d, ''))).toBe('d:1::0');
    expect(parseRepeatRule(draftRule(d))!.until).toBe(END);
  });
});
