// Reads data for a page when it mounts and whenever one of `deps` (usually `tick`) changes. Only
// the answer of the latest load is kept: an answer that arrives after a newer load started, or
// after the page went, is dropped, so a stale result never overwrites a fresh one.
import { useEffect, useRef, useState } from 'preact/hooks';

export interface LoadState<T> {
  /** The latest answer; it stays while a newer load runs. */
  data: T | undefined;
  /** The failure of the latest load, or null. */
  error: unknown;
  loading: boolean;
}

/**
 * With `initial` (an answer read before the page was drawn) the page starts with it, and the
 * first load runs only once one of `deps` changes.
 */
export function useLoad<T>(load: () => Promise<T>, deps: readonly unknown[], initial?: T): LoadState<T> {
  const [state, setState] = useState<LoadState<T>>(() =>
    initial === undefined ? { data: undefined, error: null, loading: true } : { data: initial, error: null, loading: false },
  );
  const given = useRef(initial !== undefined);
  useEffect(() => {
    if (given.current) {
      given.current = false;
      return;
    }
    let cancelled = false;
    setState((s) => (s.loading ? s : { ...s, loading: true }));
    let pending: Promise<T>;
    try {
      pending = load();
    } catch (e) {
      pending = Promise.reject(e);
    }
    pending.then(
      (data) => {
        if (!cancelled) setState({ data, error: null, loading: false });
      },
      (error: unknown) => {
        if (!cancelled) setState((s) => ({ data: s.data, error, loading: false }));
      },
    );
    return () => {
      cancelled = true;
    };
  }, deps);
  return state;
}
