// A date ("YYYY-MM-DD") or time ("HH:MM") field of the editor. It shows the page's value in that
// fixed form whatever the system's locale, and hands the typed text to the page as soon as it is
// a whole date or time, on Enter, and when the field is left; a text that is neither empty nor
// valid is refused when the field is left (with a short message: a day that does not exist, such
// as 2027-02-30, is never rolled over into the next month), and the field shows the page's value
// again. A page's save asks its fields first (`FieldChecks`): the text a field holds but has not
// taken yet is refused the same way, or, for an emptied field, taken.
import { useEffect, useRef, useState } from 'preact/hooks';
import { dateFieldProblem, dateFromField, parseTimeField } from '../cards/fields';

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
  /** Told, with a short message, when a text that is not a date or time is refused. */
  onRefuse?: (message: string) => void;
  /** The page's fields that its save asks first; the field joins them while it is shown. */
  checks?: FieldChecks;
}

/** Typed text a field holds and has not taken. */
export interface HeldText {
  input: HTMLInputElement;
  /** Why the text is refused; "" for an emptied field, which `take` hands to the page. */
  refusal: string;
  take: () => void;
}

/** The date and time fields of a page, each saying what it holds (null: nothing). */
export type FieldChecks = Set<() => HeldText | null>;

/** What the page's fields hold, in the order they joined. */
export function heldTexts(checks: FieldChecks): HeldText[] {
  return [...checks].flatMap((check) => check() ?? []);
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

/** The message that refuses a text of the field; "" for an empty or whole one. */
export function fieldRefusal(kind: FieldKind, text: string): string {
  if (text === '' || isWholeField(kind, text)) return '';
  if (kind === 'time') return '时间请写成 HH:MM，例如 09:30';
  return dateFieldProblem(text) === 'missing' ? '没有这一天：' + text : '日期请写成 YYYY-MM-DD，例如 2025-03-09';
}

export function FieldText({ id, kind, value, onCommit, disabled, label, class: cls, onRefuse, checks }: FieldTextProps) {
  // What is being typed; null shows the page's value.
  const [draft, setDraft] = useState<string | null>(null);
  const input = useRef<HTMLInputElement>(null);

  /** Leaving the field (or Enter): a whole or empty text goes to the page, anything else is refused. */
  const finish = (typed: string) => {
    const text = fieldTextOf(kind, typed);
    const refusal = fieldRefusal(kind, text);
    if (refusal !== '') onRefuse?.(refusal);
    else if (text !== value) onCommit(text);
    setDraft(null);
  };

  // A whole value was taken as it was typed; what is left is refused text or an emptied field.
  const held = (): HeldText | null => {
    if (draft === null || !input.current) return null;
    const text = fieldTextOf(kind, draft);
    if (text === '') return value === '' ? null : { input: input.current, refusal: '', take: () => finish(draft) };
    const refusal = fieldRefusal(kind, text);
    return refusal === '' ? null : { input: input.current, refusal, take: () => undefined };
  };
  const heldRef = useRef(held);
  heldRef.current = held;
  useEffect(() => {
    if (!checks) return;
    const check = () => heldRef.current();
    checks.add(check);
    return () => void checks.delete(check);
  }, [checks]);

  return (
    <input
      ref={input}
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
