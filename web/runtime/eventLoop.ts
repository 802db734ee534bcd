// Pacing long work on the page: a clock for slices of work, and the pause between them.

/** Milliseconds of a monotonic clock where the page has one (the wall clock otherwise). */
export const clock: () => number =
  typeof performance !== 'undefined' && typeof performance.now === 'function' ? () => performance.now() : () => Date.now();

/** Waits until the page's event loop has run once (input, rendering, answers of the bridge). */
export function nextTask(): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, 0));
}
