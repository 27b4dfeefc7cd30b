import { describe, expect, it } from 'vitest';
import { FALL_TAU_S, FIRST_FRAME_S, MeterAnimation, RISE_TAU_S, litBars, type FrameScheduler } from './meter';

// Frames driven by hand: each run() calls the pending callback with the given time.
function handFrames() {
  let pending: ((now: number) => void) | null = null;
  let next = 1;
  const frames: FrameScheduler = {
    request(cb) {
      pending = cb;
      return next++;
    },
    cancel() {
      pending = null;
    },
  };
  return {
    frames,
    get pending() {
      return pending !== null;
    },
    run(now: number) {
      const cb = pending;
      pending = null;
      cb?.(now);
    },
  };
}

describe('level meter motion', () => {
  it('rises quickly, falls slowly, counts the first frame as 1/60 s and caps a long frame at 0.1 s', () => {
    const hand = handFrames();
    const drawn: number[] = [];
    const meter = new MeterAnimation((l) => drawn.push(l), hand.frames);
    meter.setTarget(1);
    hand.run(1000);
    expect(meter.shown).toBeCloseTo(1 - Math.exp(-FIRST_FRAME_S / RISE_TAU_S), 9);
    const afterFirst = meter.shown;
    hand.run(1000 + 5000); // a stalled page: counted as 0.1 s
    expect(meter.shown).toBeCloseTo(afterFirst + (1 - afterFirst) * (1 - Math.exp(-0.1 / RISE_TAU_S)), 9);

    const high = meter.shown;
    meter.setTarget(0.5);
    hand.run(6000 + 20);
    expect(meter.shown).toBeCloseTo(high + (0.5 - high) * (1 - Math.exp(-0.02 / FALL_TAU_S)), 9);
    expect(drawn.at(-1)).toBe(meter.shown);
  });

  it('rests once it is within 0.004 of a near-silent target, and keeps going above one', () => {
    const hand = handFrames();
    const meter = new MeterAnimation(() => {}, hand.frames);
    meter.setTarget(0.3);
    let now = 0;
    for (let i = 0; i < 200 && hand.pending; i++) hand.run((now += 16));
    expect(hand.pending).toBe(true); // 0.3 is no silence: the animation never rests there
    meter.setTarget(0.01);
    for (let i = 0; i < 400 && hand.pending; i++) hand.run((now += 16));
    expect(hand.pending).toBe(false);
    expect(meter.shown).toBe(0.01);
    expect(meter.running).toBe(false);
  });

  it('lights the 12 bars in proportion to the level', () => {
    expect([0, 0.04, 0.5, 1, 2, Number.NaN].map(litBars)).toEqual([0, 0, 6, 12, 12, 0]);
  });
});
