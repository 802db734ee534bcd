// Shown while tasks are selected: the count with "全选" and "取消" at the top of the page, and
// the batch toolbar fixed above the tab bar. The selection and its operations live in the root.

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
