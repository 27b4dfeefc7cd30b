// The dictionary view of the main window's "tasks" section: the user's entries as cards, the
// overlay form that adds and edits them, and the switches and deletes on each card. The stored
// rows are the record: every change is followed by a fresh listing, and the last listing to
// finish decides what is shown. Entry texts are always set as text, never as markup.
import { t } from '../../../lib/i18n';
import type { EventHandler, UnlistenFn } from '../../../lib/ipc';
import { icon } from '../icons';
import './dictionary.css';
import {
  DEFAULT_PRIORITY_TEXT,
  MAX_PRIORITY,
  MAX_TERM_CHARS,
  readEntryForm,
  type DictionaryEntry,
} from './entry-form';

export const TOAST_OK = 'DICT_OK';
export const TOAST_ERR = 'DICT_ERR';

/** What the view needs of the program and of the frame around it. */
export interface DictionaryViewDeps {
  invoke: <T = unknown>(cmd: string, args?: Record<string, unknown>) => Promise<T>;
  listen: (event: string, handler: EventHandler) => Promise<UnlistenFn>;
  showToast: (code: string, message: string) => void;
  confirm: (message: string) => Promise<boolean>;
}

// Clicks on these close the overlay: the frame's section buttons, its settings gear and opener,
// and the account menu trigger.
const OVERLAY_CLOSERS = '[data-tab], #open-settings-direct, #open-settings-modal, #open-account-menu';
const RELOAD_EVENTS = ['auto_dict_learned', 'auto_dict_undo_done'];

const errorText = (e: unknown): string => (e instanceof Error ? e.message : String(e));

function el<K extends keyof HTMLElementTagNameMap>(
  doc: Document,
  tag: K,
  attrs: Record<string, string> = {},
  text?: string,
): HTMLElementTagNameMap[K] {
  const node = doc.createElement(tag);
  for (const [name, value] of Object.entries(attrs)) node.setAttribute(name, value);
  if (text !== undefined) node.textContent = text;
  return node;
}

function byId<T extends HTMLElement>(root: ParentNode, id: string): T {
  const found = root.querySelector<T>(`#${id}`);
  if (!found) throw new Error(`dictionary view: #${id} missing`);
  return found;
}

export class DictionaryView {
  private entries: DictionaryEntry[] = [];
  private readonly doc: Document;
  private readonly section: HTMLElement;
  private readonly count: HTMLElement;
  private readonly list: HTMLElement;
  private readonly overlay: HTMLElement;
  private readonly form: HTMLFormElement;
  private readonly idField: HTMLInputElement;
  private readonly termField: HTMLInputElement;
  private readonly aliasesField: HTMLTextAreaElement;
  private readonly priorityField: HTMLInputElement;
  private readonly notesField: HTMLTextAreaElement;
  private readonly errorLine: HTMLElement;
  private readonly saveButton: HTMLButtonElement;
  private readonly cancelEditButton: HTMLButtonElement;

  constructor(
    container: HTMLElement,
    private readonly deps: DictionaryViewDeps,
  ) {
    this.doc = container.ownerDocument;
    this.section = this.build();
    container.append(this.section);
    this.count = byId(this.section, 'user-dictionary-count');
    this.list = byId(this.section, 'user-dictionary-list');
    this.overlay = byId(this.section, 'dict-form-overlay');
    this.form = byId(this.section, 'user-dictionary-form');
    this.idField = byId(this.section, 'dictionary-entry-id');
    this.termField = byId(this.section, 'dictionary-term-input');
    this.aliasesField = byId(this.section, 'dictionary-aliases-input');
    this.priorityField = byId(this.section, 'dictionary-priority-input');
    this.notesField = byId(this.section, 'dictionary-notes-input');
    this.errorLine = byId(this.section, 'dictionary-form-error');
    this.saveButton = byId(this.section, 'dictionary-save-btn');
    this.cancelEditButton = byId(this.section, 'dictionary-cancel-edit-btn');
    this.installHandlers();
    this.resetForm();
    this.render();
  }

  /** The entries the frame's start-up load fetched; a failed load passes an empty list. */
  setEntries(entries: DictionaryEntry[]): void {
    this.entries = entries;
    this.render();
  }

  /** Lists again and re-renders; a listing error goes to the caller and changes nothing. */
  async reload(): Promise<void> {
    const entries = await this.deps.invoke<DictionaryEntry[]>('list_user_dictionary_entries');
    this.setEntries(Array.isArray(entries) ? entries : []);
  }

  /** Reloads on the two learning events; their errors are dropped. */
  async listenForChanges(): Promise<void> {
    for (const event of RELOAD_EVENTS) {
      try {
        await this.deps.listen(event, () => {
          this.reload().catch(() => {});
        });
      } catch (e) {
        console.warn(`[dictionary] cannot listen to ${event}:`, e);
      }
    }
  }

  get overlayOpen(): boolean {
    return !this.overlay.hidden;
  }

  private build(): HTMLElement {
    const d = this.doc;
    const section = el(d, 'section', { id: 'user-dictionary-section', class: 'user-dictionary-section' });

    const toolbar = el(d, 'div', { class: 'dict-toolbar' });
    const heading = el(d, 'div', { class: 'dict-heading' });
    heading.append(
      el(d, 'div', { id: 'user-dictionary-count', class: 'dict-count' }),
      el(d, 'p', { class: 'dict-desc' }, t('settings.dict.pageDesc')),
    );
    const add = el(d, 'button', {
      type: 'button',
      id: 'user-dictionary-add-btn',
      class: 'dict-add-btn',
      title: t('settings.dict.addEntryTitle'),
    });
    add.append(el(d, 'span', { class: 'dict-add-icon', 'aria-hidden': 'true' }, '+'), d.createTextNode(t('settings.dict.addEntry')));
    toolbar.append(heading, add);

    const list = el(d, 'div', { id: 'user-dictionary-list', class: 'user-dictionary-list' });
    section.append(toolbar, el(d, 'hr', { class: 'dict-divider' }), list, this.buildOverlay());
    return section;
  }

  private buildOverlay(): HTMLElement {
    const d = this.doc;
    const overlay = el(d, 'div', { id: 'dict-form-overlay', class: 'dict-form-overlay' });
    overlay.hidden = true;
    const dialog = el(d, 'div', {
      class: 'dict-form-dialog',
      role: 'dialog',
      'aria-modal': 'true',
      'aria-label': t('settings.dict.formTitle'),
    });
    const head = el(d, 'div', { class: 'dict-form-head' });
    head.append(
      el(d, 'h3', { class: 'dict-form-title' }, t('settings.dict.formTitle')),
      el(d, 'button', { type: 'button', id: 'dict-form-close', class: 'dict-form-close', 'aria-label': t('settings.modalClose') }, '×'),
    );

    const form = el(d, 'form', { id: 'user-dictionary-form', class: 'dict-form', novalidate: '' });
    const optional = () => el(d, 'span', { class: 'dict-optional' }, t('settings.dict.notesPlaceholder'));
    const field = (labelKey: string, control: HTMLElement, mark?: HTMLElement) => {
      const label = el(d, 'label', { class: 'dict-field-caption', for: control.id });
      const caption = el(d, 'span', { class: 'dict-field-label' }, t(labelKey));
      if (mark) caption.append(mark);
      label.append(caption);
      const wrap = el(d, 'div', { class: 'dict-field' });
      wrap.append(label, control);
      return wrap;
    };
    const term = el(d, 'input', {
      type: 'text',
      id: 'dictionary-term-input',
      maxlength: String(MAX_TERM_CHARS),
      placeholder: t('settings.dict.termPlaceholder'),
      required: '',
      autocomplete: 'off',
    });
    const aliases = el(d, 'textarea', { id: 'dictionary-aliases-input', rows: '3', placeholder: t('settings.dict.aliasesPlaceholder') });
    const priority = el(d, 'input', {
      type: 'text',
      id: 'dictionary-priority-input',
      inputmode: 'numeric',
      placeholder: t('settings.dict.priorityPlaceholder'),
      'aria-valuemin': '0',
      'aria-valuemax': String(MAX_PRIORITY),
    });
    const notes = el(d, 'textarea', { id: 'dictionary-notes-input', rows: '2', placeholder: t('settings.dict.notesPlaceholder') });
    const actions = el(d, 'div', { class: 'dict-form-actions' });
    actions.append(
      el(d, 'button', { type: 'button', id: 'dictionary-cancel-edit-btn', class: 'dict-secondary-btn' }, t('settings.dict.cancelEdit')),
      el(d, 'button', { type: 'submit', id: 'dictionary-save-btn', class: 'dict-primary-btn' }),
    );
    form.append(
      el(d, 'input', { type: 'hidden', id: 'dictionary-entry-id' }),
      field('settings.dict.term', term, el(d, 'span', { class: 'dict-required', 'aria-hidden': 'true' }, '*')),
      field('settings.dict.aliases', aliases, optional()),
      field('settings.dict.priority', priority),
      field('settings.dict.notes', notes, optional()),
      el(d, 'div', { id: 'dictionary-form-error', class: 'dict-form-error', role: 'alert' }),
      actions,
    );
    dialog.append(head, form);
    overlay.append(dialog);
    return overlay;
  }

  private installHandlers(): void {
    byId(this.section, 'user-dictionary-add-btn').addEventListener('click', () => {
      if (!this.cancelEditButton.hidden) this.cancelEditButton.click();
      this.openOverlay();
      requestAnimationFrame(() => this.termField.focus());
    });
    this.cancelEditButton.addEventListener('click', () => {
      this.resetForm();
      this.closeOverlay();
    });
    byId(this.section, 'dict-form-close').addEventListener('click', () => this.closeOverlay());
    this.overlay.addEventListener('click', (event) => {
      if (event.target === this.overlay) this.closeOverlay();
    });
    this.form.addEventListener('submit', (event) => {
      event.preventDefault();
      void this.save();
    });
    this.list.addEventListener('click', (event) => this.onListClick(event));
    this.doc.addEventListener('keydown', (event) => {
      if (event.key !== 'Escape' || !this.overlayOpen) return;
      // Taken: the page's other Escape handlers (the microphone picker) leave it alone.
      event.preventDefault();
      this.closeOverlay();
    });
    // Capturing, so a frame handler that stops the click cannot keep the overlay over a new page.
    this.doc.addEventListener(
      'click',
      (event) => {
        const target = event.target;
        if (this.overlayOpen && target instanceof Element && target.closest(OVERLAY_CLOSERS)) this.closeOverlay();
      },
      true,
    );
  }

  private openOverlay(): void {
    this.overlay.hidden = false;
  }

  private closeOverlay(): void {
    this.overlay.hidden = true;
  }

  private resetForm(): void {
    this.form.reset();
    this.idField.value = '';
    this.priorityField.value = DEFAULT_PRIORITY_TEXT;
    this.saveButton.textContent = t('settings.dict.save');
    this.cancelEditButton.hidden = true;
    this.errorLine.textContent = '';
  }

  private render(): void {
    this.count.textContent = t('settings.dict.count', { count: this.entries.length });
    this.list.replaceChildren(...(this.entries.length === 0 ? [this.emptyState()] : this.entries.map((e) => this.card(e))));
    // A changed list may no longer hold what the form shows; the form keeps its contents.
    this.closeOverlay();
  }

  private emptyState(): HTMLElement {
    const d = this.doc;
    const empty = el(d, 'div', { class: 'dict-empty' });
    empty.append(
      icon(d, 'book', 'dict-empty-icon'),
      el(d, 'div', { class: 'dict-empty-title' }, t('settings.dict.emptyTitle')),
      el(d, 'div', { class: 'dict-empty-hint' }, t('settings.dict.emptyHint')),
    );
    return empty;
  }

  private card(entry: DictionaryEntry): HTMLElement {
    const d = this.doc;
    const enabled = entry.enabled !== false;
    const card = el(d, 'div', { class: enabled ? 'user-dictionary-item' : 'user-dictionary-item is-disabled', 'data-entry-id': String(entry.id) });

    const head = el(d, 'div', { class: 'dict-item-head' });
    head.append(el(d, 'span', { class: enabled ? 'dict-status-dot is-on' : 'dict-status-dot', 'aria-hidden': 'true' }));
    head.append(el(d, 'span', { class: 'dict-term' }, entry.term));
    if (entry.source === 'auto') head.append(el(d, 'span', { class: 'dict-badge-auto' }, t('settings.dict.autoLearned')));
    const priority = el(d, 'span', { class: 'dict-priority', title: t('settings.dict.priority') });
    priority.append(
      el(d, 'span', { class: 'dict-priority-letter' }, 'P'),
      el(d, 'span', { class: 'dict-priority-value' }, String(entry.priority)),
      el(d, 'span', { class: 'dict-priority-max' }, `/${MAX_PRIORITY}`),
    );
    head.append(priority);

    const aliases = Array.isArray(entry.aliases) ? entry.aliases : [];
    const aliasCell = el(d, 'div', { class: 'dict-chips' });
    if (aliases.length === 0) aliasCell.textContent = '—';
    for (const alias of aliases) aliasCell.append(el(d, 'span', { class: 'dict-chip' }, alias));
    const notes = (entry.notes ?? '').trim();

    const actions = el(d, 'div', { class: 'dict-actions' });
    actions.append(
      el(
        d,
        'button',
        {
          type: 'button',
          class: enabled ? 'user-dictionary-toggle-btn is-on' : 'user-dictionary-toggle-btn',
          'data-enabled': enabled ? 'false' : 'true',
          title: t(enabled ? 'settings.dict.disableEntryTitle' : 'settings.dict.enableEntryTitle'),
          'aria-pressed': enabled ? 'true' : 'false',
        },
        t(enabled ? 'settings.dict.statusEnabled' : 'settings.dict.statusDisabled'),
      ),
      this.iconButton('user-dictionary-edit-btn', 'settings.dict.editTitle', icon(d, 'edit')),
      this.iconButton('user-dictionary-delete-btn', 'settings.dict.deleteTitle', icon(d, 'trash')),
    );

    card.append(head, this.row('settings.dict.aliases', aliasCell), this.row('settings.dict.notes', el(d, 'div', { class: 'dict-notes' }, notes === '' ? '—' : notes)), actions);
    return card;
  }

  private iconButton(className: string, labelKey: string, glyph: SVGSVGElement): HTMLButtonElement {
    const button = el(this.doc, 'button', { type: 'button', class: className, title: t(labelKey), 'aria-label': t(labelKey) });
    button.append(glyph);
    return button;
  }

  private row(labelKey: string, value: HTMLElement): HTMLElement {
    const row = el(this.doc, 'div', { class: 'dict-row' });
    row.append(el(this.doc, 'span', { class: 'dict-row-label' }, t(labelKey)), value);
    return row;
  }

  private onListClick(event: Event): void {
    const target = event.target;
    if (!(target instanceof Element)) return;
    const button = target.closest('button');
    const card = target.closest<HTMLElement>('.user-dictionary-item');
    if (!button || !card) return;
    const id = Number(card.dataset.entryId ?? 0);
    if (button.classList.contains('user-dictionary-toggle-btn')) void this.toggle(button, id);
    else if (button.classList.contains('user-dictionary-edit-btn')) this.startEditing(id);
    else if (button.classList.contains('user-dictionary-delete-btn')) void this.remove(button, id);
  }

  private startEditing(id: number): void {
    this.openOverlay();
    const entry = this.entries.find((e) => e.id === id);
    if (!entry) return;
    this.idField.value = String(entry.id);
    this.termField.value = entry.term;
    this.aliasesField.value = (entry.aliases ?? []).join('\n');
    this.priorityField.value = String(entry.priority);
    this.notesField.value = entry.notes ?? '';
    this.saveButton.textContent = t('settings.dict.saveEdit');
    this.cancelEditButton.hidden = false;
    this.errorLine.textContent = '';
    this.termField.focus();
  }

  private async save(): Promise<void> {
    const id = Number(this.idField.value);
    const editing = id > 0 ? this.entries.find((e) => e.id === id) : undefined;
    const reading = readEntryForm(
      { term: this.termField.value, aliases: this.aliasesField.value, priority: this.priorityField.value, notes: this.notesField.value },
      editing,
    );
    if (!reading.ok) {
      this.errorLine.textContent = t(reading.errorKey);
      return;
    }
    this.errorLine.textContent = '';
    if (this.saveButton.disabled) return;
    this.saveButton.disabled = true;
    try {
      if (id > 0) {
        await this.deps.invoke('update_user_dictionary_entry', { id, input: reading.input });
        this.deps.showToast(TOAST_OK, t('settings.dict.toastUpdated'));
      } else {
        await this.deps.invoke('add_user_dictionary_entry', { input: reading.input });
        this.deps.showToast(TOAST_OK, t('settings.dict.toastAdded'));
      }
      this.resetForm();
      await this.reload();
    } catch (e) {
      const message = t('settings.dict.saveFailed', { err: errorText(e) });
      this.errorLine.textContent = message;
      this.deps.showToast(TOAST_ERR, message);
    } finally {
      this.saveButton.disabled = false;
    }
  }

  private async toggle(button: HTMLButtonElement, id: number): Promise<void> {
    if (!id) return;
    const enabled = button.dataset.enabled === 'true';
    button.disabled = true;
    try {
      await this.deps.invoke('set_user_dictionary_entry_enabled', { id, enabled });
      await this.reload();
      this.deps.showToast(TOAST_OK, t(enabled ? 'settings.dict.toastEnabled' : 'settings.dict.toastDisabled'));
    } catch (e) {
      this.deps.showToast(TOAST_ERR, t('settings.dict.statusUpdateFailed', { err: errorText(e) }));
      button.disabled = false;
    }
  }

  private async remove(button: HTMLButtonElement, id: number): Promise<void> {
    if (!id) return;
    if (!(await this.deps.confirm(t('settings.dict.confirmDelete')))) return;
    button.disabled = true;
    try {
      await this.deps.invoke('delete_user_dictionary_entry', { id });
      await this.reload();
      this.resetForm();
      this.deps.showToast(TOAST_OK, t('settings.dict.toastDeleted'));
    } catch (e) {
      this.deps.showToast(TOAST_ERR, t('main.toast.deleteFailed', { err: errorText(e) }));
      button.disabled = false;
    }
  }
}
