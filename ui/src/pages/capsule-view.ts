// The capsule: the small bar a user sees on every dictation. It follows the task's stages, draws
// the microphone level while recording, shows short notices and the card of a word the
// dictionary just learned. It shows, places and hides its own window: shown while there is a
// stage, a notice or a card, hidden otherwise. Every shown text is set as text, never as markup.
import { capsuleRect, CAPSULE_HEIGHT, CAPSULE_WIDTH, logicalWorkArea, physicalRect, workAreaScale, type Rect } from '../lib/placement';
import { t } from '../lib/i18n';
import type { SoundKind } from './capsule-sounds';

const LABEL = 'capsule';
/** Transcribing or organizing longer than this adds the slow-network hint. */
export const SLOW_STAGE_MS = 8_000;
/** How long a short notice stays. */
export const NOTICE_MS = 2_600;
/** How long the learned-entry card waits for an Undo. */
export const CARD_MS = 8_000;
/** How long the card's outcome (undone, or the undo failed) stays. */
export const CARD_OUTCOME_MS = 2_500;
/** "Done" stays this long after the task went idle, so it can be seen. */
export const DONE_HOLD_MS = 700;
/** The capsule's height while it shows the learned-entry card. */
export const CARD_HEIGHT = 112;

// The runtime's error codes that have a short notice of their own; any other code is a failure.
export const NOTICE_KEYS: Readonly<Record<string, string>> = {
  ERR_LOGIN_001: 'feedback.lite.loginRequired',
  ERR_BUSY_001: 'feedback.lite.busy',
  ERR_UNDO_001: 'feedback.lite.undoBlocked',
  ERR_SND_001: 'feedback.lite.sendFailed',
  ERR_HMD_NO_MATERIAL: 'feedback.lite.noSelection',
  ERR_ASR_003: 'feedback.lite.offline',
  ERR_ASR_001: 'feedback.lite.slow',
  ERR_ASR_008: 'feedback.lite.service',
  // History that could not be saved waits in the program's queue; the user is told once.
  ERR_STO_001: 'capsule.notice.historySaveDeferred',
};
export const FAILED_NOTICE_KEY = 'feedback.lite.failed';

type StageKind = 'recording' | 'transcribing' | 'organizing' | 'done';

const RECORDING_KEYS: Readonly<Record<string, string>> = {
  pending: 'capsule.listening',
  short: 'capsule.recording',
  long: 'capsule.recordingLong',
  help_me_do: 'capsule.helpMeDoRunning',
  translation: 'capsule.converting',
};

interface Card {
  entryId: number;
  term: string;
  phase: 'offer' | 'undoing' | 'undone' | 'failed';
}

export interface CapsuleDeps {
  root: HTMLElement;
  invoke: (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;
  emit: (event: string, payload?: unknown) => Promise<void>;
  sounds?: { play(kind: SoundKind): unknown };
  frame?: (cb: () => void) => void;
  later?: (cb: () => void, ms: number) => unknown;
  cancel?: (handle: unknown) => void;
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null;

function el<K extends keyof HTMLElementTagNameMap>(doc: Document, tag: K, className: string): HTMLElementTagNameMap[K] {
  const node = doc.createElement(tag);
  node.className = className;
  return node;
}

export class Capsule {
  private stage: StageKind | null = null;
  private stageKey: string | null = null;
  private pressType: string | null = null;
  private traceId = '';
  private slow = false;
  private notice: { key: string; detail: string } | null = null;
  private card: Card | null = null;
  private agentVisible = false;
  private level = 0;
  private framePending = false;
  private readonly played = new Set<SoundKind>();
  private readonly timers = new Map<string, unknown>();

  // What the window was last set to, and the queue that keeps its commands in order.
  private shown = false;
  private takesMouse = false;
  private height = CAPSULE_HEIGHT;
  private windowWork: Promise<void> = Promise.resolve();

  private readonly bar: HTMLElement;
  private readonly meterFill: HTMLElement;
  private readonly text: HTMLElement;
  private readonly slowHint: HTMLElement;
  private readonly detail: HTMLElement;
  private readonly cardBox: HTMLElement;
  private readonly cardTitle: HTMLElement;
  private readonly cardDesc: HTMLElement;
  private readonly undoButton: HTMLButtonElement;

  constructor(private readonly deps: CapsuleDeps) {
    const doc = deps.root.ownerDocument;
    const root = deps.root;
    root.classList.add('capsule');
    this.cardBox = el(doc, 'div', 'capsule-card');
    this.cardTitle = el(doc, 'div', 'capsule-card-title');
    this.cardDesc = el(doc, 'div', 'capsule-card-desc');
    this.undoButton = el(doc, 'button', 'capsule-undo');
    this.undoButton.type = 'button';
    this.undoButton.addEventListener('click', () => void this.undo());
    this.cardBox.append(this.cardTitle, this.cardDesc, this.undoButton);
    this.bar = el(doc, 'div', 'capsule-bar');
    const meter = el(doc, 'span', 'capsule-meter');
    this.meterFill = el(doc, 'span', 'capsule-meter-fill');
    meter.append(this.meterFill);
    const lines = el(doc, 'span', 'capsule-lines');
    this.text = el(doc, 'span', 'capsule-text');
    this.detail = el(doc, 'span', 'capsule-detail');
    lines.append(this.text, this.detail);
    this.slowHint = el(doc, 'span', 'capsule-slow');
    this.bar.append(meter, lines, this.slowHint);
    root.replaceChildren(this.cardBox, this.bar);
    this.render();
  }

  /** task_state_changed {state, trace_id, domain, press_type}. */
  onTaskState(payload: unknown): void {
    if (!isObject(payload) || typeof payload.state !== 'string') return;
    const state = payload.state;
    const trace = typeof payload.trace_id === 'string' ? payload.trace_id : '';
    if (trace !== '' && trace !== this.traceId) {
      this.traceId = trace;
      this.pressType = null;
      this.played.clear();
    }
    if (typeof payload.press_type === 'string') this.pressType = payload.press_type;
    this.stopTimer('doneHold');
    switch (state) {
      case 'recording':
        this.setStage('recording', RECORDING_KEYS[this.pressType ?? 'pending'] ?? 'capsule.recording');
        this.playOnce('start');
        break;
      case 'transcribing':
        this.setStage('transcribing', 'capsule.transcribing');
        this.playOnce('stop');
        break;
      case 'organizing':
        this.playOnce('stop');
        this.setStage('organizing', this.pressType === 'translation' ? 'capsule.transforming' : 'capsule.organizing');
        break;
      case 'injecting':
      case 'done':
        this.setStage('done', 'capsule.done');
        this.playOnce('done');
        break;
      case 'idle':
        if (this.stage === 'done') this.startTimer('doneHold', DONE_HOLD_MS, () => this.setStage(null, null));
        else this.setStage(null, null);
        break;
      default:
        // waiting_insert: the result card takes the text over; the capsule has nothing to show.
        this.setStage(null, null);
    }
  }

  /** capsule_audio_level: a bare number 0..1, drawn only while recording. */
  onLevel(payload: unknown): void {
    if (this.stage !== 'recording') return;
    if (typeof payload !== 'number' || !Number.isFinite(payload) || payload < 0 || payload > 1) return;
    this.level = payload;
    this.scheduleDraw();
  }

  /** error_notice {code, message}: a short notice; the newest replaces an older one. */
  onNotice(payload: unknown): void {
    if (!isObject(payload)) return;
    const code = typeof payload.code === 'string' ? payload.code : '';
    const key = Object.hasOwn(NOTICE_KEYS, code) ? NOTICE_KEYS[code] : undefined;
    // Only a failure without a text of its own tells the program's words (as plain text).
    const detail = key === undefined && typeof payload.message === 'string' ? payload.message : '';
    this.notice = { key: key ?? FAILED_NOTICE_KEY, detail };
    this.startTimer('notice', NOTICE_MS, () => {
      this.notice = null;
      this.render();
    });
    this.render();
  }

  /** auto_dict_learned {entry_id, wrong_term, correct_term}: the card with an Undo. */
  onLearned(payload: unknown): void {
    if (!isObject(payload)) return;
    const { entry_id: entryId, correct_term: term } = payload;
    if (typeof entryId !== 'number' || !Number.isSafeInteger(entryId) || typeof term !== 'string') return;
    this.card = { entryId, term, phase: 'offer' };
    this.startTimer('card', CARD_MS, () => this.dropCard());
    this.render();
  }

  /** agent_card_visibility {visible}: the capsule keeps out of the agent card's way. */
  onAgentCardVisibility(payload: unknown): void {
    if (!isObject(payload) || typeof payload.visible !== 'boolean') return;
    this.agentVisible = payload.visible;
    this.render();
  }

  /** Writes every text again (a language change). */
  relabel(): void {
    this.render();
  }

  /** Resolves once the window commands asked for so far have run. */
  settled(): Promise<void> {
    return this.windowWork;
  }

  private async undo(): Promise<void> {
    const card = this.card;
    if (!card || card.phase !== 'offer') return;
    card.phase = 'undoing';
    this.stopTimer('card');
    this.render();
    let ok = false;
    try {
      ok = (await this.deps.invoke('undo_auto_dict_entry', { id: card.entryId })) === true;
    } catch (e) {
      console.warn('[capsule] undo_auto_dict_entry failed:', e);
    }
    // A newer card took this one's place while the undo ran: its outcome is no longer shown.
    if (this.card !== card) return;
    card.phase = ok ? 'undone' : 'failed';
    if (ok) {
      this.deps.emit('auto_dict_undo_done', { entry_id: card.entryId }).catch((e) => console.warn('[capsule] auto_dict_undo_done failed:', e));
    }
    this.startTimer('card', CARD_OUTCOME_MS, () => this.dropCard());
    this.render();
  }

  private dropCard(): void {
    this.card = null;
    this.render();
  }

  private setStage(stage: StageKind | null, key: string | null): void {
    if (stage !== this.stage) {
      this.stopTimer('slow');
      this.slow = false;
      if (stage === 'transcribing' || stage === 'organizing') {
        this.startTimer('slow', SLOW_STAGE_MS, () => {
          this.slow = true;
          this.render();
        });
      }
      if (stage !== 'recording') {
        this.level = 0;
        this.scheduleDraw();
      }
    }
    this.stage = stage;
    this.stageKey = key;
    this.render();
  }

  private playOnce(kind: SoundKind): void {
    if (this.played.has(kind)) return;
    this.played.add(kind);
    this.deps.sounds?.play(kind);
  }

  private scheduleDraw(): void {
    if (this.framePending) return;
    this.framePending = true;
    const frame = this.deps.frame ?? ((cb) => void requestAnimationFrame(cb));
    frame(() => {
      this.framePending = false;
      // Only a transform and an attribute: nothing that makes the page lay itself out again.
      this.meterFill.style.transform = `scaleX(${this.level})`;
      this.deps.root.dataset.level = String(this.level);
    });
  }

  private render(): void {
    const root = this.deps.root;
    const card = this.card;
    const view = card ? 'card' : this.notice ? 'notice' : this.stageKey ? 'stage' : 'none';
    root.dataset.view = view;
    root.dataset.stage = this.stage ?? '';
    root.dataset.slow = this.slow ? 'true' : 'false';
    this.cardBox.hidden = !card;
    this.bar.hidden = view === 'card';
    if (card) {
      const outcome = card.phase === 'undone' || card.phase === 'failed';
      root.dataset.card = card.phase;
      this.cardTitle.textContent = t(card.phase === 'undone' ? 'feedback.autoDict.undoneTitle' : 'feedback.autoDict.title');
      this.cardDesc.textContent =
        card.phase === 'undone' ? t('feedback.autoDict.undoneDesc') : card.phase === 'failed' ? t('feedback.autoDict.undoFailed') : t('feedback.autoDict.added', { term: card.term });
      this.undoButton.hidden = outcome;
      this.undoButton.disabled = card.phase !== 'offer';
      this.undoButton.textContent = t(card.phase === 'undoing' ? 'feedback.autoDict.undoing' : 'feedback.autoDict.undo');
    } else {
      delete root.dataset.card;
    }
    if (this.notice) {
      this.text.textContent = t(this.notice.key);
      this.detail.textContent = this.notice.detail;
    } else {
      this.text.textContent = this.stageKey ? t(this.stageKey) : '';
      this.detail.textContent = '';
    }
    this.detail.hidden = this.detail.textContent === '';
    this.slowHint.textContent = this.slow && view === 'stage' ? t('capsule.slowNetworkOnly') : '';
    this.slowHint.hidden = this.slowHint.textContent === '';
    this.syncWindow();
  }

  // The window follows what the page shows: shown and placed while there is something to show,
  // taking the mouse only for the card. While the agent card is visible the capsule hides, so it
  // neither covers the card nor takes its clicks; it comes back when the card goes.
  private syncWindow(): void {
    this.windowWork = this.windowWork.then(() => this.applyWindow());
  }

  private async applyWindow(): Promise<void> {
    const hasContent = this.card !== null || this.notice !== null || this.stageKey !== null;
    const show = hasContent && !this.agentVisible;
    const mouse = show && this.card !== null;
    const height = this.card ? CARD_HEIGHT : CAPSULE_HEIGHT;
    if (show && (!this.shown || height !== this.height)) {
      await this.place(height);
    }
    if (mouse !== this.takesMouse) {
      this.takesMouse = mouse;
      await this.step('set_ignore_cursor_events', { value: !mouse });
    }
    if (show !== this.shown) {
      this.shown = show;
      this.deps.root.dataset.shown = String(show);
      await this.step(show ? 'show' : 'hide');
    }
  }

  // The place is worked out in the area's logical pixels and set in the physical pixels of the
  // area's own monitor: a logical value would be scaled by the monitor the window is on now,
  // which is the wrong one when the foreground moved to a monitor of another scale.
  private async place(height: number): Promise<void> {
    const area = await this.workArea();
    this.height = height;
    if (!area) {
      // Without an area the window keeps the place the program first gave it.
      await this.step('set_size', { value: { Logical: { width: CAPSULE_WIDTH, height } } });
      return;
    }
    const r = physicalRect(capsuleRect(area.logical, height), area.scale);
    await this.step('set_size', { value: { Physical: { width: r.width, height: r.height } } });
    await this.step('set_position', { value: { Physical: { x: r.x, y: r.y } } });
  }

  private async workArea(): Promise<{ logical: Rect; scale: number } | null> {
    try {
      const answer = await this.deps.invoke('get_floating_work_area');
      const logical = logicalWorkArea(answer);
      if (!logical) {
        console.warn('[capsule] get_floating_work_area answered no usable area');
        return null;
      }
      return { logical, scale: workAreaScale(answer) };
    } catch (e) {
      console.warn('[capsule] get_floating_work_area failed:', e);
      return null;
    }
  }

  private async step(name: string, args: Record<string, unknown> = {}): Promise<void> {
    try {
      await this.deps.invoke(`plugin:window|${name}`, { label: LABEL, ...args });
    } catch (e) {
      console.error(`[capsule] ${name} failed:`, e);
    }
  }

  private startTimer(name: string, ms: number, run: () => void): void {
    this.stopTimer(name);
    const later = this.deps.later ?? ((cb, wait) => setTimeout(cb, wait));
    this.timers.set(
      name,
      later(() => {
        this.timers.delete(name);
        run();
      }, ms),
    );
  }

  private stopTimer(name: string): void {
    if (!this.timers.has(name)) return;
    const cancel = this.deps.cancel ?? ((h) => clearTimeout(h as ReturnType<typeof setTimeout>));
    cancel(this.timers.get(name));
    this.timers.delete(name);
  }
}
