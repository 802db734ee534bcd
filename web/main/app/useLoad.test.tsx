// @vitest-environment happy-dom
import { act, cleanup, render } from '@testing-library/preact';
import { afterEach, describe, expect, it } from 'vitest';
import { deferred } from '../../data/testing/deferred';
import { useLoad, type LoadState } from './useLoad';

afterEach(cleanup);

describe('useLoad', () => {
  it('keeps only the latest answer: a slow load for an older tick never overwrites a newer one', async () => {
    const loads = [deferred<string>(), deferred<string>(), deferred<string>()];
    let seen: LoadState<string> | null = null;
    let calls = 0;
    function Page({ tick }: { tick: number }) {
      seen = useLoad(() => loads[calls++]!.promise, [tick]);
      return null;
    }
    const view = render(<Page tick={0} />);
    expect(seen!.loading).toBe(true);
    view.rerender(<Page tick={1} />);
    await act(async () => loads[1]!.resolve('fresh'));
    expect(seen!).toEqual({ data: 'fresh', error: null, loading: false });
    await act(async () => loads[0]!.resolve('stale'));
    expect(seen!.data).toBe('fresh');

    view.rerender(<Page tick={2} />);
    expect(seen!.loading).toBe(true);
    expect(seen!.data).toBe('fresh');
    await act(async () => loads[2]!.reject(new Error('no such table')));
    expect(seen!.data).toBe('fresh');
    expect(String(seen!.error)).toContain('no such table');
    expect(calls).toBe(3);
  });

  it('drops an answer that arrives after the page went, and catches a loader that throws', async () => {
    const slow = deferred<number>();
    let seen: LoadState<number> | null = null;
    function Page() {
      seen = useLoad(() => slow.promise, []);
      return null;
    }
    const view = render(<Page />);
    view.unmount();
    await act(async () => slow.resolve(1));
    expect(seen!.data).toBeUndefined();

    function Throws() {
      seen = useLoad<number>(() => {
        throw new Error('sync failure');
      }, []);
      return null;
    }
    render(<Throws />);
    await act(async () => undefined);
    expect(String(seen!.error)).toContain('sync failure');
  });

  it('starts with an answer read before the page was drawn, and loads only once a dependency changes', async () => {
    const next = deferred<string>();
    let seen: LoadState<string> | null = null;
    let calls = 0;
    function Page({ tick }: { tick: number }) {
      seen = useLoad(
        () => {
          calls++;
          return next.promise;
        },
        [tick],
        'read ahead',
      );
      return null;
    }
    const view = render(<Page tick={0} />);
    await act(async () => undefined);
    expect(seen!).toEqual({ data: 'read ahead', error: null, loading: false });
    expect(calls).toBe(0);
    view.rerender(<Page tick={1} />);
    expect(seen!.loading).toBe(true);
    await act(async () => next.resolve('fresh'));
    expect(seen!).toEqual({ data: 'fresh', error: null, loading: false });
    expect(calls).toBe(1);
  });
});
