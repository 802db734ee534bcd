// A date ("YYYY-MM-DD") or time ("HH:MM") field of the editor. It shows the page's value in that
// fixed form whatever the system's locale, and hands the typed text to the page as soon as it is
// a whole date or time, on Enter, and when the field is left; a text that is neither empty nor
// valid is dropped when the field is left, and the field shows the page's value again.
import { useState } from 'preact/hooks';
import { dateFromField, parseTimeField } from '../cards/fields';

export type FieldKind = 'date' | 'time';

export interface FieldTextProps {
  id?: string;
  kind: FieldKind;
  /** The page's value as field text ("" for none). */
  value: string;
  /** Receives a whole value, or "" when the field was emptied. */
  onCommit: (text: string) => void;
  disabled?: boolean;
  class?: string;
  label?: string;
}

const PLACEHOLDER: Record<FieldKind, string> = { date: 'YYYY-MM-DD', time: 'HH:MM' };
const MAX_LENGTH: Record<FieldKind, number> = { date: 10, time: 5 };

/** The text as the page reads it: a date written with "/" or "." is read like one with "-". */
export function fieldTextOf(kind: FieldKind, typed: string): string {
  const t = typed.trim();
  return kind === 'date' ? t.replace(/[/.]/g, '-') : t.replace('：', ':');
}

/** A whole value of its kind. */
export function isWholeField(kind: FieldKind, text: string): boolean {
  return kind === 'date' ? dateFromField(text, 1) > 0 : parseTimeField(text) !== null;
}

export function FieldText({ id, kind, value, onCommit, disabled, label, class: cls }: FieldTextProps) {
  // What is being typed; null shows the page's value.
  const [draft, setDraft] = useState<string | null>(null);

  /** Leaving the field (or Enter): a whole or empty text goes to the page, anything else is dropped. */
  const finish = (typed: string) => {
    const text = fieldTextOf(kind, typed);
    if ((text === '' || isWholeField(kind, text)) && text !== value) onCommit(text);
    setDraft(null);
  };

  return (
    <input
      id={id}
      type="text"
      class={cls}
      inputMode="numeric"
      autoComplete="off"
      spellcheck={false}
      placeholder={PLACEHOLDER[kind]}
      maxLength={MAX_LENGTH[kind]}
      aria-label={label}
      disabled={disabled}
      value={draft ?? value}
      onBlur={(e) => finish(e.currentTarget.value)}
      onInput={(e) => {
        const typed = e.currentTarget.value;
        setDraft(typed);
        const text = fieldTextOf(kind, typed);
        // A whole value applies at once (so the save key sees it); an emptied field waits until it is left.
        if (text !== '' && isWholeField(kind, text) && text !== value) onCommit(text);
      }}
      onKeyDown={(e) => {
        if (e.key !== 'Enter') return;
        e.preventDefault();
        finish(e.currentTarget.value);
      }}
    />
  );
}
