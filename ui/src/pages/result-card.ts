// The result card: shows a text that was not pasted, so the user can still insert or copy it.
// The runtime holds the payload back until this page reports ready; the page then shows, hides
// and places its own window. Every shown value is set as text, never as markup.
import { t } from '../lib/i18n';
import { emit, invoke, isInsideProgram, listen } from '../lib/ipc';
import { placeWindow, readWorkArea } from '../lib/placement';
import { boot, startLocale } from './common';

const WINDOW_LABEL = 'result-card';
/** Without any action the card closes after this long. */
export const IDLE_CLOSE_MS = 90_000;
/** After an insertion failed the card shows that the text was copied, then closes. */
export const INSERT_FAILED_CLOSE_MS = 1_500;
const CARD_WIDTH = 400;
const CARD_HEIGHT = 320;
const EDGE_MARGIN = 24;
const BOTTOM_MARGIN = 120;

interface LongOrganize {
  card_kind?: string;
  body?: string;
  outline?: string[];
  action_items?: string[];
  risks?: string[];
  next_steps?: string[];
}

/** The fields of "result_card_show" this page reads. */
export interface ResultCardPayload {
  kind?: string | null;
  text?: string;
  provider?: string;
  task_id?: string | null;
  context_source?: string | null;
  result_card?: LongOrganize | null;
  layout?: string | null;
}

// Provider names that have a text of their own; any other is shown as it is.
const PROVIDER_KEYS: Readonly<Record<string, string>> = {
  fallback: 'result.provider.localFallback',
  local_placeholder: 'result.provider.localPlaceholder',
};

function el<K extends keyof HTMLElementTagNameMap>(tag: K, className?: string, text?: string): HTMLElementTagNameMap[K] {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function texts(list: unknown): string[] {
  return Array.isArray(list) ? list.filter((v): v is string => typeof v === 'string' && v.trim() !== '') : [];
}

/** Appends a titled list of the texts that are not blank; nothing when there are none. */
function appendSection(parent: HTMLElement, titleKey: string, list: unknown, tag: 'ol' | 'ul'): void {
  const items = texts(list);
  if (items.length === 0) return;
  const section = el('section', 'result-section');
  section.append(el('h3', undefined, t(titleKey)));
  const entries = el(tag);
  for (const item of items) entries.append(el('li', undefined, item));
  section.append(entries);
  parent.append(section);
}

export class ResultCard {
  private payload: ResultCardPayload | null = null;
  private idleTimer: ReturnType<typeof setTimeout> | null = null;
  private closeTimer: ReturnType<typeof setTimeout> | null = null;
  private justCopied = false;
  private visible = false;

  constructor(private readonly root: HTMLElement) {}

  async start(): Promise<void> {
    await listen<ResultCardPayload>('result_card_show', (e) => void this.show(e.payload));
    await listen('result_card_hide', () => void this.hide(false));
    await listen<{ has_pending?: boolean }>('waiting_insert_changed', (e) => {
      if (e.payload?.has_pending !== false || !this.visible) return;
      if (this.justCopied) {
        this.justCopied = false;
        return;
      }
      void this.close();
    });
    await listen('result_card_insert_failed', () => this.insertFailed());
    await startLocale(() => this.render());
    document.addEventListener('keydown', (e) => {
      if (e.key === 'Escape' && this.visible) void this.close();
    });
    document.addEventListener('mousedown', (e) => {
      if (!this.visible || this.payload?.layout !== 'compact') return;
      const bubble = this.root.querySelector('.result-card');
      if (bubble && e.target instanceof Node && !bubble.contains(e.target)) void this.close();
    });
    try {
      await invoke('notify_result_card_ready');
    } catch {
      await emit('result_card_ready').catch(() => {});
    }
  }

  async show(payload: ResultCardPayload | null | undefined): Promise<void> {
    const text = this.bodyText(payload);
    if (!payload || text.trim() === '') return;
    this.payload = payload;
    this.justCopied = false;
    this.clearCloseTimer();
    this.render();
    this.visible = true;
    this.armIdle();
    await this.placeAndShow();
    // A long-organize card carries its voice task's id, which names no HelpMeDo task.
    if (payload.task_id && payload.kind !== 'long_organize') {
      await invoke('mark_help_me_do_task_read', { taskId: payload.task_id }).catch(() => {});
    }
  }

  private bodyText(payload: ResultCardPayload | null | undefined): string {
    if (!payload) return '';
    if (payload.kind === 'long_organize' && typeof payload.result_card?.body === 'string') {
      return payload.result_card.body;
    }
    return typeof payload.text === 'string' ? payload.text : '';
  }

  private render(): void {
    this.root.replaceChildren();
    const p = this.payload;
    if (!p) return;
    const compact = p.layout === 'compact';
    const card = el('section', compact ? 'result-card compact' : 'result-card');
    card.dataset.layout = compact ? 'compact' : 'full';
    card.setAttribute('aria-label', t(compact ? 'result.compact.aria' : 'result.card.contentAria'));

    const header = el('header', 'result-head');
    const longCard = p.kind === 'long_organize' && p.result_card;
    header.append(el('span', 'result-subtitle', t(longCard ? 'result.card.longSubtitle' : 'result.card.subtitle')));
    if (p.provider) {
      const key = PROVIDER_KEYS[p.provider];
      header.append(el('span', 'result-provider', t('result.card.providerGenerated', { provider: key ? t(key) : p.provider })));
    }
    if (p.context_source) header.append(el('span', 'result-context', p.context_source));
    const closeButton = el('button', 'result-close', '×');
    closeButton.type = 'button';
    closeButton.setAttribute('aria-label', t('result.card.closeAria'));
    closeButton.addEventListener('click', () => void this.close());
    header.append(closeButton);
    card.append(header);

    // A long card reads as a document: its numbered outline first, then the body, then the
    // titled lists it has.
    const body = el('div', 'result-body');
    if (longCard) appendSection(body, 'result.organize.outline', p.result_card?.outline, 'ol');
    body.append(el('p', 'result-text', this.bodyText(p)));
    if (longCard) {
      appendSection(body, 'result.organize.actionItems', p.result_card?.action_items, 'ul');
      appendSection(body, 'result.organize.risks', p.result_card?.risks, 'ul');
      appendSection(body, 'result.organize.nextSteps', p.result_card?.next_steps, 'ul');
    }
    card.append(body);

    const footer = el('footer', 'result-actions');
    footer.append(el('span', 'result-status'));
    const insert = el('button', 'result-insert', t('result.card.insert'));
    insert.type = 'button';
    insert.addEventListener('click', () => void this.insert());
    const copy = el('button', 'result-copy', t('result.card.copy'));
    copy.type = 'button';
    copy.addEventListener('click', () => void this.copy());
    footer.append(insert, copy);
    card.append(footer);
    this.root.append(card);
  }

  private setStatus(key: string): void {
    const status = this.root.querySelector('.result-status');
    if (status) status.textContent = t(key);
  }

  private async insert(): Promise<void> {
    this.armIdle();
    this.setStatus('result.status.inserting');
    try {
      await invoke('resume_insert');
    } catch {
      this.setStatus('result.status.insertFailed');
    }
  }

  private async copy(): Promise<void> {
    this.armIdle();
    const text = this.bodyText(this.payload);
    try {
      await invoke('copy_text_to_clipboard', { text });
    } catch {
      this.setStatus('result.status.copyFailed');
      return;
    }
    this.justCopied = true;
    this.setStatus('result.status.copied');
    await invoke('dismiss_pending_insert').catch(() => {});
  }

  private insertFailed(): void {
    if (!this.visible) return;
    this.setStatus('result.status.insertFailedCopied');
    this.clearIdle();
    this.clearCloseTimer();
    this.closeTimer = setTimeout(() => void this.close(), INSERT_FAILED_CLOSE_MS);
  }

  private armIdle(): void {
    this.clearIdle();
    this.idleTimer = setTimeout(() => void this.close(), IDLE_CLOSE_MS);
  }

  private clearIdle(): void {
    if (this.idleTimer !== null) clearTimeout(this.idleTimer);
    this.idleTimer = null;
  }

  private clearCloseTimer(): void {
    if (this.closeTimer !== null) clearTimeout(this.closeTimer);
    this.closeTimer = null;
  }

  /** Hides the card and tells the runtime, which then keeps or abandons the pending text. */
  async close(): Promise<void> {
    if (!this.visible) return;
    await this.hide(true);
  }

  private async hide(notify: boolean): Promise<void> {
    this.visible = false;
    this.justCopied = false;
    this.clearIdle();
    this.clearCloseTimer();
    this.payload = null;
    this.root.replaceChildren();
    await invoke('plugin:window|hide', { label: WINDOW_LABEL }).catch(() => {});
    if (!notify) return;
    try {
      await invoke('notify_result_card_closed');
    } catch {
      await emit('result_card_closed').catch(() => {});
    }
  }

  // Bottom right of the work area under the foreground window; the window stays where it is when
  // the area cannot be read.
  private async placeAndShow(): Promise<void> {
    try {
      const area = await readWorkArea();
      const x = area.x + area.width - CARD_WIDTH - EDGE_MARGIN;
      const y = area.y + area.height - CARD_HEIGHT - BOTTOM_MARGIN;
      await placeWindow(WINDOW_LABEL, area, x, y);
    } catch {
      // keep the last place
    }
    await invoke('plugin:window|show', { label: WINDOW_LABEL }).catch(() => {});
  }
}

boot(WINDOW_LABEL);
const root = document.getElementById('app');
if (root && isInsideProgram()) void new ResultCard(root).start();
else void startLocale();
