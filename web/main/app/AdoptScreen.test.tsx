// @vitest-environment happy-dom
// The choice on the screen of a store another program wrote: 采用现在的文件, named and explained,
// by mouse or keyboard; pressed, it keeps the focus and shows that it runs, asks once, and a
// refusal is said in the page's words with the choice there to press again.
import { act, cleanup, fireEvent, render } from '@testing-library/preact';
import { afterEach, describe, expect, it } from 'vitest';
import { ADOPT_FAILED_PREFIX, ADOPT_HINT, ADOPT_LABEL, ADOPTING_LABEL, AdoptScreen } from './AdoptScreen';

afterEach(() => cleanup());

/** An adoption that answers when told: taken, or refused with the given error. */
function gate() {
  let settle: (error?: unknown) => void = () => undefined;
  const calls: number[] = [];
  const adopt = () => {
    calls.push(1);
    return new Promise<void>((resolve, reject) => (settle = (error) => (error === undefined ? resolve() : reject(error))));
  };
  return { adopt, calls, settle: (error?: unknown) => settle(error) };
}

describe('taking the file as it now is', () => {
  it('offers one choice, named by its words, with what it does said under it', () => {
    const view = render(<AdoptScreen adopt={async () => undefined} />);
    const buttons = view.getAllByRole('button');
    expect(buttons.map((b) => b.textContent)).toEqual([ADOPT_LABEL]);
    const button = view.getByRole('button', { name: ADOPT_LABEL });
    const hint = document.getElementById(button.getAttribute('aria-describedby')!)!;
    expect(hint.textContent).toBe(ADOPT_HINT);
    expect(ADOPT_HINT).toContain('日志文件');
    expect(ADOPT_HINT).toContain('另存在数据库文件旁边');
    expect(ADOPT_HINT).toContain('列在窗口上方');
    expect(view.queryByRole('alert')).toBeNull();
  });

  it('pressed, it keeps the focus while it runs, asks once, and says a refusal in words; pressed again it goes through', async () => {
    const g = gate();
    const view = render(<AdoptScreen adopt={g.adopt} />);
    const button = view.getByRole('button', { name: ADOPT_LABEL });
    button.focus();
    expect(document.activeElement).toBe(button);
    // Enter or Space on a button clicks it: the click is what the screen listens to.
    await act(async () => void fireEvent.click(button));
    expect(g.calls.length).toBe(1);
    expect(button.textContent).toBe(ADOPTING_LABEL);
    expect(button.getAttribute('aria-busy')).toBe('true');
    expect(button.getAttribute('aria-disabled')).toBe('true');
    expect(document.activeElement).toBe(button);
    await act(async () => void fireEvent.click(button));
    expect(g.calls.length).toBe(1);

    // Refused: the native half's own words are not the page's; the page says it in its own.
    const refusals: Array<[unknown, string]> = [
      [new Error('nothing to take as it is: the store is not unexplained'), '没有改动任何文件，请稍后再试'],
      [new Error('数据库文件已损坏，无法读取'), '数据库文件已损坏，无法读取'],
    ];
    for (const [error, words] of refusals) {
      await act(async () => g.settle(error));
      expect(view.getByRole('alert').textContent).toBe(ADOPT_FAILED_PREFIX + words);
      expect(button.textContent).toBe(ADOPT_LABEL);
      expect(button.getAttribute('aria-busy')).toBeNull();
      expect(button.getAttribute('aria-disabled')).toBeNull();
      expect(document.activeElement).toBe(button);
      await act(async () => void fireEvent.click(button));
      expect(view.queryByRole('alert')).toBeNull();
    }
    expect(g.calls.length).toBe(3);
    await act(async () => g.settle());
    expect(view.queryByRole('alert')).toBeNull();
    expect(button.textContent).toBe(ADOPT_LABEL);
  });
});
