// @vitest-environment happy-dom
// The notice of logs set aside beside mirv.db: each log by its own path and what it holds, a
// region named by its main line, and 知道了 by mouse or keyboard, which keeps the notice until
// the native half has taken it.
import { act, cleanup, fireEvent, render } from '@testing-library/preact';
import { afterEach, describe, expect, it } from 'vitest';
import type { SetAsideLog } from '../../data/store';
import { LogsAsideNotice } from './RecoveryScreen';

afterEach(() => cleanup());

const PATH = '/home/u/.local/share/com.volenix.mirv/mirv.db';
const DIR = '/home/u/.local/share/com.volenix.mirv';
const at = new Date(2026, 11, 16, 10, 15).getTime();
const wal: SetAsideLog = { path: `${DIR}/mirv-replaced-20261216-101500.db-wal`, kind: 'wal', changes: 1250, at };
const journal: SetAsideLog = { path: `${DIR}/mirv-damaged-20261216-101500.db-journal`, kind: 'journal', changes: 3, at: 0 };

function gate() {
  let settle: (ok: boolean) => void = () => undefined;
  const calls: number[] = [];
  const onSeen = () => {
    calls.push(1);
    return new Promise<void>((resolve, reject) => (settle = (ok) => (ok ? resolve() : reject(new Error('not written')))));
  };
  return { onSeen, calls, settle: (ok: boolean) => settle(ok) };
}

describe('the notice of logs set aside', () => {
  it('names each log by its own path, -wal or -journal as it is, with what it holds', () => {
    const view = render(<LogsAsideNotice path={PATH} logs={[wal, journal]} onSeen={async () => undefined} />);
    const region = view.getByRole('region', { name: '数据库文件被替换之前的改动已另存' });
    expect(region.querySelector('.store-notice__detail')!.textContent).toBe(
      `文件位置：${PATH}。这个位置上的数据库文件被换成了另一个数据库，换之前保存的改动还没有写进文件。` +
        '这些改动没有写进现在的文件，也没有删除，已原样另存在同一个文件夹里：',
    );
    expect([...region.querySelectorAll('.store-notice__logs li')].map((li) => li.textContent)).toEqual([
      `${wal.path}（1,250 次改动，2026-12-16 10:15 另存）`,
      `${journal.path}（回滚日志，3 页内容）`,
    ]);
    // Each path is marked whole, so that it wraps inside itself.
    expect([...region.querySelectorAll('.store-notice__logs .store-path')].map((p) => p.textContent)).toEqual([wal.path, journal.path]);
    expect(region.querySelector('.store-notice__hint')!.textContent).toBe('点「知道了」后，以后启动不再提示这些文件。');
  });

  it('知道了 is a keyboard stop of its own; pressed, it stays focused while the answer comes and goes only with it', async () => {
    const g = gate();
    const view = render(<LogsAsideNotice path={PATH} logs={[wal]} onSeen={g.onSeen} />);
    const button = view.getByRole('button', { name: '知道了' });
    expect(button.getAttribute('aria-describedby')).toBe(view.getByRole('status').id);
    button.focus();
    expect(document.activeElement).toBe(button);
    // Enter on a button clicks it: the click is what the page listens to.
    await act(async () => void fireEvent.click(button));
    expect(button.getAttribute('aria-busy')).toBe('true');
    expect(document.activeElement).toBe(button);
    // A second press while the answer comes asks nothing more.
    await act(async () => void fireEvent.click(button));
    expect(g.calls.length).toBe(1);
    // Not taken: said, and the notice stays to be pressed again.
    await act(async () => g.settle(false));
    expect(view.getByRole('alert').textContent).toBe('没能记下已经看过，下次启动还会提示');
    expect(button.getAttribute('aria-busy')).toBeNull();
    await act(async () => void fireEvent.click(button));
    expect(g.calls.length).toBe(2);
    expect(view.queryByRole('alert')).toBeNull();
    await act(async () => g.settle(true));
    expect(button.getAttribute('aria-busy')).toBeNull();
  });
});
