// Shown while tasks are selected: the count with "全选" and "取消" at the top of the page, and
// the batch toolbar fixed above the tab bar. The selection and its operations live in the root;
// `PageSelectionBar` wires them to the bar for a page's task list.
import { useApp } from '../app/appContext';

export interface SelectionBarProps {
  count: number;
  allSelected: boolean;
  /** A batch operation is running. */
  busy: boolean;
  onCancel: () => void;
  onSelectAll: () => void;
  onComplete: () => void;
  onRescheduleTomorrow: () => void;
  onDelete: () => void;
}

export function SelectionBar(props: SelectionBarProps) {
  const { count, allSelected, busy } = props;
  const idle = busy || count <= 0;
  return (
    <>
      <div class="selbar" role="status" aria-live="polite">
        <span class="selbar__count">{'已选 ' + count + ' 项'}</span>
        <button type="button" class="selbar__btn" disabled={busy} onClick={() => props.onSelectAll()}>
          {allSelected ? '取消全选' : '全选'}
        </button>
        <button type="button" class="selbar__btn" onClick={() => props.onCancel()}>
          取消
        </button>
      </div>
      <div class="selact" role="toolbar" aria-label="批量操作" aria-busy={busy ? 'true' : undefined}>
        <button type="button" class="selact__btn selact__btn--primary" disabled={idle} onClick={() => props.onComplete()}>
          完成
        </button>
        <button type="button" class="selact__btn" disabled={idle} onClick={() => props.onRescheduleTomorrow()}>
          改期·明天
        </button>
        <button type="button" class="selact__btn selact__btn--danger" disabled={idle} onClick={() => props.onDelete()}>
          删除
        </button>
        <button type="button" class="selact__btn" onClick={() => props.onCancel()}>
          取消
        </button>
      </div>
    </>
  );
}

export interface PageSelectionBarProps {
  /** The tasks the page shows, in order: what 全选 selects. */
  visibleIds: readonly number[];
  /** Runs a batch operation and reports its failure in the page's words. */
  guard: (what: string, work: () => Promise<unknown>) => void;
}

/** The selection bar of a page's task list over the root's selection; nothing while none is selected. */
export function PageSelectionBar({ visibleIds, guard }: PageSelectionBarProps) {
  const app = useApp();
  const { selection } = app;
  if (selection.length === 0) return null;
  return (
    <SelectionBar
      count={selection.length}
      allSelected={visibleIds.length > 0 && visibleIds.every((id) => selection.includes(id))}
      busy={app.selectBusy}
      onCancel={app.clearSelection}
      onSelectAll={() => app.selectAllToggle(visibleIds)}
      onComplete={() => guard('complete selected', app.completeSelected)}
      onRescheduleTomorrow={() => guard('reschedule selected', app.rescheduleSelectedTomorrow)}
      onDelete={() => guard('delete selected', app.deleteSelected)}
    />
  );
}
