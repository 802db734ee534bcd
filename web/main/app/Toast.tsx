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
/** The characters a plain toast's 2,400 ms are enough to read. */
export const TOAST_READ_CHARS = 20;
/** The time added for each character beyond them (about six and a half a second). */
export const TOAST_MS_PER_CHAR = 150;

/**
 * How long a toast stays: 2,400 ms, 8,000 ms with an action, and for a longer text as long as
 * reading it takes, whichever is longer.
 */
export function toastMs(message: string, hasAction: boolean): number {
  const chars = [...message].length;
  const reading = TOAST_MS + Math.max(0, chars - TOAST_READ_CHARS) * TOAST_MS_PER_CHAR;
  return Math.max(hasAction ? TOAST_ACTION_MS : TOAST_MS, reading);
}

export function Toast({ message, action, onDismiss }: ToastProps) {
  const dismissRef = useRef(onDismiss);
  dismissRef.current = onDismiss;
  const hasAction = action !== null && action !== undefined;

  useEffect(() => {
    if (message === '') return undefined;
    const timer = setTimeout(() => dismissRef.current(), toastMs(message, hasAction));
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
