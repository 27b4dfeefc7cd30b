// The account on the main window page: the start-up resolution of the stored session, what
// follows a change of the current user (the views, the avatar, the reward), the expiry refresh
// while the page runs, and the page's own sign-out, legal and upgrade links.
import { html, type SafeHtml } from '../../../lib/html';
import { t } from '../../../lib/i18n';
import { MAKER_PRIVACY_URL, MAKER_SITE, MAKER_TERMS_URL } from '../../../lib/sites';
import type { AccountClient as FrameAccountClient } from '../frame/hooks';
import { registerSettingsGroup } from '../settings/group-host';
import { AuthClient, onSessionStored, TEXT, type Invoke } from './auth-client';
import { getAuthClient, getCurrentUser, markAccountSettled, onCurrentUserChange, setAuthClient, setCurrentUser } from './current-user';
import { avatarMarkup, identityOf } from './identity';
import type { Session, User } from './session';

export type ShowToast = (code: string, message: string) => void;

export interface AccountPageDeps {
  doc: Document;
  invoke: Invoke;
  showToast: ShowToast;
  /** Opens the sign-in overlay (its own part of the page); full-window after a sign-out. */
  openSignIn(options: { fullWindow: boolean }): void;
  /** The reward state starts again for the new user. */
  refreshReward(): void;
  userAgent?: string;
  createObjectURL?: (blob: Blob) => string;
  revokeObjectURL?: (url: string) => void;
}

// -- Client version ------------------------------------------------------------------------------

const SEMVER =
  /^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)(?:-(?:0|[1-9]\d*|\d*[A-Za-z-][0-9A-Za-z-]*)(?:\.(?:0|[1-9]\d*|\d*[A-Za-z-][0-9A-Za-z-]*))*)?(?:\+[0-9A-Za-z-]+(?:\.[0-9A-Za-z-]+)*)?$/;

/** The version as reported, or null when it is not a semantic version of at most 64 characters. */
export function reportableVersion(version: string): string | null {
  const v = version.trim();
  return v.length <= 64 && SEMVER.test(v) ? v : null;
}

export function platformOf(userAgent: string): 'windows' | 'macos' | 'other' {
  if (/Windows|Win64|Win32/.test(userAgent)) return 'windows';
  if (/Macintosh|Mac OS X/.test(userAgent)) return 'macos';
  return 'other';
}

// -- Expiry refresh ------------------------------------------------------------------------------

export const REFRESH_LEAD_MS = 60_000;
export const RETRY_FIRST_MS = 30_000;
export const RETRY_MAX_MS = 600_000;
// setTimeout's longest wait; a later due time is reached in several waits.
const LONGEST_WAIT_MS = 2_147_483_647;

/**
 * Refreshes the session 60 s before its expiry while the page runs. A failed refresh is tried
 * again after 30 s, doubling up to 10 min; it never signs the user out.
 */
export class ExpiryRefresh {
  private timer: ReturnType<typeof setTimeout> | undefined;
  private epoch = 0;
  private failures = 0;

  constructor(
    private readonly refresh: () => Promise<Session>,
    private readonly refreshed: (session: Session) => void,
  ) {}

  /** A session was stored (or null: signed out): its expiry is the next due time. */
  follow(session: Session | null): void {
    this.stop();
    this.failures = 0;
    if (session && Number.isFinite(session.expiresAt) && session.expiresAt > 0) this.at(session.expiresAt - REFRESH_LEAD_MS);
  }

  /** A refresh outside the timer failed: try again after the back-off, or at the due time if later. */
  failed(session: Session): void {
    this.stop();
    const due = session.expiresAt > 0 ? session.expiresAt - REFRESH_LEAD_MS : 0;
    this.at(Math.max(due, Date.now() + this.backoff()));
  }

  stop(): void {
    clearTimeout(this.timer);
    this.timer = undefined;
    this.epoch += 1;
  }

  private backoff(): number {
    const ms = Math.min(RETRY_MAX_MS, RETRY_FIRST_MS * 2 ** this.failures);
    this.failures += 1;
    return ms;
  }

  private at(dueAt: number): void {
    const epoch = this.epoch;
    const wait = Math.min(LONGEST_WAIT_MS, Math.max(0, dueAt - Date.now()));
    this.timer = setTimeout(() => {
      if (epoch !== this.epoch) return;
      if (Date.now() < dueAt) return this.at(dueAt);
      void this.run(epoch);
    }, wait);
  }

  private async run(epoch: number): Promise<void> {
    try {
      // The store inside announces the new session, which starts the next wait.
      this.refreshed(await this.refresh());
    } catch (e) {
      if (epoch !== this.epoch) return;
      const message = e instanceof Error ? e.message : '';
      if (message === TEXT.noRefresh || message === TEXT.superseded) return;
      this.at(Date.now() + this.backoff());
    }
  }
}

// -- Avatar ---------------------------------------------------------------------------------------

const avatarKey = (user: User | null): string | null =>
  user && user.loginMethod === 'wechat' && user.avatarAvailable === true ? `${user.id}\n${user.avatarVersion ?? 0}` : null;

/** The WeChat photo of the current user: fetched once per (id, version), the newest fetch winning. */
export class AvatarHolder {
  private key: string | null = null;
  url: string | null = null;

  constructor(
    private readonly fetchAvatar: () => Promise<Blob | null>,
    private readonly shown: () => void,
    private readonly createUrl: (blob: Blob) => string,
    private readonly revokeUrl: (url: string) => void,
  ) {}

  follow(user: User | null): void {
    const key = avatarKey(user);
    if (key === null) {
      this.key = null;
      this.drop();
      return;
    }
    if (key === this.key) return;
    // A newer key replaces this one, which drops this fetch's result.
    this.key = key;
    void this.fetchAvatar()
      .catch(() => null)
      .then((blob) => {
        if (!blob || key !== this.key || avatarKey(getCurrentUser()) !== key) return;
        const url = this.createUrl(blob);
        this.drop();
        this.url = url;
        this.shown();
      });
  }

  private drop(): void {
    if (this.url) this.revokeUrl(this.url);
    this.url = null;
  }
}

// -- Views ----------------------------------------------------------------------------------------

function identityCard(user: User, photo: string | null): SafeHtml {
  const id = identityOf(user, photo);
  return html`<div class="account-identity" data-login-method="${user.loginMethod ?? 'email'}">
    ${avatarMarkup(id.avatar, 'account-identity-avatar')}
    <div class="account-identity-text">
      <div class="account-identity-label">${id.label}</div>
      <div class="account-identity-id">${id.identifier}</div>
      <div class="account-identity-method">${id.method}</div>
    </div>
  </div>`;
}

function groupMarkup(user: User | null, photo: string | null): SafeHtml {
  if (!user) {
    return html`<div class="account-group" data-account-state="guest">
      <span class="account-status-pill is-guest">${t('account.ctx.guestStatus')}</span>
      <div class="account-guest-card">
        <h4 class="account-card-title">${t('account.ctx.guestTitle')}</h4>
        <p class="account-card-desc">${t('account.ctx.guestDesc')}</p>
        <dl class="account-kv">
          <dt>${t('account.ctx.kvPlan')}</dt><dd>${t('account.ctx.kvPlanVal')}</dd>
          <dt>${t('account.ctx.kvDevice')}</dt><dd>1 / 1</dd>
        </dl>
        <button type="button" class="btn-primary" data-account-action="signin-placeholder">${t('account.ctx.guestCta')}</button>
      </div>
    </div>`;
  }
  const plan = user.plan && user.plan !== 'free' ? user.plan : t('account.planFree');
  return html`<div class="account-group" data-account-state="member">
    <span class="account-status-pill is-member">${t('account.ctx.memberStatus')}</span>
    <h4 class="account-card-title">${t('account.ctx.memberTitle')}</h4>
    <p class="account-card-desc">${t('signin.notice')}</p>
    <div class="account-member-card">${identityCard(user, photo)}<span class="account-plan-chip">${plan}</span></div>
    <div class="account-group-actions">
      <button type="button" class="btn-primary" data-account-action="open-upgrade">${t('account.upgrade')}</button>
      <button type="button" class="btn-secondary" data-account-action="sign-out">${t('account.signOut')}</button>
    </div>
  </div>`;
}

export class AccountPage {
  private groupBody: HTMLElement | null = null;
  readonly avatar: AvatarHolder;
  readonly expiry: ExpiryRefresh;

  constructor(
    private readonly deps: AccountPageDeps,
    private readonly client: () => AuthClient = getAuthClient,
  ) {
    this.avatar = new AvatarHolder(
      () => this.client().getProfileAvatar(),
      () => this.render(),
      deps.createObjectURL ?? ((b) => URL.createObjectURL(b)),
      deps.revokeObjectURL ?? ((u) => URL.revokeObjectURL(u)),
    );
    this.expiry = new ExpiryRefresh(
      () => this.client().refresh(),
      (session) => setCurrentUser(session.user),
    );
  }

  /** Subscriptions and handlers; the views are drawn whenever the user changes. */
  install(): void {
    onCurrentUserChange((user) => {
      this.render();
      this.avatar.follow(user);
      try {
        this.deps.refreshReward();
      } catch {
        // The reward shows its own trouble.
      }
    });
    onSessionStored((session) => this.expiry.follow(session));
    // On the root the frame renders into (menu, dialog and all), which exists before the shell.
    const root = this.deps.doc.getElementById('app') ?? this.deps.doc;
    root.addEventListener('click', (e) => {
      const item = (e.target as Element | null)?.closest?.<HTMLElement>('[data-account-action]');
      if (item) void this.act(item.dataset.accountAction ?? '');
    });
    registerSettingsGroup({
      id: 'account',
      mount: (container) => {
        this.groupBody = container;
        this.render();
      },
    });
  }

  /** Start-up: the stored session restored, refreshed behind; settles whatever happens. */
  async resolveStartup(): Promise<void> {
    let session: Session | null = null;
    try {
      session = await this.client().getSession();
    } catch {
      session = null;
    }
    setCurrentUser(session?.user ?? null);
    markAccountSettled();
    if (!session) return;
    const stored = session;
    this.client()
      .refresh()
      .then(
        (fresh) => setCurrentUser(fresh.user),
        (e) => {
          // A later sign-in or sign-out took over: its own session decides what comes next.
          if (e instanceof Error && e.message === TEXT.superseded) return;
          this.expiry.failed(stored);
        },
      );
  }

  async reportVersion(version: string): Promise<void> {
    const v = reportableVersion(version);
    if (v === null) return;
    await this.client().reportClientVersion({ version: v, platform: platformOf(this.deps.userAgent ?? navigator.userAgent) });
  }

  async signOut(): Promise<void> {
    try {
      await this.client().signOut();
    } catch {
      this.deps.showToast('ACCOUNT_SIGNOUT_ERR', t('toast.signOutFailed'));
      return;
    }
    setCurrentUser(null);
    this.deps.showToast('ACCOUNT_SIGNOUT', t('toast.signedOut'));
    this.deps.openSignIn({ fullWindow: true });
  }

  private async open(url: string, line: string): Promise<void> {
    try {
      await this.deps.invoke('plugin:opener|open_url', { url });
    } catch {
      console.warn(line);
    }
  }

  async act(action: string): Promise<void> {
    if (action === 'sign-out') return this.signOut();
    if (action === 'signin-placeholder') return this.deps.openSignIn({ fullWindow: false });
    if (action === 'open-terms') return this.open(MAKER_TERMS_URL, '[account] open legal link failed');
    if (action === 'open-privacy') return this.open(MAKER_PRIVACY_URL, '[account] open legal link failed');
    if (action === 'open-upgrade') return this.open(MAKER_SITE, '[account] open upgrade link failed');
  }

  /** Draws the sidebar trigger, the menu's head and primary entry, and the account group. */
  render(): void {
    const doc = this.deps.doc;
    const user = getCurrentUser();
    const photo = this.avatar.url;
    const trigger = doc.getElementById('open-account-menu');
    if (trigger) {
      const id = user ? identityOf(user, photo) : null;
      trigger.innerHTML = html`${id ? avatarMarkup(id.avatar) : avatarMarkup({ kind: 'drawing', hair: 0, badge: 'envelope' })}<span
          class="account-label">${id ? id.label : t('account.notLoggedIn')}</span>`.markup;
      trigger.dataset.signedIn = user ? 'true' : 'false';
    }
    const head = doc.getElementById('account-menu-head');
    if (head) {
      head.innerHTML = (user
        ? identityCard(user, photo)
        : html`<div class="account-identity is-guest"><div class="account-identity-text"><div class="account-identity-label">${t(
            'account.ctx.guestName',
          )}</div><div class="account-identity-id">${t('account.ctx.guestId')}</div></div></div>`
      ).markup;
    }
    const primary = doc.getElementById('account-menu-primary');
    if (primary) {
      primary.dataset.accountAction = user ? 'sign-out' : 'signin-placeholder';
      primary.textContent = user ? t('account.signOut') : t('account.signInUp');
    }
    if (this.groupBody) this.groupBody.innerHTML = groupMarkup(user, photo).markup;
  }
}

/**
 * Installs the account on the page and answers the frame's view of it: the client made the
 * page's client, the session resolution, the current user and the version report.
 */
export function createPageAccount(deps: AccountPageDeps): FrameAccountClient {
  setAuthClient(new AuthClient({ invoke: deps.invoke }));
  const page = new AccountPage(deps);
  page.install();
  return {
    restoreSession: () => page.resolveStartup(),
    currentUser: () => getCurrentUser(),
    onUserChanged: (hook) => {
      onCurrentUserChange(hook);
    },
    reportClientVersion: (version) => page.reportVersion(version),
  };
}
