// The plan-today and daily-review flows. The root draws both, always, and opens one at a time.
// Not built yet: they draw nothing and only close themselves on Escape while open.
import { useEscapeClose } from '../app/overlay';
import type { FlowProps } from '../app/viewProps';
import './flows.css';

export function PlanFlow({ open, onClose }: FlowProps) {
  useEscapeClose(open, onClose);
  return null;
}

export function ReviewFlow({ open, onClose }: FlowProps) {
  useEscapeClose(open, onClose);
  return null;
}
