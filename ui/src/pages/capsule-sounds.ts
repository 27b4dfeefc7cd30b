// The capsule's short start, stop and done sounds, made with the Web Audio API (no files). The
// page keeps its own copy of the switch: the main page tells only when the switch flips, so the
// copy has to outlive a reload and starts on, as the setting does.

export type SoundKind = 'start' | 'stop' | 'done';

export const SOUNDS_KEY = 'voxella_interaction_sounds_enabled';

/** Where the switch's copy is kept; the page's local storage in the program. */
export interface SwitchStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

// Each sound: tones in Hz played one after the other, and how long each lasts.
const TONES: Readonly<Record<SoundKind, { freqs: number[]; ms: number }>> = {
  start: { freqs: [660, 880], ms: 70 },
  stop: { freqs: [880, 660], ms: 70 },
  done: { freqs: [784, 1047], ms: 90 },
};
const VOLUME = 0.08;

export type ContextFactory = () => AudioContext | null;

const defaultContext: ContextFactory = () => {
  const Ctor = (globalThis as { AudioContext?: typeof AudioContext }).AudioContext;
  return Ctor ? new Ctor() : null;
};

export class InteractionSounds {
  private context: AudioContext | null = null;

  constructor(
    private readonly store: SwitchStore | null,
    private readonly makeContext: ContextFactory = defaultContext,
  ) {}

  get enabled(): boolean {
    try {
      return this.store?.getItem(SOUNDS_KEY) !== '0';
    } catch {
      return true;
    }
  }

  /** Takes the payload of interaction_sounds_changed; anything but {enabled: boolean} is ignored. */
  onChanged(payload: unknown): void {
    if (typeof payload !== 'object' || payload === null) return;
    const enabled = (payload as { enabled?: unknown }).enabled;
    if (typeof enabled !== 'boolean') return;
    try {
      this.store?.setItem(SOUNDS_KEY, enabled ? '1' : '0');
    } catch (e) {
      console.warn('[capsule] cannot keep the sounds switch:', e);
    }
  }

  /** Plays a sound when the switch is on; a page without audio stays silent. */
  play(kind: SoundKind): boolean {
    if (!this.enabled) return false;
    try {
      this.context ??= this.makeContext();
      const ctx = this.context;
      if (!ctx) return false;
      const { freqs, ms } = TONES[kind];
      let at = ctx.currentTime;
      for (const freq of freqs) {
        const osc = ctx.createOscillator();
        const gain = ctx.createGain();
        osc.type = 'sine';
        osc.frequency.value = freq;
        gain.gain.setValueAtTime(VOLUME, at);
        gain.gain.exponentialRampToValueAtTime(0.0001, at + ms / 1000);
        osc.connect(gain).connect(ctx.destination);
        osc.start(at);
        osc.stop(at + ms / 1000);
        at += ms / 1000;
      }
      return true;
    } catch (e) {
      console.warn('[capsule] sound failed:', e);
      return false;
    }
  }
}
