// The home page's six-second microphone check: it starts the program's level probe on the stored
// device, shows a countdown and the level, and judges the highest peak. One check at a time;
// every step after an await first asks whether its check is still the current one, and a probe
// whose start answer comes too late is stopped again. The core runs one probe for the whole
// program, so whoever needs it next (the picker, the onboarding) finishes this check first.
import { t } from '../../../lib/i18n';
import type { IpcEvent, UnlistenFn, invoke as invokeFn, listen as listenFn } from '../../../lib/ipc';
import { PROBE_LEVEL_EVENT, storedDevice } from '../settings/audio/microphone-dialog';
import {
  CHECK_DURATION_MS,
  CHECK_PEAK,
  COUNTDOWN_EVERY_MS,
  FAILURE_SHOWN_MS,
  RESULT_SHOWN_MS,
  secondsLeft,
} from './home-model';

export type CheckMode = 'idle' | 'requesting' | 'listening' | 'success' | 'silent' | 'denied';

export const LISTEN_FAILED_LINE = '[home-mic-check] listen probe events failed';
export const START_FAILED_LINE = '[home-mic-check] start probe failed';

export interface MicCheckDeps {
  invoke: typeof invokeFn;
  listen: typeof listenFn;
  // Writes the widget: its mode and hint.
  show(mode: CheckMode, hint: string): void;
  // Writes the level bars; 0 is their rest.
  level(level: number): void;
}

interface ProbeLevel {
  probe_id?: unknown;
  level?: unknown;
  peak?: unknown;
}

// One check, from its click to its end.
interface Check {
  probeId: unknown;
  unlisten: UnlistenFn | null;
  endTimer: ReturnType<typeof setTimeout> | null;
  countdown: ReturnType<typeof setInterval> | null;
  listening: boolean;
  peak: number;
  startedAt: number;
}

const finite = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

export class MicCheck {
  private current: Check | null = null;
  private resetTimer: ReturnType<typeof setTimeout> | null = null;
  private shownMode: CheckMode = 'idle';

  constructor(private readonly deps: MicCheckDeps) {}

  get mode(): CheckMode {
    return this.shownMode;
  }

  /** The widget's click: starts a check, ends a listening one at once, and is ignored while requesting. */
  click(): void {
    if (this.shownMode === 'listening') this.finish();
    else if (this.shownMode !== 'requesting') void this.start();
  }

  /** Draws the idle widget (also the end of every result). */
  idle(): void {
    this.cancelReset();
    this.deps.level(0);
    this.show('idle', t('home.micHint'));
  }

  async start(): Promise<void> {
    if (this.current) return;
    this.cancelReset();
    this.show('requesting', t('home.micRequesting'));
    this.deps.level(0);
    const check: Check = { probeId: null, unlisten: null, endTimer: null, countdown: null, listening: false, peak: 0, startedAt: 0 };
    this.current = check;

    let deviceId: string | null = null;
    try {
      const prefs = await this.deps.invoke<Record<string, unknown> | null>('get_preferences');
      deviceId = prefs && typeof prefs === 'object' ? storedDevice(prefs) : null;
    } catch {
      deviceId = null; // the system default
    }
    if (this.current !== check) return;

    let unlisten: UnlistenFn;
    try {
      unlisten = await this.deps.listen<ProbeLevel>(PROBE_LEVEL_EVENT, (e) => this.onLevel(check, e));
    } catch {
      if (this.current !== check) return;
      console.warn(LISTEN_FAILED_LINE);
      this.fail(check, t('home.micNoAccess'));
      return;
    }
    if (this.current !== check) {
      unlisten();
      return;
    }
    check.unlisten = unlisten;

    let probeId: unknown;
    try {
      probeId = await this.deps.invoke<number>('start_microphone_level_probe', { deviceId });
    } catch {
      if (this.current !== check) return;
      console.warn(START_FAILED_LINE);
      this.fail(check, t('home.micNotFound'));
      return;
    }
    if (this.current !== check) {
      // Finished or replaced while the start was on its way: this probe belongs to nobody.
      this.stopProbe();
      return;
    }
    check.probeId = probeId;
    check.listening = true;
    check.startedAt = Date.now();
    this.show('listening', t('home.micListening', { count: secondsLeft(0) }));
    // The countdown first: at the last tick it shows 0 just before the end takes over.
    check.countdown = setInterval(() => {
      if (this.current !== check) return;
      this.show('listening', t('home.micListening', { count: secondsLeft(Date.now() - check.startedAt) }));
    }, COUNTDOWN_EVERY_MS);
    check.endTimer = setTimeout(() => {
      if (this.current === check) this.finish();
    }, CHECK_DURATION_MS);
  }

  /** Ends the running check with the peak seen so far; nothing when none runs. */
  finish(): void {
    const check = this.current;
    if (!check) return;
    this.current = null;
    this.cleanUp(check);
    if (!check.listening) {
      this.idle();
      return;
    }
    if (check.peak >= CHECK_PEAK) this.show('success', t('home.micOk'));
    else this.show('silent', t('home.micSilent'));
    this.resetLater(RESULT_SHOWN_MS);
  }

  private fail(check: Check, text: string): void {
    if (this.current === check) this.current = null;
    this.cleanUp(check);
    this.show('denied', text);
    this.resetLater(FAILURE_SHOWN_MS);
  }

  private onLevel(check: Check, event: IpcEvent<ProbeLevel>): void {
    const p = event.payload;
    if (this.current !== check || check.probeId === null || !p || p.probe_id !== check.probeId) return;
    check.peak = Math.max(check.peak, finite(p.peak));
    this.deps.level(finite(p.level));
  }

  private cleanUp(check: Check): void {
    if (check.countdown !== null) clearInterval(check.countdown);
    if (check.endTimer !== null) clearTimeout(check.endTimer);
    check.countdown = null;
    check.endTimer = null;
    check.unlisten?.();
    check.unlisten = null;
    this.stopProbe();
    this.deps.level(0);
  }

  private stopProbe(): void {
    this.deps.invoke('stop_microphone_level_probe').catch(() => {});
  }

  private resetLater(ms: number): void {
    this.cancelReset();
    this.resetTimer = setTimeout(() => {
      this.resetTimer = null;
      if (!this.current) this.idle();
    }, ms);
  }

  private cancelReset(): void {
    if (this.resetTimer !== null) clearTimeout(this.resetTimer);
    this.resetTimer = null;
  }

  private show(mode: CheckMode, hint: string): void {
    this.shownMode = mode;
    this.deps.show(mode, hint);
  }
}
