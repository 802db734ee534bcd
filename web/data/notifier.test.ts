import {
  clampNotificationId,
  createNotifier,
  onNotificationAction,
  type NotificationAction,
  type NotificationRequest,
  type NotificationService,
} from './notifier';
import type { ReminderItem } from './reminder';

class FakeService implements NotificationService {
  permission: unknown = true;
  requestAnswer = 'granted';
  queries = 0;
  requests = 0;
  sent: NotificationRequest[] = [];
  failQuery: string | null = null;
  failSend: string | null = null;
  serverChange: (() => void) | null = null;
  async onServerChange(handler: () => void): Promise<() => void> {
    this.serverChange = handler;
    return () => undefined;
  }
  actionHandler: ((a: { actionId: string; notification: { id?: unknown; extra?: unknown } | null }) => void) | null = null;
  async isPermissionGranted(): Promise<unknown> {
    this.queries += 1;
    if (this.failQuery) throw this.failQuery;
    return this.permission;
  }
  async requestPermission(): Promise<unknown> {
    this.requests += 1;
    if (this.requestAnswer === 'granted') this.permission = true;
    return this.requestAnswer;
  }
  sendNotification(request: NotificationRequest): void {
    if (this.failSend) throw new Error(this.failSend);
    this.sent.push(request);
  }
  async onAction(handler: (a: { actionId: string; notification: { id?: unknown; extra?: unknown } | null }) => void) {
    this.actionHandler = handler;
    return { unregister: async () => undefined };
  }
}

const item = (taskId: number): ReminderItem => ({
  taskId,
  fireAt: 1_800_000_000_000,
  dueAt: 1_800_000_000_000,
  isAllDay: true,
  remindMinutes: 0,
  title: '  交报告 ',
  note: '',
});

let warn: ReturnType<typeof vi.spyOn>;
beforeEach(() => {
  warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
});
afterEach(() => {
  warn.mockRestore();
});

const warnings = (): string[] => warn.mock.calls.map((c: unknown[]) => String(c[0]));

describe('clampNotificationId', () => {
  it.each([
    [2_147_483_646, 2_147_483_646],
    [2_147_483_647, 0],
    [12.7, 12],
    [-1, 0],
    [Number.NaN, 0],
    ['7' as unknown as number, 0],
  ])('%s → %s', (x, expected) => {
    expect(clampNotificationId(x)).toBe(expected);
  });
});

describe('Notifier', () => {
  it('sends a reminder under its task id with the title unchanged', async () => {
    const service = new FakeService();
    const n = createNotifier(service);
    expect(await n.notify(item(2_147_483_646), 1_800_000_000_000)).toBe(true);
    expect(await n.notify(item(2_147_483_647), 1_800_000_000_000)).toBe(true);
    expect(service.sent).toEqual([
      { id: 2_147_483_646, title: '  交报告 ', body: '全天' },
      { id: 0, title: '  交报告 ', body: '全天' },
    ]);
  });

  it('sends nothing while refused, and asks again before each send until it is granted', async () => {
    const service = new FakeService();
    service.permission = false;
    const n = createNotifier(service);
    expect(await n.notify(item(5), 0)).toBe(false);
    expect(await n.notifyText('a', 'b')).toBe(false);
    expect(warnings()).toEqual([
      '[notifier] permission denied, drop notification',
      '[notifier] drop task=5',
      '[notifier] permission denied, drop notification',
    ]);
    expect(service.queries).toBe(2);
    expect(service.sent).toEqual([]);
    // A server came: the next send finds it, and a granted answer is kept.
    service.permission = true;
    expect(await n.notifyText('a', 'b')).toBe(true);
    expect(await n.notifyText('c', 'd')).toBe(true);
    expect(service.queries).toBe(3);
    expect(service.sent.map((r) => r.title)).toEqual(['a', 'c']);
  });

  it('keeps an answer that is no boolean unset, so the next call asks again', async () => {
    const service = new FakeService();
    service.permission = 'maybe';
    const n = createNotifier(service);
    expect(await n.queryPermission()).toBe(false);
    expect(n.granted).toBeNull();
    service.permission = true;
    expect(await n.queryPermission()).toBe(true);
    expect(service.queries).toBe(2);
  });

  it('requests permission only when it is not granted already', async () => {
    const granted = new FakeService();
    expect(await createNotifier(granted).requestPermissionNow()).toBe(true);
    expect(granted.requests).toBe(0);

    const refused = new FakeService();
    refused.permission = false;
    refused.requestAnswer = 'denied';
    expect(await createNotifier(refused).requestPermissionNow()).toBe(false);
    expect(refused.requests).toBe(1);
  });

  it('the notifiers of one service share one answer, and its changes are told', async () => {
    const service = new FakeService();
    service.permission = false;
    const runtimeNotifier = createNotifier(service);
    const settingsNotifier = createNotifier(service);
    let told = 0;
    const off = runtimeNotifier.onPermissionChange(() => (told += 1));
    expect(await runtimeNotifier.queryPermission()).toBe(false);
    expect(await settingsNotifier.queryPermission()).toBe(false);
    expect(service.queries).toBe(1);

    // Granted from the settings: the runtime's notifier goes by it, and is told.
    expect(await settingsNotifier.requestPermissionNow()).toBe(true);
    expect(told).toBe(1);
    expect(runtimeNotifier.granted).toBe(true);
    expect(await runtimeNotifier.notifyText('t', 'b', 3)).toBe(true);
    expect(service.sent).toEqual([{ id: 3, title: 't', body: 'b' }]);

    // The service says a server went (or came): the answer is asked again at its next use.
    service.permission = false;
    service.serverChange!();
    expect(told).toBe(2);
    expect(settingsNotifier.granted).toBeNull();
    expect(await settingsNotifier.queryPermission()).toBe(false);
    expect(told).toBe(2);

    // A send that fails leaves the answer to be asked again, and tells nothing.
    service.permission = true;
    expect(await runtimeNotifier.queryPermission()).toBe(false);
    service.failSend = 'no server';
    expect(await runtimeNotifier.notifyText('t', 'b')).toBe(false);
    expect(told).toBe(3); // the send's own question found the server (refused → granted)
    expect(runtimeNotifier.granted).toBeNull();
    off();
    service.serverChange!();
    expect(told).toBe(3);
  });

  it('answers false with a warning when the service fails', async () => {
    const failing = new FakeService();
    failing.failQuery = 'bus gone';
    const a = createNotifier(failing);
    expect(await a.queryPermission()).toBe(false);
    expect(a.granted).toBe(false);
    expect(await createNotifier(failing).requestPermissionNow()).toBe(false);

    const sendFails = new FakeService();
    sendFails.failSend = 'no server';
    expect(await createNotifier(sendFails).notifyText('t', 'b')).toBe(false);
    expect(warnings()).toEqual([
      '[notifier] permission check failed: bus gone',
      '[notifier] permission request failed: bus gone',
      '[notifier] send failed: no server',
    ]);
  });

  it('keeps a reminder undelivered when the service answers that it could not show it', async () => {
    const refused = new FakeService();
    refused.sendNotification = () => Promise.reject('org.freedesktop.Notifications not available');
    expect(await createNotifier(refused).notify(item(7), 1_800_000_000_000)).toBe(false);
    expect(warnings()).toEqual(['[notifier] send failed: org.freedesktop.Notifications not available', '[notifier] drop task=7']);
  });
});

describe('onNotificationAction', () => {
  it('names the clicked notification, or -1 without one', async () => {
    const service = new FakeService();
    const got: NotificationAction[] = [];
    await onNotificationAction((a) => got.push(a), service);
    service.actionHandler!({ actionId: 'default', notification: { id: 7 } });
    service.actionHandler!({ actionId: 'default', notification: null });
    expect(got).toEqual([
      { actionId: 'default', taskId: 7 },
      { actionId: 'default', taskId: -1 },
    ]);
  });

  it('a reminder carries the store file it was read from, and its click names it', async () => {
    const service = new FakeService();
    let file = '3';
    const n = createNotifier(service, async () => file);
    expect(await n.notify(item(7), 1_799_999_000_000)).toBe(true);
    file = '';
    expect(await n.notify(item(8), 1_799_999_000_000)).toBe(true);
    expect(await n.notifyText('t', 'b')).toBe(true);
    expect(service.sent.map((r) => r.extra)).toEqual([{ file: '3' }, undefined, undefined]);

    const got: NotificationAction[] = [];
    await onNotificationAction((a) => got.push(a), service);
    for (const extra of [{ file: '3' }, { file: 3 }, 'x', null])
      service.actionHandler!({ actionId: 'default', notification: { id: 7, extra } });
    expect(got).toEqual([
      { actionId: 'default', taskId: 7, file: '3' },
      { actionId: 'default', taskId: 7 },
      { actionId: 'default', taskId: 7 },
      { actionId: 'default', taskId: 7 },
    ]);
  });
});
