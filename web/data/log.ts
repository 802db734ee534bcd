// Console log helpers of the web half. Every module writes its lines as
// "<tag> <what>: <error text>"; nothing is written to a file.

/** The text of an error value: an error's message, a text as it is, anything else converted. */
export function errorText(value: unknown): string {
  try {
    if (typeof value === 'string') return value;
    if (value instanceof Error) return value.message;
    if (value !== null && typeof value === 'object' && 'message' in value) {
      const message = (value as { message: unknown }).message;
      if (typeof message === 'string') return message;
    }
    return String(value);
  } catch {
    // An object whose conversion throws (a poisoned toString, a revoked proxy).
    return Object.prototype.toString.call(value);
  }
}

/**
 * The text of a failure that a person may read: the error's own text when it is written for a
 * person already (it holds Chinese, as the native side's refusals do), else `fallback`. Texts
 * of the platform (English, with paths and library words) belong in the log, not on the page.
 */
export function readableErrorText(value: unknown, fallback: string): string {
  const text = errorText(value).trim();
  return /[\u3400-\u9fff]/.test(text) ? text : fallback;
}

function line(tag: string, what: string, error: unknown): string {
  return `${tag} ${what}: ${errorText(error)}`;
}

/** One warning line on the console. Never throws. */
export function logWarn(tag: string, what: string, error: unknown): void {
  try {
    console.warn(line(tag, what, error));
  } catch {
    /* the console itself failed: nothing else to do */
  }
}

/** One error line on the console. Never throws. */
export function logError(tag: string, what: string, error: unknown): void {
  try {
    console.error(line(tag, what, error));
  } catch {
    /* the console itself failed: nothing else to do */
  }
}
