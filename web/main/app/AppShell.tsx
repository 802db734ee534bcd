import type { ComponentChildren, ComponentType } from 'preact';
import { memo } from 'preact/compat';
import { useLayoutEffect, useRef } from 'preact/hooks';
import { HeldDataProvider, usePageActive } from './appContext';
import { paneOrder, tabItems, type PaneId, type TabbarSlots } from './tabbarConfig';

/** The page of each pane; a pane without one stays empty. */
export type PaneRegistry = Partial<Record<PaneId, ComponentType>>;

/**
 * A pane's page, drawn again only for what it reads of the context: a tab switch or any other
 * redraw of the root passes it by.
 */
const PaneBody = memo(function PaneBody({ page: Page }: { page: ComponentType }) {
  return <Page />;
});

export interface AppShellProps {
  tab: string;
  onSelectTab: (id: PaneId) => void;
  tabbar: TabbarSlots;
  /** The pages of the panes (the build's registry is in shell/; tests hand their own). */
  panes: PaneRegistry;
  /** A notice above the panes (a store opened read-only); nothing: none. */
  banner?: ComponentChildren;
}

/**
 * The panes and the tab bar. A pane's page is made when its tab is first shown and then stays
 * (hidden while another tab is shown), so that its state survives a tab switch. A hidden page
 * holds its data as it was: it does not reload for a change until it is shown again.
 *
 * Hidden is a class (`content-visibility: hidden`), not `display: none`: the engine keeps a
 * hidden pane's boxes, so showing it again does not build them all anew. A hidden pane is also
 * `inert`: out of the focus order, of the pointer and of every key. Under a page stacked over the
 * shell nothing is made inert (that would restyle every card of the shown pane at each opening
 * and closing of the editor): the shell is not drawn, the page covers the window, and the page
 * keeps Tab among its own controls (App, ui/layer).
 */
export function AppShell({ tab, onSelectTab, tabbar, panes, banner }: AppShellProps) {
  const items = tabItems(tabbar);
  const shown = useRef(new Set<string>());
  shown.current.add(tab);
  // False while a page is stacked over the shell.
  const onTop = usePageActive();
  // The focus leaves the shell for the page stacked over it: where it was as the shell was
  // covered, it goes back when the shell is on top again (a card opened with Enter has it after
  // the editor closes).
  const focusBefore = useRef<Element | null>(null);
  const wasOnTop = useRef(onTop);
  if (wasOnTop.current !== onTop) {
    wasOnTop.current = onTop;
    if (!onTop) focusBefore.current = document.activeElement;
  }
  useLayoutEffect(() => {
    if (!onTop) return;
    const el = focusBefore.current;
    focusBefore.current = null;
    const nowhere = document.activeElement === null || document.activeElement === document.body;
    if (nowhere && el instanceof HTMLElement && el.isConnected && el.closest('[inert]') === null) el.focus({ preventScroll: true });
  }, [onTop]);
  return (
    <div class="app" data-layer-split="">
      {banner}
      <div class="app__content" data-layer-split="">
        <div class="app__main" data-layer-split="">
          {paneOrder.map((id) => {
            const Page = panes[id];
            const current = id === tab;
            return (
              <div
                key={id}
                class={current ? 'tabpane' : 'tabpane tabpane--hidden'}
                data-pane={id}
                aria-hidden={current ? undefined : 'true'}
                inert={!current}
              >
                {Page && shown.current.has(id) ? (
                  <HeldDataProvider live={current}>
                    <PaneBody page={Page} />
                  </HeldDataProvider>
                ) : null}
              </div>
            );
          })}
        </div>
      </div>
      <nav class="tabbar" data-count={String(items.length)} data-slot4={tabbar.slot4} data-slot5={tabbar.slot5}>
        {items.map((item) => {
          const active = item.id === tab;
          return (
            <button
              key={item.id}
              type="button"
              class={active ? 'tabbar__item tabbar__item--active' : 'tabbar__item'}
              data-tab={item.id}
              aria-current={active ? 'true' : 'false'}
              onClick={() => onSelectTab(item.id)}
            >
              <span class="tabbar__icon">{item.icon}</span>
              <span class="tabbar__label">{item.label}</span>
            </button>
          );
        })}
      </nav>
    </div>
  );
}
