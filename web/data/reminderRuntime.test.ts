import { toggleTaskDone } from './completion';
import { createNotifier, type NotificationRequest, type NotificationService } from './notifier';
import {
  HIDDEN_NOTICE_BODY,
  HIDDEN_NOTICE_TITLE,
  createReminderHost,
  onReminderOpen,
  onTrayNewTask,
  type ReminderHost,
  type ReminderRuntime,
} from './reminderRuntime';
import { SqlReminderSource } from './reminderSource';
import { defaultTask } from './task';
import { FakeClock, settle } from './testing/fakeClock';
import { FakeEvents } from './testing/fakeEvents';
import { local, openTestDb, useTimeZone, type TestDb } from './testing/harness';

useTimeZone('Asia/Shanghai');

const MIN = 60_000;

class Service implements NotificationService {
  permission = true;
  serverChange: (() => void) | null = null;
  sent: NotificationRequest[] = [];
  action: ((a: { actionId: string; notification: { id?: unknown } | null }) => void) | null = null;
  unregistered = 0;
  async isPermissionGranted(): Promise<unknown> {
    return this.permission;
  }
  async requestPermission(): Promise<unknown> {
    return 'granted';
  }
  sendNotification(request: NotificationRequest): void {
    this.sent.push(request);
  }
  async onServerChange(handler: () => void) {
    this.serverChange = handler;
    return () => undefined;
  }
  async onAction(handler: (a: { actionId: string; notification: { id?: unknown } | null }) => void) {
    this.action = handler;
    return {
      unregister: async () => {
        this.unregistered += 1;
      },
    };
  }
}

let t: TestDb;
let clock: FakeClock;
let service: Service;
let events: FakeEvents;
let order: string[];
let autostartToggles: number;
let warn: ReturnType<typeof vi.spyOn>;
let host: ReminderHost | null;

const currentReminderRuntime = (): ReminderRuntime | null => host?.current() ?? null;

beforeEach(async () => {
  t = await openTestDb();
  clock = new FakeClock(local(2026, 3, 10, 12, 0));
  service = new Service();
  events = new FakeEvents();
  order = [];
  autostartToggles = 0;
  host = null;
  warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
});
afterEach(async () => {
  currentReminderRuntime()?.stop();
  warn.mockRestore();
  await t.close();
});

function start(): Promise<ReminderRuntime> {
  const notifier = createNotifier(service);
  const query = notifier.queryPermission.bind(notifier);
  notifier.queryPermission = async () => {
    order.push('permission');
    return query();
  };
  host ??= createReminderHost({
    notifier,
    source: new SqlReminderSource(async () => t.db),
    scheduler: {
      now: clock.now,
      monotonic: clock.monotonic,
      timezoneOffset: clock.timezoneOffset,
      setTimer: clock.setTimer,
      clearTimer: clock.clearTimer,
      log: () => undefined,
    },
    events,
    ensureAutostartDefault: async () => {
      order.push('autostart');
      return true;
    },
    toggleAutostart: async () => {
      autostartToggles += 1;
      return true;
    },
  });
  return host.start();
}

async function addTask(title: string, dueAt: number, remindMinutes: number, extra: Record<string, unknown> = {}): Promise<number> {
  return t.repo.insert({ ...defaultTask(clock.wall), title, dueAt, remindMinutes, ...extra });
}

describe('startReminderRuntime', () => {
  it('asks permission, applies the start-at-login policy, delivers what is due, then listens', async () => {
    await addTask('missed', clock.wall - 10 * MIN, 0);
    const [a, b] = await Promise.all([start(), start()]);
    expect(a).toBe(b);
    expect(currentReminderRuntime()).toBe(a);
    // (the notifier sends on the permission it found)
    expect(order).toEqual(['permission', 'autostart']);
    expect(service.sent.map((s) => s.title)).toEqual(['missed']);
    expect(events.registered).toEqual(['mirv://tray-pause', 'mirv://tray-autostart', 'mirv://window-hidden']);
    expect(await start()).toBe(a);
  });

  it('records no runtime when a listener cannot be registered, and leaves nothing running', async () => {
    await addTask('later', clock.wall + 10 * MIN, 0);
    events.refuseListen.add('mirv://window-hidden');
    await expect(start()).rejects.toBe('event.listen not allowed');
    expect(currentReminderRuntime()).toBeNull();
    expect(clock.pending()).toEqual([]);
    expect(events.count('mirv://tray-pause') + events.count('mirv://tray-autostart')).toBe(0);
    await clock.advance(20 * MIN);
    expect(service.sent).toEqual([]);
  });

  it('stops: removes its listeners, goes on past one that fails, and is forgotten', async () => {
    events.unlistenFailure = 'gone';
    const runtime = await start();
    runtime.stop();
    expect(currentReminderRuntime()).toBeNull();
    expect(events.count('mirv://tray-pause') + events.count('mirv://window-hidden')).toBe(0);
    expect(warn.mock.calls.map((c: unknown[]) => c[0])).toEqual([
      '[reminderRuntime] unlisten failed: gone',
      '[reminderRuntime] unlisten failed: gone',
      '[reminderRuntime] unlisten failed: gone',
    ]);
  });
});

describe('a notification server that was not there at the start', () => {
  // The reminder that came due while no server answered is kept, and shown once the permission
  // is there, however the runtime learns of it; the settings show what the runtime goes by.
  it.each([
    ['the service says a server came', () => service.serverChange!()],
    ['the settings ask for the permission', () => void createNotifier(service).requestPermissionNow()],
    ['the next reminder comes due', () => undefined],
  ])('kept, then shown once when %s', async (_how, arrive) => {
    service.permission = false;
    const missed = await addTask('missed', clock.wall - 10 * MIN, 0);
    const runtime = await start();
    expect(service.sent).toEqual([]);
    expect((await t.repo.queryById(missed))!.reminderId).toBe(-1);
    const settings = createNotifier(service);
    expect(await settings.queryPermission()).toBe(false);
    const next = await addTask('next', clock.wall + MIN, 0);
    await runtime.sync(); // the data-change pass of the new task: still no server
    expect(service.sent).toEqual([]);

    service.permission = true;
    arrive();
    await settle();
    await clock.advance(MIN);
    expect(service.sent.map((r) => r.title)).toEqual(['missed', 'next']);
    expect(await settings.queryPermission()).toBe(true);
    await runtime.sync();
    expect(service.sent).toHaveLength(2);
    expect((await t.repo.queryById(missed))!.reminderId).toBe(clock.wall - 11 * MIN);
    expect((await t.repo.queryById(next))!.reminderId).toBe(clock.wall);
  });

  it('a server that goes is asked again before the next reminder, and one that is back shows it', async () => {
    const runtime = await start();
    service.permission = false;
    service.serverChange!();
    const id = await addTask('later', clock.wall + MIN, 0);
    await runtime.sync();
    await clock.advance(MIN);
    expect(service.sent).toEqual([]);
    service.permission = true;
    service.serverChange!();
    await settle();
    expect(service.sent.map((r) => r.id)).toEqual([id]);
  });
});

describe('the runtime port', () => {
  it('delivers a reminder once per fire time although the caller stores the port answer', async () => {
    const runtime = await start();
    // The editor saves a task whose reminder is already due: insert, sync, store the answer.
    const fireAt = clock.wall - 5 * MIN;
    const id = await addTask('report', fireAt, 0);
    const task = (await t.repo.queryById(id))!;
    const answer = await runtime.port.sync(task, clock.wall);
    expect(answer).toEqual({ ok: true, message: '', reminderId: fireAt });
    await t.repo.setReminderId(id, answer.reminderId);
    await runtime.sync(); // the data-change pass that follows the save
    expect(service.sent.map((s) => s.id)).toEqual([id]);

    // Completing and reopening it goes through the port twice more.
    const deps = { tasks: t.repo, tags: t.repo, reminder: runtime.port };
    await toggleTaskDone(deps, id, clock.wall);
    await toggleTaskDone(deps, id, clock.wall);
    await runtime.sync();
    expect(service.sent).toHaveLength(1);
    expect((await t.repo.queryById(id))!.reminderId).toBe(fireAt);
  });

  it('delivers the new reminder when the due changes', async () => {
    const runtime = await start();
    const id = await addTask('call', clock.wall - MIN, 0);
    await runtime.sync();
    const task = (await t.repo.queryById(id))!;
    await t.repo.update({ ...task, dueAt: clock.wall + 10 * MIN });
    const answer = await runtime.port.sync({ ...task, dueAt: clock.wall + 10 * MIN }, clock.wall);
    await t.repo.setReminderId(id, answer.reminderId);
    await clock.advance(10 * MIN);
    expect(service.sent.map((s) => s.id)).toEqual([id, id]);
    expect(await runtime.port.cancelById(answer.reminderId)).toBe(true);
  });
});

describe('tray and window events', () => {
  it('pauses at 23:00 and resumes on the second tray pause, delivering what came due', async () => {
    clock = new FakeClock(local(2026, 3, 10, 23, 0));
    const runtime = await start();
    await addTask('late', clock.wall + 20 * MIN, 0);
    events.fire('mirv://tray-pause');
    expect(runtime.isPaused()).toBe(true);
    expect(runtime.scheduler.getPausedUntil()).toBe(local(2026, 3, 11, 0, 0));
    await clock.advance(30 * MIN);
    expect(service.sent).toEqual([]);
    events.fire('mirv://tray-pause');
    await settle();
    expect(runtime.isPaused()).toBe(false);
    expect(service.sent.map((s) => s.title)).toEqual(['late']);
  });

  it('tells the tray whether reminders are paused: at the start, at each pause and resume, and when a pause ends by itself', async () => {
    clock = new FakeClock(local(2026, 3, 10, 23, 58));
    const told = () => events.emitted.filter((e) => e.event === 'mirv://reminders-paused').map((e) => e.payload);
    const runtime = await start();
    expect(told()).toEqual([false]);
    events.fire('mirv://tray-pause');
    events.fire('mirv://tray-pause');
    events.fire('mirv://tray-pause');
    await settle();
    expect(told()).toEqual([false, true, false, true]);
    // The pause ends at midnight, two minutes on: told then, not a minute later.
    await clock.advance(2 * MIN - 1);
    expect(told()).toEqual([false, true, false, true]);
    await clock.advance(1);
    expect(runtime.isPaused()).toBe(false);
    expect(told()).toEqual([false, true, false, true, false]);
    // Paused again and stopped: nothing more is told, and no check is left armed.
    events.fire('mirv://tray-pause');
    runtime.stop();
    await clock.advance(24 * 60 * MIN);
    expect(told()).toEqual([false, true, false, true, false, true]);
    expect(clock.pending()).toEqual([]);
  });

  it('a pause the event service does not take is only logged', async () => {
    events.refuseEmit = 'event.emit not allowed';
    const runtime = await start();
    events.fire('mirv://tray-pause');
    await settle();
    expect(runtime.isPaused()).toBe(true);
    expect(warn.mock.calls.map((c: unknown[]) => c[0])).toContain('[reminderRuntime] pause state not sent: event.emit not allowed');
  });

  it('toggles start at login from the tray', async () => {
    await start();
    events.fire('mirv://tray-autostart');
    events.fire('mirv://tray-autostart');
    expect(autostartToggles).toBe(2);
  });

  it('sends the notice that the program keeps running once per runtime', async () => {
    const first = await start();
    events.fire('mirv://window-hidden');
    events.fire('mirv://window-hidden');
    await settle();
    const notice = { id: 0, title: HIDDEN_NOTICE_TITLE, body: HIDDEN_NOTICE_BODY };
    expect(service.sent).toEqual([notice]);
    first.stop();
    await start();
    events.fire('mirv://window-hidden');
    await settle();
    expect(service.sent).toEqual([notice, notice]);
  });

  it('passes reminder clicks and the tray new-task item on', async () => {
    const opened: number[] = [];
    const off = await onReminderOpen((id) => opened.push(id), service);
    service.action!({ actionId: 'default', notification: { id: 12 } });
    service.action!({ actionId: 'default', notification: null });
    off();
    await settle();
    expect(opened).toEqual([12, -1]);
    expect(service.unregistered).toBe(1);

    let created = 0;
    const un = await onTrayNewTask(() => (created += 1), events);
    events.fire('mirv://tray-new-task');
    un();
    events.fire('mirv://tray-new-task');
    expect(created).toBe(1);
  });
});
