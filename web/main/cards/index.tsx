// The shared task kit: the task card, the reschedule menu, the empty state and the selection
// bar, the confirm dialog and the task sheet. The root draws `RescheduleMenu`; the pages use the rest.
// Not built yet: the menu draws nothing and only closes itself on Escape while open.
import type { RescheduleMenuProps } from '../app/viewProps';
import { useEscapeClose } from '../app/overlay';
import './cards.css';

export function RescheduleMenu({ anchor, onClose }: RescheduleMenuProps) {
  useEscapeClose(anchor !== null, onClose);
  return null;
}
