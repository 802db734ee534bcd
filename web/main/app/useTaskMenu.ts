// The reschedule menu's anchor and what its choices do, and the single-task operations that
// need the repository: rename and the tray's postpone.
import { useCallback, useRef, useState } from 'preact/hooks';
import type { RepoFacade } from '../../data/bootstrap';
import {
  DATE_CLEARED_MESSAGE,
  isTitleBlank,
  rescheduledMessage,
  rescheduleTargetDay,
  retitledTask,
  TITLE_EMPTY_MESSAGE,
  tomorrowStart,
} from '../../data/edits';
import type { Bump, MenuAnchor } from './appContext';
import type { ToastControl } from './useToast';

export const RESCHEDULE_FAILED = '改期失败';

export interface TaskMenuDeps {
  currentRepo(): RepoFacade | null;
  bump: Bump;
  rescheduleTask(id: number, day: number): Promise<boolean>;
  openTask(id: number): void;
  toast: Pick<ToastControl, 'showToast'>;
}

export interface TaskMenu {
  menuAnchor: MenuAnchor | null;
  openTaskMenu(id: number, x: number, y: number): void;
  closeTaskMenu(): void;
  pickRescheduleChoice(choice: string): Promise<void>;
  /** Moves the task to tomorrow and says how it went; answers whether it was moved. */
  postponeTomorrow(id: number): Promise<boolean>;
  renameTask(id: number, title: string): Promise<boolean>;
}

export function useTaskMenu(deps: TaskMenuDeps): TaskMenu {
  const { currentRepo, bump, rescheduleTask, openTask, toast } = deps;
  const [menuAnchor, setMenuAnchor] = useState<MenuAnchor | null>(null);
  const menuRef = useRef<MenuAnchor | null>(null);
  menuRef.current = menuAnchor;

  const openTaskMenu = useCallback((id: number, x: number, y: number) => {
    const anchor = { id, x, y };
    menuRef.current = anchor;
    setMenuAnchor(anchor);
  }, []);

  const closeTaskMenu = useCallback(() => {
    menuRef.current = null;
    setMenuAnchor(null);
  }, []);

  const pickRescheduleChoice = useCallback(async (choice: string): Promise<void> => {
    const anchor = menuRef.current;
    closeTaskMenu();
    if (!anchor) return;
    if (choice === 'custom') {
      openTask(anchor.id);
      return;
    }
    if (choice === 'clear') {
      const ok = await rescheduleTask(anchor.id, 0);
      toast.showToast(ok ? DATE_CLEARED_MESSAGE : RESCHEDULE_FAILED);
      return;
    }
    const ok = await rescheduleTask(anchor.id, rescheduleTargetDay(choice, Date.now()));
    toast.showToast(ok ? rescheduledMessage(choice) : RESCHEDULE_FAILED);
  }, []);

  const postponeTomorrow = useCallback(async (id: number): Promise<boolean> => {
    const ok = await rescheduleTask(id, tomorrowStart(Date.now()));
    toast.showToast(ok ? rescheduledMessage('tomorrow') : RESCHEDULE_FAILED);
    return ok;
  }, []);

  const renameTask = useCallback(async (id: number, title: string): Promise<boolean> => {
    const r = currentRepo();
    if (!r || !(id > 0)) return false;
    const task = await r.tasks.queryById(id);
    if (!task) return false;
    if (isTitleBlank(title)) {
      toast.showToast(TITLE_EMPTY_MESSAGE);
      return false;
    }
    const next = retitledTask(task, title, Date.now());
    if (!next) return false;
    const ok = await r.tasks.update(next);
    if (ok) bump(['tasks'], [id]);
    return ok;
  }, []);

  return { menuAnchor, openTaskMenu, closeTaskMenu, pickRescheduleChoice, postponeTomorrow, renameTask };
}
