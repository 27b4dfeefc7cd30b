// The microphone level probe in the running program: it belongs to the page that started it and
// ends when that page goes (a reload, a crash) or its window hides, so no page leaves the
// microphone open behind it.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { launchBrowser, openWindow, screenshot, signInAndOnboard, sleep, startDictationBackend, startProgram, tempDir, until, waitInPage } from './harness.mjs';


describe('microphone probe', () => {
  let data;
  let program;
  let browser;

  before(async () => {
    data = tempDir('voxella-e2e-microphone-');
    program = await startProgram(data.dir);
    await program.ensureWindow('capsule', 'capsule.html');
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await program?.stop();
    data?.remove();
  });

  const start = (page) => page.evaluate(() => window.__voxellaIpc.invoke('start_microphone_level_probe', { deviceId: null }));
  const logged = (line) => until(`"${line}"`, () => program.log().includes(line));

  it('stops when the page that started it reloads, and when its window hides', async () => {
    const page = await openWindow(browser, program, 'capsule');
    const first = await start(page);
    assert.equal(typeof first, 'number');
    await page.reload();
    await waitInPage(page, 'the capsule page to boot again', () => document.getElementById('app')?.dataset.ready === 'program');
    await logged('[microphone] probe of capsule stopped: its page disconnected');

    await program.control('show_window', { label: 'capsule' });
    const second = await start(page);
    assert.equal(second, first + 1);
    // Another window hiding leaves it running.
    await program.control('hide_window', { label: 'main' }).catch(() => {});
    await sleep(200);
    assert.equal(program.log().includes('[microphone] probe of capsule stopped: its window hid'), false);
    await program.control('hide_window', { label: 'capsule' });
    await logged('[microphone] probe of capsule stopped: its window hid');
  });
});

// The settings dialog's microphone dialog in the running program. The device list and the probe's
// start are stubbed (the simulated desktop has one test microphone and plays silence), the probe's
// levels go out as the program's own event, and the choice is the real set_microphone_device.
describe('microphone dialog', () => {
  const VK_RMENU = 0xa5; // right Alt: the default speak key
  const DEVICES = [
    { id: 'dev-usb', name: 'USB Mic', display_name: 'USB 麦克风', manufacturer: 'Acme', interface_type: 'usb', is_default: true },
    { id: 'dev-bt', name: 'BT Headset', display_name: null, manufacturer: null, interface_type: 'bluetooth', is_default: false },
    { id: 'dev-markup', name: '<img src=x onerror=alert(1)>', interface_type: 'virtual', is_default: false },
  ];
  const PROBE = 41;
  let data;
  let backend;
  let program;
  let browser;
  let main;

  const ipc = (command, args) => main.evaluate(([c, a]) => window.__voxellaIpc.invoke(c, a), [command, args]);
  const item = (id) => `#mic-device-list .mic-item[data-device-id="${id}"]`;
  const status = (id) => main.evaluate((s) => document.querySelector(`${s} .mic-item-status`)?.textContent ?? null, item(id));
  const level = (probe, value) => program.control('emit', { event: 'microphone_probe_level', payload: { probe_id: probe, level: value, peak: value } });
  const isOpen = () => main.locator('#microphone-modal-backdrop').isVisible();

  async function openMain() {
    if (main) await main.close();
    main = await openWindow(browser, program, 'main');
    await signInAndOnboard(main, program);
  }

  async function openDialog() {
    if (!(await main.locator('#settings-modal-backdrop').isVisible())) await main.click('#open-settings-direct');
    await main.click('.settings-nav-btn[data-settings-group="audio"]');
    await main.click('#mic-current-display');
    await waitInPage(main, 'the dialog', () => !document.getElementById('microphone-modal-backdrop').hidden);
  }

  const closeDialog = async () => {
    if (await isOpen()) await main.click('#mic-modal-close');
  };

  before(async () => {
    data = tempDir('voxella-e2e-microphone-dialog-');
    // A recognition service that holds each recording open until it is stopped.
    backend = await startDictationBackend(data.dir, '好', 'mic');
    program = await startProgram(data.dir, { PROXY_URL: `${backend.baseUrl}/api`, VOICE_PROXY_TOKEN: 'voice-token-mic', ASR_STOP_POST_ROLL_MS: '0' });
    await program.control('stub_command', { command: 'list_audio_input_devices', answer: DEVICES });
    await program.control('stub_command', { command: 'start_microphone_level_probe', answer: PROBE });
    await program.control('stub_command', { command: 'stop_microphone_level_probe', answer: null });
    browser = await launchBrowser(undefined, { locale: 'zh-CN' });
    await openMain();
  });

  after(async () => {
    await browser?.close();
    await program?.stop();
    await backend?.stop();
    data?.remove();
  });

  it('lists the devices as text, ignores older probes, says silence after 4 s and sound at a 0.1 peak', async () => {
    await openDialog();
    await waitInPage(main, 'the probing default', (s) => document.querySelector(s)?.dataset.status === 'probing', item(''));
    assert.equal(await main.evaluate(() => document.querySelectorAll('#mic-device-list .mic-item').length), 4);
    assert.equal(await main.textContent(`${item('dev-markup')} .mic-item-label`), '<img src=x onerror=alert(1)>');
    assert.equal(await main.evaluate(() => document.querySelectorAll('#microphone-modal-backdrop img').length), 0);
    assert.equal(await main.textContent(`${item('dev-usb')} .mic-item-meta`), '当前系统默认 · USB · Acme');
    await screenshot(main, 'microphone', 'probing-zh-CN');

    await main.click(item('dev-usb'));
    await waitInPage(main, 'the USB probe', (s) => document.querySelector(s)?.dataset.status === 'probing', item('dev-usb'));
    const started = Date.now();
    await level(PROBE - 1, 0.9);
    await sleep(300);
    assert.equal(await main.getAttribute(`${item('dev-usb')}`, 'data-status'), 'probing', 'an older probe id moved the meter');
    await waitInPage(main, 'the silence text', (s) => document.querySelector(s)?.dataset.status === 'silent', item('dev-usb'));
    assert.ok(Date.now() - started >= 3500, `silent after ${Date.now() - started} ms`);
    assert.equal(await status('dev-usb'), '没听到 USB 麦克风 的声音，再试一次或换一支');
    await screenshot(main, 'microphone', 'silent-zh-CN');
    await level(PROBE, 0.1);
    await waitInPage(main, 'the sound text', (s) => document.querySelector(s)?.dataset.status === 'active', item('dev-usb'));
    assert.equal(await status('dev-usb'), '检测到声音');
    await closeDialog();
  });

  it('shows the two failures', async () => {
    await program.control('stub_command', { command: 'start_microphone_level_probe', error: 'device busy' });
    await openDialog();
    await waitInPage(main, 'the probe error', (s) => document.querySelector(s)?.dataset.status === 'error', item(''));
    assert.equal(await status(''), '无法访问，请试试其他麦克风');
    await screenshot(main, 'microphone', 'error-zh-CN');
    await closeDialog();
    await program.control('stub_command', { command: 'start_microphone_level_probe', answer: PROBE });

    await program.control('stub_command', { command: 'list_audio_input_devices', error: 'no host' });
    await openDialog();
    await waitInPage(main, 'the list failure', () => document.querySelector('#mic-device-list .mic-placeholder')?.textContent === '获取设备列表失败 · 请稍后重试');
    await closeDialog();
    await program.control('stub_command', { command: 'list_audio_input_devices', answer: DEVICES, delay_ms: 2000 });
    await openDialog();
    assert.ok(await main.locator('#mic-device-list .mic-placeholder').isVisible());
    await screenshot(main, 'microphone', 'loading-zh-CN');
    await closeDialog();
    await program.control('stub_command', { command: 'list_audio_input_devices', answer: DEVICES });
  });

  it('refuses a choice during a real recording, closing the dialog and keeping the device', async () => {
    // Main's start found nobody signed in and closed the voice gate; a user token opens it.
    assert.equal(await ipc('set_proxy_user_token', { token: 'utok-e2e' }), null);
    const seen = (await program.control('events')).length;
    await program.control('key', { vk: VK_RMENU });
    await until('the recording', async () =>
      (await program.control('events')).slice(seen).some((e) => e.event === 'task_state_changed' && e.payload.state === 'recording'),
    );
    try {
      await openDialog();
      await waitInPage(main, 'the list', (s) => document.querySelector(s), item('dev-bt'));
      await main.click(item('dev-bt'));
      await main.click('#mic-use-selected');
      await waitInPage(main, 'the refusal toast', () => document.querySelector('.toast[data-code="MIC_ERR"]'));
      assert.equal(await isOpen(), false);
      assert.match(await main.textContent('.toast[data-code="MIC_ERR"]'), /^设置失败: .+/);
      assert.equal((await ipc('get_preferences')).mic_device_id ?? null, null);
    } finally {
      await program.control('key', { vk: VK_RMENU });
    }
    await until('the end of the recording', async () => {
      const events = (await program.control('events')).slice(seen).filter((e) => e.event === 'task_state_changed');
      return events.length > 0 && events.at(-1).payload.state !== 'recording';
    });
  });

  it('closes when the tray popup chose another device', async () => {
    await openDialog();
    await waitInPage(main, 'the list', (s) => document.querySelector(s), item('dev-usb'));
    // What the tray popup does: it stores the device, then tells every window.
    await until('an idle program', async () => (await ipc('set_microphone_device', { deviceId: 'dev-usb' }).then(() => true, () => false)));
    await program.control('emit', { event: 'preferences_changed', payload: { keys: ['mic_device_id'] } });
    await waitInPage(main, 'the dialog to close', () => document.getElementById('microphone-modal-backdrop').hidden);
    await waitInPage(main, 'the row', () => document.getElementById('mic-current-display').textContent === 'USB 麦克风');
  });

  it('writes the dialog in English', async () => {
    assert.equal(await ipc('update_preference', { key: 'locale', value: 'en-US' }), null);
    await openMain();
    await program.control('stub_command', { command: 'list_audio_input_devices', answer: DEVICES, delay_ms: 2000 });
    await openDialog();
    await screenshot(main, 'microphone', 'loading-en-US');
    await program.control('stub_command', { command: 'list_audio_input_devices', answer: DEVICES });
    await waitInPage(main, 'the probe', (s) => document.querySelector(s)?.dataset.status === 'probing', item('dev-usb'));
    await screenshot(main, 'microphone', 'probing-en-US');
    await waitInPage(main, 'the silence text', (s) => document.querySelector(s)?.dataset.status === 'silent', item('dev-usb'));
    await screenshot(main, 'microphone', 'silent-en-US');
    await closeDialog();
    await program.control('stub_command', { command: 'start_microphone_level_probe', error: 'device busy' });
    await openDialog();
    await waitInPage(main, 'the probe error', (s) => document.querySelector(s)?.dataset.status === 'error', item('dev-usb'));
    await screenshot(main, 'microphone', 'error-en-US');
    await closeDialog();
  });
});
