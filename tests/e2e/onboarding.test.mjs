// The onboarding on the main window against the real program, signed in with a stored session the
// fake account service refreshes: the overlay suspends the program's triggers, a reload or a crash
// of the page while they are held gives them back (after a crash only the program can: it resumes
// for a page that went away), and the five steps and the dictation demo are pictured in both
// languages.
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { launchBrowser, openWindow, screenshot, startFakeBackend, startProgram, tempDir, until, waitInPage } from './harness.mjs';

const USER_ID = 'e2e-onboarding-user';
const RESUMED_LINE = /\[commands\] 键盘触发钩子已恢复/g;
const DISCONNECT_RESUME_LINE = /录制快捷键的窗口 main 已断开，输入触发已自动恢复/g;
const LEVEL = 'microphone_probe_level';

describe('onboarding', () => {
  let data;
  let backend;
  let program;
  let browser;
  let main;

  const ipc = (command, args) => main.evaluate(([c, a]) => window.__voxellaIpc.invoke(c, a), [command, args]);
  const triggers = () => program.control('read', { name: 'triggers' });
  const held = (cells) => Object.values(cells).filter((v) => v !== null);
  const overlayShown = () => main.evaluate(() => document.getElementById('onboarding-overlay')?.hidden === false);
  const phase = () => main.evaluate(() => document.querySelector('#onboarding-overlay .ob-scene')?.dataset.phase ?? null);

  async function openMain() {
    if (main) await main.close();
    main = await openWindow(browser, program, 'main');
    await waitInPage(main, 'the main shell', () => document.getElementById('app')?.dataset.shell === 'rendered');
  }

  async function reloadMain() {
    await main.reload();
    await waitInPage(main, 'the main shell', () => document.getElementById('app')?.dataset.shell === 'rendered');
  }

  async function waitForOverlay() {
    await waitInPage(main, 'the onboarding overlay', () => document.getElementById('onboarding-overlay')?.hidden === false);
    await waitInPage(main, 'the welcome step', () => document.querySelector('#onboarding-overlay .ob-scene')?.dataset.step === '0');
  }

  before(async () => {
    data = tempDir('voxella-e2e-onboarding-');
    const session = {
      access_token: 'AT-E2E-ONBOARDING',
      refresh_token: 'RT-E2E-ONBOARDING',
      expires_at: Math.floor(Date.now() / 1000) + 7200,
      user: { id: USER_ID, region: 'cn', plan: 'free', avatar_available: false, avatar_version: 0 },
    };
    const script = join(data.dir, 'account.json');
    writeFileSync(
      script,
      JSON.stringify({
        http: [
          { method: 'POST', path: '/api/auth/refresh', responses: [{ status: 200, body: JSON.stringify({ ok: true, session }) }] },
          { method: 'POST', path: '/api/auth/client-version', responses: [{ status: 200, body: '{"ok":true}' }] },
        ],
      }),
    );
    backend = await startFakeBackend(script);
    program = await startProgram(join(data.dir, 'home'), { PROXY_URL: `${backend.baseUrl}/api` });
    await program.control('show_window', { label: 'main' });
    browser = await launchBrowser(undefined, { locale: 'zh-CN' });
    await openMain();
    // Signed out at first: no onboarding, and nothing held.
    assert.equal(await overlayShown(), false);
    const stored = {
      accessToken: 'AT-E2E-ONBOARDING-OLD',
      refreshToken: 'RT-E2E-ONBOARDING-OLD',
      expiresAt: Date.now() + 3_600_000,
      user: { id: USER_ID, region: 'cn', plan: 'free', loginMethod: 'wechat', displayName: '林小满', avatarAvailable: false, avatarVersion: 0 },
    };
    assert.equal(await ipc('store_auth_value', { region: 'cn', name: 'cn-session', value: JSON.stringify(stored) }), null);
    await reloadMain();
  });

  after(async () => {
    await browser?.close();
    await program?.stop();
    await backend?.stop();
    data?.remove();
  });

  const count = (pattern) => (program.log().match(pattern) ?? []).length;
  const suspendedAll = async () => {
    const cells = held(await triggers());
    return cells.length > 0 && cells.every((v) => v === true);
  };
  const runningAll = async () => {
    const cells = held(await triggers());
    return cells.length > 0 && cells.every((v) => v === false);
  };

  it('holds the triggers while shown; a reload gives them back and they run again', async () => {
    await waitForOverlay();
    await until('the triggers suspended', suspendedAll);
    // The next start is onboarded, so the reloaded page does not suspend again.
    assert.equal(await ipc('update_preference', { key: 'onboarding_completed', value: 'true' }), null);
    const before = count(RESUMED_LINE);
    await reloadMain();
    // The page's own resume on its way out, or the program's for the page that went away.
    await until('the resume line', () => count(RESUMED_LINE) > before);
    await until('the triggers running', runningAll);
    assert.equal(await overlayShown(), false);
  });

  it('gives the triggers back when the page crashes while the overlay holds them', async () => {
    assert.equal(await ipc('update_preference', { key: 'onboarding_completed', value: 'false' }), null);
    await reloadMain();
    await waitForOverlay();
    await until('the triggers suspended', suspendedAll);
    assert.equal(await ipc('update_preference', { key: 'onboarding_completed', value: 'true' }), null);
    const before = count(DISCONNECT_RESUME_LINE);
    // A crash runs none of the page's handlers: only the program can resume. The crash's own
    // answer never comes back from the dead page.
    const cdp = await main.context().newCDPSession(main);
    void cdp.send('Page.crash').catch(() => {});
    await until('the program\'s resume line', () => count(DISCONNECT_RESUME_LINE) === before + 1);
    await until('the triggers running', runningAll);
    await openMain();
    assert.equal(await overlayShown(), false);
  });

  const probeIds = async () => new Set((await program.control('events')).filter((e) => e.event === LEVEL).map((e) => e.payload?.probe_id));

  // Sends levels to the probe started after `seen` was taken (its id as the program's own first
  // event of it carries it).
  async function feedLevel(seen) {
    const id = await until('a level event of the new probe', async () => [...(await probeIds())].find((p) => !seen.has(p)));
    for (let i = 0; i < 5; i++) await program.control('emit', { event: LEVEL, payload: { probe_id: id, device_id: null, level: 0.8, peak: 0.8 } });
  }

  for (const locale of ['zh-CN', 'en-US']) {
    it(`pictures every step and the dictation demo in ${locale}`, async () => {
      assert.equal(await ipc('update_preference', { key: 'locale', value: locale }), null);
      assert.equal(await ipc('update_preference', { key: 'onboarding_completed', value: 'false' }), null);
      await reloadMain();
      await waitForOverlay();
      assert.equal(await main.evaluate(() => document.documentElement.lang), locale);
      for (let step = 0; step < 5; step++) {
        await waitInPage(main, `step ${step}`, (s) => document.querySelector('#onboarding-overlay .ob-scene')?.dataset.step === String(s), step);
        await screenshot(main, 'onboarding', `step-${step}-${locale}`);
        if (step === 1) {
          await main.click('[data-action="onboarding-focus-field"]');
          await until('the suspended triggers', suspendedAll);
          const seen = await probeIds();
          await main.keyboard.down('AltRight');
          await main.keyboard.up('AltRight');
          await until('listening', async () => (await phase()) === 'listening');
          await feedLevel(seen);
          await screenshot(main, 'onboarding', `dictation-listening-${locale}`);
          // Past the shortest listen the second press stops it; explain follows 2.1 s later.
          await new Promise((r) => setTimeout(r, 950));
          await main.keyboard.down('AltRight');
          await main.keyboard.up('AltRight');
          await until('explain', async () => (await phase()) === 'explain');
          await screenshot(main, 'onboarding', `dictation-explain-${locale}`);
        }
        if (step < 4) await main.click('#onboarding-overlay [data-ob-next]');
      }
      await main.click('#onboarding-overlay [data-ob-next]');
      await until('the onboarding closed', async () => !(await overlayShown()));
      await until('the triggers running', runningAll);
      // The page sends the write as it closes; the store answers once it landed.
      await until('the onboarding stored as done', async () => (await ipc('get_preferences')).onboarding_completed === true);
    });
  }
});
