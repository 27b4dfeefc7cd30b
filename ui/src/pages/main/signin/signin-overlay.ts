// The sign-in overlay: a modal dialog over the whole page offering the methods the account
// service allows (WeChat, phone code, e-mail and password). The normal form can be closed; the
// full-window form stays until somebody is signed in. Each opening starts from the chooser with
// a fresh client and fresh capabilities; the three flows exclude one another, and counters drop
// the answers of anything the user has moved on from.
import { t } from '../../../lib/i18n';
import { MAKER_PRIVACY_URL, MAKER_TERMS_URL } from '../../../lib/sites';
import { AuthClient, type Invoke } from '../account/auth-client';
import { PhoneOtpError, WechatSigninError } from '../account/auth-errors';
import { getAuthClient, isSignedIn, setAuthClient, setCurrentUser } from '../account/current-user';
import type { User } from '../account/session';
import { signinMarkup } from './markup';
import { emailErrorKey, wechatErrorKey } from './messages';
import { afterCodeSent, challengeOf, cooldownInForce, malformedAnswer, phoneView, reducePhoneError, type PhoneState, type PhoneView } from './phone-flow';
import { createWechatView, type WechatView, type WechatViewHost } from './wechat-view';

export const SIGNIN_TOAST = 'ACCOUNT_SIGNIN';
export const SUBMIT_FAILED_LINE = '[signin] 提交失败:';
const LEGAL_LINK_FAILED = '[account] open legal link failed';
const TICK_MS = 1000;
const BIG = 'signin-overlay--big';
const WECHAT = 'signin-overlay--wechat';

export type Capabilities =
  | { kind: 'idle' }
  | { kind: 'loading'; fallback: boolean }
  | { kind: 'ready'; password: boolean; wechat: boolean; phoneOtp: boolean }
  | { kind: 'error' };

export type WechatState =
  | { kind: 'idle' }
  | { kind: 'starting' }
  | { kind: 'waiting'; expiresAt: number }
  | { kind: 'cancelled' }
  | { kind: 'error'; key: string };

export type SigninView = 'chooser' | 'wechat' | 'phone' | 'email';

export interface SigninDeps {
  doc: Document;
  invoke: Invoke;
  showToast(code: string, message: string): void;
  /** Runs after every close. */
  onClosed(): void;
  /** The client installed at each opening. */
  createClient?: () => AuthClient;
  createWechatView?: (host: WechatViewHost) => WechatView;
  nextFrame?: (run: () => void) => void;
}

const FOCUSABLE = 'button, input, select, summary, [tabindex]';

export class SigninOverlay {
  full = false;
  view: SigninView = 'chooser';
  caps: Capabilities = { kind: 'idle' };
  wechat: WechatState = { kind: 'idle' };
  phone: PhoneState = { kind: 'idle' };
  emailMode: 'signIn' | 'signUp' = 'signIn';
  emailBusy = false;

  private capsRequest = 0;
  private wechatAttempt = 0;
  private wechatController: AbortController | null = null;
  private address: string | null = null;
  private phoneAttempt = 0;
  private ticker: ReturnType<typeof setInterval> | undefined;
  private remembered: Array<{ el: Element; inert: boolean; ariaHidden: string | null }> = [];
  private built: HTMLElement | null = null;
  private readonly wechatView: WechatView;
  private readonly nextFrame: (run: () => void) => void;

  constructor(private readonly deps: SigninDeps) {
    const host: WechatViewHost = {
      addressOnScreen: () => this.address,
      setAddressOnScreen: (address) => {
        this.address = address;
        this.render();
      },
      flowOpen: () => this.wechatRunning(),
      slot: () => this.el('signin-wechat-native-slot'),
    };
    this.wechatView = (deps.createWechatView ?? ((h) => createWechatView(h, { invoke: deps.invoke })))(host);
    this.nextFrame = deps.nextFrame ?? ((run) => requestAnimationFrame(() => run()));
  }

  // -- Opening and closing -----------------------------------------------------------------------

  open(fullWindow = false): void {
    const o = this.overlay();
    if (!o) return;
    this.capsRequest += 1;
    this.view = 'chooser';
    this.resetWechat(false);
    this.caps = { kind: 'loading', fallback: false };
    this.full = fullWindow;
    try {
      setAuthClient((this.deps.createClient ?? (() => new AuthClient({ invoke: this.deps.invoke })))());
    } catch {
      // The previous client stays in place.
    }
    this.emailMode = 'signIn';
    this.clearError();
    const wasOpen = !o.hidden;
    o.hidden = false;
    // Opened again while open: the siblings' own values were remembered the first time.
    if (!wasOpen) this.quietSiblings(o);
    this.render();
    this.el('signin-title')?.focus();
    void this.loadCapabilities();
  }

  /** Closes the overlay; refused (false) in the full-window form while nobody is signed in. */
  close(): boolean {
    const o = this.overlay();
    if (!o || o.hidden) return false;
    if (this.full && !isSignedIn()) return false;
    this.capsRequest += 1;
    this.resetWechat(false);
    o.hidden = true;
    this.restoreSiblings();
    this.full = false;
    o.classList.remove(BIG);
    this.input('signin-password').value = '';
    this.resetPhone();
    this.input('signin-phone-input').value = '';
    this.input('signin-phone-code-input').value = '';
    try {
      this.deps.onClosed();
    } catch (e) {
      console.warn('[signin] close hook failed:', e);
    }
    return true;
  }

  isOpen(): boolean {
    const o = this.deps.doc.getElementById('signin-overlay');
    return !!o && !o.hidden;
  }

  private quietSiblings(o: HTMLElement): void {
    this.remembered = [];
    for (const el of Array.from(o.parentElement?.children ?? [])) {
      if (el === o) continue;
      this.remembered.push({ el, inert: el.hasAttribute('inert'), ariaHidden: el.getAttribute('aria-hidden') });
      el.setAttribute('inert', '');
      el.setAttribute('aria-hidden', 'true');
    }
  }

  private restoreSiblings(): void {
    for (const { el, inert, ariaHidden } of this.remembered) {
      if (!el.isConnected) continue;
      el.toggleAttribute('inert', inert);
      if (ariaHidden === null) el.removeAttribute('aria-hidden');
      else el.setAttribute('aria-hidden', ariaHidden);
    }
    this.remembered = [];
  }

  // -- Building and events -----------------------------------------------------------------------

  private overlay(): HTMLElement | null {
    const o = this.deps.doc.getElementById('signin-overlay');
    if (!o) return null;
    if (this.built !== o) this.build(o);
    return o;
  }

  private build(o: HTMLElement): void {
    this.built = o;
    o.innerHTML = signinMarkup().markup;
    o.setAttribute('role', 'dialog');
    o.setAttribute('aria-modal', 'true');
    o.setAttribute('aria-labelledby', 'signin-title');
    o.addEventListener('click', (e) => {
      if (e.target === o) return void this.close();
      const action = (e.target as Element | null)?.closest?.<HTMLElement>('[data-action]')?.dataset.action;
      if (action) this.act(action);
    });
    o.addEventListener('change', (e) => {
      if ((e.target as Element).id === 'signin-legal-consent' && this.input('signin-legal-consent').checked) this.clearError();
    });
    o.addEventListener('input', (e) => {
      const target = e.target as HTMLInputElement;
      if (target.id === 'signin-phone-code-input') {
        const digits = target.value.replace(/\D/g, '').slice(0, 6);
        if (digits !== target.value) target.value = digits;
      }
      if (target.id === 'signin-phone-input' || target.id === 'signin-phone-code-input') this.render();
    });
    this.deps.doc.addEventListener('keydown', (e) => {
      if (o.hidden || !o.isConnected || this.built !== o) return;
      this.onKey(e);
    });
  }

  private onKey(e: KeyboardEvent): void {
    if (e.key === 'Escape') {
      e.preventDefault();
      this.close();
      return;
    }
    if (e.key === 'Tab') {
      e.preventDefault();
      this.cycleFocus(e.shiftKey);
      return;
    }
    if (e.key !== 'Enter' || e.isComposing) return;
    const id = (e.target as Element | null)?.id;
    if (id === 'signin-email' || id === 'signin-password') {
      e.preventDefault();
      void this.submitEmail();
    } else if (id === 'signin-phone-input') {
      e.preventDefault();
      void this.sendCode();
    } else if (id === 'signin-phone-code-input') {
      e.preventDefault();
      void this.verifyCode();
    }
  }

  /** The overlay's controls that Tab reaches, in document order. */
  focusable(): HTMLElement[] {
    const o = this.overlay();
    if (!o) return [];
    return Array.from(o.querySelectorAll<HTMLElement>(FOCUSABLE)).filter((el) => this.reachable(el, o));
  }

  private reachable(el: HTMLElement, o: HTMLElement): boolean {
    if (el.getAttribute('tabindex') === '-1') return false;
    if ((el instanceof HTMLButtonElement || el instanceof HTMLInputElement || el instanceof HTMLSelectElement) && el.disabled) return false;
    const view = this.deps.doc.defaultView;
    for (let node: HTMLElement | null = el; node && node !== o.parentElement; node = node.parentElement) {
      if (node.hidden || node.hasAttribute('inert')) return false;
      if (node.localName === 'details' && !(node as HTMLDetailsElement).open && !(el.localName === 'summary' && el.parentElement === node)) return false;
      const style = view?.getComputedStyle(node);
      if (style && (style.display === 'none' || style.visibility === 'hidden')) return false;
    }
    return true;
  }

  private cycleFocus(backwards: boolean): void {
    const list = this.focusable();
    if (list.length === 0) {
      this.el('signin-title')?.focus();
      return;
    }
    const at = list.indexOf(this.deps.doc.activeElement as HTMLElement);
    const next = at < 0 ? (backwards ? list.length - 1 : 0) : (at + (backwards ? -1 : 1) + list.length) % list.length;
    list[next].focus();
  }

  private act(action: string): void {
    switch (action) {
      case 'close-signin':
        this.close();
        return;
      case 'signin-capabilities-retry':
        void this.loadCapabilities();
        return;
      case 'signin-wechat':
        if (!this.consented()) return;
        this.showView('wechat');
        void this.startWechat();
        return;
      case 'signin-wechat-cancel':
        this.resetWechat(true);
        return;
      case 'signin-select-phone':
        return this.showView('phone');
      case 'signin-select-email':
        return this.showView('email');
      case 'signin-method-back':
        this.resetWechat(false);
        this.clearError();
        return this.showView('chooser');
      case 'signin-phone-send':
        void this.sendCode();
        return;
      case 'signin-phone-verify':
        void this.verifyCode();
        return;
      case 'signin-submit':
        void this.submitEmail();
        return;
      case 'signin-toggle-mode':
        this.emailMode = this.emailMode === 'signIn' ? 'signUp' : 'signIn';
        this.clearError();
        return this.render();
      case 'signin-open-terms':
        return this.openLink(MAKER_TERMS_URL);
      case 'signin-open-privacy':
        return this.openLink(MAKER_PRIVACY_URL);
    }
  }

  private showView(view: SigninView): void {
    this.view = view;
    this.render();
    const target = view === 'phone' ? 'signin-phone-input' : view === 'email' ? 'signin-email' : view === 'chooser' ? 'signin-wechat-btn' : null;
    if (target) this.nextFrame(() => this.el(target)?.focus());
  }

  private openLink(url: string): void {
    this.deps.invoke('plugin:opener|open_url', { url }).catch(() => console.warn(LEGAL_LINK_FAILED));
  }

  // -- Error line and consent --------------------------------------------------------------------

  private showError(key: string): void {
    const line = this.el('signin-error');
    if (!line) return;
    line.textContent = t(key);
    line.hidden = false;
  }

  private clearError(): void {
    const line = this.el('signin-error');
    if (!line) return;
    line.textContent = '';
    line.hidden = true;
  }

  private consented(): boolean {
    const box = this.input('signin-legal-consent');
    if (box.checked) return true;
    this.showError('signin.errConsentRequired');
    box.focus();
    return false;
  }

  // -- Capabilities ------------------------------------------------------------------------------

  async loadCapabilities(): Promise<void> {
    const mine = ++this.capsRequest;
    const fallback = this.caps.kind === 'error' || (this.caps.kind === 'loading' && this.caps.fallback);
    this.caps = { kind: 'loading', fallback };
    this.render();
    try {
      const c = await getAuthClient().getCapabilities();
      if (mine !== this.capsRequest) return;
      this.caps = { kind: 'ready', password: c.password, wechat: c.wechat, phoneOtp: c.phoneOtp };
      if (!c.wechat) this.resetWechat(false);
    } catch {
      if (mine !== this.capsRequest) return;
      this.caps = { kind: 'error' };
      this.resetWechat(false);
    }
    this.render();
  }

  private allows(method: 'password' | 'wechat' | 'phoneOtp'): boolean {
    return this.caps.kind === 'ready' && this.caps[method];
  }

  // The e-mail form is the way in when the service cannot be asked.
  private emailAllowed(): boolean {
    return this.allows('password') || this.caps.kind === 'error' || (this.caps.kind === 'loading' && this.caps.fallback);
  }

  // -- WeChat ------------------------------------------------------------------------------------

  private wechatRunning(): boolean {
    return this.wechat.kind === 'starting' || this.wechat.kind === 'waiting';
  }

  private phoneBusy(): boolean {
    return this.phone.kind === 'sending' || this.phone.kind === 'verifying';
  }

  async startWechat(): Promise<void> {
    if (this.wechatRunning() || this.emailBusy || this.phoneBusy() || !this.allows('wechat')) return;
    this.clearError();
    this.address = null;
    const mine = ++this.wechatAttempt;
    const controller = new AbortController();
    this.wechatController = controller;
    this.wechat = { kind: 'starting' };
    this.render();
    const current = () => mine === this.wechatAttempt && !controller.signal.aborted;
    let user: User;
    try {
      const session = await getAuthClient().signInWithWechat({
        signal: controller.signal,
        openAuthorizeUrl: (url, options) => this.wechatView.open(url, options),
        onProgress: (p) => {
          if (!current()) return;
          this.wechat = { kind: 'waiting', expiresAt: p.expiresAt };
          this.render();
        },
      });
      if (!current()) return;
      user = session.user;
    } catch (e) {
      if (mine !== this.wechatAttempt) return;
      const kind = e instanceof WechatSigninError ? e.kind : undefined;
      this.wechat = kind === 'cancelled' ? { kind: 'cancelled' } : { kind: 'error', key: wechatErrorKey(kind) };
      this.address = null;
      await this.closeWechatView();
      this.render();
      return;
    }
    await this.closeWechatView();
    this.succeeded(user);
  }

  private async closeWechatView(): Promise<void> {
    try {
      await this.wechatView.close();
    } catch {
      // Closing is best effort: the next opening reuses or replaces the view.
    }
  }

  /** Ends any WeChat attempt; with `focus` (the cancel button) it shows as cancelled. */
  resetWechat(focus: boolean): void {
    this.wechatAttempt += 1;
    this.wechatController?.abort();
    this.wechatController = null;
    this.address = null;
    void this.closeWechatView();
    this.wechat = focus ? { kind: 'cancelled' } : { kind: 'idle' };
    this.render();
    if (focus) {
      const button = this.el('signin-wechat-btn');
      if (button && !button.hidden) button.focus();
    }
  }

  // -- Phone -------------------------------------------------------------------------------------

  private typedPhone(): string {
    return this.input('signin-phone-input').value.trim();
  }

  phoneView(): PhoneView {
    return phoneView(this.phone, Date.now(), this.typedPhone(), this.wechatRunning() || this.emailBusy);
  }

  async sendCode(): Promise<void> {
    if (this.phoneBusy() || this.wechatRunning() || this.emailBusy) return;
    if (!this.consented()) return;
    const phone = this.typedPhone();
    if (!this.allows('phoneOtp') || this.phoneView().sendDisabled) return;
    this.clearError();
    const mine = ++this.phoneAttempt;
    const before = this.phone;
    const resume = before.kind === 'codeSent' && before.phone === phone ? challengeOf(before) : undefined;
    this.phone = { kind: 'sending', phone, cooldown: cooldownInForce(before), resume };
    this.render();
    try {
      const answer = await getAuthClient().requestOtp(phone);
      if (mine !== this.phoneAttempt) return;
      this.phone = afterCodeSent(answer, phone, Date.now());
    } catch (e) {
      if (mine !== this.phoneAttempt) return;
      // The client refuses a malformed answer as invalid_response: held back like one here.
      const kind = e instanceof PhoneOtpError ? e.kind : 'failed';
      this.phone =
        kind === 'invalid_response'
          ? malformedAnswer(phone, Date.now())
          : reducePhoneError(this.phone, { kind, retryAfterMs: e instanceof PhoneOtpError ? e.retryAfterMs : null }, Date.now());
      this.render();
      return;
    }
    this.render();
    if (this.phone.kind === 'codeSent') {
      const code = this.input('signin-phone-code-input');
      code.value = '';
      code.focus();
    }
  }

  async verifyCode(): Promise<void> {
    if (this.phoneBusy() || this.wechatRunning() || this.emailBusy) return;
    if (!this.consented()) return;
    const state = this.phone;
    const code = this.input('signin-phone-code-input').value.trim();
    if (state.kind !== 'codeSent' || code === '' || this.phoneView().verifyDisabled) return;
    this.clearError();
    const mine = ++this.phoneAttempt;
    this.phone = { ...state, kind: 'verifying' };
    this.render();
    let user: User;
    try {
      const session = await getAuthClient().verifyOtp({ phone: state.phone, challengeId: state.challengeId, code });
      if (mine !== this.phoneAttempt) return;
      user = session.user;
    } catch (e) {
      if (mine !== this.phoneAttempt) return;
      const failure = e instanceof PhoneOtpError ? { kind: e.kind, retryAfterMs: e.retryAfterMs } : { kind: 'failed' };
      this.phone = reducePhoneError(this.phone, failure, Date.now());
      this.render();
      if (this.phone.kind === 'codeSent') this.input('signin-phone-code-input').select();
      return;
    }
    this.resetPhone();
    this.succeeded(user);
  }

  private resetPhone(): void {
    this.phone = { kind: 'idle' };
    this.phoneAttempt += 1;
    this.stopTicker();
  }

  private stopTicker(): void {
    clearInterval(this.ticker);
    this.ticker = undefined;
  }

  // -- E-mail ------------------------------------------------------------------------------------

  async submitEmail(): Promise<void> {
    if (this.emailBusy || this.phoneBusy()) return;
    if (!this.consented()) return;
    this.resetWechat(false);
    const email = this.input('signin-email').value.trim();
    const password = this.input('signin-password').value;
    if (email === '' || password === '') return this.showError('signin.errEmpty');
    this.clearError();
    this.emailBusy = true;
    this.render();
    try {
      const client = getAuthClient();
      const session = this.emailMode === 'signUp' ? await client.signUpWithPassword(email, password) : await client.signInWithPassword(email, password);
      this.succeeded(session.user);
      this.input('signin-password').value = '';
    } catch (e) {
      console.error(SUBMIT_FAILED_LINE, e);
      this.showError(emailErrorKey(e));
    } finally {
      this.emailBusy = false;
      this.render();
    }
  }

  private succeeded(user: User): void {
    setCurrentUser(user);
    this.close();
    this.deps.showToast(SIGNIN_TOAST, t('toast.signedIn'));
  }

  // -- Rendering ---------------------------------------------------------------------------------

  private el(id: string): HTMLElement | null {
    return this.built?.querySelector<HTMLElement>(`#${id}`) ?? null;
  }

  private input(id: string): HTMLInputElement {
    return (this.el(id) as HTMLInputElement | null) ?? this.deps.doc.createElement('input');
  }

  private show(id: string, shown: boolean): HTMLElement | null {
    const el = this.el(id);
    if (el) el.hidden = !shown;
    return el;
  }

  private disable(id: string, disabled: boolean): void {
    const el = this.el(id) as HTMLButtonElement | HTMLInputElement | null;
    if (el) el.disabled = disabled;
  }

  private text(id: string, text: string): void {
    const el = this.el(id);
    if (el && el.textContent !== text) el.textContent = text;
  }

  render(): void {
    const o = this.built;
    if (!o) return;
    o.classList.toggle(BIG, this.full);
    o.classList.toggle(WECHAT, this.view === 'wechat');
    const close = o.querySelector<HTMLElement>('.signin-close');
    if (close) close.hidden = this.full;

    // Capabilities.
    const caps = this.caps;
    const loading = caps.kind === 'idle' || caps.kind === 'loading';
    const anyMethod = caps.kind === 'ready' && (caps.password || caps.wechat || caps.phoneOtp);
    this.el('signin-methods')?.setAttribute('aria-busy', loading ? 'true' : 'false');
    this.show('signin-capability-panel', !anyMethod);
    this.show('signin-capability-retry', !(caps.kind === 'loading' || anyMethod));
    this.text('signin-capability-status', t(caps.kind === 'loading' ? 'signin.capabilitiesLoading' : 'signin.capabilitiesUnavailable'));

    const wechatRunning = this.wechatRunning();
    const phoneBusy = this.phoneBusy();
    const anyBusy = wechatRunning || phoneBusy || this.emailBusy;
    const inChooser = this.view === 'chooser';

    // Chooser.
    this.show('signin-method-chooser', inChooser);
    this.show('signin-wechat-btn', inChooser && this.allows('wechat'));
    this.disable('signin-wechat-btn', anyBusy);
    this.text(
      'signin-wechat-btn-label',
      t(this.wechat.kind === 'starting' ? 'signin.wechatOpening' : this.wechat.kind === 'waiting' ? 'signin.wechatWaitingShort' : 'signin.wechatPrimary'),
    );
    this.show('signin-phone-choice', this.allows('phoneOtp'));
    this.show('signin-email-choice', this.emailAllowed());
    this.show('signin-method-back', !inChooser);

    // WeChat panel. The status line also carries the cancel button, so it shows while an attempt runs.
    const inWechat = this.view === 'wechat';
    this.show('signin-wechat-panel', inWechat);
    this.show('signin-wechat-qr', inWechat && this.address !== null && wechatRunning);
    const w = this.wechat;
    const progress = this.show('signin-wechat-progress', inWechat && w.kind !== 'idle');
    progress?.classList.toggle('is-cancelled', w.kind === 'cancelled');
    progress?.classList.toggle('is-error', w.kind === 'error');
    const wechatText =
      w.kind === 'starting'
        ? 'signin.wechatOpeningHint'
        : w.kind === 'waiting'
          ? 'signin.wechatWaitingHint'
          : w.kind === 'cancelled'
            ? 'signin.wechatCancelled'
            : w.kind === 'error'
              ? w.key
              : '';
    this.text('signin-wechat-progress-text', wechatText ? t(wechatText) : '');
    this.show('signin-wechat-cancel', wechatRunning);

    // Phone panel.
    const pv = this.phoneView();
    this.show('signin-phone-panel', this.view === 'phone' && this.allows('phoneOtp'));
    this.disable('signin-phone-input', pv.phoneDisabled);
    this.disable('signin-phone-send', pv.sendDisabled);
    this.text('signin-phone-send', t(pv.sendLabel.key, pv.sendLabel.params));
    this.show('signin-phone-code', pv.codeRowShown);
    this.disable('signin-phone-verify', pv.verifyDisabled);
    const line = this.show('signin-phone-progress', pv.status !== null);
    line?.classList.toggle('is-error', pv.status?.error === true);
    this.text('signin-phone-progress-text', pv.status ? t(pv.status.key) : '');
    if (!o.hidden && (pv.secondsLeft > 0 || pv.codeRowShown)) {
      this.ticker ??= setInterval(() => this.render(), TICK_MS);
    } else {
      this.stopTicker();
    }

    // E-mail panel.
    const email = this.show('signin-email-panel', this.view === 'email' && this.emailAllowed());
    email?.toggleAttribute('inert', anyBusy);
    for (const control of Array.from(email?.querySelectorAll<HTMLInputElement | HTMLButtonElement>('input, button') ?? [])) control.disabled = anyBusy;
    this.text('signin-submit-btn', t(this.emailMode === 'signUp' ? 'signin.submitSignUp' : 'signin.submitSignIn'));
    this.text('signin-toggle-btn', t(this.emailMode === 'signUp' ? 'signin.toSignIn' : 'signin.toSignUp'));
  }
}
