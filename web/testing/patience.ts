// How long the web tests wait: as long as a machine busy with twice as many busy loops as it has
// cores needs, so that only a hang runs out of time. A first drawing of the build's pages loads
// dozens of modules, and a test over a real SQLite file or a long table walk takes seconds there.
// (The end-to-end tests wait as long: tests/e2e/support/patience.mjs.)

/** How long one wait for what a test asserts (an answer, a row, a drawing, a module) may last. */
export const PATIENCE = 120_000;

/** How long a test or a hook may run in all (vitest's limits): a few such waits. */
export const RUN_LIMIT = 2 * PATIENCE;
