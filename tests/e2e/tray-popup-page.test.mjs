// The tray popup's page in headless Chromium against the running program: its ready and show
// handshakes, the quick settings during a task, Escape, a failing choice, a device name that
// looks like markup, and its pictures in both languages. When the program does not create the
// popup window itself yet, the test creates it and stubs the six popup commands; the right click
// through the tray then needs the program's own popup and is skipped.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { launchBrowser, openWindow, screenshot, sleep, startProgram, tempDir, until, waitInPage } from './harness.mjs';

const LABEL = 'tray-popup';
const POPUP_COMMANDS = ['tray_popup_ready', 'tray_popup_show_ready', 'hide_tray_popup', 'tray_popup_open_main', 'tray_popup_request_main_action', 'tray_popup_quit'];
// The default simulated screen: 1920 x 1080 at scale 1, a 40-pixel taskbar at the bottom, the
// tray icon (24 x 24) at (1720, 1048). The popup lands above it, kept 8 pixels inside the work area.
const EXPECTED_PLACE = { x: 1732 - 168, y: 1040 - 496 - 8 };
const DEVICES = [
  { id: 'usb-1', name: 'USB Microphone', display_name: 'USB Microphone', is_default: false },
  { id: 'array-1', name: 'Microphone Array', display_name: 'Microphone Array (built-in)', is_default: true },
];
const MARKUP_NAME = '<img src=x onerror=alert(1)>';
const REFOCUS_GUARD_MS = 400;

describe('tray popup page', () => {
  let data;
  let program;
  let browser;
  let popup;
  // Whether the program creates and shows the popup itself.
  let native = false;
  let nextRequest = 1000;

  const popupCommands = async (name) => (await program.control('commands')).filter((c) => c.window === LABEL && (!name || c.command === name));
  const shownRequests = async () => (await popupCommands('tray_popup_show_ready')).map((c) => c.args.requestId);
  const text = (selector) => popup.evaluate((s) => document.querySelector(s)?.textContent ?? null, selector);
  const disabled = (selector) => popup.evaluate((s) => document.querySelector(s).disabled, selector);
  const rootData = () => popup.evaluate(() => ({ ...document.getElementById('app').dataset }));
  const popupWindow = () => program.control('window', { label: LABEL });

  async function settled() {
    await waitInPage(popup, 'the popup to finish loading', () => {
      const root = document.getElementById('app');
      return root.dataset.page !== undefined && !root.hasAttribute('aria-busy');
    });
  }

  // A show request as the program's right click makes one (its own, or one emitted for it), and
  // the popup's answer to it.
  async function show() {
    if (native) {
      if ((await popupWindow()).visible) await program.control('hide_window', { label: LABEL });
      // A right click this soon after the popup lost the focus is taken as the click that took it.
      await sleep(REFOCUS_GUARD_MS);
      const before = (await shownRequests()).length;
      await program.control('tray_click', { id: 'main-tray', button: 'right' });
      await until('the popup to be shown', async () => (await popupWindow()).visible && (await shownRequests()).length > before);
    } else {
      const requestId = ++nextRequest;
      await program.control('emit', { event: 'tray_popup_will_show', payload: { requestId } });
      await until(`the answer to request ${requestId}`, async () => (await shownRequests()).includes(requestId));
    }
    await settled();
  }

  before(async () => {
    data = tempDir('voxella-e2e-tray-popup-');
    program = await startProgram(join(data.dir, 'home'));
    // The popup, when the program has one, is created before the capsule.
    await until('the capsule window', () => program.control('window', { label: 'capsule' }).catch(() => null));
    native = (await program.control('window', { label: LABEL }).catch(() => null)) !== null;
    if (!native) {
      await program.ensureWindow(LABEL, 'tray-popup.html', { width: 336, height: 496, title: 'VOXELLA' });
      for (const command of POPUP_COMMANDS) await program.control('stub_command', { command, answer: null });
    } else {
      // Quitting would end the run.
      await program.control('stub_command', { command: 'tray_popup_quit', answer: null });
    }
    browser = await launchBrowser(undefined, { locale: 'zh-CN' });
    popup = await openWindow(browser, program, LABEL);
    await until('the popup to declare itself ready', async () => (await popupCommands('tray_popup_ready')).length === 1);
    await settled();
  });

  after(async () => {
    await browser?.close();
    await program?.stop();
    data?.remove();
  });

  it('answers only the newest valid show request, after its refresh', async () => {
    assert.equal(await popup.evaluate(() => document.documentElement.lang), 'zh-CN');
    await program.control('stub_command', { command: 'get_app_status', answer: { current_state: 'idle', version: '0.2.8' }, delay_ms: 400 });
    const before = await shownRequests();
    for (const requestId of [0, -1, 1.5, '3', 2 ** 53]) await program.control('emit', { event: 'tray_popup_will_show', payload: { requestId } });
    await program.control('emit', { event: 'tray_popup_will_show', payload: { requestId: 501 } });
    await program.control('emit', { event: 'tray_popup_will_show', payload: { requestId: 502 } });
    await waitInPage(popup, 'the refresh', () => document.getElementById('app').getAttribute('aria-busy') === 'true');
    assert.deepEqual(await shownRequests(), before);
    await until('the answer to 502', async () => (await shownRequests()).includes(502));
    await sleep(800);
    assert.deepEqual((await shownRequests()).slice(before.length), [502]);
    await program.control('unstub_command', { command: 'get_app_status' });
  });

  it('opens on a right click only once the page has answered, next to the tray icon', async (t) => {
    if (!native) return t.skip('the program does not create the popup window yet');
    await program.control('stub_command', { command: 'get_app_status', answer: { current_state: 'idle', version: '0.2.8' }, delay_ms: 600 });
    if ((await popupWindow()).visible) await program.control('hide_window', { label: LABEL });
    await sleep(REFOCUS_GUARD_MS);
    const before = (await shownRequests()).length;
    await program.control('tray_click', { id: 'main-tray', button: 'right' });
    await waitInPage(popup, 'the refresh', () => document.getElementById('app').getAttribute('aria-busy') === 'true');
    assert.equal((await popupWindow()).visible, false);
    await until('the popup to be shown', async () => (await popupWindow()).visible);
    assert.equal((await shownRequests()).length, before + 1);
    const w = await popupWindow();
    assert.deepEqual({ x: w.x, y: w.y, width: w.width, height: w.height }, { ...EXPECTED_PLACE, width: 336, height: 496 });
    await program.control('unstub_command', { command: 'get_app_status' });
  });

  it('during a recording keeps open, settings and quit and disables the quick settings', async () => {
    await program.control('stub_command', { command: 'get_app_status', answer: { current_state: 'recording', version: '0.2.8' } });
    await show();
    assert.equal((await rootData()).state, 'busy');
    assert.equal(await text('.tray-notice-busy'), '完成当前任务后可切换麦克风、按键和翻译设置。');
    for (const id of ['tray-microphone', 'tray-scheme-left', 'tray-scheme-right', 'tray-translation', 'tray-update']) assert.equal(await disabled(`#${id}`), true, id);
    for (const [id, command, args] of [
      ['tray-open', 'tray_popup_open_main', {}],
      ['tray-settings', 'tray_popup_request_main_action', { action: 'open_settings' }],
      ['tray-quit', 'tray_popup_quit', {}],
    ]) {
      assert.equal(await disabled(`#${id}`), false, id);
      const before = (await popupCommands(command)).length;
      await popup.click(`#${id}`);
      await until(`${command} from ${id}`, async () => (await popupCommands(command)).length === before + 1);
      assert.deepEqual((await popupCommands(command)).at(-1).args, args);
      await waitInPage(popup, 'the pending action', () => document.getElementById('app').dataset.pending === 'true');
      await show();
    }
    await program.control('unstub_command', { command: 'get_app_status' });
  });

  it('hides itself on Escape from the main page, and goes back on Escape from a sub-page', async () => {
    await show();
    await popup.click('#tray-translation');
    await waitInPage(popup, 'the translation page', () => document.getElementById('app').dataset.page === 'translation');
    const before = (await popupCommands('hide_tray_popup')).length;
    await popup.keyboard.press('Escape');
    await waitInPage(popup, 'the main page', () => document.getElementById('app').dataset.page === 'main');
    assert.equal((await popupCommands('hide_tray_popup')).length, before);
    await popup.keyboard.press('Escape');
    await until('hide_tray_popup', async () => (await popupCommands('hide_tray_popup')).length === before + 1);
    if (native) await until('the popup to hide', async () => !(await popupWindow()).visible);
  });

  it('shows a failed microphone choice as an action error and keeps the data; names stay text', async () => {
    await program.control('stub_command', { command: 'list_audio_input_devices', answer: [...DEVICES, { id: 'odd', name: MARKUP_NAME, display_name: MARKUP_NAME, is_default: false }] });
    await program.control('stub_command', { command: 'set_microphone_device', error: 'device gone' });
    await show();
    await popup.click('#tray-microphone');
    await waitInPage(popup, 'the microphone page', () => document.getElementById('app').dataset.page === 'microphone');
    assert.equal(await text('#tray-mic-2 .tray-choice-label'), MARKUP_NAME);
    assert.equal(await popup.evaluate(() => document.querySelectorAll('img').length), 0);
    await popup.click('#tray-mic-0');
    await until('set_microphone_device', async () => (await popupCommands('set_microphone_device')).length > 0);
    assert.deepEqual((await popupCommands('set_microphone_device')).at(-1).args, { deviceId: 'usb-1' });
    await waitInPage(popup, 'the action error', () => document.querySelector('.tray-notice-error')?.textContent === '操作未完成，请重试');
    assert.equal(await popup.evaluate(() => document.querySelectorAll('.tray-choice').length), 4);
    assert.equal(await popup.evaluate(() => document.querySelector('.tray-choice[aria-pressed="true"]').dataset.device), '');
    await popup.click('#tray-back');

    await program.control('stub_command', { command: 'get_preferences', answer: { locale: 'zh-CN', mic_device_id: 'odd' } });
    await show();
    assert.equal(await text('#tray-microphone .tray-row-value'), MARKUP_NAME);
    assert.equal(await popup.evaluate(() => document.querySelectorAll('img').length), 0);
    for (const command of ['list_audio_input_devices', 'set_microphone_device', 'get_preferences']) await program.control('unstub_command', { command });
  });

  it('writes the pictures of its pages in both languages', async () => {
    const prefs = {
      mic_device_id: 'usb-1',
      windows_keyboard_scheme: 'right',
      translation_source_language: 'zh',
      translation_destination: 'language:en',
      input_bindings: {
        bindings: [
          { role: 'speak', input: { keyboard: { primary: 'right_alt', secondary: null } } },
          { role: 'ask', input: { keyboard: { primary: 'right_ctrl', secondary: null } } },
          { role: 'translate', input: { keyboard: { primary: 'right_ctrl', secondary: 'right_shift' } } },
        ],
      },
    };
    await program.control('stub_command', { command: 'list_audio_input_devices', answer: DEVICES });
    await program.control('stub_command', { command: 'start_microphone_level_probe', answer: 41 });
    await program.control('stub_command', { command: 'stop_microphone_level_probe', answer: null });
    const status = (state) => program.control('stub_command', { command: 'get_app_status', answer: { current_state: state, version: '0.2.8' } });
    const shoot = async (locale) => {
      await program.control('stub_command', { command: 'get_preferences', answer: { ...prefs, locale } });
      await program.control('emit', { event: 'locale_changed', payload: locale });
      await waitInPage(popup, `the page in ${locale}`, (l) => document.documentElement.lang === l, locale);
      await status('idle');
      await show();
      await screenshot(popup, 'tray-popup', `main-idle-${locale}`);
      await status('recording');
      await show();
      await screenshot(popup, 'tray-popup', `main-busy-${locale}`);
      await program.control('stub_command', { command: 'get_app_status', error: 'status unavailable' });
      await show();
      assert.ok(await popup.evaluate(() => document.getElementById('tray-retry') !== null));
      await screenshot(popup, 'tray-popup', `load-error-${locale}`);
      await status('idle');
      await show();
      await popup.click('#tray-microphone');
      await waitInPage(popup, 'the meter', () => document.querySelectorAll('.tray-meter-bar').length === 7);
      for (const level of [0.9, 0.5, 0.8]) await program.control('emit', { event: 'microphone_probe_level', payload: { probe_id: 41, level, peak: level } });
      await waitInPage(popup, 'the meter to move', () => document.querySelector('.tray-meter-bar').style.getPropertyValue('--level') !== '0.120');
      await screenshot(popup, 'tray-popup', `microphone-${locale}`);
      await popup.click('#tray-back');
      await popup.click('#tray-translation');
      await popup.click('#tray-destination-trigger');
      await waitInPage(popup, 'the open list', () => document.getElementById('tray-destination-list') !== null);
      await screenshot(popup, 'tray-popup', `translation-list-${locale}`);
      await popup.keyboard.press('Escape');
      await popup.keyboard.press('Escape');
    };
    await shoot('zh-CN');
    await shoot('en-US');
    assert.equal(await text('#tray-open'), 'Open VOXELLA');
    for (const command of ['list_audio_input_devices', 'start_microphone_level_probe', 'stop_microphone_level_probe', 'get_app_status', 'get_preferences']) {
      await program.control('unstub_command', { command });
    }
  });
});
