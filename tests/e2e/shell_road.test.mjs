// The shell's road in one run of the real program, nothing stubbed: a first start on a fresh data
// folder with two monitors, the full-window sign-in, a refused e-mail and a phone sign-in against
// the fake account service, the onboarding hearing the file-fed microphone, home with the bound
// keys lit, the records view, sign-out and sign-in again, a second start with a sign-in link and a
// login start, the tray's right click with its popup, the popup's microphone meter and its
// settings row, an update found, installed and restarted into a new run that is the single
// instance, and the tray's quit with exit code 0. The same road again on an app.db that is no
// database (the degraded start). Pictures of each step go to build/<preset>/screenshots/road/.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe } from 'node:test';

import {
  countOf,
  haveTools,
  jsonlFiles,
  launchBrowser,
  loadWav,
  openWindow,
  scenarioSteps,
  screenshot,
  secondStart,
  signedPackage,
  speechWav,
  startFakeBackend,
  startProgram,
  tempDir,
  until,
  waitForFullWindowSignin,
  waitInPage,
  watchConsole,
} from './harness.mjs';

const CURRENT_VERSION = '0.2.8';
const VERSION = '99.0.0';
const STORAGE_FOLDER = 'ridurav-iziru-vodiz';
const ACCESS = 'AT-E2E-ROAD-5e1f9c';
const REFRESH = 'RT-E2E-ROAD-a07d42';
const PASSWORD = 'Road-Pa55word-7c3b';
const OTP = '730519';
const PHONE = '13800138000';
const LINK_CODE = 'ROAD-CALLBACK-CODE-e84a';
const LINK = `voxella://auth-callback?code=${LINK_CODE}&state=road-state-19b2`;

const TRAY_READY = '[tray] 系统托盘已初始化（Windows 四项原生后备菜单）';
const DEGRADED_LINE = '[bootstrap] ⚠ 数据库初始化失败，使用降级模式运行';
const RESTORING = '[single-instance] 第二实例尝试启动已拦截，唤起本实例主窗';
const SWALLOWED = '[single-instance] Windows 登录启动重复投递已拦截，保持后台驻留';
const LINK_RECEIVED = '[deep-link] 收到 OAuth 回跳（payload 不记录）';
const QUIT_LINES = ['[tray] 收到 quit 菜单事件，启动有界退出流程', '[tray] 正在请求框架退出 (exit code 0)'];
const HISTORY_DEGRADED = '历史服务不可用（降级模式）';
// The primary screen is 1920 x 1080 with a 40-pixel taskbar and the tray icon (24 x 24) at
// (1720, 1048); the popup lands above the icon, 8 pixels inside the work area.
const POPUP_PLACE = { x: 1732 - 168, y: 1040 - 496 - 8, width: 336, height: 496 };
const SECOND_MONITOR = { monitor: [1920, 0, 4320, 1350], work: [1920, 0, 4320, 1300], dpi: 120 };
const LIT_KEYS = { 'Alt R': 'speak', 'Ctrl R': 'ask', 'Shift R': 'translate' };

const skip = !haveTools('minisign', 'espeak-ng', 'sox') && 'needs minisign, espeak-ng and sox';

// The two roads: what differs is the data folder before the start and what the records show.
const RUNS = [
  { name: 'first start to quit', shots: '', degraded: false, clearToast: ['HIST_TEXT_CLEAR', '没有可清理的历史正文'] },
  {
    name: 'first start to quit on an app.db that is no database',
    shots: 'degraded-',
    degraded: true,
    clearToast: ['HIST_TEXT_CLEAR_ERR', `清理失败: ${HISTORY_DEGRADED}`],
  },
];

const answer = (body, status = 200) => ({ status, body: JSON.stringify(body) });
const shellRendered = () => document.getElementById('app')?.dataset.shell === 'rendered';
const updateQuestion = () => {
  const overlay = [...document.querySelectorAll('.voxella-confirm-overlay')].find((o) => !o.classList.contains('voxella-update-overlay'));
  return overlay && !overlay.hidden ? overlay.querySelector('.confirm-message')?.textContent : null;
};

for (const run of RUNS) {
  describe(`shell road: ${run.name}`, { skip }, () => {
    let data;
    let home;
    let account;
    let updates;
    let release;
    let first;
    let program;
    let browser;
    let main;
    let popup;
    let wav;
    let shot = 0;
    const messages = [];
    const seconds = [];
    const step = scenarioSteps({ log: () => first?.log() ?? '', messages });

    const picture = (page, name) => screenshot(page, 'road', `${run.shots}${String(++shot).padStart(2, '0')}-${name}`);
    const shown = (page, id) => page.evaluate((el) => document.getElementById(el)?.hidden === false, id);
    const windowOf = (label) => program.control('window', { label });
    const popupCalls = async (command) => (await program.control('commands')).filter((c) => c.window === 'tray-popup' && c.command === command);

    async function phoneSignIn() {
      await main.check('#signin-legal-consent');
      await main.click('#signin-phone-choice');
      await main.fill('#signin-phone-input', PHONE);
      await waitInPage(main, 'the send button', () => !document.getElementById('signin-phone-send').disabled);
      await main.click('#signin-phone-send');
      await waitInPage(main, 'the code row', () => !document.getElementById('signin-phone-code').hidden);
    }

    async function enterCode() {
      await main.fill('#signin-phone-code-input', OTP);
      await main.press('#signin-phone-code-input', 'Enter');
      await waitInPage(main, 'the signed-in toast', () => document.querySelector('.toast[data-code="ACCOUNT_SIGNIN"]'));
      assert.equal(await main.textContent('.toast[data-code="ACCOUNT_SIGNIN"]'), '已登录');
      await waitInPage(main, 'the sign-in to close', () => document.getElementById('signin-overlay').hidden);
    }

    async function openSettingsGroup(group) {
      if (!(await shown(main, 'settings-modal-backdrop'))) await main.click('#open-settings-direct');
      await main.click(`.settings-nav-btn[data-settings-group="${group}"]`);
    }

    async function secondProcess(args) {
      const ended = await secondStart(home, args);
      seconds.push(ended.log);
      assert.equal(ended.code, 0, ended.log);
      assert.equal(ended.log, '', 'the second process writes nothing');
    }

    before(async () => {
      data = tempDir('voxella-e2e-road-');
      home = join(data.dir, 'home');
      wav = speechWav(data.dir);
      release = signedPackage(data.dir, VERSION, 'a small installer '.repeat(64));

      const session = {
        access_token: ACCESS,
        refresh_token: REFRESH,
        expires_at: Math.floor(Date.now() / 1000) + 7200,
        user: { id: 'e2e-road-user', region: 'cn', plan: 'free' },
      };
      const script = join(data.dir, 'account.json');
      writeFileSync(
        script,
        JSON.stringify({
          http: [
            { method: 'GET', path: '/api/auth/capabilities', responses: [answer({ password: true, wechat: true, phone_otp: true })] },
            { method: 'POST', path: '/api/auth/login', responses: [answer({ ok: false, error: 'Invalid login credentials' }, 401)] },
            {
              method: 'POST',
              path: '/api/auth/phone/otp/start',
              responses: [answer({ ok: true, challenge_id: 'e2e-road-challenge', expires_at: Math.floor(Date.now() / 1000) + 3600, resend_after_ms: 1000 }, 201)],
            },
            { method: 'POST', path: '/api/auth/phone/otp/verify', responses: [answer({ ok: true, status: 'complete', session })] },
            { method: 'POST', path: '/api/auth/refresh', responses: [answer({ ok: true, session })] },
            { method: 'POST', path: '/api/auth/client-version', responses: [answer({ ok: true })] },
            {
              method: 'GET',
              path: '/api/auth/reward/status',
              responses: [
                answer({ ok: true, state: 'locked', progress_chars: 0, threshold_chars: 5000, quota: 10000000, period_key: '2026-12', anchor_model: 'deepseek-v4-flash', campaign_ended: false, claimable_now: false }),
              ],
            },
            { method: 'POST', path: '/api/feedback', responses: [answer({})] },
          ],
        }),
      );
      account = await startFakeBackend(script);
      const empty = join(data.dir, 'empty.json');
      writeFileSync(empty, JSON.stringify({ http: [] }));
      const ca = join(data.dir, 'ca.pem');
      updates = await startFakeBackend(empty, { https: ca });
      // No newer release until the road looks for one.
      await updates.route('GET', '/releases/latest.json', [answer({ version: CURRENT_VERSION, notes: '', pub_date: '2026-11-01T00:00:00Z', platforms: {} })]);

      if (run.degraded) {
        mkdirSync(join(home, STORAGE_FOLDER), { recursive: true });
        writeFileSync(join(home, STORAGE_FOLDER, 'app.db'), Buffer.from(Array.from({ length: 8192 }, (_, i) => (i * 131 + 7) % 251)));
      }
      browser = await launchBrowser(undefined, { locale: 'zh-CN' });
      watchConsole(browser, messages);
      program = first = await startProgram(home, {
        PROXY_URL: `${account.baseUrl}/api`,
        VOXELLA_UPDATER_ENDPOINT: `${updates.baseUrl}/releases/latest.json`,
        VOXELLA_UPDATER_CA_FILE: ca,
        VOXELLA_UPDATER_PUBKEY: release.publicKey,
      });
    });

    after(async () => {
      await browser?.close();
      await program?.stop();
      await account?.stop();
      await updates?.stop();
      data?.remove();
    });

    step('starts on a fresh data folder with two monitors, the tray and the popup page', async () => {
      await program.control('add_monitor', SECOND_MONITOR);
      await until('the tray', () => program.log().includes(TRAY_READY));
      assert.equal(program.log().includes(DEGRADED_LINE), run.degraded, 'the start path');
      assert.equal((await windowOf('main')).visible, true);
      popup = await openWindow(browser, program, 'tray-popup');
      await until('the popup page to declare itself ready', async () => (await popupCalls('tray_popup_ready')).length === 1);
      main = await openWindow(browser, program, 'main');
      await waitInPage(main, 'the main shell', shellRendered);
    });

    step('shows the full-window sign-in to nobody signed in', async () => {
      await waitForFullWindowSignin(main);
      assert.equal(await main.getAttribute('#app > aside.sidebar', 'inert'), '');
      await picture(main, 'signin-full');
    });

    step('refuses a wrong e-mail password and stays open', async () => {
      await main.check('#signin-legal-consent');
      await main.click('#signin-email-choice');
      await main.fill('#signin-email', 'lin@example.com');
      await main.fill('#signin-password', PASSWORD);
      await main.press('#signin-password', 'Enter');
      await waitInPage(main, 'the e-mail error', () => !document.getElementById('signin-error').hidden);
      assert.equal(await main.textContent('#signin-error'), '邮箱或密码不正确');
      await picture(main, 'signin-email-refused');
      await main.click('#signin-method-back');
    });

    step('signs in with a phone code', async () => {
      await phoneSignIn();
      await picture(main, 'signin-phone-code');
      // The onboarding's first step listens to the microphone: it hears this file.
      await loadWav(program, wav);
      await enterCode();
      const requests = JSON.parse((await account.get('/__fake/requests')).toString('utf8'));
      const verify = requests.filter((r) => r.method === 'POST' && r.path === '/api/auth/phone/otp/verify').at(-1);
      assert.deepEqual(JSON.parse(verify.body), { challenge_id: 'e2e-road-challenge', code: OTP, phone: PHONE });
    });

    step('onboarding step 0 hears the microphone', async () => {
      await waitInPage(main, 'the onboarding', () => document.getElementById('onboarding-overlay')?.hidden === false);
      await waitInPage(main, 'step 0', () => document.querySelector('#onboarding-overlay .ob-scene')?.dataset.step === '0');
      await waitInPage(main, 'the heard microphone', () => document.querySelector('[data-ob-mic-status]')?.dataset.status === 'active');
      await picture(main, 'onboarding-step0');
    });

    step('onboarding steps 1 to 4, then home with the bound keys lit', async () => {
      for (let n = 1; n < 5; n++) {
        await main.click('#onboarding-overlay [data-ob-next]');
        await waitInPage(main, `step ${n}`, (s) => document.querySelector('#onboarding-overlay .ob-scene')?.dataset.step === String(s), n);
        await picture(main, `onboarding-step${n}`);
      }
      await main.click('#onboarding-overlay [data-ob-next]');
      await waitInPage(main, 'the onboarding to close', () => document.getElementById('onboarding-overlay').hidden);
      await main.click('#tab-home-btn');
      await waitInPage(main, 'the lit keys', () => document.querySelectorAll('.home-kb-key[data-role]').length > 0);
      const lit = await main.evaluate(() => Object.fromEntries([...document.querySelectorAll('.home-kb-key[data-role]')].map((k) => [k.dataset.key, k.dataset.role])));
      assert.deepEqual(lit, LIT_KEYS);
      await picture(main, 'home');
    });

    step(run.degraded ? 'the records tell of the missing database' : 'the records are empty and their texts clear', async () => {
      await main.click('#tab-history-btn');
      await waitInPage(main, 'the records', () => document.querySelector('.records-empty[data-empty="disabled"]'));
      await picture(main, 'records');
      const loadFailed = messages.filter((m) => m.includes('[history] load failed'));
      if (run.degraded) assert.ok(loadFailed.some((m) => m.includes(HISTORY_DEGRADED)), messages.join('\n'));
      else assert.deepEqual(loadFailed, []);
      await openSettingsGroup('privacy');
      await main.click('.settings-clear-history-text');
      const [code, text] = run.clearToast;
      await waitInPage(main, `the ${code} toast`, (c) => document.querySelector(`.toast[data-code="${c}"]`), code);
      assert.equal(await main.textContent(`.toast[data-code="${code}"]`), text);
      await picture(main, 'records-clear-texts');
      await main.click('#settings-modal-close');
    });

    step('signing out brings the full-window sign-in back; signing in again skips the onboarding', async () => {
      await openSettingsGroup('account');
      await main.click('#settings-page-account [data-account-action="sign-out"]');
      await waitForFullWindowSignin(main);
      await main.keyboard.press('Escape');
      assert.equal(await shown(main, 'signin-overlay'), true);
      await waitInPage(main, 'the toasts to go', () => !document.querySelector('.toast'));
      await picture(main, 'signin-after-signout');
      await phoneSignIn();
      await enterCode();
      assert.equal(await shown(main, 'onboarding-overlay'), false);
      assert.equal(await main.getAttribute('#app > aside.sidebar', 'inert'), null);
    });

    step('a second start with a sign-in link restores main; a login start is swallowed', async () => {
      await program.control('close_window', { label: 'main' });
      await until('main hidden to the tray', async () => !(await windowOf('main')).visible);
      await secondProcess([LINK]);
      await until('the restore', () => countOf(program.log(), RESTORING) === 1);
      assert.equal(countOf(program.log(), LINK_RECEIVED), 1);
      assert.equal((await windowOf('main')).visible, true);
      const links = (await program.control('events')).filter((e) => e.event === 'auth-deep-link');
      assert.deepEqual(links, [{ event: 'auth-deep-link', payload: LINK, target: 'main' }]);
      await secondProcess(['--autostart']);
      await until('the swallow', () => {
        assert.equal(countOf(program.log(), RESTORING), 1, 'one restore');
        return countOf(program.log(), SWALLOWED) === 1;
      });
    });

    step('a right click on the tray shows the popup beside the icon', async () => {
      await program.control('tray_click', { id: 'main-tray', button: 'right' });
      await until('the popup shown', async () => (await windowOf('tray-popup')).visible);
      const w = await windowOf('tray-popup');
      assert.deepEqual({ x: w.x, y: w.y, width: w.width, height: w.height }, POPUP_PLACE);
      assert.deepEqual(await program.control('tray', { id: 'main-tray' }), { menu: false, native_menu_shown: 0 });
      await waitInPage(popup, 'the popup loaded', () => document.getElementById('app').dataset.page === 'main' && !document.getElementById('app').hasAttribute('aria-busy'));
      await picture(popup, 'tray-popup');
    });

    step("the popup's microphone page shows the level moving", async () => {
      await loadWav(program, wav);
      await popup.click('#tray-microphone');
      await waitInPage(popup, 'the meter', () => document.querySelectorAll('.tray-meter-bar').length === 7);
      await waitInPage(popup, 'the meter to move', () => [...document.querySelectorAll('.tray-meter-bar')].some((b) => b.style.getPropertyValue('--level') !== '0.120'));
      await picture(popup, 'tray-microphone');
      await popup.click('#tray-back');
      await waitInPage(popup, 'the popup main page', () => document.getElementById('app').dataset.page === 'main');
    });

    step('"设置" in the popup opens the settings dialog in main', async () => {
      assert.match(await popup.textContent('#tray-settings'), /设置/);
      await popup.click('#tray-settings');
      await until('the popup hidden', async () => !(await windowOf('tray-popup')).visible);
      await waitInPage(main, 'the settings dialog', () => document.getElementById('settings-modal-backdrop')?.hidden === false);
      assert.equal((await windowOf('main')).visible, true);
      await picture(main, 'settings-from-tray');
    });

    step('an update is found, installed, and the program restarts', async () => {
      const { pkg, signature } = release;
      await updates.route('GET', '/releases/latest.json', [
        answer({ version: VERSION, notes: 'road fixes', pub_date: '2026-12-01T00:00:00Z', platforms: { 'windows-x86_64': { url: `${updates.baseUrl}/setup.exe`, signature } } }),
      ]);
      // Held halfway, so the progress can be seen.
      await updates.routeHeld('/setup.exe', pkg, 'road');
      // The simulated desktop runs the staged installer as a program that ends at once.
      await program.control('install_program', { path: join(home, STORAGE_FOLDER, 'updates', `voxella-${VERSION}-setup.exe`) });
      await openSettingsGroup('changelog');
      await main.click('.settings-changelog-check');
      const question = await waitInPage(main, 'the update question', updateQuestion);
      assert.match(await question.jsonValue(), /99\.0\.0[\s\S]*road fixes$/);
      await picture(main, 'update-found');
      // The new run's own start-up check finds nothing newer.
      await updates.route('GET', '/releases/latest.json', [answer({ version: CURRENT_VERSION, notes: '', pub_date: '2026-11-01T00:00:00Z', platforms: {} })]);
      await main.click('.voxella-confirm-overlay .confirm-ok');
      await waitInPage(main, 'the progress', () => document.querySelector('.voxella-update-overlay .update-progress-bar'));
      await picture(main, 'update-progress');
      const before = program;
      await updates.release('road');
      program = await before.nextRun();
      assert.equal(program.pid, before.pid, 'the process image was replaced in place');
      assert.equal(program.port, before.port, 'the new run answers on the same port');
    });

    step('the new run is the single instance and its main page loads again', async () => {
      // The whole output of both process images; the tray comes after the database step.
      await until('the tray of the new run', () => countOf(first.log(), TRAY_READY) === 2);
      assert.equal(countOf(first.log(), DEGRADED_LINE), run.degraded ? 2 : 0, 'the start path of the new run');
      await main.close();
      await popup.close();
      main = await openWindow(browser, program, 'main');
      await waitInPage(main, 'the main shell', shellRendered);
      // The session lived in the credential store of the process image that ended.
      await waitForFullWindowSignin(main);
      await picture(main, 'after-restart');
      const from = first.log().length;
      await secondProcess([]);
      await until('the restore by the new run', () => countOf(first.log().slice(from), RESTORING) === 1);
    });

    step("the tray's quit ends the program with exit code 0", async () => {
      const from = first.log().length;
      await program.control('menu_pick', { id: 'main-tray', item: 'quit' });
      let ended;
      void program.exited.then((code) => (ended = { code }));
      assert.deepEqual(await until('the program to exit', () => ended), { code: 0 }, first.log().slice(from).split('\n').slice(-40).join('\n'));
      const tray = first.log().slice(from).split('\n').filter((l) => l.startsWith('[tray]'));
      assert.deepEqual(tray, QUIT_LINES);
    });

    step('no token, password, code or link of the run was written anywhere', async () => {
      const secrets = [ACCESS, REFRESH, PASSWORD, OTP, LINK_CODE, LINK];
      const places = [
        ['stderr', first.log()],
        ...seconds.map((log, i) => [`stderr of second start ${i + 1}`, log]),
        ...jsonlFiles(home).map((f) => [f, readFileSync(f, 'utf8')]),
        ['page console', messages.join('\n')],
      ];
      assert.ok(places.length > 3, 'telemetry files were written');
      for (const [where, text] of places) {
        for (const secret of secrets) {
          const line = text.split('\n').find((l) => l.includes(secret));
          assert.equal(line, undefined, `${secret} in ${where}`);
        }
      }
    });
  });
}
