// Reads data for a page when it mounts and whenever one of `deps` (usually `tick`) changes. Only
// the answer of the latest load is kept: an answer that arrives after a newer load started, or
// after the page went, is dropped, so a stale result never overwrites a fresh one.
import { useEffect, useState } from 'preact/hooks';

export interface LoadState<T> {
  /** The latest answer; it stays while a newer load runs. */
  data: T | undefined;
  /** The failure of the latest load, or null. */
  error: unknown;
  loading: boolean;
}

export function useLoad<T>(load: () => Promise<T>, deps: readonly unknown[]): LoadState<T> {
  const [state, setState] = useState<LoadState<T>>({ data: undefined, error: null, loading: true });
  useEffect(() => {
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
