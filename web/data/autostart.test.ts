import { AUTOSTART_TOUCHED_KEY, createAutostart, type Autostart, type AutostartService, type TouchedStore } from './autostart';

class FakeAutostart implements AutostartService {
  on = false;
  failSet: string | null = null;
  failRead: string | null = null;
  calls: string[] = [];
  async isEnabled(): Promise<boolean> {
    if (this.failRead) throw this.failRead;
    return this.on;
  }
  async enable(): Promise<void> {
    this.calls.push('enable');
    if (this.failSet) throw this.failSet;
    this.on = true;
  }
  async disable(): Promise<void> {
    this.calls.push('disable');
    if (this.failSet) throw this.failSet;
    this.on = false;
  }
}

class MapStore implements TouchedStore {
  readonly map = new Map<string, string>();
  failRead = false;
  getItem(key: string): string | null {
    if (this.failRead) throw new Error('storage gone');
    return this.map.get(key) ?? null;
  }
  setItem(key: string, value: string): void {
    this.map.set(key, value);
  }
}

let service: FakeAutostart;
let store: MapStore;
let warn: ReturnType<typeof vi.spyOn>;
let autostart: Autostart;

const ensureAutostartDefault = () => autostart.ensureAutostartDefault();
const setAutostart = (on: boolean) => autostart.setAutostart(on);
const toggleAutostart = () => autostart.toggleAutostart();
const isAutostartEnabled = () => autostart.isAutostartEnabled();

beforeEach(() => {
  service = new FakeAutostart();
  store = new MapStore();
  autostart = createAutostart(service, store);
  warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
});
afterEach(() => {
  warn.mockRestore();
});

const warnings = (): string[] => warn.mock.calls.map((c: unknown[]) => String(c[0]));

describe('start at login', () => {
  it('is switched on at the first start only; the user switching it off stands', async () => {
    expect(await ensureAutostartDefault()).toBe(true);
    expect(service.on).toBe(true);
    expect(store.map.get(AUTOSTART_TOUCHED_KEY)).toBe('1');

    expect(await setAutostart(false)).toBe(true);
    expect(await ensureAutostartDefault()).toBe(false);
    expect(service.calls).toEqual(['enable', 'disable']);
  });

  it('writes nothing when it is already on at the first start', async () => {
    service.on = true;
    expect(await ensureAutostartDefault()).toBe(true);
    expect(service.calls).toEqual([]);
    expect(store.map.size).toBe(0);
  });

  it('tries again at the next start when switching on fails', async () => {
    service.failSet = 'blocked by policy';
    expect(await ensureAutostartDefault()).toBe(false);
    expect(store.map.size).toBe(0);
    expect(warnings()).toEqual(['[autostart] set true failed: blocked by policy']);
    service.failSet = null;
    expect(await ensureAutostartDefault()).toBe(true);
    expect(service.calls).toEqual(['enable', 'enable']);
  });

  it('never switches on without web storage, or when the key cannot be read', async () => {
    autostart = createAutostart(service, null);
    expect(await ensureAutostartDefault()).toBe(false);
    autostart = createAutostart(service, store);
    store.failRead = true;
    expect(await ensureAutostartDefault()).toBe(false);
    expect(service.calls).toEqual([]);
    expect(warnings()).toEqual(['[autostart] read touched failed: storage gone']);
  });

  it('toggles, answering the state after the attempt', async () => {
    expect(await toggleAutostart()).toBe(true);
    expect(await toggleAutostart()).toBe(false);
    service.failSet = 'denied';
    expect(await toggleAutostart()).toBe(false);
    service.failRead = 'no service';
    expect(await isAutostartEnabled()).toBe(false);
    expect(warnings()).toEqual(['[autostart] set true failed: denied', '[autostart] isEnabled failed: no service']);
  });
});
