// The keys group of the settings dialog in headless Chromium against the running program: keys
// are typed by Playwright into a recording, the program's triggers are read through the test
// control, the saved bindings are the program's own store, and a scheme switch meets a real
// recording.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { WAIT_MS, launchBrowser, openWindow, repoRoot, screenshot, signInAndOnboard, startDictationBackend, startProgram, tempDir, waitInPage } from './harness.mjs';

const VK_RMENU = 0xa5; // right Alt: the default speak key
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const FIXTURE = readFileSync(join(repoRoot, 'ui/src/pages/main/settings/keys/fixtures/saved-input-bindings.json'), 'utf8');

const kb = (primary, secondary = null) => ({ keyboard: { primary, secondary } });
// Every kind of binding: mouse, hardware and send bindings among the keyboard ones, two undo keys
// (the page's own suite saves the same list after speak gets F13).
const STORED = {
  bindings: [
    { input: { mouse: 'x_button1' }, role: 'speak' },
    { input: kb('right_alt'), role: 'speak' },
    { input: kb('right_ctrl', 'enter'), role: 'send' },
    { input: kb('right_ctrl'), role: 'ask' },
    { input: { hardware: 7 }, role: 'ask' },
    { input: kb('right_ctrl', 'right_shift'), role: 'translate' },
    { input: kb('right_ctrl', 'arrow_left'), role: 'undo' },
    { input: kb('left_ctrl', 'arrow_left'), role: 'undo' },
    { input: { mouse: 'middle' }, role: 'send' },
  ],
};

describe('key binding editor', () => {
  let data;
  let backend;
  let program;
  let browser;
  let main;

  const ipc = (command, args) => main.evaluate(([c, a]) => window.__voxellaIpc.invoke(c, a), [command, args]);
  const triggers = () => program.control('read', { name: 'triggers' });
  const role = (r) => `#settings-page-keys [data-role="${r}"]`;
  const caps = (r) => main.evaluate((s) => [...document.querySelectorAll(`${s} .settings-keys-cap`)].map((c) => c.textContent), role(r));
  const recording = () => main.evaluate(() => document.querySelector('#settings-page-keys .settings-keys-waiting') !== null);
  const toastCodes = () => main.evaluate(() => [...document.querySelectorAll('.toast')].map((t) => t.dataset.code));
  const savedTexts = async () =>
    (await program.control('commands')).filter((c) => c.command === 'update_preference' && c.args.key === 'input_bindings').map((c) => c.args.value);

  async function cells(want) {
    const deadline = Date.now() + WAIT_MS;
    let now;
    while (Date.now() < deadline) {
      now = await triggers();
      if (Object.values(now).every((v) => v === null || v === want)) return now;
      await sleep(50);
    }
    assert.fail(`the trigger cells did not all become ${want}: ${JSON.stringify(now)}`);
  }

  async function openMain() {
    if (main) await main.close();
    main = await openWindow(browser, program, 'main');
    await signInAndOnboard(main, program);
    await main.click('#open-settings-direct');
    await waitInPage(main, 'the keys group', () => document.querySelector('#settings-page-keys [data-role="speak"]'));
  }

  async function record(r, target = 'primary') {
    await main.click(`${role(r)} ${target === 'primary' ? '.settings-keys-record' : '.settings-keys-add'}`);
    await waitInPage(main, 'the recording', () => document.querySelector('#settings-page-keys .settings-keys-waiting'));
    await cells(true);
  }

  // Playwright's keyboard has no F13 and above: those go in as the browser's own key input
  // (trusted events, as a real key would be) with their Windows key codes.
  const EXTENDED = { F13: 124, F14: 125, F15: 126 };
  async function press(type, key) {
    if (!(key in EXTENDED)) return type === 'keyDown' ? main.keyboard.down(key) : main.keyboard.up(key);
    const cdp = await main.context().newCDPSession(main);
    try {
      await cdp.send('Input.dispatchKeyEvent', { type: type === 'keyDown' ? 'rawKeyDown' : 'keyUp', code: key, key, windowsVirtualKeyCode: EXTENDED[key] });
    } finally {
      await cdp.detach();
    }
  }

  // Presses `keys` in order and lets them go in reverse.
  async function chord(...keys) {
    for (const k of keys) await press('keyDown', k);
    for (const k of [...keys].reverse()) await press('keyUp', k);
  }

  async function refused(code, ...keys) {
    await clearToasts();
    await chord(...keys);
    await waitInPage(main, `the ${code} toast`, (c) => document.querySelector(`.toast[data-code="${c}"]`), code);
    assert.equal(await recording(), true, `${keys.join('+')}: the recording stays armed`);
  }

  const clearToasts = () => main.evaluate(() => document.getElementById('toast-container')?.replaceChildren());

  before(async () => {
    data = tempDir('voxella-e2e-key-bindings-');
    // A recognition service that holds each recording open until it is stopped.
    backend = await startDictationBackend(data.dir, '好', 'keys');
    program = await startProgram(data.dir, { PROXY_URL: `${backend.baseUrl}/api`, VOICE_PROXY_TOKEN: 'voice-token-keys', ASR_STOP_POST_ROLL_MS: '0' });
    await program.control('show_window', { label: 'main' });
    browser = await launchBrowser(undefined, { locale: 'zh-CN' });
    await openMain();
  });

  after(async () => {
    await browser?.close();
    await program?.stop();
    await backend?.stop();
    data?.remove();
  });

  it('suspends the triggers while recording; Escape first cancels and resumes them', async () => {
    await screenshot(main, 'keys', 'idle-zh-CN');
    await record('speak');
    await screenshot(main, 'keys', 'capturing-zh-CN');
    await main.keyboard.press('Escape');
    await cells(false);
    assert.equal(await recording(), false);
    assert.equal(await main.locator('#settings-modal-backdrop').isVisible(), true, 'Escape went to the recording, not the dialog');
  });

  it('refuses bad keys with their toasts and stays armed', async () => {
    await record('speak');
    await clearToasts();
    await refused('KEYBINDING_COMBO_SHAPE', 'a', 'Escape');
    await refused('KEYBINDING_SYSTEM_SHORTCUT', 'ControlRight', 'c');
    assert.ok((await main.evaluate(() => [...document.querySelectorAll('.toast')].map((t) => t.textContent))).includes('该组合是关键系统或编辑快捷键，不能保存'));
    await screenshot(main, 'keys', 'toasts-zh-CN');
    await clearToasts();
    await refused('KEYBINDING_COMBO_TOO_MANY', 'a', 'b', 'c');
    await refused('KEYBINDING_NOT_ALLOWED', 'a');
    await refused('KEYBINDING_NOT_ALLOWED', 'Backquote');
    assert.ok(Object.values(await triggers()).every((v) => v === null || v === true), 'still suspended');
    await main.keyboard.press('Escape');
    await cells(false);
    await clearToasts();
  });

  it('saves F13 for speak as the fixture, byte for byte, and resumes the triggers', async () => {
    assert.equal(await ipc('update_preference', { key: 'input_bindings', value: JSON.stringify(STORED) }), null);
    await openMain();
    await record('speak');
    await chord('F13');
    await cells(false);
    await waitInPage(main, 'the new key', (s) => document.querySelector(`${s} .settings-keys-cap`)?.textContent === 'F13', role('speak'));
    assert.equal((await savedTexts()).at(-1), FIXTURE);
    assert.deepEqual((await ipc('get_preferences')).input_bindings, JSON.parse(FIXTURE));
  });

  it('refuses an extra key another role uses', async () => {
    // Speak's extra equal to ask's primary (right Ctrl).
    await record('speak', 'extra');
    await chord('ControlRight');
    await cells(false);
    await waitInPage(main, 'the refusal', () => document.querySelector('.toast[data-kind="error"]'));
    const refusedWith = await toastCodes();
    assert.ok(refusedWith.includes('KEYBINDING_SAVE_ERROR'), refusedWith.join(', '));
    assert.deepEqual(await caps('speak'), ['F13']);
    await clearToasts();

    // Ask on F13 (speak's key moves away first), then left Ctrl + F13 as speak's extra.
    await record('speak');
    await chord('F14');
    await waitInPage(main, 'speak on F14', (s) => document.querySelector(`${s} .settings-keys-cap`)?.textContent === 'F14', role('speak'));
    await record('ask');
    await chord('F13');
    await waitInPage(main, 'ask on F13', (s) => document.querySelector(`${s} .settings-keys-cap`)?.textContent === 'F13', role('ask'));
    await record('speak', 'extra');
    await chord('ControlLeft', 'F13');
    await waitInPage(main, 'the busy toast', () => document.querySelector('.toast[data-code="KEYBINDING_COMBO_BUSY"]'));
    await cells(false);
    assert.deepEqual(await caps('speak'), ['F14']);
    await clearToasts();
  });

  it('keeps the extra key when the primary is deleted', async () => {
    await record('speak', 'extra');
    await chord('F15');
    await waitInPage(main, 'two speak keys', (s) => document.querySelectorAll(`${s} .settings-keys-item`).length === 2, role('speak'));
    await main.click(`${role('speak')} .settings-keys-item[data-index="0"] .settings-keys-delete`);
    await waitInPage(main, 'one speak key', (s) => document.querySelectorAll(`${s} .settings-keys-item`).length === 0, role('speak'));
    assert.deepEqual(await caps('speak'), ['F15']);
    const saved = JSON.parse((await savedTexts()).at(-1)).bindings.filter((b) => b.role === 'speak' && b.input.keyboard);
    assert.deepEqual(saved.map((b) => b.input.keyboard.primary), ['f15']);
  });

  it('answers a scheme switch during a real recording with the info toast, the keys unchanged', async () => {
    assert.equal(await ipc('update_preference', { key: 'input_bindings', value: JSON.stringify(STORED) }), null);
    await openMain();
    const before = await caps('speak');
    // Main's start found nobody signed in and closed the voice gate; a user token opens it.
    assert.equal(await ipc('set_proxy_user_token', { token: 'utok-e2e' }), null);
    const seen = (await program.control('events')).length;
    await program.control('key', { vk: VK_RMENU });
    for (const until = Date.now() + WAIT_MS; ; await sleep(20)) {
      const now = (await program.control('events')).slice(seen);
      if (now.some((e) => e.event === 'task_state_changed' && e.payload.state === 'recording')) break;
      if (Date.now() > until) assert.fail('no recording');
    }
    try {
      await main.click('#settings-page-keys [data-choice="windows_keyboard_scheme"] [data-value="left"]');
      await waitInPage(main, 'the busy toast', () => document.querySelector('.toast[data-code="KEYBINDING_SCHEME_BUSY"][data-kind="info"]'));
      await screenshot(main, 'keys', 'scheme-busy-zh-CN');
      // The frame's own picture of an info toast.
      await main.click('#settings-modal-close');
      await screenshot(main, 'main', 'toast-info-zh-CN');
    } finally {
      await program.control('key', { vk: VK_RMENU });
    }
    await main.click('#open-settings-direct');
    assert.deepEqual(await caps('speak'), before);
    assert.equal((await ipc('get_preferences')).windows_keyboard_scheme ?? 'right', 'right');
    for (const until = Date.now() + WAIT_MS; ; await sleep(20)) {
      const states = (await program.control('events')).slice(seen).filter((e) => e.event === 'task_state_changed');
      if (states.length > 0 && states.at(-1).payload.state !== 'recording') break;
      if (Date.now() > until) assert.fail('the recording did not end');
    }
  });

  it('resumes the triggers when the page reloads mid-recording', async () => {
    await record('translate');
    await main.reload();
    await cells(false);
    await openMain();
  });

  it('writes the group in English', async () => {
    assert.equal(await ipc('update_preference', { key: 'locale', value: 'en-US' }), null);
    await openMain();
    await screenshot(main, 'keys', 'idle-en-US');
    await record('speak');
    await screenshot(main, 'keys', 'capturing-en-US');
    await clearToasts();
    await refused('KEYBINDING_SYSTEM_SHORTCUT', 'ControlRight', 'c');
    await refused('KEYBINDING_COMBO_TOO_MANY', 'a', 'b', 'c');
    await screenshot(main, 'keys', 'toasts-en-US');
    await main.keyboard.press('Escape');
    await cells(false);
    await clearToasts();
    // Main's start found nobody signed in and closed the voice gate; a user token opens it.
    assert.equal(await ipc('set_proxy_user_token', { token: 'utok-e2e' }), null);
    const seen = (await program.control('events')).length;
    await program.control('key', { vk: VK_RMENU });
    for (const until = Date.now() + WAIT_MS; ; await sleep(20)) {
      if ((await program.control('events')).slice(seen).some((e) => e.event === 'task_state_changed' && e.payload.state === 'recording')) break;
      if (Date.now() > until) assert.fail('no recording');
    }
    try {
      await main.click('#settings-page-keys [data-choice="windows_keyboard_scheme"] [data-value="left"]');
      await waitInPage(main, 'the busy toast', () => document.querySelector('.toast[data-code="KEYBINDING_SCHEME_BUSY"]'));
      await screenshot(main, 'keys', 'scheme-busy-en-US');
      await main.click('#settings-modal-close');
      await screenshot(main, 'main', 'toast-info-en-US');
    } finally {
      await program.control('key', { vk: VK_RMENU });
    }
    await ipc('update_preference', { key: 'locale', value: 'zh-CN' });
  });
});
