/**
 * How long a test waits for what it asserts (an element, a row, a file, a reply, a process that
 * listens) unless it says otherwise: long enough for a machine busy with twice as many busy loops
 * as it has cores, well inside the runner's time-out of a test. A wait never infers anything from
 * its running out: it fails the test.
 */
export const PATIENCE = 120_000;
