// Fills a list area that has nothing to show: a sentence, an optional hint and an optional action.

export interface EmptyStateProps {
  main: string;
  sub?: string;
  action?: string;
  onAction?: () => void;
}

export function EmptyState({ main, sub, action, onAction }: EmptyStateProps) {
  return (
    <div class="empty">
      <div class="empty__icon" aria-hidden="true">
        ◌
      </div>
      <div class="empty__main">{main}</div>
      {sub ? <div class="empty__sub">{sub}</div> : null}
      {action && onAction ? (
        <button type="button" class="empty__action" onClick={() => onAction()}>
          {action}
        </button>
      ) : null}
    </div>
  );
}
