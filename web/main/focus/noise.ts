// Background noise of the focus page: white, pink or brown noise generated on the spot (two
// seconds of samples per kind, played as a loop through one gain node), and the stored choice.
import { readStored, writeStored } from '../../ui/storage';

export type FocusNoiseType = 'off' | 'white' | 'pink' | 'brown';

export interface FocusNoisePrefs {
  type: FocusNoiseType;
  volume: number;
}

export const FOCUS_NOISE_KEY = 'mirv.focus.noise';
export const FOCUS_NOISE_TYPES: readonly FocusNoiseType[] = ['off', 'white', 'pink', 'brown'];
export const DEFAULT_NOISE_VOLUME = 0.5;
export const defaultFocusNoise: Readonly<FocusNoisePrefs> = Object.freeze({ type: 'off', volume: DEFAULT_NOISE_VOLUME });
export const NOISE_SECONDS = 2;

const LABELS: Readonly<Record<FocusNoiseType, string>> = { off: '关', white: '白噪音', pink: '粉噪音', brown: '棕噪音' };

export function isNoiseType(value: unknown): value is FocusNoiseType {
  return typeof value === 'string' && (FOCUS_NOISE_TYPES as readonly string[]).includes(value);
}

export function focusNoiseLabel(type: unknown): string {
  return isNoiseType(type) ? LABELS[type] : '';
}

function clamp01(v: number): number {
  return Math.min(1, Math.max(0, v));
}

function normalize(type: unknown, volume: unknown): FocusNoisePrefs {
  return {
    type: isNoiseType(type) ? type : 'off',
    volume: typeof volume === 'number' && Number.isFinite(volume) ? clamp01(volume) : DEFAULT_NOISE_VOLUME,
  };
}

/** The stored text as prefs; anything unreadable gives "off" at 0.5. */
export function parseFocusNoise(text: string | null | undefined): FocusNoisePrefs {
  if (typeof text !== 'string' || text.trim() === '') return { ...defaultFocusNoise };
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return { ...defaultFocusNoise };
  }
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return { ...defaultFocusNoise };
  const obj = value as Record<string, unknown>;
  return normalize(obj.type, obj.volume);
}

export function serializeFocusNoise(prefs: FocusNoisePrefs): string {
  const p = normalize(prefs.type, prefs.volume);
  return JSON.stringify({ type: p.type, volume: p.volume });
}

export function loadFocusNoise(storage?: Storage | null): FocusNoisePrefs {
  return parseFocusNoise(storage === undefined ? readStored(FOCUS_NOISE_KEY) : readStored(FOCUS_NOISE_KEY, storage));
}

/** Stores the prefs; a failed write is ignored. */
export function saveFocusNoise(prefs: FocusNoisePrefs, storage?: Storage | null): void {
  const text = serializeFocusNoise(prefs);
  if (storage === undefined) writeStored(FOCUS_NOISE_KEY, text);
  else writeStored(FOCUS_NOISE_KEY, text, storage);
}

// ---- samples ------------------------------------------------------------------------------

/** Samples of one loop: white is plain random, pink three filtered stages, brown a leaky integrator. */
export function makeNoiseBuffer(
  type: string,
  sampleRate: number,
  seconds = NOISE_SECONDS,
  random: () => number = Math.random,
): Float32Array {
  const n = Math.max(1, Math.floor(sampleRate * seconds));
  const out = new Float32Array(n);
  const clamp = (v: number) => (v > 1 ? 1 : v < -1 ? -1 : v);
  if (type === 'white') {
    for (let i = 0; i < n; i++) out[i] = random() * 2 - 1;
  } else if (type === 'pink') {
    let b0 = 0;
    let b1 = 0;
    let b2 = 0;
    for (let i = 0; i < n; i++) {
      const w = random() * 2 - 1;
      b0 = 0.99765 * b0 + 0.099046 * w;
      b1 = 0.963 * b1 + 0.2965164 * w;
      b2 = 0.57 * b2 + 1.0526913 * w;
      out[i] = clamp((b0 + b1 + b2 + 0.1848 * w) * 0.28);
    }
  } else {
    let x = 0;
    for (let i = 0; i < n; i++) {
      const w = random() * 2 - 1;
      x = (x + 0.02 * w) / 1.02;
      out[i] = clamp(x * 3.5);
    }
  }
  return out;
}

// ---- player -------------------------------------------------------------------------------

export type AudioContextFactory = () => AudioContext;

/** The web view's audio context class (or its prefixed form), or null without audio support. */
function defaultContextFactory(): AudioContextFactory | null {
  const g = globalThis as unknown as { AudioContext?: typeof AudioContext; webkitAudioContext?: typeof AudioContext };
  const C = g.AudioContext ?? g.webkitAudioContext;
  return C ? () => new C() : null;
}

function quietly(action: () => unknown): void {
  try {
    const r = action();
    if (r && typeof (r as Promise<unknown>).then === 'function') (r as Promise<unknown>).catch(() => undefined);
  } catch {
    /* ignored: the node or context is gone already */
  }
}

/**
 * One looping source at a time: source → gain → output. The context comes with the first start
 * and stays; while nothing plays it is suspended, so the audio output is released.
 */
export class NoisePlayer {
  private ctx: AudioContext | null = null;
  private gain: GainNode | null = null;
  private readonly buffers = new Map<string, AudioBuffer>();
  private source: AudioBufferSourceNode | null = null;
  private suspendAsked = false;
  private vol = DEFAULT_NOISE_VOLUME;
  private isPlaying = false;

  constructor(private readonly factory: () => AudioContextFactory | null = defaultContextFactory) {}

  get playing(): boolean {
    return this.isPlaying;
  }

  get volume(): number {
    return this.vol;
  }

  private ensureGraph(): boolean {
    if (this.ctx && this.gain) return true;
    const make = this.factory();
    if (!make) return false;
    let ctx: AudioContext | null = null;
    try {
      ctx = make();
      const gain = ctx.createGain();
      gain.gain.value = this.vol;
      gain.connect(ctx.destination);
      this.ctx = ctx;
      this.gain = gain;
      return true;
    } catch {
      if (ctx) quietly(() => ctx!.close());
      this.ctx = null;
      this.gain = null;
      return false;
    }
  }

  private bufferFor(type: string): AudioBuffer {
    const ctx = this.ctx!;
    const cached = this.buffers.get(type);
    if (cached) return cached;
    const samples = makeNoiseBuffer(type, ctx.sampleRate);
    const buffer = ctx.createBuffer(1, samples.length, ctx.sampleRate);
    buffer.getChannelData(0).set(samples);
    this.buffers.set(type, buffer);
    return buffer;
  }

  private dropSource(): void {
    const src = this.source;
    if (!src) return;
    this.source = null;
    this.isPlaying = false;
    quietly(() => src.stop());
    quietly(() => src.disconnect());
  }

  /** Plays a loop of the kind (from its beginning); false when the web view cannot. */
  start(type: FocusNoiseType | string): boolean {
    if (!this.ensureGraph()) return false;
    const ctx = this.ctx!;
    try {
      const buffer = this.bufferFor(type);
      this.dropSource();
      if (ctx.state === 'suspended' || this.suspendAsked) {
        this.suspendAsked = false;
        quietly(() => ctx.resume());
      }
      const src = ctx.createBufferSource();
      src.buffer = buffer;
      src.loop = true;
      src.connect(this.gain!);
      src.start();
      this.source = src;
      this.isPlaying = true;
      return true;
    } catch {
      this.dropSource();
      return false;
    }
  }

  /** Stops and disconnects the loop and suspends the context; nothing when nothing plays. */
  stop(): void {
    if (!this.source) return;
    this.dropSource();
    const ctx = this.ctx;
    if (ctx) {
      this.suspendAsked = true;
      quietly(() => ctx.suspend());
    }
  }

  setVolume(v: number): void {
    if (typeof v !== 'number' || !Number.isFinite(v)) return;
    this.vol = clamp01(v);
    if (this.gain) this.gain.gain.value = this.vol;
  }
}

let shared: NoisePlayer | null = null;

/** The page's player, made at its first use. */
export function noisePlayer(): NoisePlayer {
  if (!shared) shared = new NoisePlayer();
  return shared;
}

export function applyFocusNoise(type: FocusNoiseType, volume: number, player: NoisePlayer = noisePlayer()): boolean {
  player.setVolume(volume);
  if (type === 'off') {
    player.stop();
    return false;
  }
  return player.start(type);
}
