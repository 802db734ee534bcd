// The toast on screen: one at a time, the newest replacing the shown one; every toast takes the
// next id of one counter (plain and undo toasts alike).
import { useCallback, useRef, useState, type MutableRef } from 'preact/hooks';
import { emptyToast, type ToastAction, type ToastState } from './appContext';

export interface ToastControl {
  toast: ToastState;
  /** Shows a toast and answers its id. */
  showToast(msg: string, action?: ToastAction | null): number;
  /** The context's `toast`: a plain toast. */
  toastText(msg: string): void;
  dismiss(): void;
  /** Clears the toast only while it is still the one with this id. */
  clearToastIf(id: number): void;
}

export function useToast(alive: MutableRef<boolean>): ToastControl {
  const [toast, setToast] = useState<ToastState>(emptyToast);
  const counter = useRef(0);
  const showToast = useCallback((msg: string, action: ToastAction | null = null): number => {
    counter.current += 1;
    const id = counter.current;
    if (alive.current) setToast({ id, msg, action });
    return id;
  }, []);
  const toastText = useCallback((msg: string) => {
    showToast(msg);
  }, []);
  const dismiss = useCallback(() => setToast(emptyToast), []);
  const clearToastIf = useCallback((id: number) => {
    if (alive.current) setToast((t) => (t.id === id ? emptyToast : t));
  }, []);
  return { toast, showToast, toastText, dismiss, clearToastIf };
}
