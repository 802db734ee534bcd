import { applyChange, DATA_KINDS, everyKindAt, kindsOfPayload, versionOf } from './changes';

describe('what a change names', () => {
  it.each([
    ['the kinds it names, each once, in their order', { kinds: ['tags', 'tasks', 'tags'] }, ['tasks', 'tags']],
    ['every kind when it names none', { kinds: [] }, DATA_KINDS],
    ['every kind for a payload of an older sender', {}, DATA_KINDS],
    ['every kind for the agent server’s null', null, DATA_KINDS],
    ['every kind when it names one this page does not know', { kinds: ['focus', 'habits'] }, DATA_KINDS],
    ['every kind for a list that is no list', { kinds: 'tasks' }, DATA_KINDS],
  ])('%s', (_name, payload, kinds) => {
    expect(kindsOfPayload(payload)).toEqual([...kinds]);
  });

  it('a reader’s version moves only with a change of one of its kinds', () => {
    let v = everyKindAt(0);
    v = applyChange(v, 1, ['focus']);
    expect(versionOf(v, ['tasks', 'tags'])).toBe(0);
    expect(versionOf(v, ['tasks', 'focus'])).toBe(1);
    v = applyChange(v, 2, ['tags']);
    expect(versionOf(v, ['tasks', 'tags'])).toBe(2);
    expect(versionOf(v, ['focus'])).toBe(1);
  });
});
