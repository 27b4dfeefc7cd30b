// The onboarding's voice wave: 23 bars that breathe with the probe's level. Each bar has its own
// fixed jitter, envelope, phase delay from the centre and period; the amplitude chases the level
// with a quick rise and a slow fall, and the frames stop once the wave is no longer live and has
// all but settled, so an idle step costs nothing. With reduced motion the bars only switch between
// rest and a fixed height.
import { browserFrames, type FrameScheduler } from '../settings/audio/meter';

export const WAVE_BARS = 23;
export const DEFAULT_WAVE_HEIGHT_PX = 96;
export const DEFAULT_REST_RATIO = 0.0625;
export const RISE_FACTOR = 0.34;
export const FALL_FACTOR = 0.12;
export const STOP_BELOW = 0.01;
export const BAR_DELAY_MS = 42;
export const BASE_PERIOD_MS = 1150;
export const REDUCED_MOTION_RATIO = 0.42;
const CENTRE = (WAVE_BARS - 1) / 2;

// frac(x) = x − floor(x), in [0, 1) below zero too, where x % 1 would be negative.
const frac = (x: number): number => x - Math.floor(x);
const clamp01 = (v: number): number => (Number.isFinite(v) ? Math.min(1, Math.max(0, v)) : 0);

export function jitter(d: number): number {
  return 0.62 + 0.38 * frac(Math.sin((d + 1) * 127.1 + 311.7) * 43758.5453);
}

export function envelope(d: number): number {
  return (0.72 + 0.28 * Math.sin((Math.PI * (d + 0.5)) / WAVE_BARS)) * jitter(d);
}

export function delayMs(d: number): number {
  return Math.abs(d - CENTRE) * BAR_DELAY_MS;
}

export function periodMs(d: number): number {
  return BASE_PERIOD_MS * (0.28 + ((jitter(d) - 0.62) * 0.29) / 0.38);
}

const px = (waveHeight: number, ratio: number): number => Math.max(1, Math.round(waveHeight * ratio));

/** Every bar's height in px, `tMs` after the wave went live, at the given amplitude. */
export function barHeights(tMs: number, amplitude: number, restRatio: number, waveHeight: number): number[] {
  const rest = restRatio;
  const low = 0.08 + amplitude * 0.06;
  const high = 0.34 + amplitude * 0.62;
  const lowA = rest + (low - rest) * amplitude;
  const highA = rest + (high - rest) * amplitude;
  return Array.from({ length: WAVE_BARS }, (_, d) => {
    const env = envelope(d);
    const lo = rest + (lowA - rest) * env;
    const hi = rest + (highA - rest) * env;
    const h = frac((tMs - delayMs(d)) / periodMs(d));
    return px(waveHeight, lo + (hi - lo) * (0.5 - 0.5 * Math.cos(2 * Math.PI * h)));
  });
}

export interface WaveDeps {
  frames?: FrameScheduler;
  now?: () => number;
  reducedMotion?: () => boolean;
}

const prefersReducedMotion = (): boolean =>
  typeof matchMedia === 'function' && matchMedia('(prefers-reduced-motion: reduce)').matches;

export class Wave {
  private bars: HTMLElement[] = [];
  private waveHeight = DEFAULT_WAVE_HEIGHT_PX;
  private restRatio = DEFAULT_REST_RATIO;
  private handle: number | null = null;
  private amplitude = 0;
  private target = 0;
  private isLive = false;
  private liveSince = 0;
  private readonly frames: FrameScheduler;
  private readonly now: () => number;
  private readonly reducedMotion: () => boolean;

  constructor(deps: WaveDeps = {}) {
    this.frames = deps.frames ?? browserFrames;
    this.now = deps.now ?? (() => performance.now());
    this.reducedMotion = deps.reducedMotion ?? prefersReducedMotion;
  }

  get live(): boolean {
    return this.isLive;
  }

  /** Takes a scene's wave element (null: none), fills it with bars and puts them at rest. */
  attach(element: HTMLElement | null): void {
    this.stop();
    this.bars = [];
    if (!element) return;
    const doc = element.ownerDocument;
    element.replaceChildren(
      ...Array.from({ length: WAVE_BARS }, () => {
        const bar = doc.createElement('span');
        bar.className = 'ob-wave-bar';
        return bar;
      }),
    );
    this.bars = Array.from(element.children) as HTMLElement[];
    const height = element.clientHeight;
    const width = this.bars[0]?.clientWidth ?? 0;
    this.waveHeight = height > 0 ? height : DEFAULT_WAVE_HEIGHT_PX;
    this.restRatio = height > 0 && width > 0 ? width / height : DEFAULT_REST_RATIO;
    this.rest();
  }

  setLive(live: boolean): void {
    if (live && !this.isLive) this.liveSince = this.now();
    this.isLive = live;
    if (!live) this.target = 0;
    if (this.reducedMotion()) {
      this.cancelFrame();
      if (live) this.drawAll(px(this.waveHeight, REDUCED_MOTION_RATIO));
      else this.rest();
      return;
    }
    this.request();
  }

  /** A probe level; counts only while live. */
  setLevel(level: number): void {
    if (!this.isLive) return;
    this.target = clamp01(level);
    if (!this.reducedMotion()) this.request();
  }

  /** Not live, no frames, every bar at rest. */
  stop(): void {
    this.isLive = false;
    this.target = 0;
    this.amplitude = 0;
    this.cancelFrame();
    this.rest();
  }

  private request(): void {
    if (this.handle === null && this.bars.length > 0) this.handle = this.frames.request(() => this.frame());
  }

  private cancelFrame(): void {
    if (this.handle !== null) this.frames.cancel(this.handle);
    this.handle = null;
  }

  private frame(): void {
    this.handle = null;
    const factor = this.target > this.amplitude ? RISE_FACTOR : FALL_FACTOR;
    this.amplitude += (this.target - this.amplitude) * factor;
    if (!this.isLive && this.amplitude < STOP_BELOW) {
      this.amplitude = 0;
      this.rest();
      return;
    }
    const heights = barHeights(this.now() - this.liveSince, this.amplitude, this.restRatio, this.waveHeight);
    this.bars.forEach((bar, d) => (bar.style.height = `${heights[d]}px`));
    this.request();
  }

  private rest(): void {
    this.drawAll(px(this.waveHeight, this.restRatio));
  }

  private drawAll(height: number): void {
    for (const bar of this.bars) bar.style.height = `${height}px`;
  }
}
