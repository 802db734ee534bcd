// The program update as the settings page drives it: one click checks for a newer signed
// package and, when there is one, downloads and installs it at once; a further click restarts
// the program. A copy that the package manager installed (its folder is not writable) hears of
// the update and is told to update through the package manager. The flow keeps no state: it
// reports every new `UpdateState` through a callback, and `updateButtonLabel` turns a state into
// the text of the update row. Failures reach the row in Chinese (`updateFailureText`); the
// runtime's own text goes to the log.
import { errorText, logWarn } from '../data/log';
import type { EventPort, Invoke, UnlistenFn } from '../runtime/runtime';

export type UpdatePhase = 'idle' | 'checking' | 'uptodate' | 'available' | 'downloading' | 'ready' | 'error';

export interface UpdateState {
  phase: UpdatePhase;
  /** Version of the offered package; "" when none. */
  version: string;
  /** Release notes of the offered package; "" when none. */
  notes: string;
  /** 0–100; −1 while the download size is unknown. */
  percent: number;
  /** Total download size in bytes; 0 when unknown. */
  total: number;
  /** Failure message in the phase `error`. */
  error: string;
  /** In the phase `available`: the package manager updates this copy, the flow installs nothing. */
  managed: boolean;
}

export type UpdateEvent = { kind: 'start'; total: number } | { kind: 'progress'; chunk: number } | { kind: 'finish' };

/** A newer package: `install` downloads and installs it, reporting each download event. */
export interface UpdateOffer {
  version: string;
  notes: string;
  /** True where this copy cannot replace itself: the package manager updates it. */
  managed?: boolean;
  install(onEvent: (event: UpdateEvent) => void): Promise<void>;
}

export interface UpdaterPort {
  /** The offer of a newer package, or null when the program is up to date. */
  check(): Promise<UpdateOffer | null>;
  relaunch(): Promise<void>;
}

export interface UpdateFlowResult {
  state: UpdateState;
  /** True only when the package was installed. */
  relaunchNow: boolean;
}

export const idleUpdateState: Readonly<UpdateState> = Object.freeze({
  phase: 'idle',
  version: '',
  notes: '',
  percent: 0,
  total: 0,
  error: '',
  managed: false,
});

const state = (phase: UpdatePhase, over: Partial<UpdateState> = {}): UpdateState => ({ ...idleUpdateState, phase, ...over });

export const checkingState = (): UpdateState => state('checking');
export const upToDateState = (): UpdateState => state('uptodate');
export const availableState = (version: string, notes: string, managed = false): UpdateState =>
  state('available', { version, notes, managed });
export const updateErrorState = (message: string): UpdateState => state('error', { error: message });

/** What the note says of a copy that the package manager updates. */
export function packageManagedText(version: string): string {
  return `新版本 v${version} 已发布。此副本由软件包管理器安装，请通过软件包管理器更新。`;
}

export const UPDATE_FAILED_TEXT = '检查更新失败，请稍后再试';
export const PACKAGE_MANAGER_UPDATES_TEXT = '此副本由软件包管理器安装，请通过软件包管理器更新。';

/**
 * The runtime updater's failures as the person reads them, by the start of its text (the
 * runtime's texts: runtime/services/updater_service.cpp, updater_transport.cpp and
 * self_update.cpp); anything else reads as a failed check.
 */
const FAILURE_TEXTS: ReadonlyArray<readonly [RegExp, string]> = [
  [/^the update server cannot be reached/, '无法连接更新服务器，请检查网络后重试'],
  [/^the update server answered HTTP (\d{3})/, '更新服务器暂时无法提供更新（HTTP $1）'],
  [/^the update address is not an HTTPS address/, '更新地址无效，无法检查更新'],
  [/^the update manifest /, '更新信息无法读取，请稍后再试'],
  [/^the update \S+ has no package for this system/, '新版本没有适用于本系统的安装包'],
  [/^the update was refused: the package is larger than/, '更新包过大，已拒绝下载'],
  [/^the update was refused/, '更新包未通过签名校验，已拒绝安装'],
  [/ is read-only for this user/, PACKAGE_MANAGER_UPDATES_TEXT],
  [/^the update cannot be |^the previous executable |^the current executable cannot be kept/, '更新无法安装，当前版本保持不变'],
  [/^the download of the update was canceled/, '下载已取消'],
  [/^the update is already being downloaded/, '更新正在下载中'],
  [/^there is no (update to download|downloaded update to install)/, '请重新检查更新'],
  [/^the program's (update key|own version|executable)/, '更新设置有误，无法检查更新'],
];

/** The Chinese text of an updater failure. */
export function updateFailureText(failure: unknown): string {
  const text = errorText(failure);
  for (const [pattern, shown] of FAILURE_TEXTS) {
    const m = pattern.exec(text);
    if (m) return shown.replace('$1', m[1] ?? '');
  }
  return UPDATE_FAILED_TEXT;
}

/** The error state of a failure: Chinese in the state, the runtime's text in the log. */
function failedState(what: string, failure: unknown): UpdateState {
  logWarn('updater', what, failure);
  return updateErrorState(updateFailureText(failure));
}

/** The state after one download event; `received` counts the bytes so far. */
export function foldUpdateEvent(s: UpdateState, event: UpdateEvent, received: number): UpdateState {
  const base = { version: s.version, notes: s.notes, error: '', managed: false };
  if (event.kind === 'start') {
    const total = event.total > 0 ? event.total : 0;
    return { ...base, phase: 'downloading', percent: total > 0 ? 0 : -1, total };
  }
  if (event.kind === 'progress') {
    const percent = s.total > 0 ? Math.min(100, Math.floor((received * 100) / s.total + 0.5)) : -1;
    return { ...base, phase: 'downloading', percent, total: s.total };
  }
  return { ...base, phase: 'ready', percent: 100, total: s.total };
}

export async function runUpdateFlow(port: UpdaterPort, onState: (s: UpdateState) => void): Promise<UpdateFlowResult> {
  let current = checkingState();
  const report = (next: UpdateState) => {
    current = next;
    onState(next);
  };
  report(current);

  let offer: UpdateOffer | null;
  try {
    offer = await port.check();
  } catch (e) {
    report(failedState('check failed', e));
    return { state: current, relaunchNow: false };
  }
  if (!offer) {
    report(upToDateState());
    return { state: current, relaunchNow: false };
  }
  if (offer.managed) {
    report(availableState(offer.version, offer.notes, true));
    return { state: current, relaunchNow: false };
  }

  report(availableState(offer.version, offer.notes));
  let received = 0;
  try {
    await offer.install((event) => {
      if (event.kind === 'progress') received += event.chunk;
      // The download's end is not the install's: the signature check and the swap still run,
      // so the row stays at 100 % until `install` has settled.
      if (event.kind === 'finish') report({ ...current, phase: 'downloading', percent: 100, error: '' });
      else report(foldUpdateEvent(current, event, received));
    });
  } catch (e) {
    report(failedState('install failed', e));
    return { state: current, relaunchNow: false };
  }
  report(foldUpdateEvent(current, { kind: 'finish' }, received));
  return { state: current, relaunchNow: true };
}

/**
 * Whether a flow is running, so that the row takes no click. `available` counts too: the
 * download starts right after it is reported, and a click before its first event would start
 * a second flow beside the first one.
 */
export function isUpdateBusy(s: UpdateState): boolean {
  return s.phase === 'checking' || (s.phase === 'available' && !s.managed) || s.phase === 'downloading';
}

export function updateButtonLabel(s: UpdateState): string {
  switch (s.phase) {
    case 'checking':
      return '检查中…';
    case 'uptodate':
      return '已是最新';
    case 'available':
      return '发现 v' + s.version;
    case 'downloading':
      return s.percent >= 0 ? '下载中 ' + s.percent + '%' : '下载中…';
    case 'ready':
      return '已下载，点此重启';
    case 'error':
      return '检查失败';
    default:
      return '›';
  }
}

// ---- the runtime's updater ----------------------------------------------------------------

function field(value: unknown, key: string): unknown {
  return value !== null && typeof value === 'object' ? (value as Record<string, unknown>)[key] : undefined;
}

function count(value: unknown): number {
  return typeof value === 'number' && Number.isFinite(value) && value > 0 ? value : 0;
}

/** One download event of the runtime (`{event: "Started" | "Progress" | "Finished", data}`) as the flow sees it. */
export function toUpdateEvent(event: unknown): UpdateEvent {
  const name = field(event, 'event');
  const data = field(event, 'data');
  if (name === 'Started') return { kind: 'start', total: count(field(data, 'contentLength')) };
  if (name === 'Progress') return { kind: 'progress', chunk: count(field(data, 'chunkLength')) };
  return { kind: 'finish' };
}

export const UPDATER_PROGRESS_EVENT = 'mirv://updater-progress';
let installRuns = 0;

/**
 * The program's updater over the runtime's updater service: `plugin:updater|check` answers null
 * or the update (`version`, `body`, and `installable` false where the package manager updates
 * this copy); `plugin:updater|download_and_install` takes the name of an
 * event on which it reports the download (`toUpdateEvent`) and settles when it has installed the
 * package. The restart goes through `plugin:process|restart`.
 */
export function appUpdater(runtime: { invoke: Invoke; events: Pick<EventPort, 'listen'> }): UpdaterPort {
  return {
    async check() {
      const update = await runtime.invoke<unknown>('plugin:updater|check');
      if (update === null || update === undefined) return null;
      const version = field(update, 'version');
      const body = field(update, 'body');
      return {
        version: typeof version === 'string' ? version : '',
        notes: typeof body === 'string' ? body : '',
        managed: field(update, 'installable') === false,
        async install(onEvent) {
          const channel = UPDATER_PROGRESS_EVENT + '/' + String(++installRuns);
          const unlisten: UnlistenFn = await runtime.events.listen(channel, (e) => onEvent(toUpdateEvent(e.payload)));
          try {
            await runtime.invoke('plugin:updater|download_and_install', { channel });
          } finally {
            unlisten();
          }
        },
      };
    },
    async relaunch() {
      await runtime.invoke('plugin:process|restart');
    },
  };
}
