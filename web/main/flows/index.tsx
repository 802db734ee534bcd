// The plan-today and daily-review flows. The root draws both, always, and opens one at a time.
import './flows.css';

export { PlanFlow, PLAN_FAILED_TEXT } from './PlanFlow';
export { ReviewFlow, REVIEW_TEXTS } from './ReviewFlow';
export { saveReview, savedText, type ReviewSaveOutcome } from './reviewSave';
