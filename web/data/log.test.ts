import { errorText, logError, logWarn } from './log';

afterEach(() => vi.restoreAllMocks());

describe('errorText', () => {
  it.each([
    [new Error('boom'), 'boom'],
    ['plain text', 'plain text'],
    [42, '42'],
    [null, 'null'],
    [undefined, 'undefined'],
    [{ message: 'from bridge' }, 'from bridge'],
  ])('gives the text of %o', (value, text) => {
    expect(errorText(value)).toBe(text);
  });

  it('never throws, even for a value whose conversion throws', () => {
    const hostile = { toString: () => { throw new Error('no'); } };
    expect(() => errorText(hostile)).not.toThrow();
  });
});

describe('logWarn and logError', () => {
  it('write one tagged line at their level', () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    logWarn('[App]', 'auto backup failed', 'disk full');
    logError('[db]', 'rollback failed', new Error('locked'));
    expect(warn.mock.calls).toEqual([['[App] auto backup failed: disk full']]);
    expect(error.mock.calls).toEqual([['[db] rollback failed: locked']]);
  });
});
