// The 我的 page with its cards and the category management, and the task sheet it opens.
// Drawn by the tab shell in its "mine" pane; takes no props and reads the application context.
import './mine.css';

export { MineTab, type MineView } from './MinePage';
export { TaskSheet, sheetOrder, withoutTask, type TaskSheetProps } from './TaskSheet';
export { CategoryCard, useCategoryManager } from './CategoryCard';
export {
  mineCards,
  mineGroups,
  defaultMineLayout,
  normalizeMineLayout,
  loadMineLayout,
  saveMineLayout,
  moveMineCard,
  toggleMineCard,
  isMineCardVisible,
  mineCardsOfGroup,
  type MineLayout,
  type MineCardId,
} from './mineLayout';
