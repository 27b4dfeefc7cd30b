// The live task state shown in the sidebar (and wherever else a page part marks an element with
// data-live-state-label / data-live-state-dot, as the home page does), and the pending-insertion
// banner. The status snapshot is patched by task_state_changed and waiting_insert_changed.
import { t } from '../../../lib/i18n';

const LABEL_KEYS: Readonly<Record<string, string>> = {
  idle: 'state.idle',
  recording: 'state.recording',
  transcribing: 'state.transcribing',
  organizing: 'state.organizing',
  injecting: 'state.injecting',
  waiting_insert: 'state.waitingInsert',
};

export type DotLook = 'idle' | 'recording' | 'processing';

export function stateLabel(state: string): string {
  return t(LABEL_KEYS[state] ?? 'state.processing');
}

export function dotLook(state: string): DotLook {
  if (state === 'idle') return 'idle';
  return state === 'recording' ? 'recording' : 'processing';
}

export interface StatusSnapshot {
  current_state?: string;
  version?: string;
  has_pending_insert?: boolean;
  pending_insert_text_chars?: number;
  last_error?: unknown;
  [field: string]: unknown;
}

/** The state shown at render: the status's, or idle; a pending insertion while idle shows as waiting. */
export function initialState(status: StatusSnapshot | null): string {
  const state = typeof status?.current_state === 'string' && status.current_state ? status.current_state : 'idle';
  return state === 'idle' && status?.has_pending_insert ? 'waiting_insert' : state;
}

export function showState(doc: Document, state: string): void {
  const label = stateLabel(state);
  const look = dotLook(state);
  for (const node of doc.querySelectorAll<HTMLElement>('#state-label, [data-live-state-label]')) node.textContent = label;
  for (const node of doc.querySelectorAll<HTMLElement>('#state-dot, [data-live-state-dot]')) node.dataset.look = look;
}

export function showBanner(doc: Document, textChars: number): void {
  const banner = doc.getElementById('pending-banner');
  if (!banner) return;
  banner.replaceChildren();
  const glyph = doc.createElement('span');
  glyph.className = 'pending-glyph';
  glyph.textContent = '⏳';
  const text = doc.createElement('span');
  text.className = 'pending-text';
  text.textContent = t('pending.text', { count: textChars });
  const action = doc.createElement('span');
  action.className = 'pending-action';
  action.textContent = t('pending.action');
  banner.append(glyph, text, action);
  banner.title = t('pending.title');
  banner.classList.add('clickable');
  banner.hidden = false;
}

export function hideBanner(doc: Document): void {
  const banner = doc.getElementById('pending-banner');
  if (!banner) return;
  banner.hidden = true;
  banner.replaceChildren();
  banner.classList.remove('clickable');
  banner.removeAttribute('title');
}

export class LiveState {
  constructor(
    private readonly doc: Document,
    readonly status: StatusSnapshot,
  ) {}

  /** The render-time look: the initial state, and the banner when an insertion is pending. */
  render(): void {
    showState(this.doc, initialState(this.status));
    if (this.status.has_pending_insert) showBanner(this.doc, count(this.status.pending_insert_text_chars));
    else hideBanner(this.doc);
  }

  taskStateChanged(payload: unknown): void {
    const state = (payload as { state?: unknown } | null)?.state;
    if (typeof state !== 'string' || !state) return;
    this.status.current_state = state;
    showState(this.doc, state);
    if (state === 'idle') hideBanner(this.doc);
  }

  waitingInsertChanged(payload: unknown): void {
    const p = (payload ?? {}) as { has_pending?: unknown; text_chars?: unknown };
    const pendingNow = p.has_pending === true;
    const chars = count(p.text_chars);
    this.status.has_pending_insert = pendingNow;
    this.status.pending_insert_text_chars = pendingNow ? chars : 0;
    if (pendingNow) {
      showBanner(this.doc, chars);
      showState(this.doc, 'waiting_insert');
    } else {
      hideBanner(this.doc);
      showState(this.doc, 'idle');
    }
  }
}

function count(v: unknown): number {
  return typeof v === 'number' && Number.isFinite(v) && v > 0 ? Math.floor(v) : 0;
}
