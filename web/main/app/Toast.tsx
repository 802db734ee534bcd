import { useEffect, useRef } from 'preact/hooks';

export interface ToastAction {
  label: string;
  onClick: () => void;
}

export interface ToastProps {
  message: string;
  action: ToastAction | null;
  onDismiss: () => void;
}

export const TOAST_MS = 2_400;
export const TOAST_ACTION_MS = 8_000;

export function Toast({ message, action, onDismiss }: ToastProps) {
  const dismissRef = useRef(onDismiss);
  dismissRef.current = onDismiss;
  const hasAction = action !== null && action !== undefined;

  useEffect(() => {
    if (message === '') return undefined;
    const timer = setTimeout(() => dismissRef.current(), hasAction ? TOAST_ACTION_MS : TOAST_MS);
    return () => clearTimeout(timer);
  }, [message, hasAction]);

  if (message === '') return null;
  return (
    <div class="toast" role="status">
      <span class="toast__msg">{message}</span>
      {action ? (
        <button type="button" class="toast__action" onClick={() => action.onClick()}>
          {action.label}
        </button>
      ) : null}
    </div>
  );
}
