import type { ComponentChildren } from 'preact';

/** The bare frame of a full page (settings, a page not built yet): the scrolling column without a tab bar. */
export function PageFrame({ children }: { children?: ComponentChildren }) {
  return (
    <div class="app">
      <div class="app__content">
        <div class="app__main">{children}</div>
      </div>
    </div>
  );
}
