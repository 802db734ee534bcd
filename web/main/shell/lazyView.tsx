// A page or overlay whose code is a module of its own, loaded when it is first drawn (or when
// `load` is called, as the prefetch after the start does), so that the page script parses only
// what the first screen draws. Once the module is in, the view draws its component at once,
// as a statically imported one would; until then it draws `waiting` (nothing, or the bare page
// frame), and draws the component as soon as the module resolves. A module that does not load
// (embedded, so it should not happen) is logged; the view stays as it was and the next drawing
// tries again.
import type { ComponentType, FunctionComponent } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { logWarn } from '../../ui/logHelpers';

export interface LazyView<P> extends FunctionComponent<P> {
  /** Loads the module once; settles when the view draws its component (never rejects). */
  load(): Promise<void>;
  /** True once the module is in. */
  loaded(): boolean;
}

export interface LazyViewOptions<P> {
  /** Drawn until the module is in; nothing when not given. */
  waiting?: ComponentType<P>;
  /** Whether these props need the component (an overlay that is closed does not); always when not given. */
  needed?: (props: P) => boolean;
}

export function lazyView<P extends object>(
  name: string,
  importer: () => Promise<ComponentType<P>>,
  { waiting: Waiting, needed }: LazyViewOptions<P> = {},
): LazyView<P> {
  let component: ComponentType<P> | null = null;
  let pending: Promise<void> | null = null;

  const load = (): Promise<void> => {
    if (component) return Promise.resolve();
    pending ??= importer().then(
      (c) => {
        component = c;
      },
      (e: unknown) => {
        pending = null;
        logWarn('[main]', `the code of ${name} did not load`, e);
      },
    );
    return pending;
  };

  function View(props: P) {
    const [, drawAgain] = useState(0);
    const wanted = !component && (!needed || needed(props));
    useEffect(() => {
      if (!wanted) return;
      let alive = true;
      void load().then(() => {
        if (alive && component) drawAgain((n) => n + 1);
      });
      return () => {
        alive = false;
      };
    }, [wanted]);
    const Component = component;
    if (Component) return <Component {...props} />;
    return Waiting ? <Waiting {...props} /> : null;
  }
  View.displayName = `Lazy(${name})`;

  return Object.assign(View as FunctionComponent<P>, { load, loaded: () => component !== null });
}

/**
 * Loads the views one after another, each when the page is idle, so that no input waits behind
 * more than one module's parsing. Settles once all are in (or failed, logged).
 */
export async function loadInTurn(views: readonly Pick<LazyView<never>, 'load' | 'loaded'>[], idle: () => Promise<void>): Promise<void> {
  for (const view of views) {
    if (view.loaded()) continue;
    await idle();
    await view.load();
  }
}
