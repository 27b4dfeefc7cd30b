// The tray popup page: quick settings and the tray's actions in a small card, with a microphone
// page (a live level meter on the chosen device) and a translation page. The program shows the
// window only once the page has refreshed for its numbered show request, so the popup never
// shows stale values. Every text and device name goes in as text, never as markup.
import { getLocale, initLocale, t, type Locale } from '../../lib/i18n';
import { invoke as ipcInvoke, listen as ipcListen, type EventHandler, type UnlistenFn } from '../../lib/ipc';
import {
  filterTrayPreferenceChange,
  isValidTranslationPair,
  LANGUAGE_PREFIX,
  LANGUAGES,
  pairWithSource,
  SAME_OUTPUT,
  swapTranslationPair,
  translationSwapBlocker,
  TRANSLATION_STYLES,
  type TranslationPair,
} from '../../lib/languages';
import type { AudioInputDevice } from '../main/settings/audio/microphone-dialog';
import type { VoiceRole } from '../main/settings/keys/model';
import { renderListbox, type ListGroup } from './listbox';
import {
  buildTrayViewModel,
  deviceName,
  isTrayActionEnabled,
  languageLabel,
  microphoneText,
  shortcutText,
  translationText,
  type TrayAction,
  type TrayStatus,
  type TrayViewModel,
} from './model';
import { barValue, TrayLevelProbe } from './probe';

export type TrayPage = 'main' | 'microphone' | 'translation';
type ListId = 'tray-source' | 'tray-destination';
type Invoke = <T = unknown>(cmd: string, args?: Record<string, unknown>) => Promise<T>;
type Listen = (event: string, handler: EventHandler) => Promise<UnlistenFn>;

export interface TrayPopupDeps {
  invoke?: Invoke;
  listen?: Listen;
  /** Runs a callback on the next animation frame. */
  nextFrame?: (callback: () => void) => void;
}

const ROLE_KEYS: ReadonlyArray<[VoiceRole, string]> = [
  ['speak', 'tray.shortcutSpeak'],
  ['ask', 'tray.shortcutAsk'],
  ['translate', 'tray.shortcutTranslate'],
];

const SWAP_HINTS = {
  fixed_destination: 'tray.translationSwapFixed',
  target_not_voice_input: 'tray.translationSwapUnavailable',
} as const;

const FOCUSABLE = 'button:not(:disabled), select:not(:disabled)';

function el<K extends keyof HTMLElementTagNameMap>(doc: Document, tag: K, className = '', text?: string): HTMLElementTagNameMap[K] {
  const node = doc.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function record(value: unknown): Record<string, unknown> | null {
  return typeof value === 'object' && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
}

export class TrayPopup {
  page: TrayPage = 'main';
  private preferences: Record<string, unknown> = {};
  private status: TrayStatus | null = null;
  private devices: AudioInputDevice[] = [];
  private view: TrayViewModel = buildTrayViewModel({}, null, []);
  private loading = false;
  private loadError = false;
  private pending = false;
  private actionError = false;
  private loads = 0;
  private request = 0;
  private openList: ListId | null = null;
  private blurred = false;
  private focusId: string | null = null;
  private readonly doc: Document;
  private readonly invoke: Invoke;
  private readonly listen: Listen;
  private readonly nextFrame: (callback: () => void) => void;
  readonly probe: TrayLevelProbe;

  constructor(
    private readonly root: HTMLElement,
    deps: TrayPopupDeps = {},
  ) {
    this.doc = root.ownerDocument;
    this.invoke = deps.invoke ?? ipcInvoke;
    this.listen = deps.listen ?? ipcListen;
    const win = this.doc.defaultView;
    this.nextFrame = deps.nextFrame ?? ((cb) => (win ? win.requestAnimationFrame(() => cb()) : setTimeout(cb, 0)));
    this.probe = new TrayLevelProbe(this.invoke, this.listen, (bars) => this.drawBars(bars));
    this.doc.addEventListener('keydown', (e) => this.onKey(e));
    // Before the control's own handler, while the list is still in the page.
    this.doc.addEventListener('click', (e) => this.onDocumentClick(e), { capture: true });
    root.addEventListener('focusin', (e) => {
      const id = (e.target as HTMLElement | null)?.id;
      if (id) this.focusId = id;
    });
    this.doc.addEventListener('visibilitychange', () => this.syncProbe());
    win?.addEventListener('blur', () => {
      this.blurred = true;
      this.probe.stop();
    });
    win?.addEventListener('focus', () => {
      this.blurred = false;
      this.syncProbe();
    });
    win?.addEventListener('pagehide', () => this.probe.stop());
  }

  /** The start: listeners, language, first load, then ready. Any failure leaves the native menu. */
  async start(): Promise<void> {
    try {
      await this.listen('tray_popup_will_show', (e) => void this.onWillShow(e.payload));
      await this.listen('preferences_changed', (e) => this.onPreferencesChanged(e.payload));
      let chain = Promise.resolve();
      await this.listen('locale_changed', () => {
        chain = chain.then(() => initLocale()).then((locale) => this.showLocale(locale));
      });
      this.showLocale(await initLocale());
      await this.load(false);
      await this.invoke('tray_popup_ready');
    } catch (e) {
      console.warn('[tray-popup] start failed; the native menu stays:', e);
    }
  }

  private showLocale(locale: Locale): void {
    this.doc.documentElement.lang = locale;
    this.render();
  }

  /** One data load; answers whether it was still the newest when it ended. */
  async load(focus: boolean): Promise<boolean> {
    const number = ++this.loads;
    this.loading = true;
    this.render();
    let answers: [unknown, unknown, unknown] | null = null;
    try {
      answers = await Promise.all([
        this.invoke('get_preferences'),
        this.invoke('get_app_status'),
        this.invoke('list_audio_input_devices'),
      ]);
    } catch (e) {
      console.warn('[tray-popup] load failed:', e);
    }
    if (number !== this.loads) return false;
    if (answers) {
      this.preferences = record(answers[0]) ?? {};
      this.status = record(answers[1]);
      this.devices = Array.isArray(answers[2]) ? (answers[2] as AudioInputDevice[]) : [];
      this.loadError = false;
    } else {
      this.loadError = true;
      this.status = null;
    }
    this.view = buildTrayViewModel(this.preferences, this.status, this.devices);
    this.loading = false;
    this.render();
    if (focus) this.focusFirstNextFrame();
    return true;
  }

  async onWillShow(payload: unknown): Promise<void> {
    const id = record(payload)?.requestId;
    if (typeof id !== 'number' || !Number.isSafeInteger(id) || id <= 0) return;
    this.request = id;
    this.page = 'main';
    this.openList = null;
    this.pending = false;
    this.actionError = false;
    this.blurred = false;
    this.probe.stop();
    this.preferences = {};
    this.status = null;
    this.devices = [];
    this.loadError = false;
    this.view = buildTrayViewModel({}, null, []);
    try {
      while (this.request === id) {
        if (!(await this.load(true))) continue;
        if (this.request === id) await this.invoke('tray_popup_show_ready', { requestId: id });
        return;
      }
    } catch (e) {
      // The program gives up on this request by itself.
      console.warn('[tray-popup] show answer failed:', e);
    }
  }

  onPreferencesChanged(payload: unknown): void {
    if (filterTrayPreferenceChange(payload)) void this.load(false);
  }

  // ---- actions ----

  private async settingsAction(cmd: string, args: Record<string, unknown>): Promise<void> {
    if (this.pending || this.view.busy) return;
    this.pending = true;
    this.actionError = false;
    this.render();
    try {
      await this.invoke(cmd, args);
      await this.load(false);
    } catch (e) {
      console.warn(`[tray-popup] ${cmd} failed:`, e);
      this.actionError = true;
    } finally {
      this.pending = false;
      this.render();
    }
  }

  private async windowAction(cmd: string, args?: Record<string, unknown>): Promise<void> {
    if (this.pending) return;
    this.pending = true;
    this.actionError = false;
    this.render();
    try {
      await this.invoke(cmd, args);
      // The command hid the popup: it stays pending until the next show request.
    } catch (e) {
      console.warn(`[tray-popup] ${cmd} failed:`, e);
      this.actionError = true;
      this.pending = false;
      this.render();
    }
  }

  goTo(page: TrayPage): void {
    this.page = page;
    this.openList = null;
    this.actionError = false;
    this.render();
    this.focusFirstNextFrame();
  }

  private chooseSource(source: string): void {
    this.openList = null;
    void this.settingsAction('set_translation_preferences', { ...pairWithSource(source, this.view.translation.destination) });
  }

  private chooseDestination(destination: string): void {
    this.openList = null;
    const { source } = this.view.translation;
    if (!isValidTranslationPair(source, destination)) return this.render();
    const pair: TranslationPair = { source, destination };
    void this.settingsAction('set_translation_preferences', { ...pair });
  }

  private swap(): void {
    const { source, destination } = this.view.translation;
    const pair = swapTranslationPair(source, destination);
    if (pair) void this.settingsAction('set_translation_preferences', { ...pair });
  }

  private onKey(e: KeyboardEvent): void {
    if (e.key !== 'Escape') return;
    e.preventDefault();
    if (this.page !== 'main') return this.goTo('main');
    this.invoke('hide_tray_popup').catch((err) => console.warn('[tray-popup] hide failed:', err));
  }

  private onDocumentClick(e: MouseEvent): void {
    if (this.openList === null) return;
    const target = e.target as Element | null;
    if (typeof target?.closest === 'function' && target.closest(`[data-list="${this.openList}"]`)) return;
    this.openList = null;
    this.render();
  }

  // ---- probe ----

  private wantedProbeKey(): string | null {
    if (this.page !== 'microphone' || this.blurred || this.doc.visibilityState === 'hidden') return null;
    return this.view.microphoneId;
  }

  private syncProbe(): void {
    this.probe.want(this.wantedProbeKey());
  }

  private drawBars(bars: readonly number[]): void {
    const shown = this.root.querySelectorAll<HTMLElement>('.tray-meter-bar');
    shown.forEach((bar, i) => bar.style.setProperty('--level', barValue(bars[i] ?? bars[0])));
  }

  // ---- rendering ----

  private focusFirstNextFrame(): void {
    this.nextFrame(() => this.root.querySelector<HTMLElement>(FOCUSABLE)?.focus());
  }

  private enabled(action: TrayAction): boolean {
    return !this.pending && !this.loading && isTrayActionEnabled(action, this.view.busy);
  }

  private button(id: string, className: string, onClick: () => void, enabled: boolean): HTMLButtonElement {
    const button = el(this.doc, 'button', className);
    button.type = 'button';
    button.id = id;
    button.disabled = !enabled;
    button.addEventListener('click', onClick);
    return button;
  }

  private row(id: string, action: TrayAction, label: string, value: string | null, onClick: () => void): HTMLButtonElement {
    const button = this.button(id, 'tray-row', onClick, this.enabled(action));
    button.append(el(this.doc, 'span', 'tray-row-label', label));
    if (value !== null) button.append(el(this.doc, 'span', 'tray-row-value', value));
    return button;
  }

  render(): void {
    const active = this.doc.activeElement;
    const hadFocus = active === null || active === this.doc.body || !active.isConnected || this.root.contains(active);
    const root = this.root;
    root.dataset.page = this.page;
    root.dataset.state = this.view.busy ? 'busy' : 'idle';
    root.dataset.scheme = this.view.scheme;
    root.dataset.pending = String(this.pending);
    if (this.loading) root.setAttribute('aria-busy', 'true');
    else root.removeAttribute('aria-busy');

    const card = el(this.doc, 'div', 'tray-card');
    if (this.page === 'microphone') this.renderMicrophone(card);
    else if (this.page === 'translation') this.renderTranslation(card);
    else this.renderMain(card);
    root.replaceChildren(card);

    if (hadFocus && this.focusId) {
      const again = this.doc.getElementById(this.focusId) as HTMLButtonElement | null;
      if (again && !again.disabled && root.contains(again)) again.focus();
    }
    this.syncProbe();
  }

  private notices(card: HTMLElement, withLoad: boolean): void {
    if (this.view.busy) card.append(el(this.doc, 'p', 'tray-notice tray-notice-busy', t('tray.busy')));
    if (withLoad && this.loadError) {
      const notice = el(this.doc, 'div', 'tray-notice tray-notice-error');
      notice.append(el(this.doc, 'span', '', t('tray.loadError')));
      const retry = this.button('tray-retry', 'tray-link', () => void this.load(true), !this.pending && !this.loading);
      retry.textContent = t('tray.retry');
      notice.append(retry);
      card.append(notice);
    } else if (this.actionError) {
      card.append(el(this.doc, 'p', 'tray-notice tray-notice-error', t('tray.actionError')));
    }
  }

  private renderMain(card: HTMLElement): void {
    const doc = this.doc;
    const view = this.view;
    const header = el(doc, 'header', 'tray-header');
    header.append(el(doc, 'span', 'tray-wordmark', 'VOXELLA'));
    if (this.loading) header.append(el(doc, 'span', 'tray-loading', t('tray.loading')));
    card.append(header);
    this.notices(card, true);

    card.append(this.row('tray-open', 'open', t('tray.open'), null, () => void this.windowAction('tray_popup_open_main')));
    card.append(this.row('tray-microphone', 'microphone', t('tray.microphone'), microphoneText(view.microphone), () => this.goTo('microphone')));

    const keyboard = el(doc, 'section', 'tray-keyboard');
    keyboard.append(el(doc, 'h2', 'tray-section-title', t('tray.keyboardRegion')));
    const schemes = el(doc, 'div', 'tray-schemes');
    for (const scheme of ['left', 'right'] as const) {
      const button = this.button(
        `tray-scheme-${scheme}`,
        'tray-scheme',
        () => void this.settingsAction('switch_windows_keyboard_scheme', { scheme }),
        this.enabled('scheme'),
      );
      button.textContent = t(scheme === 'left' ? 'tray.schemeLeft' : 'tray.schemeRight');
      button.setAttribute('aria-pressed', String(view.scheme === scheme));
      schemes.append(button);
    }
    keyboard.append(schemes);
    const list = el(doc, 'dl', 'tray-shortcuts');
    for (const [role, key] of ROLE_KEYS) {
      const item = el(doc, 'div', 'tray-shortcut');
      item.dataset.role = role;
      item.append(el(doc, 'dt', '', t(key)), el(doc, 'dd', '', shortcutText(view.shortcuts[role])));
      list.append(item);
    }
    keyboard.append(list);
    card.append(keyboard);

    card.append(this.row('tray-translation', 'translation', t('tray.translation'), translationText(view.translation, getLocale()), () => this.goTo('translation')));
    card.append(
      this.row('tray-settings', 'settings', t('tray.settings'), null, () => void this.windowAction('tray_popup_request_main_action', { action: 'open_settings' })),
    );

    const version = el(doc, 'div', 'tray-version');
    version.append(el(doc, 'span', 'tray-version-text', t('tray.version', { version: view.version || '—' })));
    const update = this.button(
      'tray-update',
      'tray-link',
      () => void this.windowAction('tray_popup_request_main_action', { action: 'check_update' }),
      this.enabled('update'),
    );
    update.textContent = t('tray.checkUpdate');
    version.append(update);
    card.append(version);

    // Quit is never disabled.
    const quit = this.button('tray-quit', 'tray-quit', () => void this.windowAction('tray_popup_quit'), true);
    quit.textContent = t('tray.quit');
    card.append(quit);
  }

  private subHead(card: HTMLElement, title: string, description?: string): void {
    const head = el(this.doc, 'header', 'tray-subhead');
    const back = this.button('tray-back', 'tray-back', () => this.goTo('main'), true);
    back.textContent = t('tray.back');
    head.append(back, el(this.doc, 'h1', 'tray-title', title));
    card.append(head);
    if (description) card.append(el(this.doc, 'p', 'tray-description', description));
    this.notices(card, false);
  }

  private meter(): HTMLElement {
    const meter = el(this.doc, 'span', 'tray-meter');
    meter.setAttribute('aria-hidden', 'true');
    for (const height of this.probe.bars) {
      const bar = el(this.doc, 'span', 'tray-meter-bar');
      bar.style.setProperty('--level', barValue(height));
      meter.append(bar);
    }
    return meter;
  }

  private choice(id: string, deviceId: string, label: string, detail: string | null, badge: string | null): HTMLButtonElement {
    const selected = deviceId === this.view.microphoneId;
    const button = this.button(
      id,
      'tray-choice',
      () => void this.settingsAction('set_microphone_device', { deviceId: deviceId === '' ? null : deviceId }),
      this.enabled('microphone'),
    );
    button.dataset.device = deviceId;
    button.setAttribute('aria-pressed', String(selected));
    const text = el(this.doc, 'span', 'tray-choice-text');
    text.append(el(this.doc, 'span', 'tray-choice-label', label));
    if (detail !== null) text.append(el(this.doc, 'span', 'tray-choice-detail', detail));
    button.append(text);
    if (badge !== null) button.append(el(this.doc, 'span', 'tray-badge', badge));
    if (selected) button.append(this.meter(), el(this.doc, 'span', 'tray-check', '✓'));
    return button;
  }

  private renderMicrophone(card: HTMLElement): void {
    this.subHead(card, t('tray.microphoneTitle'), t('tray.microphoneDescription'));
    const choices = el(this.doc, 'div', 'tray-choices');
    const fallback = this.devices.find((d) => d.is_default === true);
    choices.append(this.choice('tray-mic-default', '', t('tray.systemDefault'), fallback ? deviceName(fallback) : t('tray.systemDefaultHint'), null));
    this.devices.forEach((device, i) => {
      choices.append(this.choice(`tray-mic-${i}`, device.id, deviceName(device), null, device.is_default === true ? t('tray.deviceDefaultBadge') : null));
    });
    if (this.devices.length === 0) choices.append(el(this.doc, 'p', 'tray-empty', t('tray.noMicrophones')));
    card.append(choices);
  }

  private listToggle(id: ListId): (open: boolean) => void {
    return (open) => {
      this.openList = open ? id : null;
      this.render();
    };
  }

  private renderTranslation(card: HTMLElement): void {
    this.subHead(card, t('tray.translationTitle'));
    const locale = getLocale();
    const { source, destination } = this.view.translation;
    const disabled = !this.enabled('translation');
    const inputs: ListGroup[] = [
      { label: null, options: LANGUAGES.filter((l) => l.input).map((l) => ({ value: l.id, label: languageLabel(l.id, locale) })) },
    ];
    const outputs: ListGroup[] = [
      { label: t('tray.translationNoTranslate'), options: [{ value: SAME_OUTPUT, label: t('tray.translationSame'), annotation: t('tray.translationSameAnno') }] },
      { label: t('tray.translationLanguages'), options: LANGUAGES.map((l) => ({ value: LANGUAGE_PREFIX + l.id, label: languageLabel(l.id, locale) })) },
      {
        label: t('tray.translationStylesGroup'),
        options: TRANSLATION_STYLES.map((s) => ({ value: s.id, label: t(s.listLabel), disabled: source !== 'zh' })),
      },
    ];
    const sourceList = renderListbox(this.doc, {
      id: 'tray-source',
      label: t('tray.translationSource'),
      groups: inputs,
      selected: source,
      triggerText: languageLabel(source, locale),
      disabled,
      open: this.openList === 'tray-source',
      onToggle: this.listToggle('tray-source'),
      onChoose: (value) => this.chooseSource(value),
    });
    const chosen = outputs.flatMap((g) => g.options).find((o) => o.value === destination);
    const destinationList = renderListbox(this.doc, {
      id: 'tray-destination',
      label: t('tray.translationDestination'),
      groups: outputs,
      selected: destination,
      triggerText: chosen?.label ?? destination,
      disabled,
      open: this.openList === 'tray-destination',
      onToggle: this.listToggle('tray-destination'),
      onChoose: (value) => this.chooseDestination(value),
    });
    const blocker = translationSwapBlocker(source, destination);
    const swap = this.button('tray-swap', 'tray-swap', () => this.swap(), !disabled && blocker === null);
    swap.textContent = t('tray.translationSwap');
    const fields = el(this.doc, 'div', 'tray-fields');
    fields.append(sourceList, swap, destinationList);
    card.append(fields);
    if (blocker !== null) card.append(el(this.doc, 'p', 'tray-hint', t(SWAP_HINTS[blocker])));
  }
}

/** Mounts the popup on #app and runs its start. */
export async function startTrayPopup(doc: Document = document, deps: TrayPopupDeps = {}): Promise<TrayPopup | null> {
  const root = doc.getElementById('app');
  if (!root) {
    console.warn('[tray-popup] missing #app root');
    return null;
  }
  const popup = new TrayPopup(root, deps);
  await popup.start();
  return popup;
}
