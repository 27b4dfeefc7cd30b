// The tray popup's native side in the running program, with the popup page in Chromium standing
// in for the user's webview: the native menu until the page declares itself ready, the right
// click that only announces a show request, the page's answer that shows the popup, and a missed
// answer that brings the native menu back and reloads the page once.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { WAIT_MS, launchBrowser, openWindow, startProgram, tempDir, waitInPage } from './harness.mjs';

const QUIET_ENV = { PROXY_URL: 'http://127.0.0.1:9' };
const CREATED = '[tray-popup] 隐藏 WebView 已创建，等待 renderer ready';
const TIMED_OUT = '[tray-popup] renderer 展示握手超时，已恢复原生后备菜单';
// A right click this soon after the popup lost the focus is taken as the click that took it.
const REFOCUS_GUARD_MS = 400;

async function waitFor(what, test) {
  const until = Date.now() + WAIT_MS;
  for (;;) {
    const value = await test();
    if (value) return value;
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// Hears the show requests in the page without answering them.
async function recordRequests(page) {
  await page.evaluate(async () => {
    window.__requests = [];
    await window.__voxellaIpc.listen('tray_popup_will_show', (e) => window.__requests.push(e.payload.requestId));
  });
}

describe('tray popup', () => {
  it('opens only on the page answer and falls back to the native menu, reloading the page, when it does not come', async () => {
    const data = tempDir('voxella-e2e-tray-popup-');
    const program = await startProgram(data.dir, QUIET_ENV);
    const browser = await launchBrowser();
    try {
      await waitFor('the popup window', () => program.log().includes(CREATED));
      // The page's own refresh never ends here, so this test gives the answers itself.
      await program.control('stub_command', { command: 'get_app_status', answer: { current_state: 'idle' }, delay_ms: 60000 });
      const tray = () => program.control('tray', { id: 'main-tray' });
      const rightClick = () => program.control('tray_click', { id: 'main-tray', button: 'right' });
      const popup = () => program.control('window', { label: 'tray-popup' });
      assert.equal((await popup()).visible, false);

      // Before the page is ready the right click opens the native menu.
      await rightClick();
      assert.deepEqual(await tray(), { menu: true, native_menu_shown: 1 });

      const page = await openWindow(browser, program, 'tray-popup');
      await recordRequests(page);
      assert.equal(await page.evaluate(() => window.__voxellaIpc.invoke('tray_popup_ready')), null);
      assert.equal((await tray()).menu, false);

      // The click announces a numbered request; only the answer shows and focuses the popup.
      await rightClick();
      const id = await (await waitInPage(page, 'a show request', () => window.__requests.at(-1))).jsonValue();
      assert.equal((await popup()).visible, false);
      assert.equal(await page.evaluate((n) => window.__voxellaIpc.invoke('tray_popup_show_ready', { requestId: n }), id), null);
      const shown = await popup();
      assert.equal(shown.visible, true);
      assert.equal(shown.focused, true);
      assert.equal(await page.evaluate(() => window.__voxellaIpc.invoke('hide_tray_popup')), null);
      assert.equal((await popup()).visible, false);
      await new Promise((r) => setTimeout(r, REFOCUS_GUARD_MS));

      // No answer: after 5 s the native menu is back and the page is asked to load again.
      await page.evaluate(() => {
        window.__beforeReload = true;
      });
      await rightClick();
      await waitInPage(page, 'a second show request', (n) => window.__requests.at(-1) > n, id);
      await waitFor('the handshake timeout', () => program.log().includes(TIMED_OUT));
      assert.equal((await tray()).menu, true);
      await waitFor('the reload', () => page.evaluate(() => window.__beforeReload !== true).catch(() => false));
      await waitInPage(page, 'the reloaded page to boot', () => document.getElementById('app')?.dataset.ready === 'program');
      const menus = (await tray()).native_menu_shown;
      await rightClick();
      assert.equal((await tray()).native_menu_shown, menus + 1);
      assert.equal((await popup()).visible, false);

      // The reloaded page declares itself again and the popup serves the right click once more.
      await recordRequests(page);
      assert.equal(await page.evaluate(() => window.__voxellaIpc.invoke('tray_popup_ready')), null);
      await rightClick();
      await waitInPage(page, 'a request after the reload', () => window.__requests.length === 1);
      assert.equal((await tray()).native_menu_shown, menus + 1);
      assert.equal(program.log().split('\n').filter((l) => l === TIMED_OUT).length, 1);
    } finally {
      await browser.close();
      await program.stop();
      data.remove();
    }
  });
});
