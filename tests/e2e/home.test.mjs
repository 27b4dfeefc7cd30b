// The home section and the microphone picker in headless Chromium against the running program:
// the bindings on the keyboard picture, the statistics following a saved record, the six-second
// check on the program's real level probe, and the picker opened from the calibrate button. The
// microphones are stubbed (the simulated desktop has none to list); the probe's levels are sent
// with the control's emit, under the probe id the program gave the page.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { launchBrowser, openWindow, screenshot, signInAndOnboard, sleep, startProgram, tempDir, until, waitInPage } from './harness.mjs';

const EVIL = '<img src=x onerror=alert(1)>';
const DEVICES = [
  { id: 'dev-usb', name: 'USB Mic', display_name: 'USB 麦克风 · Studio', manufacturer: 'Acme', interface_type: 'usb', is_default: true },
  { id: 'dev-evil', name: EVIL, display_name: EVIL, manufacturer: null, interface_type: 'bluetooth', is_default: false },
];
const LEVEL = 'microphone_probe_level';
const STUB_PROBE = 9001;

describe('home section and microphone picker', () => {
  let data;
  let program;
  let browser;
  let main;
  const alerts = [];

  const text = (selector) => main.evaluate((s) => document.querySelector(s)?.textContent ?? null, selector);
  const mainCommands = async () => (await program.control('commands')).filter((c) => c.window === 'main');
  const probeEvents = async () => (await program.control('events')).filter((e) => e.event === LEVEL);

  async function openMain() {
    if (main) await main.close();
    main = await openWindow(browser, program, 'main');
    main.on('dialog', (d) => {
      alerts.push(d.message());
      void d.dismiss();
    });
    await signInAndOnboard(main, program);
    await main.click('#tab-home-btn');
  }

  // Runs `start` (a click that starts a probe) and answers the id of the probe it started: the
  // program's start answer as the program's own first level event of that probe carries it.
  async function startedProbe(start) {
    const before = (await mainCommands()).filter((c) => c.command === 'start_microphone_level_probe').length;
    const seen = new Set((await probeEvents()).map((e) => e.payload?.probe_id));
    await start();
    await until('the probe start', async () => (await mainCommands()).filter((c) => c.command === 'start_microphone_level_probe').length > before);
    return until('a level event of the new probe', async () => (await probeEvents()).map((e) => e.payload?.probe_id).find((id) => !seen.has(id)));
  }

  const level = (probe_id, value, peak) => program.control('emit', { event: LEVEL, payload: { probe_id, device_id: null, level: value, peak } });

  // A picture of a passing look: taken again when the look had already gone by the time it was written.
  async function shootWhile(name, look, arrange) {
    for (let attempt = 0; attempt < 3; attempt++) {
      await arrange();
      await waitInPage(main, `the look ${name}`, look);
      await screenshot(main, 'home', name);
      if (await main.evaluate(look)) return;
    }
    assert.fail(`${name}: the look did not last for its picture`);
  }

  before(async () => {
    data = tempDir('voxella-e2e-home-');
    program = await startProgram(join(data.dir, 'home'));
    await program.control('stub_command', { command: 'list_audio_input_devices', answer: DEVICES });
    browser = await launchBrowser(undefined, { locale: 'zh-CN' });
    await openMain();
  });

  after(async () => {
    await browser?.close();
    await program?.stop();
    data?.remove();
  });

  it('shows the default bindings, the live state and statistics that follow a saved record', async () => {
    assert.equal(await text('#home-slogan'), '按一下「右 Alt」说话，再按一下成文');
    const lit = await main.evaluate(() => Object.fromEntries([...document.querySelectorAll('.home-kb-key[data-role]')].map((k) => [k.dataset.key, k.dataset.role])));
    assert.deepEqual(lit, { 'Alt R': 'speak', 'Ctrl R': 'ask', 'Shift R': 'translate' });
    assert.equal(await text('#home-state-label'), '就绪');
    assert.equal(await text('.home-stats'), '累计 0 字 · 已省下 0 分钟');
    await program.control('emit', {
      event: 'history_record_added',
      payload: { id: 7, trace_id: 'trace-home-1', press_type: 'short', status: 'success', output_chars: 1800, has_text: false },
    });
    await waitInPage(main, 'the new statistics', () => document.getElementById('home-saved-time').textContent === '约 20 分钟');
    assert.equal(await text('#home-total-chars'), '1,800');
    await program.control('emit', { event: 'task_state_changed', payload: { state: 'recording' } });
    await waitInPage(main, 'the recording state on home', () => document.getElementById('home-state-label').textContent === '🔴 录音中');
    await program.control('emit', { event: 'task_state_changed', payload: { state: 'idle' } });
    await waitInPage(main, 'the idle state on home', () => document.getElementById('home-state-label').textContent === '就绪');
  });

  it('checks the microphone on the real probe: a heard peak is a success, the probe stopped after', async () => {
    const id = await startedProbe(() => main.click('#home-mic-visualizer'));
    await waitInPage(main, 'listening', () => document.getElementById('home-mic-visualizer').dataset.mode === 'listening');
    assert.match(await text('#home-mic-hint'), /^正在听 · 说点什么（[56]s）$/);
    const starts = (await mainCommands()).filter((c) => c.command === 'start_microphone_level_probe');
    assert.deepEqual(starts.at(-1).args, { deviceId: null });
    // The probe's own silence keeps coming; one heard peak is enough.
    await level(id, 0.42, 0.5);
    await main.click('#home-mic-visualizer');
    await waitInPage(main, 'success', () => document.getElementById('home-mic-visualizer').dataset.mode === 'success');
    assert.equal(await text('#home-mic-hint'), '麦克风正常');
    await until('the probe stop', async () => (await mainCommands()).at(-1)?.command === 'stop_microphone_level_probe');
    await waitInPage(main, 'idle again', () => document.getElementById('home-mic-visualizer').dataset.mode === 'idle');
  });

  it('opens the picker from calibrate, shows every name as text, probes, and stores the chosen microphone', async () => {
    const id = await startedProbe(() => main.click('#home-mic-calibrate'));
    assert.equal(await main.locator('#microphone-modal-backdrop').isVisible(), true);
    assert.equal(await main.evaluate(() => document.querySelectorAll('#microphone-modal-backdrop').length), 1);
    const labels = await main.evaluate(() => [...document.querySelectorAll('.mic-item-label')].map((n) => n.textContent));
    assert.deepEqual(labels, ['自动检测（系统默认）', 'USB 麦克风 · Studio', EVIL]);
    assert.equal(await main.evaluate(() => document.querySelector('#microphone-modal-backdrop img')), null);
    assert.equal(await text('.mic-item[data-device-id=""] .mic-item-status'), '正在检测…');
    await level(id, 0.6, 0.6);
    await waitInPage(main, 'sound detected', () => document.querySelector('.mic-item[data-device-id=""] .mic-item-status').textContent === '检测到声音');

    const evilProbe = await startedProbe(() => main.click('.mic-item[data-device-id="dev-evil"]'));
    const starts = (await mainCommands()).filter((c) => c.command === 'start_microphone_level_probe');
    assert.deepEqual(starts.at(-1).args, { deviceId: 'dev-evil' });
    // An event of the earlier probe no longer counts.
    await level(id, 0.9, 0.9);
    await sleep(100);
    assert.equal(await text('.mic-item[data-device-id="dev-evil"] .mic-item-status'), '正在检测…');
    await level(evilProbe, 0.3, 0.3);
    await waitInPage(main, 'the chosen row active', () => document.querySelector('.mic-item[data-device-id="dev-evil"]').dataset.status === 'active');

    await main.click('#mic-use-selected');
    await waitInPage(main, 'the picker to close', () => document.getElementById('microphone-modal-backdrop').hidden);
    await waitInPage(main, 'the success toast', () => document.querySelector('.toast[data-kind="success"]'));
    assert.equal(await text('.toast[data-code="MIC_OK"]'), `✅ 麦克风已设为: ${EVIL}`);
    assert.equal(await text('#mic-current-display'), `🟢 ${EVIL}`);
    // The program's notice of the stored choice comes back to this window too; the line stays.
    await sleep(300);
    assert.equal(await text('#mic-current-display'), `🟢 ${EVIL}`);
    const stored = await main.evaluate(() => window.__voxellaIpc.invoke('get_preferences'));
    assert.equal(stored.mic_device_id, 'dev-evil');
    await until('the probe stop after the choice', async () => {
      const names = (await mainCommands()).map((c) => c.command);
      return names.lastIndexOf('stop_microphone_level_probe') > names.lastIndexOf('set_microphone_device');
    });
    assert.deepEqual(alerts, []);
    await main.evaluate(() => window.__voxellaIpc.invoke('set_microphone_device', { deviceId: null }));
  });

  it('closes the picker on Escape, stopping its probe', async () => {
    await startedProbe(() => main.click('#home-mic-calibrate'));
    const before = (await mainCommands()).length;
    await main.keyboard.press('Escape');
    assert.equal(await main.locator('#microphone-modal-backdrop').isVisible(), false);
    await until('the probe stop', async () => (await mainCommands()).slice(before).some((c) => c.command === 'stop_microphone_level_probe'));
  });

  it('writes the pictures of home and the picker in both languages', async () => {
    // The pictures show the emitted levels alone: the probe start is answered without a probe,
    // whose silence would otherwise draw over them.
    await program.control('stub_command', { command: 'start_microphone_level_probe', answer: STUB_PROBE });
    const startedProbe = async (start) => {
      const count = async () => (await mainCommands()).filter((c) => c.command === 'start_microphone_level_probe').length;
      const before = await count();
      await start();
      await until('the probe start', async () => (await count()) > before);
      return STUB_PROBE;
    };
    const shoot = async (locale) => {
      await waitInPage(main, 'the toasts to go', () => !document.querySelector('.toast'), undefined);
      await main.click('#tab-home-btn');
      await waitInPage(main, 'the check idle', () => document.getElementById('home-mic-visualizer').dataset.mode === 'idle');
      await screenshot(main, 'home', `home-idle-${locale}`);

      let probe = null;
      const listening = () => document.getElementById('home-mic-visualizer').dataset.mode === 'listening';
      await shootWhile(`check-listening-${locale}`, listening, async () => {
        if (await main.evaluate(listening)) return;
        await waitInPage(main, 'the check idle', () => document.getElementById('home-mic-visualizer').dataset.mode === 'idle');
        probe = await startedProbe(() => main.click('#home-mic-visualizer'));
        await level(probe, 0.45, 0.5);
        await waitInPage(main, 'the bars lit', () => Number(document.querySelectorAll('.home-mic-bar')[4].style.opacity) === 1);
      });
      const success = () => document.getElementById('home-mic-visualizer').dataset.mode === 'success';
      await shootWhile(`check-success-${locale}`, success, async () => {
        if (!(await main.evaluate(listening))) {
          await waitInPage(main, 'the check idle', () => document.getElementById('home-mic-visualizer').dataset.mode === 'idle');
          probe = await startedProbe(() => main.click('#home-mic-visualizer'));
          await level(probe, 0.45, 0.5);
        }
        await main.click('#home-mic-visualizer');
      });

      const probing = () => document.querySelector('.mic-item[data-device-id=""]')?.dataset.status === 'probing';
      await main.evaluate(() => window.__voxellaIpc.invoke('set_microphone_device', { deviceId: null }));
      let pickerProbe = null;
      await shootWhile(`picker-probing-${locale}`, probing, async () => {
        const open = await main.evaluate(() => !document.getElementById('microphone-modal-backdrop').hidden);
        pickerProbe = await startedProbe(() => main.click(open ? '#mic-refresh' : '#home-mic-calibrate'));
      });
      const active = () => document.querySelector('.mic-item[data-device-id=""]')?.dataset.status === 'active';
      await shootWhile(`picker-active-${locale}`, active, async () => {
        await level(pickerProbe, 0.55, 0.55);
        await waitInPage(main, 'the meter up', () => Number(document.querySelector('.mic-item[data-device-id=""] .mic-meter')?.dataset.level) > 0.4);
      });
      await main.click('#mic-modal-close');
    };
    await shoot('zh-CN');
    await program.control('stub_command', { command: 'get_preferences', answer: { locale: 'en-US', onboarding_completed: true } });
    await openMain();
    assert.equal(await text('#home-mic-hint'), 'Click to try the microphone');
    assert.equal(await text('#home-slogan'), 'Tap “Right Alt” to speak, tap again for text');
    await shoot('en-US');
    await program.control('unstub_command', { command: 'get_preferences' });
    await program.control('unstub_command', { command: 'start_microphone_level_probe' });
  });
});
