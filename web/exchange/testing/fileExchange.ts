// The exchange as the card and facade tests use it: over a file platform of the test's own,
// with the desktop's ports quiet (no permission to notify, no start at login, no network, the
// WebDAV password and settings in memory); `over` replaces any of them.
import { createExchange, type Exchange, type ExchangePorts } from '../exchange';
import type { FilePlatform } from '../fileGateway';

export function fileExchange(files: FilePlatform, over: Partial<ExchangePorts> = {}): Exchange {
  return createExchange({
    invoke: (async () => null) as never,
    files,
    notifier: { queryPermission: async () => false, requestPermissionNow: async () => false },
    autostart: { isAutostartEnabled: async () => false, setAutostart: async () => false },
    http: async () => {
      throw new Error('no network in this test');
    },
    keyring: null,
    storage: null,
    ...over,
  });
}
