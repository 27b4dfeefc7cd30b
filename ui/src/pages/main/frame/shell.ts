// The main window's shell, rendered once into #app: the sidebar (brand and live state, the four
// sections, reward chip, community card, account trigger and settings gear), the main area (top
// bar, pending banner, section containers) and the floating parts, all hidden at first: the
// settings dialog with every group page, the microphone picker, the community dialog, the toast
// area, the account menu and the sign-in and onboarding overlays.
import { html, SafeHtml } from '../../../lib/html';
import { t } from '../../../lib/i18n';
import { iconMarkup } from '../icons';
import qrPicture from './assets/community-qr.svg';
import { SECTIONS, SETTINGS_GROUPS, type GroupEntry } from './sections';

// Icons are markup this code writes from its own constants.
const glyph = (...args: Parameters<typeof iconMarkup>): SafeHtml => new SafeHtml(iconMarkup(...args));

const ACCOUNT_ACTIONS: ReadonlyArray<[string, string]> = [
  ['open-settings', 'account.settings'],
  ['open-version-notes', 'account.versionNotes'],
  ['open-help', 'account.helpFeedback'],
  ['open-feedback', 'account.feedback'],
  ['open-about', 'account.about'],
];

function sidebar(): SafeHtml {
  const nav = SECTIONS.map(
    (s, i) => html`<button type="button" id="tab-${s.id}-btn" class="sidebar-tab-btn${i === 0 ? ' active' : ''}" data-tab="${s.id}"
      >${glyph(s.icon, 'nav-icon')}<span class="nav-label">${t(s.labelKey)}</span>${
        s.id === 'plaza' ? html`<span id="plaza-nav-dot" class="nav-dot" hidden></span>` : ''
      }</button>`,
  );
  return html`<aside class="sidebar">
    <div class="brand">
      <span class="brand-word">VOXELLA</span>
      <span class="health" role="status" aria-label="${t('shell.healthAria')}"
        ><span id="state-dot" class="state-dot" data-look="idle"></span><span id="state-label" class="state-label"></span
      ></span>
    </div>
    <nav class="sidebar-nav" aria-label="${t('shell.navAria')}">${nav}</nav>
    <div id="sidebar-reward-chip" class="sidebar-reward-chip" hidden></div>
    <div class="sidebar-bottom">
      <div class="community-card">
        <div class="community-caption">${t('settings.community.caption')}</div>
        <button type="button" id="open-community-qr" class="community-qr-btn" title="${t('community.qrModal.openHint')}"
          ><img src="${qrPicture}" alt="${t('settings.community.qrAlt')}" />${glyph('zoom', 'community-zoom')}</button
        >
        <div class="community-hint">${t('settings.community.scanHint')}</div>
        <div class="community-hint muted">${t('settings.community.captionHint')}</div>
      </div>
      <div class="sidebar-footer">
        <button type="button" id="open-account-menu" class="account-trigger" aria-haspopup="menu" aria-expanded="false"
          >${glyph('user', 'account-avatar')}<span class="account-label" >${t('account.notLoggedIn')}</span></button
        >
        <button type="button" id="open-settings-direct" class="settings-gear" title="${t('settings.modalTitle')}" aria-label="${t(
          'settings.modalTitle',
        )}">${glyph('gear')}</button>
        <button type="button" id="open-settings-modal" class="visually-hidden" tabindex="-1" aria-label="${t('settings.modalTitle')}"></button>
      </div>
    </div>
  </aside>`;
}

function mainArea(): SafeHtml {
  const first = SECTIONS[0];
  const contents = SECTIONS.map((s, i) => html`<section id="tab-${s.id}" class="tab-content${i === 0 ? ' active' : ''}"></section>`);
  return html`<main id="main-area" class="main-area" data-active-tab="${first.id}">
    <header class="top-bar">
      <span class="top-bar-kicker">VOXELLA</span>
      <h1 id="top-bar-title" class="top-bar-title">${t(first.labelKey)}</h1>
      <span class="privacy-pill">${t('settings.privacy.cardTitle')}</span>
    </header>
    <div id="pending-banner" class="pending-banner" role="button" tabindex="0" hidden></div>
    <div class="tab-contents">${contents}</div>
  </main>`;
}

function groupPage(group: GroupEntry): SafeHtml {
  const head = group.head
    ? html`<header class="settings-page-head"><h3 class="settings-page-title">${t(group.labelKey)}</h3>${
        group.descKey ? html`<p class="settings-page-desc">${t(group.descKey)}</p>` : ''
      }</header>`
    : '';
  return html`<section id="settings-page-${group.id}" class="settings-page" data-settings-group="${group.id}"
    >${head}<div class="settings-page-body"></div></section>`;
}

function settingsDialog(): SafeHtml {
  const nav = SETTINGS_GROUPS.map(
    (g) => html`${g.id === 'account' ? html`<hr class="settings-nav-sep" />` : ''}<button type="button"
        class="settings-nav-btn" data-settings-group="${g.id}">${t(g.labelKey)}</button>`,
  );
  return html`<div id="settings-modal-backdrop" class="modal-backdrop settings-backdrop" hidden>
    <div class="settings-modal" role="dialog" aria-modal="true" aria-labelledby="settings-modal-title">
      <div class="settings-modal-head">
        <h2 id="settings-modal-title">${t('settings.modalTitle')}</h2>
        <button type="button" id="settings-modal-close" class="modal-close" aria-label="${t('settings.modalClose')}" title="${t(
          'settings.modalClose',
        )}">×</button>
      </div>
      <div class="settings-modal-body">
        <nav class="settings-nav" aria-label="${t('settings.navAriaLabel')}">${nav}</nav>
        <div class="settings-pages">${SETTINGS_GROUPS.map(groupPage)}</div>
      </div>
    </div>
  </div>`;
}

function communityDialog(): SafeHtml {
  return html`<div id="community-qr-modal" class="modal-backdrop" hidden>
    <div class="community-modal" role="dialog" aria-modal="true" aria-labelledby="community-qr-title">
      <button type="button" class="modal-close community-qr-close" aria-label="${t('common.close')}">×</button>
      <h2 id="community-qr-title">${t('settings.community.caption')}</h2>
      <img class="community-qr-large" src="${qrPicture}" alt="${t('settings.community.qrAlt')}" />
      <ol class="community-steps">
        <li>${t('community.qrModal.step1')}</li>
        <li>${t('community.qrModal.step2')}</li>
        <li><strong>${t('community.qrModal.step3')}</strong></li>
      </ol>
      <p class="community-note">${t('community.qrModal.note')}</p>
      <button type="button" class="btn-primary community-qr-got-it">${t('community.qrModal.gotIt')}</button>
    </div>
  </div>`;
}

// The head (the identity), the primary entry (sign-in or sign-out) and the legal links are drawn
// by the account part of the page, which follows the signed-in user.
function accountMenu(): SafeHtml {
  return html`<div id="account-menu-popover" class="account-menu" role="menu" aria-label="${t('account.ariaLabel')}" hidden>
    <div id="account-menu-head" class="account-menu-head"></div>
    ${ACCOUNT_ACTIONS.map(
      ([action, key]) => html`<button type="button" role="menuitem" class="account-menu-item" data-account-action="${action}">${t(key)}</button>`,
    )}
    <button type="button" id="account-menu-primary" role="menuitem" class="account-menu-item account-menu-primary" data-account-action="signin-placeholder"
      >${t('account.signInUp')}</button
    >
    <div class="account-menu-foot">
      <button type="button" class="account-menu-link" data-account-action="open-privacy">${t('account.privacy')}</button>
      <button type="button" class="account-menu-link" data-account-action="open-terms">${t('account.terms')}</button>
    </div>
  </div>`;
}

/** The whole shell's markup; every text comes from the catalogue and is escaped. */
export function shellMarkup(): SafeHtml {
  return html`${sidebar()}${mainArea()}${settingsDialog()}
    <div id="microphone-modal-backdrop" class="modal-backdrop" hidden></div>
    ${communityDialog()}
    <div id="toast-container" class="toast-container" aria-live="polite"></div>
    ${accountMenu()}
    <div id="signin-overlay" class="overlay" hidden></div>
    <div id="onboarding-overlay" class="overlay" hidden></div>`;
}

export function renderShell(root: HTMLElement): void {
  root.innerHTML = shellMarkup().markup;
}
