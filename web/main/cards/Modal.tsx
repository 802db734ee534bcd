// The confirmation dialog: a dimmed layer with a title, a message and two buttons. It keeps no
// state and handles no keys; the page that shows it decides when it is open and closes it from
// its own handlers.
import { useId } from 'preact/hooks';

export interface ModalProps {
  open: boolean;
  title: string;
  /** Line breaks in the message are shown as line breaks. */
  message: string;
  confirmText?: string;
  cancelText?: string;
  /** The confirm button in the danger colour (destructive actions). */
  danger?: boolean;
  onConfirm: () => void;
  onCancel: () => void;
}

export function Modal({ open, title, message, confirmText, cancelText, danger, onConfirm, onCancel }: ModalProps) {
  const titleId = useId();
  const msgId = useId();
  if (!open) return null;
  return (
    <div class="modal" onClick={() => onCancel()}>
      <div
        class="modal__box"
        role="alertdialog"
        aria-modal="true"
        aria-labelledby={titleId}
        aria-describedby={msgId}
        onClick={(e) => e.stopPropagation()}
      >
        <div class="modal__title" id={titleId}>
          {title}
        </div>
        <div class="modal__msg" id={msgId}>
          {message}
        </div>
        <div class="modal__actions">
          <button type="button" class="modal__btn" onClick={() => onCancel()}>
            {cancelText ?? '取消'}
          </button>
          <button
            type="button"
            class={danger ? 'modal__btn modal__btn--danger' : 'modal__btn modal__btn--primary'}
            onClick={() => onConfirm()}
          >
            {confirmText ?? '确定'}
          </button>
        </div>
      </div>
    </div>
  );
}

/** The same dialog under the name the pages call it by. */
export const ConfirmDialog = Modal;
