// A simulated wall clock, steady clock, time-zone offset and one-shot timer facility for the
// reminder tests. Timers run on the steady clock; `advance` moves both clocks together, while
// `jumpWall` moves only the wall clock (a clock change) and `setZone` only the offset.

/** Lets every pending promise chain and queued callback of the test run. */
export async function settle(rounds = 20): Promise<void> {
  for (let i = 0; i < rounds; i++) await new Promise<void>((resolve) => setImmediate(resolve));
}

interface FakeTimer {
  id: number;
  at: number;
  callback: () => void;
}

export class FakeClock {
  wall: number;
  mono = 1_000;
  tz: number;
  /** How much later than asked each timer ends (a busy page's timers end a few ms late). */
  late = 0;
  private readonly timers = new Map<number, FakeTimer>();
  private nextId = 1;

  constructor(wall: number, tz = -480) {
    this.wall = wall;
    this.tz = tz;
  }

  readonly now = (): number => this.wall;
  readonly monotonic = (): number => this.mono;
  readonly timezoneOffset = (): number => this.tz;
  readonly setTimer = (callback: () => void, delay: number): number => {
    const id = this.nextId++;
    this.timers.set(id, { id, at: this.mono + delay + this.late, callback });
    return id;
  };
  readonly clearTimer = (handle: unknown): void => {
    this.timers.delete(handle as number);
  };

  /** Delays of the armed timers from now, soonest first. */
  pending(): number[] {
    return [...this.timers.values()].map((t) => t.at - this.mono).sort((a, b) => a - b);
  }

  /** Moves both clocks ahead by `ms`, running each timer at its time and settling after it. */
  async advance(ms: number): Promise<void> {
    const target = this.mono + ms;
    for (;;) {
      let next: FakeTimer | null = null;
      for (const t of this.timers.values()) {
        if (t.at <= target && (!next || t.at < next.at || (t.at === next.at && t.id < next.id))) next = t;
      }
      if (!next) break;
      this.wall += next.at - this.mono;
      this.mono = next.at;
      this.timers.delete(next.id);
      next.callback();
      await settle();
    }
    this.wall += target - this.mono;
    this.mono = target;
    await settle();
  }

  /** Moves the wall clock only, as when the system clock is set. */
  jumpWall(ms: number): void {
    this.wall += ms;
  }
}
