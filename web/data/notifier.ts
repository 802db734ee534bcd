// The data layer's gateway to the system notification service: the permission answer (asked
// once and kept), reminders and plain texts sent under a numeric id, and clicks on
// notifications turned into the task they name.
import { logWarn } from './log';
import { reminderBody, reminderTitle, type ReminderItem } from './reminder';

const TAG = '[notifier]';
export const NOTIFICATION_ID_MAX = 2_147_483_646;

export interface NotificationAction {
  actionId: string;
  /** The id of the notification acted on (a reminder's task id); -1 without a notification. */
  taskId: number;
  /** The store file the reminder's task was read from, when the notification said. */
  file?: string;
}

export interface NotificationRequest {
  id: number;
  title: string;
  body: string;
  extra?: { file: string };
}

export interface ActionListener {
  unregister(): Promise<void>;
}

/** The notification service as the notifier uses it (the runtime's, or a stand-in in tests). */
export interface NotificationService {
  isPermissionGranted(): Promise<unknown>;
  requestPermission(): Promise<unknown>;
  /** A returned promise settles with the service's answer: rejected when nothing was shown. */
  sendNotification(request: NotificationRequest): void | Promise<unknown>;
  onAction(
    handler: (action: { actionId: string; notification: { id?: unknown; extra?: unknown } | null }) => void,
  ): Promise<ActionListener>;
}

export function clampNotificationId(x: number): number {
  if (typeof x !== 'number' || !Number.isFinite(x) || x < 0 || x > NOTIFICATION_ID_MAX) return 0;
  return Math.floor(x);
}

// Raised whenever a permission request has been answered on any notifier of the same service.
// Each notifier keeps its own cached answer, but one cached before the latest request is asked
// again, so a permission granted from the settings page reaches the reminder runtime's notifier.
interface PermissionEpoch {
  value: number;
}
const epochs = new WeakMap<NotificationService, PermissionEpoch>();

function epochOf(service: NotificationService): PermissionEpoch {
  let e = epochs.get(service);
  if (!e) {
    e = { value: 0 };
    epochs.set(service, e);
  }
  return e;
}

export class Notifier {
  /** The cached permission answer; null = not asked yet. */
  granted: boolean | null = null;
  private epoch = 0;
  private readonly service: NotificationService;
  private readonly requests: PermissionEpoch;
  private readonly fileNow: (() => Promise<string>) | null;

  /**
   * `fileNow` answers the store file reminders are read from now (`DatabaseHandle.file`): a
   * reminder carries it, so that its click is not taken as of another file put in its place.
   */
  constructor(service: NotificationService, fileNow?: () => Promise<string>) {
    this.service = service;
    this.requests = epochOf(service);
    this.fileNow = fileNow ?? null;
  }

  async queryPermission(): Promise<boolean> {
    if (this.granted !== null && this.epoch === this.requests.value) return this.granted;
    const epoch = this.requests.value;
    try {
      const answer = await this.service.isPermissionGranted();
      // Only a boolean is kept; anything else counts as not granted and is asked again.
      this.granted = typeof answer === 'boolean' ? answer : null;
      this.epoch = epoch;
      return answer === true;
    } catch (e) {
      logWarn(TAG, 'permission check failed', e);
      this.granted = false;
      this.epoch = epoch;
      return false;
    }
  }

  ensurePermission(): Promise<boolean> {
    return this.queryPermission();
  }

  async requestPermissionNow(): Promise<boolean> {
    this.resetPermissionCache();
    try {
      let ok: boolean;
      if ((await this.service.isPermissionGranted()) === true) ok = true;
      else ok = (await this.service.requestPermission()) === 'granted';
      this.requests.value += 1;
      this.granted = ok;
      this.epoch = this.requests.value;
      return ok;
    } catch (e) {
      logWarn(TAG, 'permission request failed', e);
      this.granted = false;
      this.epoch = this.requests.value;
      return false;
    }
  }

  resetPermissionCache(): void {
    this.granted = null;
  }

  async notify(item: ReminderItem, now: number): Promise<boolean> {
    let file = '';
    if (this.fileNow) file = await this.fileNow().catch(() => '');
    const sent = await this.notifyText(reminderTitle(item), reminderBody(item, now), clampNotificationId(item.taskId), file);
    if (!sent) console.warn(TAG + ' drop task=' + String(item.taskId));
    return sent;
  }

  async notifyText(title: string, body: string, id = 0, file = ''): Promise<boolean> {
    if ((await this.ensurePermission()) !== true) {
      console.warn(TAG + ' permission denied, drop notification');
      return false;
    }
    try {
      // A reminder counts as delivered only once the service has shown it.
      const request: NotificationRequest = { id: clampNotificationId(id), title, body };
      if (file !== '') request.extra = { file };
      await this.service.sendNotification(request);
      return true;
    } catch (e) {
      logWarn(TAG, 'send failed', e);
      return false;
    }
  }
}

export function createNotifier(service: NotificationService, fileNow?: () => Promise<string>): Notifier {
  return new Notifier(service, fileNow);
}

/** Calls `handler` for each action on a notification; the handle's `unregister` removes it. */
export function onNotificationAction(handler: (action: NotificationAction) => void, service: NotificationService): Promise<ActionListener> {
  return service.onAction((event) => {
    const n = event.notification;
    const id = n && typeof n.id === 'number' ? n.id : -1;
    const extra = n?.extra;
    const file = extra !== null && typeof extra === 'object' ? (extra as { file?: unknown }).file : undefined;
    handler(typeof file === 'string' ? { actionId: event.actionId, taskId: id, file } : { actionId: event.actionId, taskId: id });
  });
}
