// How the window's page is drawn, as the native half marks it: where the display's GL renderer
// runs on the CPU, a transparent window's page is drawn without compositing and its root carries
// data-page-drawing="cpu". There the widget's card is drawn opaque (its translucent parts would
// keep what closed menus left), whatever its opacity setting.
import { useEffect, useState } from 'preact/hooks';

/** Whether the page is marked as drawn on the CPU. */
export function drawnOnCpu(root: HTMLElement = document.documentElement): boolean {
  return root.dataset.pageDrawing === 'cpu';
}

/** drawnOnCpu, kept current: the mark may come after the page's first drawing. */
export function useDrawnOnCpu(): boolean {
  const [cpu, setCpu] = useState(drawnOnCpu);
  useEffect(() => {
    const root = document.documentElement;
    const watch = new MutationObserver(() => setCpu(drawnOnCpu(root)));
    watch.observe(root, { attributes: true, attributeFilter: ['data-page-drawing'] });
    setCpu(drawnOnCpu(root));
    return () => watch.disconnect();
  }, []);
  return cpu;
}
