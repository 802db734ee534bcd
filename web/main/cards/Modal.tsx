// The confirmation dialog: a dimmed layer with a title, a message and two buttons. It keeps no
// state; the page that shows it decides when it is open and closes it from its own handlers.
// While shown it keeps the keyboard (see ui/layer): the focus starts on the cancel button, Tab
// goes round the two buttons, what is under it is inert, and Escape cancels.
import { useId, useRef } from 'preact/hooks';
import { useLayer } from '../../ui/layer';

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
  const cover = useRef<HTMLDivElement>(null);
  const box = useRef<HTMLDivElement>(null);
  useLayer(open, box, { onEscape: onCancel }, cover);
  if (!open) return null;
  return (
    <div ref={cover} class="modal" onClick={() => onCancel()}>
      <div
        ref={box}
        class="modal__box"
        role="alertdialog"
        aria-modal="true"
        aria-labelledby={titleId}
        aria-describedby={msgId}
        tabIndex={-1}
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
