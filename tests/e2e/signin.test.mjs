// The sign-in overlay on the main window against the real program and the fake account service:
// the full-window form a signed-out start opens, a refused e-mail sign-in, a phone sign-in to the
// end with the session stored and no onboarding for an onboarded user, and the full-window form
// again after a sign-out, pictured in both languages.
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { launchBrowser, openWindow, screenshot, startFakeBackend, startProgram, tempDir, waitForFullWindowSignin, waitInPage } from './harness.mjs';

const ACCESS = 'AT-E2E-PHONE-51c0';
const REFRESH = 'RT-E2E-PHONE-77ad';
const PHONE = '13800138000';
const SIGNED_IN = { 'zh-CN': '已登录', 'en-US': 'Signed in' };

describe('sign-in overlay', () => {
  let data;
  let backend;
  let program;
  let browser;
  let main;

  const mainCalls = async (command) => (await program.control('commands')).filter((c) => c.window === 'main' && c.command === command);
  const ipc = (command, args) => main.evaluate(([c, a]) => window.__voxellaIpc.invoke(c, a), [command, args]);
  const shown = (id) => main.evaluate((el) => {
    for (let n = document.getElementById(el); n; n = n.parentElement) if (n.hidden) return false;
    return !!document.getElementById(el);
  }, id);

  async function openMain() {
    if (main) await main.close();
    main = await openWindow(browser, program, 'main');
    await waitInPage(main, 'the main shell', () => document.getElementById('app')?.dataset.shell === 'rendered');
  }

  before(async () => {
    data = tempDir('voxella-e2e-signin-');
    const session = {
      access_token: ACCESS,
      refresh_token: REFRESH,
      expires_at: Math.floor(Date.now() / 1000) + 7200,
      user: { id: 'e2e-phone-user-1', region: 'cn', plan: 'free' },
    };
    const answer = (status, body) => ({ status, body: JSON.stringify(body) });
    const script = join(data.dir, 'signin.json');
    writeFileSync(
      script,
      JSON.stringify({
        http: [
          { method: 'GET', path: '/api/auth/capabilities', responses: [answer(200, { password: true, wechat: true, phone_otp: true })] },
          { method: 'POST', path: '/api/auth/login', responses: [answer(401, { ok: false, error: 'Invalid login credentials' })] },
          {
            method: 'POST',
            path: '/api/auth/phone/otp/start',
            responses: [answer(201, { ok: true, challenge_id: 'e2e-challenge', expires_at: Math.floor(Date.now() / 1000) + 3600, resend_after_ms: 60_000 })],
          },
          { method: 'POST', path: '/api/auth/phone/otp/verify', responses: [answer(200, { ok: true, status: 'complete', session })] },
          { method: 'POST', path: '/api/auth/client-version', responses: [answer(200, { ok: true })] },
        ],
      }),
    );
    backend = await startFakeBackend(script);
    program = await startProgram(join(data.dir, 'home'), { PROXY_URL: `${backend.baseUrl}/api` });
    browser = await launchBrowser(undefined, { locale: 'zh-CN' });
  });

  after(async () => {
    await browser?.close();
    await program?.stop();
    await backend?.stop();
    data?.remove();
  });

  for (const locale of ['zh-CN', 'en-US']) {
    it(`signs in by phone code from the full-window form and gets it again after a sign-out (${locale})`, async () => {
      await program.control('stub_command', { command: 'get_preferences', answer: { locale, onboarding_completed: true } });
      await openMain();
      // Nobody signed in: the start gate's form, which Escape does not close.
      await waitForFullWindowSignin(main);
      assert.equal(await main.evaluate(() => document.activeElement?.id), 'signin-title');
      assert.equal(await main.getAttribute('#app > aside.sidebar', 'inert'), '');
      assert.equal(await main.evaluate(() => document.querySelector('.signin-close').hidden), true);
      await main.keyboard.press('Escape');
      assert.equal(await shown('signin-overlay'), true);
      await screenshot(main, 'signin', `chooser-${locale}`);

      // A refused e-mail sign-in shows its text and leaves the overlay open.
      await main.click('#signin-email-choice');
      await main.check('#signin-legal-consent');
      await main.fill('#signin-email', 'lin@example.com');
      await main.fill('#signin-password', 'not-the-password');
      await main.press('#signin-password', 'Enter');
      await waitInPage(main, 'the e-mail error', () => !document.getElementById('signin-error').hidden);
      const wrong = { 'zh-CN': '邮箱或密码不正确', 'en-US': 'Incorrect email or password' }[locale];
      assert.equal(await main.textContent('#signin-error'), wrong);
      await screenshot(main, 'signin', `email-error-${locale}`);

      await main.click('#signin-method-back');
      await main.click('#signin-phone-choice');
      await main.fill('#signin-phone-input', PHONE);
      await main.click('#signin-phone-send');
      await waitInPage(main, 'the code row', () => !document.getElementById('signin-phone-code').hidden);
      assert.equal(await main.evaluate(() => document.activeElement?.id), 'signin-phone-code-input');
      await screenshot(main, 'signin', `phone-code-${locale}`);

      const storesBefore = (await mainCalls('store_auth_value')).length;
      await main.fill('#signin-phone-code-input', '246810');
      await main.press('#signin-phone-code-input', 'Enter');
      await waitInPage(main, 'the signed-in toast', () => document.querySelector('.toast[data-code="ACCOUNT_SIGNIN"]'));
      assert.equal(await main.textContent('.toast[data-code="ACCOUNT_SIGNIN"]'), SIGNED_IN[locale]);
      assert.equal(await shown('signin-overlay'), false);
      assert.equal(await main.getAttribute('#app > aside.sidebar', 'inert'), null);
      // Already onboarded: the sign-in's close leads to no onboarding.
      assert.equal(await shown('onboarding-overlay'), false);
      const stores = (await mainCalls('store_auth_value')).slice(storesBefore);
      assert.deepEqual(stores.map((c) => c.args.name), ['cn-session'], JSON.stringify(stores));
      assert.ok(!JSON.stringify(stores).includes(ACCESS), JSON.stringify(stores));
      assert.equal(JSON.parse(await ipc('get_auth_value', { region: 'cn', name: 'cn-session' })).accessToken, ACCESS);
      const requests = JSON.parse((await backend.get('/__fake/requests')).toString('utf8'));
      const verify = requests.filter((r) => r.method === 'POST' && r.path === '/api/auth/phone/otp/verify').at(-1);
      assert.deepEqual(JSON.parse(verify.body), { challenge_id: 'e2e-challenge', code: '246810', phone: PHONE });

      // Signing out opens the full-window form, which Escape does not close.
      await main.click('#open-settings-direct');
      await main.click('.settings-nav-btn[data-settings-group="account"]');
      await main.click('#settings-page-account [data-account-action="sign-out"]');
      await waitInPage(main, 'the full-window form', () => {
        const o = document.getElementById('signin-overlay');
        return !o.hidden && o.classList.contains('signin-overlay--big');
      });
      await main.keyboard.press('Escape');
      assert.equal(await shown('signin-overlay'), true);
      assert.equal(await main.evaluate(() => document.querySelector('.signin-close').hidden), true);
      await waitInPage(main, 'the toasts to go', () => !document.querySelector('.toast'));
      await screenshot(main, 'signin', `full-window-${locale}`);
      await program.control('unstub_command', { command: 'get_preferences' });
    });
  }
});
