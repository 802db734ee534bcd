// The row under a long list's first cards: "显示更多 · 还有 N 项". A click shows more; with `auto`
// (a list that ends its scrolling box) more are asked for as the row comes into view, and again
// after each load while it stays in view.
import type { JSX } from 'preact';
import { useRef } from 'preact/hooks';
import { useNearEnd } from './useNearEnd';

export function moreText(left: number): string {
  return '显示更多 · 还有 ' + String(left) + ' 项';
}

export interface MoreRowProps extends Omit<JSX.HTMLAttributes<HTMLButtonElement>, 'onClick' | 'ref'> {
  /** How many cards are not shown yet. */
  left: number;
  onMore: () => void;
  /** The row's text where "还有 N 项" would not tell the whole (the default is `moreText`). */
  label?: string;
  /** Ask for more as the row comes into view (the nearest `[data-scroll-box]`, else the window). */
  auto?: boolean;
}

export function MoreRow({ left, onMore, auto = false, label, class: cls, ...rest }: MoreRowProps) {
  const ref = useRef<HTMLButtonElement>(null);
  // Each load changes `left`: the row is looked at again then.
  useNearEnd(ref, onMore, auto && left > 0, left);
  if (!(left > 0)) return null;
  return (
    <button ref={ref} type="button" class={cls ?? 'list-more'} {...rest} onClick={() => onMore()}>
      {label ?? moreText(left)}
    </button>
  );
}
