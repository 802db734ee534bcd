// The shared task kit of the main window: the task card, the reschedule menu, the confirm
// dialog, the empty state, the selection bar, the colour and field functions.
import './cards.css';

export { TaskCard, PENDING_OPEN_MS, LONG_PRESS_MS, TITLE_MAX, type TaskCardProps, type TaskCardCategory } from './TaskCard';
export {
  RescheduleMenu,
  RESCHEDULE_ITEMS,
  placeMenu,
  placeMenuInWindow,
  type RescheduleMenuProps,
  type RescheduleChoice,
  type MenuPosition,
} from './RescheduleMenu';
export { Modal, ConfirmDialog, type ModalProps } from './Modal';
export { EmptyState, type EmptyStateProps } from './EmptyState';
export { MoreRow, moreText, type MoreRowProps } from './MoreRow';
export { PageSelectionBar, SelectionBar, type PageSelectionBarProps, type SelectionBarProps } from './SelectionBar';
export { priorityColor, colorTokenValue, tokenColor, categoryKeyColor } from './colors';
export { pad2, dateFieldText, timeFieldText, dateFromField, parseTimeField, withFieldTime, type FieldTime } from './fields';
export { isLate, cardCountdown, COUNTDOWN_HORIZON_MS, type CardCountdown } from './cardRules';
export { hasSelectionModifier, outOfReach } from './keys';
