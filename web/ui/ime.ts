// Text fields and input methods: the Enter (or any key) that picks a candidate belongs to the
// input method, never to the field. Every field of the pages that acts on a key asks here.
import type { JSX } from 'preact';
import { useRef } from 'preact/hooks';

/**
 * Whether a key press belongs to an input-method composition (picking a candidate with Enter,
 * for one). WebKit sends the Enter that ends a composition after `compositionend`, with key code
 * 229, so the flag alone is not enough; `composing` is the caller's own record of
 * compositionstart/compositionend.
 */
export function isComposingKey(e: KeyboardEvent, composing = false): boolean {
  return composing || e.isComposing === true || e.keyCode === 229;
}

type CompositionEvent<T extends EventTarget> = JSX.TargetedCompositionEvent<T>;
type KeyEvent<T extends EventTarget> = JSX.TargetedKeyboardEvent<T>;

export interface Composition<T extends EventTarget> {
  /** Spread on the field: they keep its own record of compositionstart / compositionend. */
  handlers: {
    onCompositionStart: (e: CompositionEvent<T>) => void;
    onCompositionEnd: (e: CompositionEvent<T>) => void;
  };
  /** Whether the field is in a composition now, by its own record. */
  active(): boolean;
  /** Whether the key press belongs to a composition: the field then acts on nothing. */
  owns(e: KeyboardEvent): boolean;
  /** A key handler that runs `handler` for an Enter of the user's own; other keys pass by. */
  onEnter(handler: (e: KeyEvent<T>) => void): (e: KeyEvent<T>) => void;
}

/** A field's record of its composition; `onEnd` runs after a composition ends (the text is final). */
export function useComposition<T extends EventTarget = HTMLInputElement>(onEnd?: (e: CompositionEvent<T>) => void): Composition<T> {
  const composing = useRef(false);
  const owns = (e: KeyboardEvent) => isComposingKey(e, composing.current);
  return {
    handlers: {
      onCompositionStart: () => {
        composing.current = true;
      },
      onCompositionEnd: (e) => {
        composing.current = false;
        onEnd?.(e);
      },
    },
    active: () => composing.current,
    owns,
    onEnter: (handler) => (e) => {
      if (e.key !== 'Enter' || owns(e)) return;
      handler(e);
    },
  };
}
