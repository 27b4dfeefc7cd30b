// The main window's frame in headless Chromium against the running program: the start's
// commands as the program saw them, the first-run launch-at-login default, the sections, the
// live state with the status unreadable, the settings dialog, the account menu, the community
// dialog, toasts and the confirmation dialog. Commands the program does not have yet (the
// preferences, the account) are stubbed or left failing, as the page must live with both.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { launchBrowser, openWindow, screenshot, signInAndOnboard, startProgram, tempDir, until, waitInPage } from './harness.mjs';

const START_COMMANDS = ['get_recent_history', 'get_app_status', 'get_preferences', 'list_recent_text_results', 'list_user_dictionary_entries'];

describe('main window frame', () => {
  let data;
  let program;
  let browser;
  let main;

  const text = (selector) => main.evaluate((s) => document.querySelector(s)?.textContent ?? null, selector);
  const visible = (selector) => main.locator(selector).isVisible();
  const mainCommands = async () => (await program.control('commands')).filter((c) => c.window === 'main').map((c) => c.command);

  const consumed = async () => (await mainCommands()).filter((c) => c === 'consume_pending_main_window_action').length;
  // Waits until the page consumed a pending action after the `before`th, then gives it a moment
  // to act on the answer (what it does with it is not recorded anywhere).
  async function actionTaken(before) {
    await until('the pending action consumed', async () => (await consumed()) > before);
    await main.evaluate(() => new Promise((r) => setTimeout(r, 200)));
  }

  async function openMain() {
    if (main) await main.close();
    main = await openWindow(browser, program, 'main');
    await waitInPage(main, 'the main shell', () => document.getElementById('app')?.dataset.shell === 'rendered');
  }

  before(async () => {
    data = tempDir('voxella-e2e-main-frame-');
    program = await startProgram(join(data.dir, 'home'));
    await program.control('stub_command', { command: 'get_app_status', error: 'stubbed failure' });
    browser = await launchBrowser(undefined, { locale: 'zh-CN' });
    await openMain();
  });

  after(async () => {
    await browser?.close();
    await program?.stop();
    data?.remove();
  });

  it('starts in order and, with the status unreadable, shows the idle state and the build version', async () => {
    // The shell is drawn before the start's later calls are made: wait for the last of them.
    const seen = await until('the start\'s last call', async () => {
      const commands = await mainCommands();
      return commands.includes('is_login_item_launch') && commands;
    });
    const first = seen.findIndex((c) => START_COMMANDS.includes(c));
    assert.deepEqual(seen.slice(first, first + 5).sort(), [...START_COMMANDS].sort());
    const order = ['set_autostart_enabled', 'consume_pending_main_window_action', 'is_login_item_launch'].map((c) => seen.indexOf(c));
    assert.ok(order.every((i, n) => i > first + 4 && (n === 0 || i > order[n - 1])), `start order: ${seen.join(', ')}`);
    assert.equal(await text('#state-label'), '就绪');
    assert.equal(await main.evaluate(() => document.getElementById('app').dataset.appVersion), '0.2.8');
    assert.equal(await main.title(), 'Desktop Voice Input — Debug Console');
    assert.equal(await text('#top-bar-title'), '首页');
  });

  it('turns launch at login on at the first start, and not again once stored', async () => {
    await waitInPage(main, 'the stored default', () => localStorage.getItem('voxella_autostart') === '1');
    assert.equal(await main.evaluate(() => window.__voxellaIpc.invoke('get_autostart_enabled')), true);
    await main.evaluate(() => localStorage.setItem('voxella_autostart', '0'));
    await main.evaluate(() => window.__voxellaIpc.invoke('set_autostart_enabled', { enabled: false }));
    await openMain();
    assert.equal(await main.evaluate(() => localStorage.getItem('voxella_autostart')), '0');
    assert.equal(await main.evaluate(() => window.__voxellaIpc.invoke('get_autostart_enabled')), false);
  });

  it('shows the dictionary on switch_to_tasks_tab', async () => {
    await program.control('emit', { event: 'switch_to_tasks_tab', payload: null });
    await waitInPage(main, 'the tasks section', () => document.getElementById('main-area').dataset.activeTab === 'tasks');
    assert.equal(await text('#top-bar-title'), '词典');
    assert.equal(await visible('#user-dictionary-list'), true);
    assert.equal(await visible('#tab-home'), false);
  });

  it('follows the task state and the pending insertion', async () => {
    await program.control('emit', { event: 'task_state_changed', payload: { state: 'recording' } });
    await waitInPage(main, 'the recording label', () => document.getElementById('state-label').textContent === '🔴 录音中');
    await program.control('emit', { event: 'waiting_insert_changed', payload: { has_pending: true, text_chars: 8 } });
    await waitInPage(main, 'the banner', () => !document.getElementById('pending-banner').hidden);
    assert.equal(await text('.pending-text'), '待插入: 8 字');
    await program.control('emit', { event: 'task_state_changed', payload: { state: 'idle' } });
    await waitInPage(main, 'the banner to hide', () => document.getElementById('pending-banner').hidden);
    assert.equal(await text('#state-label'), '就绪');
  });

  it('drops a tray open-settings action while nobody is signed in', async () => {
    await program.control('stub_command', { command: 'consume_pending_main_window_action', answer: 'open_settings' });
    const before = await consumed();
    await program.control('emit', { event: 'main_window_action_pending', payload: null });
    await actionTaken(before);
    assert.equal(await visible('#settings-modal-backdrop'), false);
    await program.control('unstub_command', { command: 'consume_pending_main_window_action' });
  });

  it('opens the settings on keys from the gear, remembers a group, and closes on Escape', async () => {
    // Signed in and onboarded from here on: nothing stands in front of the frame.
    await signInAndOnboard(main, program);
    await main.click('#open-settings-direct');
    assert.equal(await visible('#settings-modal-backdrop'), true);
    assert.equal(await visible('#settings-page-keys'), true);
    await main.click('.settings-nav-btn[data-settings-group="privacy"]');
    assert.equal(await visible('#settings-page-privacy'), true);
    await main.keyboard.press('Escape');
    assert.equal(await visible('#settings-modal-backdrop'), false);
    assert.equal(await main.evaluate(() => document.activeElement?.id), 'open-settings-modal');
    await main.click('#open-account-menu');
    await main.click('[data-account-action="open-feedback"]');
    // The feedback group's contents are not built yet: its page is empty, so its class is read.
    assert.equal(await main.evaluate(() => document.querySelector('.settings-page.active')?.id), 'settings-page-feedback');
    assert.equal(await visible('#settings-modal-backdrop'), true);
    assert.equal(await visible('#account-menu-popover'), false);
    await main.click('#settings-modal-close');
  });

  it('shows toasts of each kind and asks through the confirmation dialog', async () => {
    await main.click('#tab-tasks-btn');
    await main.click('#user-dictionary-add-btn');
    await main.fill('#dictionary-term-input', '相机');
    await main.click('#dictionary-save-btn');
    await waitInPage(main, 'the success toast', () => document.querySelector('.toast[data-kind="success"][role="status"]'));
    await program.control('stub_command', { command: 'add_user_dictionary_entry', error: 'disk full' });
    await main.click('#user-dictionary-add-btn');
    await main.fill('#dictionary-term-input', '镜头');
    await main.click('#dictionary-save-btn');
    await waitInPage(main, 'the error toast', () => document.querySelector('.toast[data-kind="error"][role="alert"]'));
    assert.equal(await main.evaluate(() => document.querySelector('.toast[data-kind="error"]').title), 'DICT_ERR');
    await program.control('unstub_command', { command: 'add_user_dictionary_entry' });
    await main.keyboard.press('Escape');

    await main.click('.user-dictionary-item .user-dictionary-delete-btn');
    assert.equal(await visible('.voxella-confirm-overlay'), true);
    assert.equal(await main.evaluate(() => document.activeElement?.className), 'confirm-cancel');
    await main.keyboard.press('Escape');
    assert.equal(await visible('.voxella-confirm-overlay'), false);
    assert.equal((await main.evaluate(() => window.__voxellaIpc.invoke('list_user_dictionary_entries'))).length, 1);
  });

  it('writes the pictures of the frame in both languages', async () => {
    const shoot = async (locale) => {
      await waitInPage(main, 'the toasts to go', () => !document.querySelector('.toast'));
      for (const section of ['home', 'history', 'tasks', 'plaza']) {
        await main.click(`#tab-${section}-btn`);
        await screenshot(main, 'main', `section-${section}-${locale}`);
      }
      await main.click('#open-settings-direct');
      await screenshot(main, 'main', `settings-${locale}`);
      await main.click('#settings-modal-close');
      await main.click('#open-account-menu');
      await screenshot(main, 'main', `account-menu-${locale}`);
      await main.keyboard.press('Escape');
      await main.click('#open-community-qr');
      await screenshot(main, 'main', `community-qr-${locale}`);
      await main.click('.community-qr-got-it');
      assert.equal(await visible('#community-qr-modal'), false);
      await main.click('#tab-tasks-btn');
      await main.click('.user-dictionary-item .user-dictionary-delete-btn');
      await screenshot(main, 'main', `confirm-${locale}`);
      await main.click('.confirm-cancel');
      await main.click('.user-dictionary-item .user-dictionary-edit-btn');
      await main.click('#dictionary-save-btn');
      await waitInPage(main, 'a success toast', () => document.querySelector('.toast[data-kind="success"]'));
      await screenshot(main, 'main', `toast-success-${locale}`);
      await program.control('stub_command', { command: 'update_user_dictionary_entry', error: 'disk full' });
      await main.click('.user-dictionary-item .user-dictionary-edit-btn');
      await main.click('#dictionary-save-btn');
      await waitInPage(main, 'an error toast', () => document.querySelector('.toast[data-kind="error"]'));
      await screenshot(main, 'main', `toast-error-${locale}`);
      await program.control('unstub_command', { command: 'update_user_dictionary_entry' });
      await main.keyboard.press('Escape');
    };
    await shoot('zh-CN');
    await program.control('stub_command', { command: 'get_preferences', answer: { locale: 'en-US', onboarding_completed: true } });
    await openMain();
    assert.equal(await text('#top-bar-title'), 'Home');
    await shoot('en-US');
    await program.control('unstub_command', { command: 'get_preferences' });
  });

  it('opens the settings on the remembered group from a tray 设置 pick only once signed in and onboarded', async () => {
    const ipc = (command, args) => main.evaluate(([c, a]) => window.__voxellaIpc.invoke(c, a), [command, args]);
    // A stored session as a sign-in leaves it; with no account service to refresh it, the page keeps
    // the user signed in.
    const session = {
      accessToken: 'AT-E2E-FRAME',
      refreshToken: 'RT-E2E-FRAME',
      expiresAt: Date.now() + 3_600_000,
      user: { id: 'e2e-frame-user', region: 'cn', plan: 'free', loginMethod: 'email', displayName: '林小满' },
    };
    assert.equal(await ipc('store_auth_value', { region: 'cn', name: 'cn-session', value: JSON.stringify(session) }), null);
    const openSignedIn = async () => {
      await openMain();
      await waitInPage(main, 'the signed-in user', () => document.querySelector('#open-account-menu .account-label')?.textContent === '林小满');
    };
    const pickSettings = async () => {
      await program.control('hide_window', { label: 'main' });
      const before = await consumed();
      await program.control('menu_pick', { id: 'main-tray', item: 'settings' });
      await actionTaken(before);
      assert.equal((await program.control('window', { label: 'main' })).visible, true, 'the pick shows the main window');
    };

    await openSignedIn();
    // The group the dialog opens on next.
    await main.click('#open-settings-direct');
    await main.click('.settings-nav-btn[data-settings-group="privacy"]');
    await main.click('#settings-modal-close');

    assert.equal(await ipc('update_preference', { key: 'onboarding_completed', value: 'false' }), null);
    await openSignedIn();
    await waitInPage(main, 'the onboarding', () => document.getElementById('onboarding-overlay')?.hidden === false);
    await pickSettings();
    assert.equal(await visible('#settings-modal-backdrop'), false, 'not onboarded yet');

    assert.equal(await ipc('update_preference', { key: 'onboarding_completed', value: 'true' }), null);
    await openSignedIn();
    await pickSettings();
    await waitInPage(main, 'the settings dialog', () => !document.getElementById('settings-modal-backdrop').hidden);
    assert.equal(await main.evaluate(() => document.querySelector('.settings-page.active')?.id), 'settings-page-privacy');
    await main.click('#settings-modal-close');
  });
});
