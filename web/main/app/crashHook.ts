// Reports uncaught script errors and unhandled rejections of the page to the native crash log
// (`log_crash`), at most 20 per page load and the same message at most once in 5 s.
import type { Invoke } from '../../runtime/runtime';

export type CrashKind = 'js' | 'rejection';

export interface CrashPayload {
  kind: CrashKind;
  message: string;
  stack: string;
  context: string;
}

export const CRASH_REPORT_LIMIT = 20;
export const CRASH_REPEAT_MS = 5_000;
export const CRASH_MESSAGE_MAX = 4_000;
export const CRASH_STACK_MAX = 8_000;
export const CRASH_CONTEXT_MAX = 200;

export type CrashSend = (payload: CrashPayload) => unknown;
export type CrashReport = (kind: CrashKind, message: string, stack: string, context: string) => boolean;

/**
 * Cuts a text to at most `max` UTF-16 code units. A cut that would keep the first half of a
 * surrogate pair drops that half too, so the text never ends in half a character.
 */
export function cutText(text: string, max: number): string {
  if (text.length <= max) return text;
  if (max <= 0) return '';
  const last = text.charCodeAt(max - 1);
  const end = last >= 0xd800 && last <= 0xdbff ? max - 1 : max;
  return text.slice(0, end);
}

export function makeCrashReporter(
  send: CrashSend,
  clock: () => number = () => Date.now(),
  limit: number = CRASH_REPORT_LIMIT,
): CrashReport {
  let sent = 0;
  const lastAt = new Map<string, number>();
  return (kind, message, stack, context) => {
    if (sent >= limit) return false;
    const key = `${kind}\u0000${message}`;
    const now = clock();
    const prev = lastAt.get(key);
    if (prev !== undefined && now - prev < CRASH_REPEAT_MS) return false;
    lastAt.set(key, now);
    sent += 1;
    try {
      const r = send({
        kind,
        message: cutText(message, CRASH_MESSAGE_MAX),
        stack: cutText(stack, CRASH_STACK_MAX),
        context: cutText(context, CRASH_CONTEXT_MAX),
      });
      // A returned promise that rejects is dropped as well.
      if (r && typeof (r as Promise<unknown>).then === 'function') (r as Promise<unknown>).then(undefined, () => undefined);
    } catch {
      /* a failed send is dropped */
    }
    return true;
  };
}

/** Where the page was when the error happened: its URL fragment, else its path. */
export function crashContext(): string {
  try {
    const loc = globalThis.location;
    if (!loc) return 'window';
    const hash = loc.hash;
    if (typeof hash === 'string' && hash.length > 0) return 'hash:' + hash.replace(/^#/, '');
    return 'path:' + loc.pathname;
  } catch {
    return 'window';
  }
}

/**
 * What the engine reports through the page's error event that is no fault of the page: a
 * ResizeObserver that had more to say than one frame could deliver (its observers run again in
 * the next frame). Recorded, such lines would push real crashes out of the 20 kept.
 */
const BENIGN_ERRORS = [/^ResizeObserver loop completed with undelivered notifications\.?$/, /^ResizeObserver loop limit exceeded\.?$/];

/** Whether an error event's message is one of the engine's benign lines. */
export function isBenignError(message: string): boolean {
  const text = message.trim();
  return BENIGN_ERRORS.some((re) => re.test(text));
}

function stackOf(value: unknown): string {
  if (value instanceof Error && typeof value.stack === 'string') return value.stack;
  return '';
}

function textOf(value: unknown): string {
  try {
    return String(value);
  } catch {
    return Object.prototype.toString.call(value);
  }
}

/** Where reports go: `send`, or the native `log_crash` through the runtime's `invoke`. */
export type CrashHookOptions = {
  /** Whether the desktop runtime's bridge is present; only then is anything installed. */
  bridge: boolean;
  clock?: () => number;
  target?: Window;
} & ({ send: CrashSend } | { invoke: Invoke });

function crashLogSender(invoke: Invoke): CrashSend {
  return (payload) =>
    invoke('log_crash', { kind: payload.kind, message: payload.message, stack: payload.stack, context: payload.context }).catch(
      () => undefined,
    );
}

/** Installs the page's error listeners; returns the function that removes them again. */
export function installCrashHook(options: CrashHookOptions): () => void {
  const target = options.target ?? (typeof window === 'undefined' ? undefined : window);
  if (!options.bridge || !target) return () => undefined;
  const report = makeCrashReporter('send' in options ? options.send : crashLogSender(options.invoke), options.clock);

  const onError = (e: Event): void => {
    try {
      const ev = e as ErrorEvent;
      const message = typeof ev.message === 'string' ? ev.message : textOf(ev.message);
      // The engine's own line comes without an error object; a script that throws one is reported.
      if (!(ev.error instanceof Error) && isBenignError(message)) return;
      report('js', message, stackOf(ev.error), crashContext());
    } catch {
      /* the hook never throws */
    }
  };
  const onRejection = (e: Event): void => {
    try {
      const reason = (e as PromiseRejectionEvent).reason;
      const message = reason instanceof Error ? reason.message : textOf(reason);
      report('rejection', message, stackOf(reason), crashContext());
    } catch {
      /* the hook never throws */
    }
  };
  target.addEventListener('error', onError);
  target.addEventListener('unhandledrejection', onRejection);
  return () => {
    target.removeEventListener('error', onError);
    target.removeEventListener('unhandledrejection', onRejection);
  };
}
