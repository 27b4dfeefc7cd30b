// WeChat sign-in in the overlay against the real program: starting it lays the "wechat-auth"
// window exactly over the overlay's slot, and cancelling closes that window again.
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { launchBrowser, openWindow, screenshot, startFakeBackend, startProgram, tempDir, until, waitForFullWindowSignin, waitInPage, wechatPendingRoutes } from './harness.mjs';

const AUTHORIZE_URL =
  'https://open.weixin.qq.com/connect/qrconnect?appid=wx-e2e&redirect_uri=https%3A%2F%2Fauth.kestrelfin.cn%2Fauth%2Fwechat%2Fcallback&response_type=code&scope=snsapi_login&state=st-e2e#wechat_redirect';
const CANCELLED = { 'zh-CN': '已取消微信登录。', 'en-US': 'WeChat sign-in was cancelled.' };

describe('WeChat sign-in in the overlay', () => {
  let data;
  let backend;
  let program;
  let browser;
  let main;

  const mainCalls = async (command) => (await program.control('commands')).filter((c) => c.window === 'main' && c.command === command);
  const authWindow = () => program.control('window', { label: 'wechat-auth' }).catch(() => null);

  before(async () => {
    data = tempDir('voxella-e2e-signin-wechat-');
    const script = join(data.dir, 'wechat.json');
    writeFileSync(script, JSON.stringify({ http: wechatPendingRoutes(AUTHORIZE_URL, 'e2e') }));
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
    it(`places the view over the slot while waiting and closes it on cancel (${locale})`, async () => {
      await program.control('stub_command', { command: 'get_preferences', answer: { locale, onboarding_completed: true } });
      if (main) await main.close();
      main = await openWindow(browser, program, 'main');
      await waitInPage(main, 'the main shell', () => document.getElementById('app')?.dataset.shell === 'rendered');
      // Nobody signed in: the start gate's full-window form offers the WeChat sign-in.
      await waitForFullWindowSignin(main);
      await main.check('#signin-legal-consent');
      await main.click('#signin-wechat-btn');

      const view = await until('the WeChat view shown', async () => {
        const w = await authWindow();
        return w?.visible ? w : null;
      });
      await waitInPage(main, 'the waiting state', () => !document.getElementById('signin-wechat-cancel').hidden && !document.getElementById('signin-wechat-qr').hidden);
      const slot = await main.evaluate(() => {
        const r = document.getElementById('signin-wechat-native-slot').getBoundingClientRect();
        return { x: r.left, y: r.top, width: r.width, height: r.height };
      });
      const owner = await program.control('window', { label: 'main' });
      const scale = owner.width / owner.logical_width;
      assert.equal(view.url, AUTHORIZE_URL);
      assert.deepEqual(
        { x: view.x, y: view.y, width: Math.round(view.logical_width), height: Math.round(view.logical_height) },
        { x: owner.x + Math.round(slot.x * scale), y: owner.y + Math.round(slot.y * scale), width: Math.round(slot.width), height: Math.round(slot.height) },
      );
      await screenshot(main, 'signin', `wechat-waiting-${locale}`);

      const closesBefore = (await mainCalls('close_wechat_auth_window')).length;
      await main.click('#signin-wechat-cancel');
      await waitInPage(main, 'the cancelled line', () => document.getElementById('signin-wechat-progress').classList.contains('is-cancelled'));
      assert.equal(await main.textContent('#signin-wechat-progress-text'), CANCELLED[locale]);
      // The cancelled line is drawn before the view's close call goes out.
      await until('the view closed by the page', async () => (await mainCalls('close_wechat_auth_window')).length > closesBefore);
      await until('the WeChat view closed', async () => !(await authWindow())?.visible);
      await program.control('unstub_command', { command: 'get_preferences' });
    });
  }
});
