import { errorText, logError, logWarn, readableErrorText } from './log';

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
    const hostile = {
      toString: () => {
        throw new Error('no');
      },
    };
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

describe('readableErrorText', () => {
  it.each([
    ['端口需在 1024–65535 之间（低位端口需要管理员权限）', '端口需在 1024–65535 之间（低位端口需要管理员权限）'],
    [new Error('  数据库已锁定 '), '数据库已锁定'],
    [new Error('bind 127.0.0.1:7717: Address already in use'), '保存失败'],
    ['the update server cannot be reached: Could not resolve host', '保存失败'],
    [{ message: 'No such file or directory' }, '保存失败'],
    [null, '保存失败'],
    ['', '保存失败'],
  ])('%o reads %s', (value, expected) => {
    expect(readableErrorText(value, '保存失败')).toBe(expected);
  });
});
