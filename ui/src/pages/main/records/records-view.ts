// The records tab: the history list as cards, newest first, with a category filter, the privacy
// hint, per-card expand, copy and delete, and a confirmed clear-all. It reads and changes the
// history only through the history commands and the page's one HistoryList. Every value taken
// from an item is set as text; the only markup shown is the catalogue's own hint, through tMarkup.
import { t, tMarkup } from '../../../lib/i18n';
import { invoke } from '../../../lib/ipc';
import { abilitiesOf, categoryOf, timeOf, timeText, type Ability, type HistoryListItem } from './card-model';
import type { HistoryList } from './history-list';

/** What the main window's frame lends the view. */
export interface RecordsFrame {
  /** A code containing "ERR" shows as an error, any other as a success. */
  toast(code: string, message: string): void;
  confirm(options: { title: string; message: string; confirmLabel: string; cancelLabel?: string }): Promise<boolean>;
  /** Opens the settings modal at a group and brings the named card into view. */
  openSettingsGroup(group: string, card?: string): void;
  /** The page's copy of the preferences. */
  preferences(): { save_history_text_enabled?: unknown; history_text_retention?: unknown };
}

export const FILTER_KEY = 'voxella_history_filter';
export const FILTERS = ['all', 'voice_input', 'voxella'] as const;
export type Filter = (typeof FILTERS)[number];
/** Texts longer than this many characters open with the expand button. */
export const PREVIEW_CHARS = 200;

const FILTER_KEYS: Readonly<Record<Filter, string>> = {
  all: 'history.filter.all',
  voice_input: 'history.filter.voiceInput',
  voxella: 'history.filter.voxella',
};
const ABILITY_KEYS: Readonly<Record<Ability, string>> = {
  failed: 'history.ability.failed',
  text_org: 'history.ability.textOrg',
  search: 'history.ability.search',
  translation: 'history.ability.translation',
  code_review: 'history.ability.codeReview',
};
const STATUS_KEYS: Readonly<Record<string, string>> = {
  success: 'history.status.success',
  failed: 'history.status.failed',
  waiting_insert: 'history.status.waitingInsert',
};
const RETENTION_KEYS: Readonly<Record<string, string>> = {
  '1h': 'history.retention.hour1',
  '24h': 'history.retention.hour24',
  '7d': 'history.retention.day7',
  manual: 'history.retention.manual',
};
const PRODUCT_TAG = 'VOXELLA';
const PRIVACY_GROUP = 'privacy';
const HISTORY_TEXT_CARD = 'history-text';

function el<K extends keyof HTMLElementTagNameMap>(tag: K, className?: string, text?: string): HTMLElementTagNameMap[K] {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function button(className: string, text: string, title?: string): HTMLButtonElement {
  const b = el('button', className, text);
  b.type = 'button';
  if (title !== undefined) {
    b.title = title;
    b.setAttribute('aria-label', title);
  }
  return b;
}

const errText = (e: unknown) => (e instanceof Error ? e.message : String(e));
const isCount = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);
const scalars = (text: string) => [...text].length;

/** The stored filter; anything else, or a storage that cannot be read, is "all". */
export function readFilter(storage: Pick<Storage, 'getItem'> | null): Filter {
  try {
    const v = storage?.getItem(FILTER_KEY);
    return (FILTERS as readonly string[]).includes(v ?? '') ? (v as Filter) : 'all';
  } catch {
    return 'all';
  }
}

export function statusLabel(status: unknown): string {
  if (typeof status !== 'string' || status === '') return t('history.status.unknown');
  const key = STATUS_KEYS[status];
  return key ? t(key) : status;
}

export function footerText(item: HistoryListItem): string {
  let text = statusLabel(item.status);
  if (isCount(item.output_chars)) text += t('history.card.charsSuffix', { chars: item.output_chars });
  if (item.error_code) text += ` · ${item.error_code}`;
  return text;
}

interface Card {
  item: HistoryListItem;
  time: number;
}

export class RecordsView {
  readonly root: HTMLElement;

  constructor(
    private readonly list: HistoryList,
    private readonly frame: RecordsFrame,
    private readonly storage: Storage | null = safeLocalStorage(),
    private readonly send: typeof invoke = invoke,
    private readonly now: () => number = Date.now,
  ) {
    this.root = el('section', 'records');
    this.root.dataset.view = 'records';
    list.onChange(() => this.schedule());
    this.draw();
  }

  // List changes come in bursts (a task's record, then its update; a load after a switch): they
  // are drawn once, at the next frame.
  private pending = false;
  private schedule(): void {
    if (this.pending) return;
    this.pending = true;
    requestAnimationFrame(() => {
      if (this.pending) this.draw();
    });
  }

  private saving(): boolean {
    return this.frame.preferences().save_history_text_enabled === true;
  }

  /** Draws the whole view again from the list, the filter and the saving preference. */
  draw(): void {
    this.pending = false;
    const saving = this.saving();
    this.root.replaceChildren();
    this.root.dataset.saving = saving ? 'on' : 'off';
    this.root.append(this.hint(saving));
    if (!saving) {
      this.root.append(this.empty('disabled', 'history.panel.emptyTextDisabled', 'history.panel.emptyHintTextDisabled'));
      return;
    }
    const filter = readFilter(this.storage);
    const items = this.list.items;
    const cards: Card[] = items
      .map((item) => ({ item, time: timeOf(item.created_at) }))
      .sort((a, b) => b.time - a.time)
      .filter((c) => filter === 'all' || categoryOf(c.item) === filter);
    this.root.append(this.toolbar(items.length), this.filterBar(filter, cards.length));
    if (cards.length === 0) {
      this.root.append(
        items.length > 0
          ? this.empty('no-match', 'history.panel.emptyNoMatch', 'history.panel.emptyHintFiltered')
          : this.empty('none', 'history.panel.emptyNoRecords', 'history.panel.emptyHintAll'),
      );
      return;
    }
    const ul = el('ul', 'records-cards');
    for (const card of cards) ul.append(this.card(card));
    this.root.append(ul);
  }

  private hint(saving: boolean): HTMLElement {
    const box = el('div', 'records-hint');
    box.dataset.hint = saving ? 'on' : 'off';
    const text = el('p', 'records-hint-text');
    let action: string;
    if (saving) {
      const retention = String(this.frame.preferences().history_text_retention ?? '');
      const tail =
        retention === 'manual'
          ? t('history.privacy.tailManual')
          : t('history.privacy.tailRetention', { label: t(RETENTION_KEYS[retention] ?? RETENTION_KEYS['24h']) });
      text.textContent = t('history.privacy.hintOnPrefix') + tail;
      action = t('history.privacy.manage');
    } else {
      text.append(tMarkup('history.privacy.hintOff'));
      action = t('history.privacy.openSettings');
    }
    const open = button('records-hint-action', action);
    open.addEventListener('click', () => this.frame.openSettingsGroup(PRIVACY_GROUP, HISTORY_TEXT_CARD));
    box.append(text, open);
    return box;
  }

  private empty(kind: string, titleKey: string, hintKey: string): HTMLElement {
    const box = el('div', 'records-empty');
    box.dataset.empty = kind;
    box.append(el('p', 'records-empty-title', t(titleKey)), el('p', 'records-empty-hint', t(hintKey)));
    return box;
  }

  private toolbar(total: number): HTMLElement {
    const bar = el('div', 'records-toolbar');
    const clear = button('records-clear', t('history.toolbar.clear'));
    clear.disabled = total === 0;
    clear.addEventListener('click', () => void this.clearAll(clear));
    bar.append(
      el('span', 'records-total', t('history.toolbar.total', { count: total })),
      el('p', 'records-desc', t('history.toolbar.desc')),
      clear,
    );
    return bar;
  }

  private filterBar(active: Filter, shown: number): HTMLElement {
    const bar = el('div', 'records-filters');
    for (const f of FILTERS) {
      const chip = button('records-chip', t(FILTER_KEYS[f]));
      chip.dataset.filter = f;
      chip.setAttribute('aria-pressed', String(f === active));
      chip.addEventListener('click', () => this.setFilter(f));
      bar.append(chip);
    }
    bar.append(el('span', 'records-filter-count', t('history.filter.countShort', { count: shown })));
    return bar;
  }

  private setFilter(filter: Filter): void {
    if (!(FILTERS as readonly string[]).includes(filter)) return;
    try {
      this.storage?.setItem(FILTER_KEY, filter);
    } catch {
      // An unusable storage only loses the choice at the next start.
    }
    this.draw();
  }

  private card({ item, time }: Card): HTMLElement {
    const saving = this.saving();
    const li = el('li', 'records-card');
    if (item.id != null) li.dataset.id = String(item.id);
    li.dataset.status = String(item.status ?? '');

    const header = el('div', 'records-card-header');
    header.append(el('span', 'records-time', timeText(time, t('date.yesterday'), this.now())));
    const category = categoryOf(item);
    const tag = el('span', 'records-tag', category === 'voice_input' ? t('history.category.voiceInput') : PRODUCT_TAG);
    tag.dataset.tag = category;
    header.append(tag);
    for (const ability of abilitiesOf(item)) {
      const a = el('span', 'records-tag', t(ABILITY_KEYS[ability]));
      a.dataset.tag = ability;
      header.append(a);
    }

    const preview = item.text_preview;
    const shown = saving && item.has_text === true && typeof preview === 'string' && preview !== '' && item.id != null;
    const body = el('div', 'records-card-body');
    if (shown) {
      const text = el('p', 'records-text', preview);
      body.append(text);
      const size = isCount(item.output_chars) ? item.output_chars : scalars(preview);
      if (size > PREVIEW_CHARS) {
        const expand = button('records-expand', t('history.card.expand'));
        expand.addEventListener('click', () => void this.toggle(item.id as number, text, expand, preview));
        body.append(expand);
      }
    } else {
      const note = el('p', 'records-body-note');
      const icon = el('span', 'records-icon');
      icon.dataset.icon = item.status === 'failed' ? 'warning' : 'document';
      icon.setAttribute('aria-hidden', 'true');
      note.append(
        icon,
        document.createTextNode(t(saving ? 'history.card.bodyClearedOrNotSaved' : 'history.card.bodyNotSavedTime')),
      );
      body.append(note);
    }

    const footer = el('div', 'records-card-footer');
    footer.append(el('span', 'records-footer-text', footerText(item)));
    const actions = el('span', 'records-actions');
    if (item.status === 'failed') {
      const retry = button('records-retry', '↻', t('history.card.retryComingSoon'));
      retry.disabled = true;
      actions.append(retry);
    }
    const canCopy = shown && item.id != null;
    const copyTitle = canCopy
      ? t('history.card.copyFullText')
      : t(saving ? 'history.card.copyNoneHistory' : 'history.card.copyDisabledNoSave');
    const copy = button('records-copy', '❐', copyTitle);
    copy.disabled = !canCopy;
    copy.addEventListener('click', () => void this.copy(item.id as number));
    const del = button('records-delete', '✕', t('common.delete'));
    del.disabled = item.id == null;
    del.addEventListener('click', () => void this.remove(item.id as number));
    actions.append(copy, del);
    footer.append(actions);

    li.append(header, body, footer);
    return li;
  }

  private async toggle(id: number, text: HTMLElement, expand: HTMLButtonElement, preview: string): Promise<void> {
    if (expand.dataset.expanded === 'true') {
      text.textContent = preview;
      expand.textContent = t('history.card.expand');
      delete expand.dataset.expanded;
      return;
    }
    expand.disabled = true;
    expand.textContent = t('history.card.expandLoading');
    try {
      const view = await this.send<{ status?: unknown; final_text?: unknown }>('get_history_text', { id });
      if (view?.status !== 'available' || typeof view.final_text !== 'string' || view.final_text === '') {
        this.frame.toast('HISTORY_TEXT', t('history.card.textUnavailable'));
        expand.textContent = t('history.card.expand');
      } else {
        text.textContent = view.final_text;
        expand.textContent = t('history.card.collapse');
        expand.dataset.expanded = 'true';
      }
    } catch (e) {
      this.frame.toast('HISTORY_TEXT_ERR', t('history.card.expandFailed', { err: errText(e) }));
      expand.textContent = t('history.card.expand');
    } finally {
      expand.disabled = false;
    }
  }

  private async copy(id: number): Promise<void> {
    try {
      const view = await this.send<{ status?: unknown; final_text?: unknown }>('get_history_text', { id });
      if (view?.status !== 'available' || typeof view.final_text !== 'string' || view.final_text === '') {
        this.frame.toast('HISTORY_TEXT', t('history.card.copyUnavailable'));
        return;
      }
      await this.send('copy_text_to_clipboard', { text: view.final_text });
      this.frame.toast('HISTORY_COPY', t('settings.help.copied'));
    } catch (e) {
      this.frame.toast('HISTORY_TEXT_ERR', t('main.toast.copyFailed', { err: errText(e) }));
    }
  }

  private async remove(id: number): Promise<void> {
    try {
      await this.send('delete_history_record', { id });
    } catch (e) {
      this.frame.toast('HISTORY_DEL_ERR', t('main.toast.deleteFailed', { err: errText(e) }));
      return;
    }
    this.list.remove(id);
  }

  private async clearAll(clear: HTMLButtonElement): Promise<void> {
    if (clear.disabled) return;
    const confirmed = await this.frame.confirm({
      title: t('history.toolbar.clear'),
      message: t('history.toolbar.clearConfirm'),
      confirmLabel: t('history.toolbar.clear'),
      cancelLabel: t('common.cancel'),
    });
    if (!confirmed) return;
    clear.disabled = true;
    try {
      await this.send('delete_all_history_records');
    } catch (e) {
      this.frame.toast('HISTORY_CLEAR_ALL_ERR', t('history.toolbar.clearFailed', { err: errText(e) }));
      clear.disabled = false;
      return;
    }
    this.list.clear();
    this.frame.toast('HISTORY_CLEAR_ALL', t('history.toolbar.cleared'));
  }
}

function safeLocalStorage(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}
