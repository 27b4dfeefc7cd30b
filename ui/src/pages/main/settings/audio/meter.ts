// The level meter's motion: the shown level follows the probe's level with a quick rise and a
// slower fall, one step per animation frame, and rests once it is all but silent, so a quiet
// room costs no frames.

export const RISE_TAU_S = 0.035;
export const FALL_TAU_S = 0.13;
export const MAX_FRAME_S = 0.1;
export const FIRST_FRAME_S = 1 / 60;
export const REST_WITHIN = 0.004;
export const REST_BELOW = 0.02;
export const METER_BARS = 12;

/** Animation frames: the browser's own by default, a hand-driven one in tests. */
export interface FrameScheduler {
  request(callback: (nowMs: number) => void): number;
  cancel(handle: number): void;
}

export const browserFrames: FrameScheduler = {
  request: (callback) => requestAnimationFrame(callback),
  cancel: (handle) => cancelAnimationFrame(handle),
};

const clamp01 = (v: number): number => (Number.isFinite(v) ? Math.min(1, Math.max(0, v)) : 0);

/** How many of the bars a level lights. */
export function litBars(level: number): number {
  return Math.round(clamp01(level) * METER_BARS);
}

export class MeterAnimation {
  private shownLevel = 0;
  private targetLevel = 0;
  private lastFrameMs: number | null = null;
  private handle: number | null = null;

  constructor(
    private readonly draw: (level: number) => void,
    private readonly frames: FrameScheduler = browserFrames,
  ) {}

  get shown(): number {
    return this.shownLevel;
  }

  get running(): boolean {
    return this.handle !== null;
  }

  setTarget(level: number): void {
    this.targetLevel = clamp01(level);
    if (this.handle === null) this.handle = this.frames.request((now) => this.frame(now));
  }

  /** Back to zero at once, no frame pending. */
  reset(): void {
    if (this.handle !== null) this.frames.cancel(this.handle);
    this.handle = null;
    this.lastFrameMs = null;
    this.shownLevel = 0;
    this.targetLevel = 0;
    this.draw(0);
  }

  private frame(nowMs: number): void {
    const dt = this.lastFrameMs === null ? FIRST_FRAME_S : Math.min(Math.max(0, (nowMs - this.lastFrameMs) / 1000), MAX_FRAME_S);
    this.lastFrameMs = nowMs;
    const tau = this.targetLevel >= this.shownLevel ? RISE_TAU_S : FALL_TAU_S;
    this.shownLevel += (this.targetLevel - this.shownLevel) * (1 - Math.exp(-dt / tau));
    if (Math.abs(this.targetLevel - this.shownLevel) < REST_WITHIN && this.targetLevel < REST_BELOW) {
      this.shownLevel = this.targetLevel;
      this.draw(this.shownLevel);
      this.handle = null;
      this.lastFrameMs = null;
      return;
    }
    this.draw(this.shownLevel);
    this.handle = this.frames.request((now) => this.frame(now));
  }
}
