// The program update as the settings page drives it: one click checks for a newer signed
// package and, when there is one, downloads and installs it at once; a further click restarts
// the program. The flow keeps no state: it reports every new `UpdateState` through a callback,
// and `updateButtonLabel` turns a state into the text of the update row.
import { errorText } from '../data/log';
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
}

export type UpdateEvent = { kind: 'start'; total: number } | { kind: 'progress'; chunk: number } | { kind: 'finish' };

/** A newer package: `install` downloads and installs it, reporting each download event. */
export interface UpdateOffer {
  version: string;
  notes: string;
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
});

const state = (phase: UpdatePhase, over: Partial<UpdateState> = {}): UpdateState => ({ ...idleUpdateState, phase, ...over });

export const checkingState = (): UpdateState => state('checking');
export const upToDateState = (): UpdateState => state('uptodate');
export const availableState = (version: string, notes: string): UpdateState => state('available', { version, notes });
export const updateErrorState = (message: string): UpdateState => state('error', { error: message });

export function updateErrorText(failure: unknown): string {
  return errorText(failure);
}

/** The state after one download event; `received` counts the bytes so far. */
export function foldUpdateEvent(s: UpdateState, event: UpdateEvent, received: number): UpdateState {
  const base = { version: s.version, notes: s.notes, error: '' };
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
    report(updateErrorState(updateErrorText(e)));
    return { state: current, relaunchNow: false };
  }
  if (!offer) {
    report(upToDateState());
    return { state: current, relaunchNow: false };
  }

  report(availableState(offer.version, offer.notes));
  let received = 0;
  try {
    await offer.install((event) => {
      if (event.kind === 'progress') received += event.chunk;
      report(foldUpdateEvent(current, event, received));
    });
  } catch (e) {
    report(updateErrorState(updateErrorText(e)));
    return { state: current, relaunchNow: false };
  }
  if (current.phase !== 'ready') report(foldUpdateEvent(current, { kind: 'finish' }, received));
  return { state: current, relaunchNow: true };
}

/**
 * Whether a flow is running, so that the row takes no click. `available` counts too: the
 * download starts right after it is reported, and a click before its first event would start
 * a second flow beside the first one.
 */
export function isUpdateBusy(s: UpdateState): boolean {
  return s.phase === 'checking' || s.phase === 'available' || s.phase === 'downloading';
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

/** The same label under its other name. */
export const updateLabel = updateButtonLabel;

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
 * or the update (`version`, `body`); `plugin:updater|download_and_install` takes the name of an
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
