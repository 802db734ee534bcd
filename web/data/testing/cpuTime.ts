// Time this process has spent on the CPU, in milliseconds. Tests that bound how long some work
// takes or how long it holds the event loop measure this instead of the wall clock: a busy
// machine stretches the wall-clock time of the same work many times over, not its CPU time.
export function cpuMs(): number {
  const { user, system } = process.cpuUsage();
  return (user + system) / 1000;
}
