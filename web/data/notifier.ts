// The data layer's gateway to the system notification service: the permission answer, reminders
// and plain texts sent under a numeric id, and clicks on notifications turned into the task they
// name. The permission is whether a notification server answers, which changes as servers come
// and go: every notifier of one service shares one answer (what the settings show is what the
// reminders go by), a refusal is asked again before each send, and the service's word of a
// server coming or going clears it.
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
  /** Calls `handler` whenever a notification server comes or goes; absent: the service tells nothing. */
  onServerChange?(handler: () => void): Promise<() => void>;
}

export function clampNotificationId(x: number): number {
  if (typeof x !== 'number' || !Number.isFinite(x) || x < 0 || x > NOTIFICATION_ID_MAX) return 0;
  return Math.floor(x);
}

/** The permission answer that the notifiers of one service share, and who hears of its changes. */
interface PermissionState {
  /** null: not asked yet, or to be asked again. */
  granted: boolean | null;
  listeners: Set<() => void>;
  /** Whether the service's word of servers coming and going is listened to. */
  watching: boolean;
}
const states = new WeakMap<NotificationService, PermissionState>();

function stateOf(service: NotificationService): PermissionState {
  let st = states.get(service);
  if (!st) {
    st = { granted: null, listeners: new Set(), watching: false };
    states.set(service, st);
  }
  return st;
}

function tell(st: PermissionState): void {
  for (const listener of [...st.listeners]) {
    try {
      listener();
    } catch (e) {
      logWarn(TAG, 'permission listener failed', e);
    }
  }
}

/**
 * Keeps an answer: only a boolean (anything else counts as not granted and is asked again). A
 * change from the answer kept `before` between granted and refused is told; an answer after none
 * is not (the word that cleared it was told already).
 */
function keep(st: PermissionState, answer: unknown, before: boolean | null = st.granted): void {
  st.granted = typeof answer === 'boolean' ? answer : null;
  if (before !== null && st.granted !== null && before !== st.granted) tell(st);
}

export class Notifier {
  private readonly service: NotificationService;
  private readonly state: PermissionState;
  private readonly fileNow: (() => Promise<string>) | null;

  /**
   * `fileNow` answers the store file reminders are read from now (`DatabaseHandle.file`): a
   * reminder carries it, so that its click is not taken as of another file put in its place.
   */
  constructor(service: NotificationService, fileNow?: () => Promise<string>) {
    this.service = service;
    this.state = stateOf(service);
    this.fileNow = fileNow ?? null;
  }

  /** The permission answer shared by the service's notifiers; null = not asked yet. */
  get granted(): boolean | null {
    return this.state.granted;
  }

  /** The answer kept, or the service's when none is. */
  async queryPermission(): Promise<boolean> {
    if (this.state.granted !== null) return this.state.granted;
    return this.ask();
  }

  private async ask(): Promise<boolean> {
    try {
      const answer = await this.service.isPermissionGranted();
      keep(this.state, answer);
      return answer === true;
    } catch (e) {
      logWarn(TAG, 'permission check failed', e);
      keep(this.state, false);
      return false;
    }
  }

  /**
   * Calls `listener` whenever the answer may have changed: a server came or went (the answer is
   * then asked again at its next use), or an answer differed from the one kept. Answers the remover.
   */
  onPermissionChange(listener: () => void): () => void {
    const st = this.state;
    st.listeners.add(listener);
    if (!st.watching && this.service.onServerChange) {
      st.watching = true;
      this.service
        .onServerChange(() => {
          st.granted = null;
          tell(st);
        })
        .catch((e: unknown) => {
          st.watching = false;
          logWarn(TAG, 'server watch failed', e);
        });
    }
    return () => void st.listeners.delete(listener);
  }

  /** Whether a notification may be sent now: a refusal kept is asked again (a server may have come since). */
  async ensurePermission(): Promise<boolean> {
    if (this.state.granted === true) return true;
    return this.ask();
  }

  async requestPermissionNow(): Promise<boolean> {
    const before = this.state.granted;
    this.resetPermissionCache();
    try {
      let ok: boolean;
      if ((await this.service.isPermissionGranted()) === true) ok = true;
      else ok = (await this.service.requestPermission()) === 'granted';
      keep(this.state, ok, before);
      return ok;
    } catch (e) {
      logWarn(TAG, 'permission request failed', e);
      keep(this.state, false, before);
      return false;
    }
  }

  resetPermissionCache(): void {
    this.state.granted = null;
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
      // The server may have gone: the next use asks again.
      this.state.granted = null;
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
