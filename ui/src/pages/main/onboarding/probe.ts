// The onboarding's microphone probe (the welcome step, and listening in the demos): the program's
// level probe on the chosen microphone, its levels fed to the wave, and a status that turns active
// on the first real sound, silent after four quiet seconds, or error when the probe cannot run.
// One probe at a time; every answer that arrives after its probe was stopped is dropped, and a
// start answered that late is stopped again.
import type { IpcEvent, UnlistenFn, invoke as invokeFn, listen as listenFn } from '../../../lib/ipc';
import { ACTIVITY_PEAK, PROBE_LEVEL_EVENT, SILENCE_TIMEOUT_MS, storedDevice } from '../settings/audio/microphone-dialog';

export const LISTEN_FAILED_LINE = '[onboarding-mic] listen probe events failed';
export const START_FAILED_LINE = '[onboarding-mic] start probe failed';

export type ProbeStatus = 'probing' | 'active' | 'silent' | 'error';

interface ProbeLevel {
  probe_id: number;
  level: number;
  peak: number;
}

interface ProbeState {
  probeId: unknown;
  unlisten: UnlistenFn | null;
  silenceTimer: ReturnType<typeof setTimeout> | null;
  status: ProbeStatus;
}

export interface ProbeDeps {
  invoke: typeof invokeFn;
  listen: typeof listenFn;
  // Each level of the running probe.
  level(level: number): void;
  // Each status change of the running probe.
  status(status: ProbeStatus): void;
}

export class OnboardingProbe {
  private current: ProbeState | null = null;

  constructor(private readonly deps: ProbeDeps) {}

  get running(): boolean {
    return this.current !== null;
  }

  async start(): Promise<void> {
    if (this.current) return;
    const state: ProbeState = { probeId: null, unlisten: null, silenceTimer: null, status: 'probing' };
    this.current = state;
    this.deps.status('probing');

    let deviceId: string | null = null;
    try {
      const prefs = await this.deps.invoke<Record<string, unknown> | null>('get_preferences');
      deviceId = prefs && typeof prefs === 'object' ? storedDevice(prefs) : null;
    } catch {
      deviceId = null; // the system default
    }
    if (this.current !== state) return;

    try {
      const unlisten = await this.deps.listen<ProbeLevel>(PROBE_LEVEL_EVENT, (e) => this.onLevel(state, e));
      if (this.current !== state) {
        unlisten();
        return;
      }
      state.unlisten = unlisten;
    } catch {
      if (this.current !== state) return;
      console.warn(LISTEN_FAILED_LINE);
      this.setStatus(state, 'error');
      return;
    }

    let probeId: unknown;
    try {
      probeId = await this.deps.invoke<number>('start_microphone_level_probe', { deviceId });
    } catch {
      if (this.current !== state) return;
      console.warn(START_FAILED_LINE);
      this.setStatus(state, 'error');
      return;
    }
    if (this.current !== state) {
      // Stopped while the start was on its way: this probe belongs to nobody.
      this.deps.invoke('stop_microphone_level_probe').catch(() => {});
      return;
    }
    state.probeId = probeId;
    state.silenceTimer = setTimeout(() => {
      state.silenceTimer = null;
      if (this.current === state && state.status === 'probing') this.setStatus(state, 'silent');
    }, SILENCE_TIMEOUT_MS);
  }

  /** Ends the running probe; nothing when none runs. */
  stop(): void {
    const state = this.current;
    if (!state) return;
    this.current = null;
    if (state.silenceTimer !== null) clearTimeout(state.silenceTimer);
    state.unlisten?.();
    this.deps.invoke('stop_microphone_level_probe').catch(() => {});
  }

  private onLevel(state: ProbeState, event: IpcEvent<ProbeLevel>): void {
    const p = event.payload;
    if (this.current !== state || state.probeId === null || !p || p.probe_id !== state.probeId) return;
    this.deps.level(p.level);
    if (Number(p.peak) >= ACTIVITY_PEAK && state.status !== 'active') {
      if (state.silenceTimer !== null) clearTimeout(state.silenceTimer);
      state.silenceTimer = null;
      this.setStatus(state, 'active');
    }
  }

  private setStatus(state: ProbeState, status: ProbeStatus): void {
    state.status = status;
    if (this.current === state) this.deps.status(status);
  }
}
