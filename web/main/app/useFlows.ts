// The plan-today and daily-review flows: open or closed; closing either refreshes the pages.
import { useCallback, useState } from 'preact/hooks';
import type { Bump } from './appContext';
import type { PaneId } from './tabbarConfig';

export interface Flows {
  planOpen: boolean;
  reviewOpen: boolean;
  /** Shows the Today pane and opens the plan-today flow. */
  openPlanToday(): void;
  /** Opens the review flow; the tab stays. */
  openReview(): void;
  closePlan(): void;
  closeReview(): void;
}

export function useFlows(deps: { openTab(id: PaneId): void; bump: Bump }): Flows {
  const [planOpen, setPlanOpen] = useState(false);
  const [reviewOpen, setReviewOpen] = useState(false);
  const openPlanToday = useCallback(() => {
    deps.openTab('today');
    setPlanOpen(true);
  }, []);
  const openReview = useCallback(() => setReviewOpen(true), []);
  const closePlan = useCallback(() => {
    setPlanOpen(false);
    deps.bump(['tasks']);
  }, []);
  const closeReview = useCallback(() => {
    setReviewOpen(false);
    // The review completes, moves and reopens tasks and writes its log.
    deps.bump(['tasks', 'tags', 'reviews']);
  }, []);
  return { planOpen, reviewOpen, openPlanToday, openReview, closePlan, closeReview };
}
