// The onboarding overlay: five steps over the main window, the rehearsal of the three bindings on
// a simulated field, and the microphone probe behind the wave. While the overlay is shown (and the
// page visible) the program's triggers are suspended and this page watches the bound keys itself,
// in the capturing phase, so nothing of a rehearsal reaches the recording pipeline or the page's
// other key handlers. Demos, probes and timers are guarded by identity: whatever was replaced or
// stopped does nothing when its answer or its time comes.
import { t } from '../../../lib/i18n';
import type { invoke as invokeFn, listen as listenFn } from '../../../lib/ipc';
import type { Chord } from '../settings/keys/model';
import { STEP_COUNT, bindingPressed, stepBinding, triggerMode, watchedCodes } from './bindings';
import { OnboardingProbe, type ProbeStatus } from './probe';
import { FOCUS_FIELD_ACTION, overlayMarkup, sceneMarkup } from './scenes';
import { Wave, type WaveDeps } from './wave';

export const SUSPEND_FAILED_LINE = '[onboarding] suspendHotkeys failed';
export const OVERLAY_ID = 'onboarding-overlay';

export const MIN_LISTEN_MS = 900;
export const PROCESSING_MS = 420;
export const RAW_MS = 900;
export const CLEAN_MS = 780;
export const REPLAY_START_MS = 260;
export const REPLAY_LISTEN_MS = 2700;
export const CAP_FLASH_MS = 170;

export type DemoPhase = 'focus' | 'ready' | 'listening' | 'processing' | 'raw' | 'clean' | 'explain';

const PHASE_TEXT: Readonly<Record<DemoPhase, string>> = {
  focus: 'onboarding.state.focus',
  ready: 'onboarding.state.waiting',
  listening: 'onboarding.state.listening',
  processing: 'onboarding.state.processing',
  raw: 'onboarding.state.processing',
  clean: 'onboarding.state.done',
  explain: 'onboarding.state.done',
};

const PROBE_TEXT: Readonly<Record<ProbeStatus, string>> = {
  probing: 'settings.mic.probing',
  active: 'settings.mic.active',
  silent: 'onboarding.mic.silent',
  error: 'settings.mic.error',
};

interface Demo {
  phase: DemoPhase;
  timers: Set<ReturnType<typeof setTimeout>>;
  listenStart: number;
  releasing: boolean;
}

// The key capture while it is open; `installed` once suspend_hotkeys answered and the handlers are on.
interface Capture {
  installed: boolean;
}

export interface OnboardingDeps {
  doc: Document;
  invoke: typeof invokeFn;
  listen: typeof listenFn;
  // The page's one preference copy; the finish writes onboarding_completed into it.
  preferences(): Record<string, unknown>;
  openMicrophonePicker(): void;
  finishHomeMicCheck(): void;
  // The frame's rule after sign-in and onboarding: reload when the language changed meanwhile.
  reloadIfLocaleChanged(): void;
  now?: () => number;
  wave?: WaveDeps;
}

export class Onboarding {
  private step = 0;
  private demo: Demo | null = null;
  private capture: Capture | null = null;
  private resumed: Promise<void> = Promise.resolve();
  private host: HTMLElement | null = null;
  private readonly held = new Set<string>();
  private watched: ReadonlySet<string> = new Set();
  private binding: Chord | null = null;
  private flashTimer: ReturnType<typeof setTimeout> | null = null;
  private readonly wave: Wave;
  private readonly probe: OnboardingProbe;
  private readonly now: () => number;

  constructor(private readonly deps: OnboardingDeps) {
    this.now = deps.now ?? (() => Date.now());
    this.wave = new Wave(deps.wave);
    this.probe = new OnboardingProbe({
      invoke: deps.invoke,
      listen: deps.listen,
      level: (level) => this.wave.setLevel(level),
      status: (status) => this.showProbeStatus(status),
    });
    deps.doc.addEventListener('visibilitychange', () => this.visibilityChanged());
    deps.doc.defaultView?.addEventListener('pagehide', () => this.stopEverything());
  }

  get currentStep(): number {
    return this.step;
  }

  get shown(): boolean {
    return !!this.host && !this.host.hidden;
  }

  get phase(): DemoPhase | null {
    return this.demo?.phase ?? null;
  }

  get probing(): boolean {
    return this.probe.running;
  }

  /** Suspends the triggers, ends a running home check, shows step `step` with fresh state. */
  open(step = 0): void {
    const overlay = this.overlay();
    if (!overlay) return;
    this.build(overlay);
    this.openCapture();
    this.deps.finishHomeMicCheck();
    this.goTo(step);
    overlay.hidden = false;
  }

  goTo(step: number): void {
    const overlay = this.overlay();
    if (!overlay) return;
    this.build(overlay);
    this.step = Math.min(STEP_COUNT - 1, Math.max(0, Math.trunc(step) || 0));
    const stage = overlay.querySelector<HTMLElement>('[data-ob-stage]');
    if (stage) {
      stage.innerHTML = sceneMarkup(this.step, this.deps.preferences()).markup;
      stage.scrollTop = 0;
    }
    const dots = overlay.querySelector<HTMLElement>('[data-ob-dots]');
    dots?.replaceChildren(
      ...Array.from({ length: STEP_COUNT }, (_, i) => {
        const dot = this.deps.doc.createElement('span');
        dot.className = i === this.step ? 'ob-dot active' : 'ob-dot';
        return dot;
      }),
    );
    const label = overlay.querySelector('[data-ob-step-label]');
    if (label) label.textContent = t('onboarding.stepLabel', { n: this.step + 1, total: STEP_COUNT });
    const back = overlay.querySelector<HTMLElement>('[data-ob-back]');
    if (back) back.hidden = this.step === 0;
    const next = overlay.querySelector('[data-ob-next]');
    if (next) next.textContent = t(this.step === STEP_COUNT - 1 ? 'onboarding.start' : 'onboarding.next');
    const aux = overlay.querySelector<HTMLElement>('[data-ob-aux]');
    if (aux) {
      aux.hidden = this.step === STEP_COUNT - 1;
      aux.textContent = this.step === 0 ? t('onboarding.mic.change') : this.step < STEP_COUNT - 1 ? t('onboarding.replay') : '';
    }
    this.enterActivity();
  }

  /** The common end of skip and of the last step's start. */
  finish(): void {
    this.deps.preferences().onboarding_completed = true;
    const written = this.deps
      .invoke('update_preference', { key: 'onboarding_completed', value: 'true' })
      .then(() => undefined, () => undefined);
    const overlay = this.overlay();
    if (overlay) overlay.hidden = true;
    this.stopActivity();
    const resumed = this.closeCapture();
    void Promise.all([written, resumed]).then(() => this.deps.reloadIfLocaleChanged());
  }

  /** Settles once the last resume_hotkeys answered (or at once when none was sent). */
  resumeSettled(): Promise<void> {
    return this.resumed;
  }

  /** The picker opened: it runs the page's one probe now. */
  pickerOpened(): void {
    this.probe.stop();
  }

  /** The picker closed and its probe stopped: the welcome step listens again. */
  pickerClosed(): void {
    if (this.shown && this.step === 0 && !this.probe.running) void this.probe.start();
  }

  // ---- activity ----

  private enterActivity(): void {
    this.stopActivity();
    const prefs = this.deps.preferences();
    this.watched = watchedCodes(prefs);
    this.binding = stepBinding(this.step, prefs);
    this.wave.attach(this.scene()?.querySelector<HTMLElement>('[data-ob-wave]') ?? null);
    if (this.step === 0) {
      this.wave.setLive(true);
      void this.probe.start();
    } else if (this.step < STEP_COUNT - 1) {
      this.demo = { phase: 'focus', timers: new Set(), listenStart: 0, releasing: false };
      this.setPhase(this.demo, this.step === 3 ? 'ready' : 'focus');
    }
  }

  private stopActivity(): void {
    if (this.demo) this.cancelTimers(this.demo);
    this.demo = null;
    if (this.flashTimer !== null) clearTimeout(this.flashTimer);
    this.flashTimer = null;
    this.wave.stop();
    this.probe.stop();
  }

  private stopEverything(): void {
    if (!this.capture && !this.probe.running && !this.demo) return;
    this.stopActivity();
    void this.closeCapture();
  }

  private visibilityChanged(): void {
    if (this.deps.doc.visibilityState === 'hidden') {
      this.stopEverything();
      return;
    }
    if (!this.shown || this.capture) return;
    this.openCapture();
    this.enterActivity();
  }

  // ---- demo ----

  private setPhase(demo: Demo, phase: DemoPhase): void {
    demo.phase = phase;
    const scene = this.scene();
    if (!scene || this.demo !== demo) return;
    scene.dataset.phase = phase;
    const status = scene.querySelector('[data-ob-status]');
    if (status) status.textContent = t(PHASE_TEXT[phase]);
    if (triggerMode(this.deps.preferences()) === 'hold') {
      for (const cap of this.caps()) cap.classList.toggle('pressed', phase === 'listening');
    }
  }

  private later(demo: Demo, ms: number, run: () => void): void {
    const timer = setTimeout(() => {
      demo.timers.delete(timer);
      if (this.demo === demo) run();
    }, ms);
    demo.timers.add(timer);
  }

  private cancelTimers(demo: Demo): void {
    for (const timer of demo.timers) clearTimeout(timer);
    demo.timers.clear();
  }

  private clickField(): void {
    const demo = this.demo;
    if (demo?.phase === 'focus') this.setPhase(demo, 'ready');
  }

  private startListening(): void {
    const demo = this.demo;
    if (demo?.phase !== 'ready') return;
    this.cancelTimers(demo);
    demo.releasing = false;
    demo.listenStart = this.now();
    this.setPhase(demo, 'listening');
    this.wave.setLive(true);
    void this.probe.start();
  }

  private stopListening(): void {
    const demo = this.demo;
    if (demo?.phase !== 'listening' || demo.releasing) return;
    const listened = this.now() - demo.listenStart;
    if (listened < MIN_LISTEN_MS) {
      demo.releasing = true;
      this.later(demo, MIN_LISTEN_MS - listened, () => {
        demo.releasing = false;
        this.stopListening();
      });
      return;
    }
    this.cancelTimers(demo);
    this.wave.setLive(false);
    this.probe.stop();
    this.setPhase(demo, 'processing');
    this.later(demo, PROCESSING_MS, () => {
      this.setPhase(demo, 'raw');
      this.later(demo, RAW_MS, () => {
        this.setPhase(demo, 'clean');
        this.later(demo, CLEAN_MS, () => this.setPhase(demo, 'explain'));
      });
    });
  }

  private replay(): void {
    const demo = this.demo;
    if (!demo) return;
    this.cancelTimers(demo);
    demo.releasing = false;
    this.wave.setLive(false);
    this.probe.stop();
    this.setPhase(demo, 'ready');
    this.later(demo, REPLAY_START_MS, () => {
      this.startListening();
      this.later(demo, REPLAY_LISTEN_MS, () => this.stopListening());
    });
  }

  // ---- key capture ----

  private openCapture(): void {
    if (this.capture) return;
    const capture: Capture = { installed: false };
    this.capture = capture;
    this.deps.invoke('suspend_hotkeys').then(
      () => {
        if (this.capture !== capture) return;
        this.deps.doc.addEventListener('keydown', this.onKeyDown, true);
        this.deps.doc.addEventListener('keyup', this.onKeyUp, true);
        capture.installed = true;
      },
      () => console.warn(SUSPEND_FAILED_LINE),
    );
  }

  private closeCapture(): Promise<void> {
    const capture = this.capture;
    if (!capture) return this.resumed;
    this.capture = null;
    if (capture.installed) {
      this.deps.doc.removeEventListener('keydown', this.onKeyDown, true);
      this.deps.doc.removeEventListener('keyup', this.onKeyUp, true);
    }
    this.held.clear();
    this.resumed = this.deps.invoke('resume_hotkeys').then(
      () => undefined,
      () => undefined,
    );
    return this.resumed;
  }

  private readonly onKeyDown = (e: KeyboardEvent): void => {
    if (!this.watched.has(e.code)) return;
    e.preventDefault();
    e.stopPropagation();
    if (e.repeat) return;
    this.held.add(e.code);
    if (!bindingPressed(this.binding, this.held)) return;
    if (triggerMode(this.deps.preferences()) === 'hold') {
      this.startListening();
      return;
    }
    this.flashCaps();
    if (this.demo?.phase === 'listening') this.stopListening();
    else this.startListening();
  };

  private readonly onKeyUp = (e: KeyboardEvent): void => {
    if (!this.watched.has(e.code)) return;
    e.preventDefault();
    e.stopPropagation();
    this.held.delete(e.code);
    if (triggerMode(this.deps.preferences()) === 'hold' && !bindingPressed(this.binding, this.held)) this.stopListening();
  };

  private flashCaps(): void {
    const caps = this.caps();
    for (const cap of caps) cap.classList.add('flash');
    if (this.flashTimer !== null) clearTimeout(this.flashTimer);
    this.flashTimer = setTimeout(() => {
      this.flashTimer = null;
      for (const cap of caps) cap.classList.remove('flash');
    }, CAP_FLASH_MS);
  }

  // ---- the overlay ----

  // The shell's host, found once it exists (and again should the shell be drawn anew).
  private overlay(): HTMLElement | null {
    if (!this.host?.isConnected) this.host = this.deps.doc.getElementById(OVERLAY_ID) ?? this.host;
    return this.host;
  }

  private scene(): HTMLElement | null {
    return this.overlay()?.querySelector<HTMLElement>('[data-ob-stage] .ob-scene') ?? null;
  }

  private caps(): HTMLElement[] {
    return Array.from(this.scene()?.querySelectorAll<HTMLElement>('[data-ob-cue] .ob-cap') ?? []);
  }

  private showProbeStatus(status: ProbeStatus): void {
    if (this.step !== 0) return;
    const line = this.scene()?.querySelector<HTMLElement>('[data-ob-mic-status]');
    if (!line) return;
    line.textContent = t(PROBE_TEXT[status]);
    line.dataset.status = status;
  }

  // The head and foot are drawn once; only the stage and the dots change with the step.
  private build(overlay: HTMLElement): void {
    if (overlay.querySelector('[data-ob-stage]')) return;
    overlay.innerHTML = overlayMarkup().markup;
    overlay.querySelector('[data-ob-skip]')?.addEventListener('click', () => this.finish());
    overlay.querySelector('[data-ob-back]')?.addEventListener('click', () => this.goTo(this.step - 1));
    overlay.querySelector('[data-ob-next]')?.addEventListener('click', () => {
      if (this.step === STEP_COUNT - 1) this.finish();
      else this.goTo(this.step + 1);
    });
    overlay.querySelector('[data-ob-aux]')?.addEventListener('click', () => {
      if (this.step === 0) this.deps.openMicrophonePicker();
      else this.replay();
    });
    overlay.querySelector('[data-ob-stage]')?.addEventListener('click', (e) => {
      if ((e.target as Element | null)?.closest?.(`[data-action="${FOCUS_FIELD_ACTION}"]`)) this.clickField();
    });
  }
}
