// The noise engine against a recording stand-in for the web view's audio context.
import { describe, expect, it } from 'vitest';
import {
  applyFocusNoise,
  FOCUS_NOISE_KEY,
  focusNoiseLabel,
  loadFocusNoise,
  makeNoiseBuffer,
  NoisePlayer,
  parseFocusNoise,
  saveFocusNoise,
  serializeFocusNoise,
} from './noise';

class FakeNode {
  connections: unknown[] = [];
  disconnected = 0;
  constructor(readonly ctx: FakeAudioContext) {}
  connect(to: unknown) {
    this.connections.push(to);
    return to;
  }
  disconnect() {
    this.connections = [];
    this.disconnected++;
  }
}

class FakeGain extends FakeNode {
  gain = { value: 1 };
}

class FakeBuffer {
  readonly data: Float32Array;
  constructor(
    readonly numberOfChannels: number,
    readonly length: number,
    readonly sampleRate: number,
  ) {
    this.data = new Float32Array(length);
  }
  getChannelData(ch: number) {
    if (ch !== 0) throw new Error('one channel');
    return this.data;
  }
}

class FakeSource extends FakeNode {
  buffer: FakeBuffer | null = null;
  loop = false;
  started = 0;
  stopped = 0;
  start() {
    this.started++;
  }
  stop() {
    if (!this.started) throw new Error('InvalidStateError');
    this.stopped++;
  }
  get playing() {
    return this.started > this.stopped && this.connections.length > 0;
  }
}

class FakeAudioContext {
  static made: FakeAudioContext[] = [];
  readonly destination = { kind: 'destination' };
  sampleRate = 48_000;
  state: 'running' | 'suspended' | 'closed' = 'suspended';
  gains: FakeGain[] = [];
  sources: FakeSource[] = [];
  buffers: FakeBuffer[] = [];
  calls: string[] = [];
  failSource = false;
  constructor() {
    FakeAudioContext.made.push(this);
  }
  createGain() {
    const g = new FakeGain(this);
    this.gains.push(g);
    return g;
  }
  createBuffer(ch: number, n: number, rate: number) {
    const b = new FakeBuffer(ch, n, rate);
    this.buffers.push(b);
    return b;
  }
  createBufferSource() {
    if (this.failSource) throw new Error('NotSupportedError');
    const s = new FakeSource(this);
    this.sources.push(s);
    return s;
  }
  resume() {
    this.calls.push('resume');
    this.state = 'running';
    return Promise.resolve();
  }
  suspend() {
    this.calls.push('suspend');
    this.state = 'suspended';
    return Promise.resolve();
  }
  close() {
    this.calls.push('close');
    this.state = 'closed';
    return Promise.resolve();
  }
}

function player() {
  FakeAudioContext.made = [];
  const p = new NoisePlayer(() => () => new FakeAudioContext() as unknown as AudioContext);
  return { p, ctx: () => FakeAudioContext.made[0] };
}

describe('noise player', () => {
  it('builds source → gain → output on the first start and no context before', () => {
    const { p, ctx } = player();
    p.setVolume(0.3);
    expect(FakeAudioContext.made).toHaveLength(0);
    expect(p.start('white')).toBe(true);
    const c = ctx();
    expect(c.gains).toHaveLength(1);
    expect(c.gains[0].connections).toEqual([c.destination]);
    expect(c.gains[0].gain.value).toBe(0.3);
    expect(c.calls).toEqual(['resume']);
    const [src] = c.sources;
    expect(src.loop).toBe(true);
    expect(src.connections).toEqual([c.gains[0]]);
    expect(src.playing).toBe(true);
    // Two seconds of mono samples at the context's rate.
    expect(src.buffer).toMatchObject({ numberOfChannels: 1, length: 96_000, sampleRate: 48_000 });
    expect(p.playing).toBe(true);
  });

  it('plays one source at a time and caches one buffer per kind', () => {
    const { p, ctx } = player();
    p.start('white');
    p.start('pink');
    p.start('white');
    const c = ctx();
    expect(c.sources).toHaveLength(3);
    expect(c.sources.filter((s) => s.playing)).toHaveLength(1);
    expect(c.sources[2].playing).toBe(true);
    expect(c.sources[0].stopped).toBe(1);
    expect(c.sources[0].disconnected).toBe(1);
    expect(c.buffers).toHaveLength(2);
    expect(c.sources[2].buffer).toBe(c.sources[0].buffer);
    expect(c.gains).toHaveLength(1);
  });

  it('changes the gain at once, keeps it for a later context and ignores values that are not numbers', () => {
    const { p, ctx } = player();
    p.setVolume(2);
    expect(p.volume).toBe(1);
    p.start('brown');
    expect(ctx().gains[0].gain.value).toBe(1);
    p.setVolume(0.25);
    expect(ctx().gains[0].gain.value).toBe(0.25);
    p.setVolume(Number.NaN);
    p.setVolume(-1);
    expect(ctx().gains[0].gain.value).toBe(0);
    // Silent, yet the loop goes on.
    expect(ctx().sources[0].playing).toBe(true);
  });

  it('stop releases the source and the audio output; a later start resumes', () => {
    const { p, ctx } = player();
    p.start('pink');
    p.stop();
    const c = ctx();
    expect(c.sources[0].playing).toBe(false);
    expect(c.sources[0].stopped).toBe(1);
    expect(c.sources[0].connections).toEqual([]);
    expect(c.state).toBe('suspended');
    expect(p.playing).toBe(false);
    p.stop(); // nothing plays: nothing happens
    expect(c.calls).toEqual(['resume', 'suspend']);
    expect(p.start('pink')).toBe(true);
    expect(c.calls).toEqual(['resume', 'suspend', 'resume']);
    expect(c.sources[1].playing).toBe(true);
    expect(c.calls).not.toContain('close');
  });

  it('answers false without audio support or when a node cannot be made', () => {
    const none = new NoisePlayer(() => null);
    expect(none.start('white')).toBe(false);
    expect(() => none.stop()).not.toThrow();

    FakeAudioContext.made = [];
    const broken = new NoisePlayer(() => () => {
      const c = new FakeAudioContext();
      c.createGain = () => {
        throw new Error('no gain');
      };
      return c as unknown as AudioContext;
    });
    expect(broken.start('white')).toBe(false);
    expect(FakeAudioContext.made[0].calls).toEqual(['close']);

    const { p, ctx } = player();
    expect(p.start('white')).toBe(true);
    ctx().failSource = true;
    expect(p.start('pink')).toBe(false);
    expect(p.playing).toBe(false);
    expect(ctx().sources[0].playing).toBe(false);
  });

  it('applyFocusNoise sets the volume, then stops for "off" or starts the kind', () => {
    const { p, ctx } = player();
    expect(applyFocusNoise('white', 0.4, p)).toBe(true);
    expect(ctx().gains[0].gain.value).toBe(0.4);
    expect(applyFocusNoise('off', 0.7, p)).toBe(false);
    expect(p.playing).toBe(false);
    expect(p.volume).toBe(0.7);
  });
});

describe('noise samples', () => {
  it.each(['white', 'pink', 'brown'])('%s: two seconds within [-1, 1], not silent', (type) => {
    const s = makeNoiseBuffer(type, 44_100);
    expect(s).toHaveLength(88_200);
    expect(s.every((v) => v >= -1 && v <= 1)).toBe(true);
    expect(s.some((v) => v !== 0)).toBe(true);
  });

  it('follows the filters with a given random source', () => {
    const w = () => 1; // every w is 1
    expect([...makeNoiseBuffer('white', 3, 1, w)]).toEqual([1, 1, 1]);
    const [brown] = makeNoiseBuffer('brown', 1, 1, w);
    expect(brown).toBeCloseTo((0.02 / 1.02) * 3.5, 6);
    const [pink] = makeNoiseBuffer('pink', 1, 1, w);
    expect(pink).toBeCloseTo((0.099046 + 0.2965164 + 1.0526913 + 0.1848) * 0.28, 6);
    expect(makeNoiseBuffer('white', 0.1)).toHaveLength(1);
  });
});

describe('noise preference', () => {
  it.each([
    [null, 'off', 0.5],
    ['', 'off', 0.5],
    ['  ', 'off', 0.5],
    ['not json', 'off', 0.5],
    ['[1,2]', 'off', 0.5],
    ['null', 'off', 0.5],
    ['7', 'off', 0.5],
    ['{"type":"pink","volume":7}', 'pink', 1],
    ['{"type":"blue","volume":0.3}', 'off', 0.3],
    ['{"type":"brown","volume":"0.3"}', 'brown', 0.5],
    ['{"type":"white","volume":-2}', 'white', 0],
  ])('%j reads as %s at %s', (text, type, volume) => {
    expect(parseFocusNoise(text)).toEqual({ type, volume });
  });

  it('is stored as {type, volume} in this order and read back', () => {
    const store = new Map<string, string>();
    const storage = {
      getItem: (k: string) => store.get(k) ?? null,
      setItem: (k: string, v: string) => void store.set(k, v),
    } as unknown as Storage;
    saveFocusNoise({ type: 'brown', volume: 0.35 }, storage);
    expect(store.get(FOCUS_NOISE_KEY)).toBe('{"type":"brown","volume":0.35}');
    expect(loadFocusNoise(storage)).toEqual({ type: 'brown', volume: 0.35 });
    expect(serializeFocusNoise({ type: 'x' as never, volume: 9 })).toBe('{"type":"off","volume":1}');
    const broken = {
      getItem: () => {
        throw new Error('denied');
      },
      setItem: () => {
        throw new Error('quota');
      },
    } as unknown as Storage;
    expect(loadFocusNoise(broken)).toEqual({ type: 'off', volume: 0.5 });
    expect(() => saveFocusNoise({ type: 'white', volume: 1 }, broken)).not.toThrow();
    expect(['off', 'white', 'pink', 'brown', 'blue'].map(focusNoiseLabel)).toEqual(['关', '白噪音', '粉噪音', '棕噪音', '']);
  });
});
