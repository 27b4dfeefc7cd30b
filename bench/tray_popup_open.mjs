// From a right click on the tray icon to the popup shown, against the real program with its page
// in headless Chromium: p50 and p99 with the device list answering at once and after 1 s, each as
// a ratio to a bare invoke round trip of the same page measured in the same run. A program that
// does not create the popup itself yet is measured from the emitted show request to the page's
// answer instead (said so in the output). Run: node bench/tray_popup_open.mjs (from the
// repository root, after `npm ci` and `npm run build` in ui/ and the default build).
import { join } from 'node:path';

import { launchBrowser, openWindow, sleep, startProgram, tempDir, until } from '../tests/e2e/harness.mjs';

const ROUNDS = 41;
const ECHO_ROUNDS = 200;
const LABEL = 'tray-popup';
const DEVICES = [{ id: 'usb-1', name: 'USB Microphone', display_name: 'USB Microphone', is_default: true }];
const POPUP_COMMANDS = ['tray_popup_ready', 'tray_popup_show_ready', 'hide_tray_popup', 'tray_popup_open_main', 'tray_popup_request_main_action', 'tray_popup_quit'];

const quantile = (xs, q) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(q * s.length))];
};

const data = tempDir('voxella-bench-tray-popup-');
const program = await startProgram(join(data.dir, 'home'));
let browser;
try {
  await until('the capsule window', () => program.control('window', { label: 'capsule' }).catch(() => null));
  const native = (await program.control('window', { label: LABEL }).catch(() => null)) !== null;
  if (!native) {
    await program.ensureWindow(LABEL, 'tray-popup.html', { width: 336, height: 496, title: 'VOXELLA' });
    for (const command of POPUP_COMMANDS) await program.control('stub_command', { command, answer: null });
  }
  browser = await launchBrowser(undefined, { locale: 'zh-CN' });
  const page = await openWindow(browser, program, LABEL);
  await page.waitForFunction(() => document.getElementById('app')?.dataset.page === 'main', null, { timeout: 60_000 });

  const echo = await page.evaluate(async (n) => {
    const times = [];
    for (let i = 0; i < n; i++) {
      const t0 = performance.now();
      await window.__voxellaIpc.invoke('__test_echo', { i });
      times.push(performance.now() - t0);
    }
    return times;
  }, ECHO_ROUNDS);
  const echoP50 = quantile(echo, 0.5);

  let requestId = 10_000;
  const answered = async () => (await program.control('commands')).filter((c) => c.window === LABEL && c.command === 'tray_popup_show_ready').length;
  async function openOnce() {
    if (native && (await program.control('window', { label: LABEL })).visible) await program.control('hide_window', { label: LABEL });
    // Past the 350 ms that keep a click right after a focus loss from reopening it.
    await sleep(native ? 400 : 20);
    const before = await answered();
    const t0 = performance.now();
    if (native) {
      await program.control('tray_click', { id: 'main-tray', button: 'right' });
      while (!(await program.control('window', { label: LABEL })).visible) await sleep(1);
    } else {
      await program.control('emit', { event: 'tray_popup_will_show', payload: { requestId: ++requestId } });
      while ((await answered()) === before) await sleep(1);
    }
    return performance.now() - t0;
  }

  console.log(`tray popup, ${native ? 'right click to popup shown' : 'show request to the page\'s answer (the program has no popup window of its own yet)'}, ${ROUNDS} rounds`);
  console.log(`  peer: a bare invoke round trip from the page   p50 ${echoP50.toFixed(2)} ms`);
  for (const [what, delay] of [
    ['device list at once', 0],
    ['device list after 1 s', 1000],
  ]) {
    await program.control('stub_command', { command: 'list_audio_input_devices', answer: DEVICES, ...(delay ? { delay_ms: delay } : {}) });
    const times = [];
    for (let i = 0; i < ROUNDS; i++) times.push(await openOnce());
    const p50 = quantile(times, 0.5);
    const p99 = quantile(times, 0.99);
    console.log(`  ${what.padEnd(24)} p50 ${p50.toFixed(1)} ms  p99 ${p99.toFixed(1)} ms   ratio p50/peer ${(p50 / echoP50).toFixed(1)}  p99/peer ${(p99 / echoP50).toFixed(1)}`);
  }
} finally {
  await browser?.close();
  await program.stop();
  data.remove();
}
