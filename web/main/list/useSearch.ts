// The search of the list page, "边打边搜": every change of the text asks at once, and again
// whenever the data changes. Only the answer to the newest question is kept: an answer that
// arrives after a newer search started (or after the text was cleared) is dropped.
import { useEffect, useRef, useState } from 'preact/hooks';
import type { RepoFacade } from '../../data/bootstrap';
import { SEARCH_LIMIT, type SearchPage, type Task } from '../../data/task';
import { NO_DECORATIONS, type Decorations } from '../../data/windows';
import { logWarn } from '../../ui/logHelpers';
import { TAG } from './listData';
import { parseSearch } from './listModel';

/** User-timing measure of one search, from the question to the stored answer. */
export const SEARCH_MEASURE = 'list-search';

export interface SearchState {
  /** The tasks found for the latest answered search: its first SEARCH_LIMIT. */
  results: Task[];
  /** More tasks match than the latest answered search gives. */
  more: boolean;
  /** Their subtask counts and tags, read with them. */
  decorations: Decorations;
  /** A search was sent whose answer has not come yet. */
  pending: boolean;
  /** The latest search failed. */
  failed: boolean;
  /** An answer has been shown since the box was last empty: a new search keeps it until its own comes. */
  answered: boolean;
}

export interface Search extends SearchState {
  /** Runs the search for this text (the empty text clears the results). */
  run(text: string): void;
}

const idle: SearchState = { results: [], more: false, decorations: NO_DECORATIONS, pending: false, failed: false, answered: false };

/** Reads the decorations of the found cards; a failure leaves them without (the cards still show). */
export type Decorate = (results: Task[]) => Promise<Decorations>;

function mark(name: string): void {
  try {
    performance.mark(name);
  } catch {
    /* no user timing: nothing to record */
  }
}

/** Records the one latest measure of `name` (a long session would pile them up otherwise). */
function measure(name: string, start: string): void {
  try {
    performance.clearMeasures(name);
    performance.measure(name, start);
    performance.clearMarks(start);
  } catch {
    /* no user timing: nothing to record */
  }
}

export function useSearch(repo: RepoFacade, version: number, decorate?: Decorate): Search {
  const [state, setState] = useState<SearchState>(idle);
  const seq = useRef(0);
  const text = useRef('');
  const alive = useRef(true);
  useEffect(
    () => () => {
      alive.current = false;
    },
    [],
  );

  const run = (next: string) => {
    text.current = next;
    const ask = ++seq.current;
    const query = parseSearch(next);
    if (query.kind === 'none') {
      setState(idle);
      return;
    }
    setState((s) => (s.pending && !s.failed ? s : { ...s, pending: true, failed: false }));
    const start = SEARCH_MEASURE + ':' + String(ask);
    mark(start);
    let answer: Promise<{ page: SearchPage; decorations: Decorations }>;
    try {
      const found =
        query.kind === 'tag' ? repo.tags.searchByTagName(query.name, SEARCH_LIMIT) : repo.tasks.searchByTokens(query.tokens, SEARCH_LIMIT);
      // The cards come with their tags and subtask counts: the answer is drawn once.
      answer = found.then(async (page) => {
        if (!decorate || !alive.current || ask !== seq.current) return { page, decorations: NO_DECORATIONS };
        try {
          return { page, decorations: await decorate(page.tasks) };
        } catch (e) {
          logWarn(TAG, 'search decorations failed', e);
          return { page, decorations: NO_DECORATIONS };
        }
      });
    } catch (e) {
      answer = Promise.reject(e);
    }
    answer.then(
      ({ page, decorations }) => {
        if (!alive.current || ask !== seq.current) return;
        setState({ results: page.tasks, more: page.more, decorations, pending: false, failed: false, answered: true });
        measure(SEARCH_MEASURE, start);
      },
      (e: unknown) => {
        logWarn(TAG, 'search failed', e);
        if (!alive.current || ask !== seq.current) return;
        setState((s) => ({ ...s, pending: false, failed: true }));
      },
    );
  };

  // The data changed: the current search asks again.
  const firstTick = useRef(true);
  useEffect(() => {
    if (firstTick.current) {
      firstTick.current = false;
      return;
    }
    if (parseSearch(text.current).kind !== 'none') run(text.current);
  }, [version, repo]);

  return { ...state, run };
}
