// The sign-in overlay's markup, drawn once into its host element; the overlay shows, hides and
// relabels its parts afterwards. Every method control starts hidden.
import { html, type SafeHtml } from '../../../lib/html';
import { t } from '../../../lib/i18n';

export function signinMarkup(): SafeHtml {
  return html`<div class="signin-card">
    <button type="button" class="signin-close" data-action="close-signin" aria-label="${t('common.close')}" title="${t('common.close')}">×</button>
    <header class="signin-head">
      <span class="signin-region-badge">${t('signin.regionBadgeCn')}</span>
      <h2 id="signin-title" class="signin-title" tabindex="-1">${t('signin.title')}</h2>
      <p class="signin-notice">${t('signin.notice')}</p>
    </header>
    <div id="signin-error" class="signin-error" role="alert" hidden></div>
    <div id="signin-methods" class="signin-methods">
      <div id="signin-capability-panel" class="signin-capability-panel">
        <span id="signin-capability-status" class="signin-capability-status"></span>
        <button type="button" id="signin-capability-retry" class="btn-secondary" data-action="signin-capabilities-retry" hidden
          >${t('signin.capabilitiesRetry')}</button
        >
      </div>
      <div id="signin-method-chooser" class="signin-method-chooser">
        <button type="button" id="signin-wechat-btn" class="btn-primary signin-wechat-btn" data-action="signin-wechat" hidden
          ><span id="signin-wechat-btn-label">${t('signin.wechatPrimary')}</span></button
        >
        <button type="button" id="signin-phone-choice" class="signin-choice" data-action="signin-select-phone" hidden
          >${t('signin.phonePrimary')}</button
        >
        <button type="button" id="signin-email-choice" class="signin-choice" data-action="signin-select-email" hidden
          >${t('signin.passwordCompat')}</button
        >
      </div>
      <section id="signin-wechat-panel" class="signin-panel signin-wechat-panel" hidden>
        <h3 class="signin-panel-title">${t('signin.wechatQrTitle')}</h3>
        <div id="signin-wechat-qr" class="signin-wechat-qr" hidden><div id="signin-wechat-native-slot" class="signin-wechat-native-slot"></div></div>
        <div id="signin-wechat-progress" class="signin-status" hidden>
          <span id="signin-wechat-progress-text"></span>
          <button type="button" id="signin-wechat-cancel" class="btn-secondary" data-action="signin-wechat-cancel" hidden
            >${t('signin.wechatCancel')}</button
          >
        </div>
      </section>
      <section id="signin-phone-panel" class="signin-panel" hidden>
        <div id="signin-phone" class="signin-field">
          <label for="signin-phone-input">${t('signin.phoneLabel')}</label>
          <div class="signin-row">
            <input id="signin-phone-input" type="tel" autocomplete="tel" maxlength="32" placeholder="${t('signin.phonePh')}" />
            <button type="button" id="signin-phone-send" class="btn-secondary" data-action="signin-phone-send">${t('signin.phoneSend')}</button>
          </div>
        </div>
        <div id="signin-phone-code" class="signin-field" hidden>
          <label for="signin-phone-code-input">${t('signin.phoneCodeLabel')}</label>
          <div class="signin-row">
            <input id="signin-phone-code-input" type="text" inputmode="numeric" autocomplete="one-time-code" maxlength="6" pattern="[0-9]*"
              placeholder="${t('signin.phoneCodePh')}" />
            <button type="button" id="signin-phone-verify" class="btn-primary" data-action="signin-phone-verify">${t('signin.phoneVerify')}</button>
          </div>
        </div>
        <div id="signin-phone-progress" class="signin-status" hidden><span id="signin-phone-progress-text"></span></div>
      </section>
      <section id="signin-email-panel" class="signin-panel" hidden>
        <div id="signin-password-compat" class="signin-panel-title">${t('signin.passwordCompat')}</div>
        <label class="signin-field">${t('signin.email')}<input id="signin-email" type="email" autocomplete="email" placeholder="${t(
          'signin.emailPh',
        )}" /></label>
        <label class="signin-field">${t('signin.password')}<input id="signin-password" type="password" autocomplete="current-password"
          placeholder="${t('signin.passwordPh')}" /></label>
        <button type="button" id="signin-submit-btn" class="btn-primary" data-action="signin-submit">${t('signin.submitSignIn')}</button>
        <button type="button" id="signin-toggle-btn" class="signin-link" data-action="signin-toggle-mode">${t('signin.toSignUp')}</button>
      </section>
    </div>
    <div class="signin-consent">
      <input type="checkbox" id="signin-legal-consent" />
      <label for="signin-legal-consent">${t('signin.consentLead')}</label>
      <button type="button" class="signin-link" data-action="signin-open-terms">${t('signin.consentTerms')}</button>
      <span>${t('signin.consentJoin')}</span>
      <button type="button" class="signin-link" data-action="signin-open-privacy">${t('signin.consentPrivacy')}</button>
    </div>
    <button type="button" id="signin-method-back" class="signin-link signin-method-back" data-action="signin-method-back" hidden
      >${t('signin.methodBack')}</button
    >
  </div>`;
}
