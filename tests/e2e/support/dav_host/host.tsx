// Test host of the WebDAV card until the 我的 page places it: the real card over the real
// runtime (HTTP, keyring, SQL) of the page it is injected into, with its own data layer on the
// same mirv.db, drawn as a page of its own above the program's page. It notes the backup texts
// the card uploads and the toasts it shows, for the test to compare.
import { render } from 'preact';
import { useMemo, useState } from 'preact/hooks';
import type { RepoFacade } from '../../../../web/data/bootstrap';
import { AppCtxProvider, PortsProvider, type AppContextValue } from '../../../../web/main/app/appContext';
import { WebDavCard } from '../../../../web/main/backup';
import { buildMainPorts } from '../../../../web/main/start/ports';
import { createRuntime } from '../../../../web/runtime/runtime';

interface HostState {
  uploads: string[];
  toasts: string[];
  bumps: number;
  unmount(): void;
}

declare global {
  interface Window {
    __MIRV_DAV_HOST__?: { mount(): Promise<void>; state: HostState | null };
  }
}

async function mount(): Promise<void> {
  window.__MIRV_DAV_HOST__!.state?.unmount();
  const runtime = createRuntime();
  const ports = buildMainPorts(runtime);
  const repo: RepoFacade = await ports.data.openRepository();
  const state: HostState = { uploads: [], toasts: [], bumps: 0, unmount: () => undefined };
  const backupJsonText = ports.exchange.backupJsonText;
  ports.exchange.backupJsonText = async (r) => {
    const text = await backupJsonText(r);
    state.uploads.push(text);
    return text;
  };

  function Host() {
    const [tick, setTick] = useState(0);
    const value = useMemo(
      () =>
        ({
          repo,
          tick,
          bump: () => {
            state.bumps++;
            setTick((t) => t + 1);
          },
          toast: (msg: string) => state.toasts.push(msg),
          selection: [],
          selectBusy: false,
          tabbar: { slot4: 'quadrant', slot5: 'calendar' },
        }) as unknown as AppContextValue,
      [tick],
    );
    return (
      <PortsProvider ports={ports}>
        <AppCtxProvider value={value}>
          <div class="app__main dav-host__main">
            <WebDavCard />
          </div>
        </AppCtxProvider>
      </PortsProvider>
    );
  }

  const el = document.createElement('div');
  el.className = 'dav-host';
  el.setAttribute('style', 'position:fixed;inset:0;z-index:25;overflow:auto;background:var(--bg-page);padding-top:8px');
  document.body.appendChild(el);
  render(<Host />, el);
  state.unmount = () => {
    render(null, el);
    el.remove();
  };
  window.__MIRV_DAV_HOST__!.state = state;
}

window.__MIRV_DAV_HOST__ = { mount, state: null };
