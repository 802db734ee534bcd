// @vitest-environment happy-dom
// A field's Enter acts only when no input method owns the key: not while the field composes by
// its own record, not on a key flagged as composing, not on WebKit's key code 229 that ends one.
import { cleanup, fireEvent, render } from '@testing-library/preact';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { useComposition } from './ime';

afterEach(cleanup);

function Field({ onEnter, onEnd }: { onEnter: (value: string) => void; onEnd?: (value: string) => void }) {
  const ime = useComposition(onEnd ? (e) => onEnd(e.currentTarget.value) : undefined);
  return <input {...ime.handlers} onKeyDown={ime.onEnter((e) => onEnter(e.currentTarget.value))} />;
}

function field(onEnd?: (value: string) => void) {
  const onEnter = vi.fn();
  const view = render(<Field onEnter={onEnter} onEnd={onEnd} />);
  const input = view.container.querySelector('input')!;
  input.value = '开会';
  return { input, onEnter };
}

describe('useComposition', () => {
  it.each([
    ['a plain Enter', { key: 'Enter' }, true],
    ['an Enter flagged as composing', { key: 'Enter', isComposing: true }, false],
    ['the Enter that ends a composition in WebKit (key code 229)', { key: 'Enter', keyCode: 229 }, false],
    ['another key', { key: 'a' }, false],
  ])('%s', (_name, init, acts) => {
    const { input, onEnter } = field();
    fireEvent.keyDown(input, init);
    expect(onEnter).toHaveBeenCalledTimes(acts ? 1 : 0);
  });

  it('takes no Enter between compositionstart and compositionend, then takes it again', () => {
    const onEnd = vi.fn();
    const { input, onEnter } = field(onEnd);
    fireEvent.compositionStart(input);
    fireEvent.keyDown(input, { key: 'Enter' });
    expect(onEnter).not.toHaveBeenCalled();
    fireEvent.compositionEnd(input);
    expect(onEnd).toHaveBeenCalledWith('开会');
    fireEvent.keyDown(input, { key: 'Enter' });
    expect(onEnter).toHaveBeenCalledWith('开会');
  });
});
